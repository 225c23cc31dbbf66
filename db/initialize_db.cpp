/*
 * Creates a new database in the install directory and fills it through the ordinary client calls:
 * create the file, put it in service, open it, write the dictionary records and the first admin
 * record, then set the revision. Each stage needs the one before it, and the return value tells
 * how far it got: 1 for an existing file, 2 for a wrong directory, 3 for creation, 4 for service
 * or opening, 5 for writing, 0 for success.
 */
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "common/paths.h"
#include "db/client.h"
#include "db/dbseg.h"
#include "db/records.h"
#include "db/tools.h"

namespace qor::db {

namespace {

// Writes one dictionary or application record; false after reporting.
bool put(int sock, int rectype, int version, std::vector<std::uint8_t>& rec) {
    int icc = kvldb_write_record(sock, rectype, version, rec.data(), static_cast<int>(rec.size()));
    if (icc == ICC_OK) return true;
    std::fprintf(stderr, "initialize_db: unable to write a record of type %d, version %d, icc=%d\n", rectype, version, icc);
    return false;
}

}  // namespace

int initialize_db_main(int argc, char** argv) {
    get_path(kvlDir);
    std::string path = argc > 1 ? argv[1] : kvlDirPath("db");
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        std::printf("Database %s already exists; it is left as it is\n", path.c_str());
        return 1;
    }
    // A server opens its database by name in its install directory.
    std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    // The directory part keeps its slash, so "/db" is checked as "/" and not as an empty name; a
    // bare "db" is checked as ".".
    if (!same_directory(dir, kvlDir)) {
        std::printf("Database %s must lie in the install directory %s\n", path.c_str(), kvlDir);
        return 2;
    }
    if (int icc = kvldb_create_database(path.c_str()); icc != ICC_OK) {
        std::printf("Unable to create %s, error is %d\n", path.c_str(), icc);
        return 3;
    }
    int segid = 0;
    if (int icc = kvldb_init_db(0, path.c_str(), &segid); icc != ICC_OK) {
        std::printf("Unable to put %s in service, error is %d\n", path.c_str(), icc);
        return 4;
    }
    // The layouts are held big-endian, as the file keeps them.
    kvldb_big_endian_wire = 1;
    int sock = -1;
    int status = 0;
    if (int icc = kvldb_open_database(path.c_str(), &sock); icc != ICC_OK) {
        std::printf("Unable to open %s, error is %d\n", path.c_str(), icc);
        (void)kvldb_deinit_db();
        return 4;
    }
    DictionaryRecords d = dictionary_records();
    bool ok = true;
    // Once a write fails, `ok` short-circuits the remaining ones, so only the first failure is
    // reported. The definitions go in before the admin record, whose handling depends on the
    // definitions of its type.
    for (auto& r : d.fields) ok = ok && put(sock, 0, 0, r);
    for (auto& r : d.index_parts) ok = ok && put(sock, 1, 0, r);
    for (auto& r : d.rectypes) ok = ok && put(sock, 4, 0, r);
    auto admin = initial_admin_record();
    ok = ok && put(sock, kAdminRecType, 0, admin);
    if (ok) {
        // The revision is set last, so it is reached only after every record has been written.
        if (int icc = kvldb_set_revision(sock, 1); icc != ICC_OK) {
            std::printf("Unable to set the revision of %s, error is %d\n", path.c_str(), icc);
            ok = false;
        }
    }
    (void)kvldb_close(sock);
    (void)kvldb_deinit_db();
    if (!ok) status = 5;
    if (ok) std::printf("Database %s initialized, revision 1\n", path.c_str());
    return status;
}

}  // namespace qor::db
