// The backup command: starts the dump engine under the personality of the
// name it was started under and supervises it.
// qor-links: rqorbackup qorcopy rqorcopy qorscratch rqordcopy
#include "common/frontend.h"
#include "common/kvlout.h"
#include "mtdump/frontend_dump.h"
#include "mtdump/segments.h"

int main(int argc, char** argv) {
    qor::set_output_flavour(qor::dump::dump_output_flavour());
    return qor::fe::frontend_main(qor::fe::Side::backup, argc, argv, qor::dump::backup_after_end);
}
