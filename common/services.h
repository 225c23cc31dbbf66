// TCP service ports by name.  Every client and server of the system's TCP
// services finds its port here: the file `services` of the install directory
// (services(5) syntax) first, then the system's services database.
#pragma once

#include <string>
#include <string_view>

namespace qor {

// The TCP port (host order) of the named service, or -1 when neither the
// install directory's `services` file nor the services database knows it.
[[nodiscard]] int service_port(std::string_view name, const std::string& install_dir);

}  // namespace qor
