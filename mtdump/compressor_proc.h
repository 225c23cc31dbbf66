// The compressor process (qordcomp): reads its drive's compressor segment,
// writes the drive's buffer segment, and hands the input's end on.
//
// The -encrypt key never enters a shared segment (the main segment holds
// its verifier or key record): the engine writes the 8 key bytes and the
// 32-byte AES data key (zeros for the old kinds) into a pipe of the
// compressor's own before starting it, and names the pipe's read end in
// the environment variable QOR_KEY_FD.
#pragma once

#include "common/cipher.h"

namespace qor::dump {

inline constexpr const char* key_fd_variable = "QOR_KEY_FD";

// Engine side: a pipe holding the key; returns its read end (not closed on
// exec) or -1.  The caller closes it once the compressor is started.
struct ChannelKeys {
    cipher::Key key = cipher::blank_key();
    cipher::DataKey data_key{};
};
[[nodiscard]] int key_channel(const ChannelKeys& keys);
// Compressor side: reads the keys from the descriptor named in the
// environment and closes it; false when there is none or it is short.
[[nodiscard]] bool read_key_channel(ChannelKeys& keys);

// argv: qordcomp, run id, drive.  Exit status 0 when the input ended, -1
// when the codec or its key cannot be set up, 1 when the stream was damaged.
int qordcomp_main(int argc, char** argv);

}  // namespace qor::dump
