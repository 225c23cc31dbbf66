// Writing a (simulated) tape directly, for road tests that need a volume
// cut short or laid out by hand.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/mtio.h>

#include "common/device.h"

namespace qortest {

// Writes `data` in blocks of `block` bytes (the last one padded with zeros),
// two file marks, and rewinds.
inline void write_tape(const char* device, const std::string& data, std::size_t block) {
    int fd = qor::dev::dev_open(device, O_WRONLY);
    ASSERT_GE(fd, 0) << device;
    for (std::size_t at = 0; at < data.size(); at += block) {
        std::string b = data.substr(at, block);
        b.resize(block, '\0');
        ASSERT_EQ(qor::dev::dev_write(fd, b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTWEOF, 2), 0);
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTREW, 1), 0);
    ASSERT_EQ(qor::dev::dev_close(fd), 0);
}

// Writes `data` as one record in the tape file behind the first file mark,
// then two file marks: the rest of the tape after that mark is replaced.
inline void write_second_tape_file(const char* device, const std::string& data) {
    int fd = qor::dev::dev_open(device, O_RDWR);
    ASSERT_GE(fd, 0) << device;
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTREW, 1), 0);
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTFSF, 1), 0);
    ASSERT_EQ(qor::dev::dev_write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ASSERT_EQ(qor::dev::dev_mtop(fd, MTWEOF, 2), 0);
    ASSERT_EQ(qor::dev::dev_close(fd), 0);
}

}  // namespace qortest
