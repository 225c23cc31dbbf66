#include "db/engine.h"

#include <cerrno>

namespace qor::db {

struct Engine::Impl {
    int fd;
    std::uint8_t* area;
};

Engine::Engine(int fd, std::uint8_t* area) : impl_(std::make_unique<Impl>(Impl{fd, area})) {}
Engine::~Engine() = default;

int Engine::record_length(int, int) { return -1; }
int Engine::latest_version(int, int) { return -1; }
std::vector<int> Engine::indexes(int, int) { return {}; }
bool Engine::build_key(int, int, int, CBytes, std::vector<std::uint8_t>&) { return false; }
int Engine::to_latest(int, int, CBytes, std::vector<std::uint8_t>&, bool, int&, std::int32_t&, int&) { return -1; }
std::vector<FieldPlace> Engine::field_places(int, int, CBytes, bool) { return {}; }
bool Engine::record_from_client(int, int, Bytes) { return false; }
bool Engine::record_to_client(int, int, Bytes) { return false; }
bool Engine::key_from_client(int, int, int, Bytes) { return false; }
RecordNumber Engine::store(int, int, CBytes) { return 0; }
int Engine::fetch(int, int, RecordNumber, bool, std::vector<std::uint8_t>&) { return 1000000; }
void Engine::unlock(RecordNumber) {}
int Engine::rewrite(RecordNumber, int, int, CBytes) { return 1000002; }
int Engine::erase(int, int, RecordNumber) { return 1000000; }
bool Engine::scan(int, int, const std::function<void(RecordNumber, std::vector<std::uint8_t>&)>&) { return false; }
void Engine::walk(int, CBytes, const std::function<bool(RecordNumber)>&) {}
std::vector<RecordNumber> Engine::find(int, CBytes, std::size_t) { return {}; }
int Engine::store_key(int, CBytes, RecordNumber) { return -1; }
int Engine::delete_key(int, CBytes) { return 0; }
int Engine::seed_dictionary() { return ENOSYS; }

}  // namespace qor::db
