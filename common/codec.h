// The compression codec: the compressed block and its four packings, the
// encoder the compressor feeds piece by piece and the decoder the restore
// engine drains in small pieces.  One module, so both sides share the block
// layout, the method numbering and the LZW code-width table.
//
// Compressed block (writer's host byte order, 32-bit words):
//
//     0 header length 24   4 version 1   8 block length (header included)
//    12 method   16 payload length   20 end mark 0x80000000   24 payload
//
// Method = 10 x cipher + packing.  A DES block's payload is padded with zero
// bytes to whole 8-byte groups: the block length counts the padding, the
// payload length word holds the true length and the decoders stop there.
// An AES block's enciphered payload is followed by its 12-byte nonce and
// 16-byte tag (the block length counts both; the tag covers the header).
#pragma once

#include "common/cipher.h"
#include "common/layout.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qor::codec {

inline constexpr int header_size = 24;
inline constexpr int block_size = 24000;  // the compressor's block buffer
inline constexpr std::uint32_t block_version = 1;
inline constexpr std::uint32_t block_end_mark = 0x80000000u;

namespace block_layout {
inline constexpr layout::Field<std::uint32_t> header_length{0};
inline constexpr layout::Field<std::uint32_t> version{4};
inline constexpr layout::Field<std::uint32_t> block_length{8};
inline constexpr layout::Field<std::uint32_t> method{12};
inline constexpr layout::Field<std::uint32_t> payload_length{16};
inline constexpr layout::Field<std::uint32_t> end_mark{20};
static_assert(end_mark.end() == header_size);
}  // namespace block_layout

enum Packing : int { pack_plain = 0, pack_words = 1, pack_bytes = 2, pack_lzw = 3 };
enum Cipher : int { cipher_none = 0, cipher_des = 1, cipher_xor = 2, cipher_aes = 3 };

// What an AES block carries beyond its payload: the nonce and the tag.
inline constexpr int aes_trailer = static_cast<int>(cipher::nonce_size + cipher::tag_size);

constexpr int method_of(Cipher c, Packing p) noexcept { return 10 * c + p; }

// What a method number stands for; methods outside the table pack as byte
// run-length without a cipher.
struct MethodFlags {
    Packing packing = pack_bytes;
    Cipher cipher = cipher_none;
};
MethodFlags flags_of(int method) noexcept;

// Largest LZW code per code width (index = width - 8).  The 13-bit entry is
// 8181, not 8191: stored data depends on it.
inline constexpr std::array<int, 9> MAX_CODE_OF{255, 511, 1023, 2047, 4095, 8181, 16383, 32767, 65535};

// Status codes of the encoder and the decoder.
enum Error : int {
    err_none = 0,
    err_empty_block = 3,
    err_output_length = 9,   // output length not a multiple of 24
    err_negative_input = 12,
    err_no_output_room = 13,  // output length / capacity below 1
    err_nothing_to_do = 14,   // no input left or no room left
    err_end_mark = 16,
    err_header_length = 17,
    err_overrun = 18,         // consumed more than the input left
    err_short_block = 20,     // shorter than its header, or its lengths disagree
    err_overflow = 22,
    err_negative_output = 23,
    err_no_memory = 24,
    err_version = 25,
    err_lzw_stack = 29,       // damaged LZW data
    err_tag = 30,             // an AES block whose tag does not verify
    err_cipher_kind = 31,     // a block of another cipher than the dump's, or AES without its key
    err_cipher_failed = 32,   // the cipher library or the random source failed
};

// ---------------------------------------------------------------- encoder

struct CompState;
struct CompStateDeleter {
    void operator()(CompState* s) const noexcept;
};
using CompHandle = std::unique_ptr<CompState, CompStateDeleter>;

// Makes the encoder state for `method` (key used by cipher methods).
void compression_init(CompHandle& state, int method, const cipher::Key& key, int& error);

// Packs input into the block being built in `output` (output_length bytes,
// a positive multiple of 24).  A null input finishes the open block.  An
// output position of 0 opens a new block.  On return: output_position is
// the block's size so far, input_position how far the input was consumed,
// more = 1 when input remains, full = 1 when the block is finished (header
// written, cipher applied).
void compression(CompState& state, const std::uint8_t* input, std::uint8_t* output, int input_length,
                 int output_length, int& output_position, int& input_position, int& more, int& full, int& error);

// Gives an AES method's encoder its data key.
void compression_data_key(CompState& state, const cipher::DataKey& key) noexcept;

void compression_close(CompHandle& state, int& error);

// ---------------------------------------------------------------- decoder

struct DecompState;
struct DecompStateDeleter {
    void operator()(DecompState* s) const noexcept;
};
using DecompHandle = std::unique_ptr<DecompState, DecompStateDeleter>;

void decompression_init(DecompHandle& state, const cipher::Key& key, int& error);

// Produces the next piece of a block's data into out[out_start,
// out_capacity).  in_progress is 0 for a new block and stays 1 while the
// block holds more (call again with the same block).  The block is
// deciphered in place once, at its start.  A null block only sets
// out_length to out_start.
void decompression(DecompState& state, std::uint8_t* block, std::uint8_t* out, int block_length, int out_start,
                   int out_capacity, int& out_length, int& in_progress, int& error);

// The dump is enciphered with AES under this data key: every block must be
// an AES block whose tag verifies.
void decompression_data_key(DecompState& state, const cipher::DataKey& key) noexcept;

void decompression_close(DecompHandle& state, int& flag);

}  // namespace qor::codec
