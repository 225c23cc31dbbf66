// The restore command: starts the restore engine under the personality of
// the name it was started under and supervises it.
// qor-links: rqorrestore qorverify qorlistindex
#include "common/frontend.h"
#include "common/kvlout.h"
#include "mtload/frontend_load.h"

int main(int argc, char** argv) {
    qor::set_output_flavour(qor::restore_output_flavour());
    return qor::fe::frontend_main(qor::fe::Side::restore, argc, argv, qor::ld::restore_after_end);
}
