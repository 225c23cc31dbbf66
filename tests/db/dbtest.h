// A private database file for storage tests: a fresh file with a new first
// page and a zeroed area in place of the memory segment.  On destruction the
// file is checked for structural faults before it is removed.
#pragma once

#include "db/dbfile.h"
#include "tests/fixture/dbcheck.h"
#include "tests/fixture/fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <vector>

namespace qortest {

class TestDb {
public:
    TestDb() : area_(qor::db::seg::kSize, 0) {
        path_ = dir_ / "db";
        fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        file_.fd = fd_;
        file_.area = qor::db::Bytes(area_);
        qor::db::init_first_page(file_.image());
        EXPECT_TRUE(qor::db::write_first_page(file_));
    }
    ~TestDb() {
        if (fd_ >= 0) ::close(fd_);
        if (check_) {
            auto faults = check_db_file(path_, index_targets_);
            EXPECT_TRUE(faults.empty()) << describe(faults);
        }
    }
    TestDb(const TestDb&) = delete;
    TestDb& operator=(const TestDb&) = delete;

    qor::db::DbFile& file() { return file_; }
    const std::string& path() const { return path_; }
    std::vector<std::uint8_t>& area() { return area_; }
    // For tests that damage the file on purpose.
    void skip_check() { check_ = false; }
    // For files whose indexes hold real record numbers.
    void check_index_targets() { index_targets_ = true; }
    std::vector<std::string> check() const { return check_db_file(path_, index_targets_); }

private:
    TempDir dir_{"qortestdb"};
    std::string path_;
    int fd_ = -1;
    std::vector<std::uint8_t> area_;
    qor::db::DbFile file_;
    bool check_ = true;
    bool index_targets_ = false;
};

}  // namespace qortest

#include "db/storage.h"

namespace qortest {

// A record lock table shared with the test's child processes, as the
// memory segment shares it among server processes.
class SharedLockTable {
public:
    SharedLockTable()
        : p_(::mmap(nullptr, qor::db::kLockTableSize, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {
        EXPECT_NE(p_, MAP_FAILED);
        if (p_ != MAP_FAILED) {
            EXPECT_TRUE(qor::db::init_lock_table(bytes()));
        }
    }
    ~SharedLockTable() {
        if (p_ != MAP_FAILED) ::munmap(p_, qor::db::kLockTableSize);
    }
    SharedLockTable(const SharedLockTable&) = delete;
    SharedLockTable& operator=(const SharedLockTable&) = delete;
    qor::db::Bytes bytes() const {
        if (p_ == MAP_FAILED) return {};
        return {static_cast<std::uint8_t*>(p_), qor::db::kLockTableSize};
    }

private:
    void* p_;
};

// A test database with the storage core of one server process on it.
struct StorageDb {
    StorageDb() { db.check_index_targets(); }
    TestDb db;
    SharedLockTable locks;
    qor::db::Storage st{db.file().fd, db.file().area, locks.bytes()};
};

}  // namespace qortest
