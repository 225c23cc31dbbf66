#include "common/codec.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

namespace qor::codec {

namespace bl = block_layout;

namespace {

constexpr int hash_slots = 69001;
constexpr int first_code = 257;
constexpr int end_code = 256;
constexpr int code_limit = 65536;  // codes stop being made here
constexpr int group_codes = 8;
// What the LZW code reader returns past the codes: the block's end, or an
// end code with more groups after it (damaged data).
constexpr int codes_end = -1;
constexpr int early_end = -2;

// Largest code of a width; 16 bits never widen again.
int largest_code(int width) noexcept { return width >= 16 ? code_limit : MAX_CODE_OF[static_cast<std::size_t>(width - 8)]; }

// Code i of a group of `width`-bit codes packed most significant bit first.
// A code spans at most three bytes (16 bits starting at any bit of a byte).
void deposit_code(std::uint8_t* group, int width, int index, int code) noexcept {
    int bit = index * width;
    std::uint8_t* p = group + (bit >> 3);
    std::uint32_t v = static_cast<std::uint32_t>(code) << (24 - width - (bit & 7));
    p[0] |= static_cast<std::uint8_t>(v >> 16);
    p[1] |= static_cast<std::uint8_t>(v >> 8);
    p[2] |= static_cast<std::uint8_t>(v);
}

}  // namespace

MethodFlags flags_of(int method) noexcept {
    if (method < 0 || method > 33 || method % 10 > 3) return {};
    return {static_cast<Packing>(method % 10), static_cast<Cipher>(method / 10)};
}

// ================================================================ encoder

// One slot of the LZW dictionary in one word: the key (24 bits), its code
// (16 bits) and the generation of the block that stored it (24 bits).  A
// slot of another generation is empty, so a new block empties the
// dictionary by counting the generation up instead of refilling every slot,
// and one load of a third less memory than three words tells key and code.
using DictSlot = std::uint64_t;
constexpr int slot_code_shift = 24, slot_stamp_shift = 40;
constexpr std::uint64_t slot_key_mask = 0xFFFFFF;
constexpr std::uint32_t stamp_limit = 1u << 24;

// The key a slot holds in this block, -1 when it is empty.
constexpr std::int32_t key_in(DictSlot d, std::uint32_t generation) noexcept {
    return (d >> slot_stamp_shift) == generation ? static_cast<std::int32_t>(d & slot_key_mask) : -1;
}
constexpr int code_in(DictSlot d) noexcept { return static_cast<int>((d >> slot_code_shift) & 0xFFFF); }
constexpr DictSlot slot_of(std::int32_t key, int code, std::uint32_t generation) noexcept {
    return static_cast<DictSlot>(generation) << slot_stamp_shift | static_cast<DictSlot>(code) << slot_code_shift |
           static_cast<DictSlot>(key);
}

struct CompState {
    int method = 0;
    MethodFlags flags;
    cipher::Key key{};
    cipher::DataKey data_key{};
    bool cipher_failed = false;
    // LZW dictionary and resume state.
    std::vector<DictSlot> dict = std::vector<DictSlot>(hash_slots, 0);
    std::uint32_t generation = 1;
    int prefix = -1;  // pending prefix code, -1 none
    int width = 9;
    int next_code = first_code;
    int group_count = 0;
    std::uint8_t group[16 + 2] = {};
};

void CompStateDeleter::operator()(CompState* s) const noexcept { delete s; }

namespace {

// One call's view of the block being built.
struct Out {
    std::uint8_t* block;
    int limit;  // packing stops here (room left for a DES block's padding)
    int pos;
    int room() const noexcept { return limit - pos; }
};

void lzw_reset(CompState& s) {
    if (++s.generation == stamp_limit) {
        // After sixteen million blocks the stamps start over.
        std::fill(s.dict.begin(), s.dict.end(), DictSlot{0});
        s.generation = 1;
    }
    s.prefix = -1;
    s.width = 9;
    s.next_code = first_code;
    s.group_count = 0;
    std::memset(s.group, 0, sizeof s.group);
}

void append_group(CompState& s, Out& o) {
    std::memcpy(o.block + o.pos, s.group, static_cast<std::size_t>(s.width));
    o.pos += s.width;
    s.group_count = 0;
    std::memset(s.group, 0, sizeof s.group);
}

// Emits one code; false when the block is full afterwards.
bool emit(CompState& s, Out& o, int code) {
    deposit_code(s.group, s.width, s.group_count++, code);
    if (s.group_count == group_codes) {
        append_group(s, o);
        if (o.room() < s.width) return false;
    }
    if (s.next_code > largest_code(s.width)) {
        if (s.group_count > 0) append_group(s, o);
        ++s.width;
        if (o.room() < s.width) return false;
    }
    return true;
}

// LZW over the input; returns the bytes consumed and whether the block is full.
int lzw_pack(CompState& s, Out& o, const std::uint8_t* in, int n, bool& full) {
    DictSlot* const dict = s.dict.data();
    const std::uint32_t gen = s.generation;
    int i = 0;
    int prefix = s.prefix;  // kept in a register, stored back on the way out
    if (prefix < 0 && n > 0) prefix = in[i++];
    for (; i < n; ++i) {
        const int c = in[i];
        const std::int32_t key = (c << 16) + prefix;
        int slot = (c << 8) ^ prefix;
        DictSlot d = dict[slot];
        std::int32_t held = key_in(d, gen);
        if (held == key) {
            prefix = code_in(d);
            continue;
        }
        if (held >= 0) {
            const int step = slot == 0 ? 1 : hash_slots - slot;
            do {
                slot -= step;
                if (slot < 0) slot += hash_slots;
                d = dict[slot];
                held = key_in(d, gen);
            } while (held != key && held > 0);
            if (held == key) {
                prefix = code_in(d);
                continue;
            }
        }
        if (!emit(s, o, prefix)) {
            // This byte did not extend the prefix: the next block takes it.
            s.prefix = -1;
            full = true;
            return i;
        }
        if (s.next_code < code_limit) dict[slot] = slot_of(key, s.next_code++, gen);
        prefix = c;
    }
    s.prefix = prefix;
    return i;
}

// Finishes the LZW codes of the block: the pending prefix, then the end
// code in the group it leaves incomplete.
void lzw_finish(CompState& s, Out& o) {
    if (s.prefix >= 0) {
        const int p = s.prefix;
        s.prefix = -1;
        if (!emit(s, o, p)) return;
    }
    if (s.group_count == 0) return;
    // The end code completes the group or not: either way the group counts once.
    deposit_code(s.group, s.width, s.group_count++, end_code);
    append_group(s, o);
}

void put_run(Out& o, int count, std::uint8_t byte) {
    o.block[o.pos++] = static_cast<std::uint8_t>(count - 128);
    o.block[o.pos++] = byte;
}

void put_literals(Out& o, const std::uint8_t* from, int count) {
    o.block[o.pos++] = static_cast<std::uint8_t>(count);
    std::memcpy(o.block + o.pos, from, static_cast<std::size_t>(count));
    o.pos += count;
}

// Byte run-length: runs of 4 to 121 equal bytes (2 and 3 at the very end),
// literal groups of up to 122 bytes.  Near the block's end the rest of the
// room takes one literal group.
int bytes_pack(Out& o, const std::uint8_t* in, int n) {
    constexpr int longest_run = 121, literal_flush = 120, tail_room = 128;
    int i = 0, lit_start = 0, lit = 0;
    while (i < n) {
        const int room = o.room() - (lit > 0 ? lit + 1 : 0);
        if (room <= tail_room) {
            if (lit > 0) put_literals(o, in + lit_start, lit);
            lit = 0;
            const int k = std::min({127, o.room() - 1, n - i});
            put_literals(o, in + i, k);
            return i + k;
        }
        int r = 1;
        while (i + r < n && r < longest_run && in[i + r] == in[i]) ++r;
        if (r >= 4 || (i + r == n && r >= 2)) {
            if (lit > 0) put_literals(o, in + lit_start, lit);
            lit = 0;
            put_run(o, r, in[i]);
        } else {
            if (lit == 0) lit_start = i;
            lit += r;
            if (lit >= literal_flush) {
                put_literals(o, in + lit_start, lit);
                lit = 0;
            }
        }
        i += r;
    }
    if (lit > 0) put_literals(o, in + lit_start, lit);
    return i;
}

std::uint32_t word_at(const std::uint8_t* p) noexcept { return layout::load<std::uint32_t>(p); }

// Word run-length: a negative control word -(4 x copies) and one word, or a
// positive control n and n literal bytes.  The control is never zero.
int words_pack(Out& o, const std::uint8_t* in, int n) {
    int i = 0;
    while (i < n && o.room() >= 5) {
        const int left = n - i;
        if (left >= 8 && o.room() >= 8 && word_at(in + i) == word_at(in + i + 4)) {
            int copies = 2;
            while (i + 4 * (copies + 1) <= n && word_at(in + i + 4 * copies) == word_at(in + i)) ++copies;
            layout::store<std::int32_t>(o.block + o.pos, -4 * copies);
            std::memcpy(o.block + o.pos + 4, in + i, 4);
            o.pos += 8;
            i += 4 * copies;
            continue;
        }
        // Literal words until two equal words meet or the room runs out.
        const int room = o.room() - 4;
        int len = 0;
        while (len < left && len < room) {
            const int at = i + len;
            if (len > 0 && n - at >= 8 && word_at(in + at) == word_at(in + at + 4)) break;
            len += std::min({4, left - len, room - len});
        }
        layout::store<std::int32_t>(o.block + o.pos, len);
        std::memcpy(o.block + o.pos + 4, in + i, static_cast<std::size_t>(len));
        o.pos += 4 + len;
        i += len;
    }
    return i;
}

// The parts of an AES block: header, payload, nonce, tag.
struct AesParts {
    std::span<std::uint8_t> header, body;
    std::span<std::uint8_t, cipher::nonce_size> nonce;
    std::span<std::uint8_t, cipher::tag_size> tag;
};

AesParts aes_parts(std::uint8_t* block, int payload) noexcept {
    std::uint8_t* after = block + header_size + payload;
    return {std::span(block, header_size), std::span(block + header_size, static_cast<std::size_t>(payload)),
            std::span<std::uint8_t, cipher::nonce_size>(after, cipher::nonce_size),
            std::span<std::uint8_t, cipher::tag_size>(after + cipher::nonce_size, cipher::tag_size)};
}

void seal_block(CompState& s, std::uint8_t* block, int payload) {
    const AesParts p = aes_parts(block, payload);
    if (!cipher::aes_seal(p.body, p.header, s.data_key, p.nonce, p.tag)) {
        // Never a block that claims to be enciphered and is not.
        std::memset(p.body.data(), 0, p.body.size());
        s.cipher_failed = true;
    }
}

// Writes the header of a finished block and enciphers its payload.
void finish_block(CompState& s, Out& o) {
    int payload = o.pos - header_size;
    int stored = payload;
    if (s.flags.cipher == cipher_aes) stored = payload + aes_trailer;
    if (s.flags.cipher == cipher_des) {
        stored = (payload + 7) / 8 * 8;
        std::memset(o.block + o.pos, 0, static_cast<std::size_t>(stored - payload));
    }
    bl::header_length.set(o.block, header_size);
    bl::version.set(o.block, block_version);
    bl::block_length.set(o.block, static_cast<std::uint32_t>(header_size + stored));
    bl::method.set(o.block, static_cast<std::uint32_t>(s.method));
    bl::payload_length.set(o.block, static_cast<std::uint32_t>(payload));
    bl::end_mark.set(o.block, block_end_mark);
    std::span<std::uint8_t> body(o.block + header_size, static_cast<std::size_t>(stored));
    if (s.flags.cipher == cipher_des) cipher::des_encrypt(body, s.key);
    else if (s.flags.cipher == cipher_xor) cipher::xor_bytes(body, s.key);
    else if (s.flags.cipher == cipher_aes) seal_block(s, o.block, payload);
    o.pos = header_size + stored;
}

}  // namespace

void compression_init(CompHandle& state, int method, const cipher::Key& key, int& error) {
    // An allocation failure ends the process (the standard out-of-memory exit).
    state.reset(new CompState);
    state->method = method;
    state->flags = flags_of(method);
    if (state->flags.cipher != cipher_none) state->key = key;
    error = err_none;
}

void compression(CompState& s, const std::uint8_t* input, std::uint8_t* output, int input_length, int output_length,
                 int& output_position, int& input_position, int& more, int& full, int& error) {
    more = full = 0;
    error = err_none;
    if (output_length < 1) {
        error = err_no_output_room;
        return;
    }
    if (output_length % header_size != 0) {
        error = err_output_length;
        return;
    }
    if (input && input_length < 0) {
        error = err_negative_input;
        return;
    }
    int limit = output_length;
    if (s.flags.cipher == cipher_des) limit -= 8;
    if (s.flags.cipher == cipher_aes) limit -= aes_trailer;
    const bool lzw = s.flags.packing == pack_lzw;

    if (!input) {
        // Wrap-up: finish the open block, if any.
        if (output_position <= 0) return;
        Out o{output, limit, output_position};
        if (lzw) lzw_finish(s, o);
        if (o.pos <= header_size) {
            output_position = 0;  // nothing in it: no block at all
            return;
        }
        finish_block(s, o);
        output_position = o.pos;
        full = 1;
        if (s.cipher_failed) error = err_cipher_failed;
        return;
    }

    if (output_position <= 0) {
        output_position = header_size;
        if (lzw) lzw_reset(s);
    }
    Out o{output, limit, output_position};
    const std::uint8_t* in = input + input_position;
    const int left = input_length - input_position;
    if (!lzw && (left < 1 || o.room() < 1)) {
        error = err_nothing_to_do;
        return;
    }
    if (lzw && o.room() < s.width) {
        error = err_nothing_to_do;
        return;
    }
    int used = 0;
    bool block_full = false;
    switch (s.flags.packing) {
    case pack_plain:
        used = std::min(left, o.room());
        std::memcpy(o.block + o.pos, in, static_cast<std::size_t>(used));
        o.pos += used;
        break;
    case pack_bytes:
        used = bytes_pack(o, in, left);
        break;
    case pack_words:
        used = words_pack(o, in, left);
        break;
    case pack_lzw:
        used = lzw_pack(s, o, in, left, block_full);
        // An incomplete group stays in the block's next bytes for the
        // wrap-up, without counting yet.
        if (!block_full && s.group_count > 0)
            std::memcpy(o.block + o.pos, s.group, static_cast<std::size_t>(s.width));
        break;
    }
    if (used > left) {
        error = err_overrun;
        return;
    }
    if (o.pos > o.limit) {
        error = err_overflow;
        return;
    }
    input_position += used;
    more = input_position < input_length ? 1 : 0;
    // A run-length or plain block ends when input is left over or its room
    // is used up (a word group needs a control word and a byte).
    if (!lzw) block_full = more == 1 || o.room() < (s.flags.packing == pack_words ? 5 : 1);
    if (block_full) {
        finish_block(s, o);
        full = 1;
    }
    output_position = o.pos;
    if (s.cipher_failed) error = err_cipher_failed;
}

void compression_data_key(CompState& state, const cipher::DataKey& key) noexcept { state.data_key = key; }

void compression_close(CompHandle& state, int& error) {
    if (state) cipher::wipe(state->data_key.data(), state->data_key.size());
    state.reset();
    error = err_none;
}

// ================================================================ decoder

// One LZW code of the block being decoded: the code its string extends,
// its last byte and its first byte.  Its length and a place in the block's
// output where the string stands are kept beside it.
struct LzwEntry {
    std::uint16_t prefix = 0;
    std::uint8_t suffix = 0, first = 0;
};

// The LZW decoder keeps the block's latest output in a window, so that a
// code's string is copied from where it stood before; a string that stood
// before the window is walked along its prefix chain.
constexpr int window_keep = 256 * 1024;          // output kept before the window starts over
constexpr int longest_string = code_limit - 255;  // a code's string is at most this long
constexpr int copy_step = 16;                     // strings are copied in steps of this many bytes
constexpr int window_size = window_keep + longest_string + 2 * copy_step;

// Where an LZW block's decoding stands between calls: the code reader (the
// group's offset, the code width, the codes read of the group), the next
// free code, the previous code and where its string stands in the block's
// output, and the window (the output before it, its bytes, those of them
// handed out).
struct LzwPlace {
    int group_offset = header_size, width = 9, group_count = 0;
    int next_code = first_code, previous = 0, first_char = 0;
    std::uint32_t previous_at = 0, win_base = 0;
    int win_len = 0, served = 0;
};

struct DecompState {
    int method = -1;
    MethodFlags flags;
    cipher::Key key{};
    std::optional<cipher::DataKey> data_key;  // the dump is enciphered with AES
    int end = 0;        // where the block's data ends
    int position = 0;   // input position of the run-length and plain decoders
    // A run cut by the end of the room: literal bytes still to copy, or
    // repeats still to write (of `repeat`, whose byte phase is `phase`).
    std::int64_t literal_left = 0, repeat_left = 0;
    std::uint8_t repeat[4] = {};
    int phase = 0, repeat_width = 1;
    // LZW: where the decoding stands, the dictionary and the window.
    LzwPlace lzw;
    std::vector<LzwEntry> table = std::vector<LzwEntry>(code_limit);
    std::vector<std::uint16_t> length = std::vector<std::uint16_t>(code_limit);
    std::vector<std::uint32_t> where = std::vector<std::uint32_t>(code_limit);
    std::vector<std::uint8_t> window = std::vector<std::uint8_t>(window_size);
};

void DecompStateDeleter::operator()(DecompState* s) const noexcept { delete s; }

namespace {

struct Sink {
    std::uint8_t* out;
    int len, cap;
    int room() const noexcept { return cap - len; }
};

bool pending(const DecompState& s) noexcept { return s.literal_left > 0 || s.repeat_left > 0; }

// Writes as much of a cut run as fits.
void drain_run(DecompState& s, const std::uint8_t* block, Sink& o) {
    if (s.literal_left > 0) {
        int k = static_cast<int>(std::min<std::int64_t>({s.literal_left, o.room(), s.end - s.position}));
        std::memcpy(o.out + o.len, block + s.position, static_cast<std::size_t>(k));
        o.len += k;
        s.position += k;
        s.literal_left -= k;
    }
    while (s.repeat_left > 0 && o.room() > 0) {
        o.out[o.len++] = s.repeat[s.phase];
        s.phase = (s.phase + 1) % s.repeat_width;
        --s.repeat_left;
    }
}

int bytes_unpack(DecompState& s, const std::uint8_t* block, Sink& o) {
    for (;;) {
        drain_run(s, block, o);
        if (s.literal_left > 0 && s.position >= s.end) return err_overrun;
        if (pending(s) || o.room() == 0 || s.position >= s.end) return err_none;
        const int c = block[s.position++];
        if (c < 128) {
            s.literal_left = c;
            continue;
        }
        if (s.position >= s.end) return err_overrun;
        s.repeat[0] = block[s.position++];
        s.repeat_width = 1;
        s.phase = 0;
        s.repeat_left = c - 128;
    }
}

int words_unpack(DecompState& s, const std::uint8_t* block, Sink& o) {
    for (;;) {
        drain_run(s, block, o);
        if (s.literal_left > 0 && s.position >= s.end) return err_overrun;
        if (pending(s) || o.room() == 0 || s.position >= s.end) return err_none;
        if (s.end - s.position < 4) return err_overrun;
        const std::int64_t n = layout::load<std::int32_t>(block + s.position);
        s.position += 4;
        if (n > 0) {
            s.literal_left = n;
            continue;
        }
        if (s.end - s.position < 4) return err_overrun;
        std::memcpy(s.repeat, block + s.position, 4);
        s.position += 4;
        s.repeat_width = 4;
        s.phase = 0;
        s.repeat_left = -n;
    }
}

void plain_unpack(DecompState& s, const std::uint8_t* block, Sink& o) {
    int k = std::min(s.end - s.position, o.room());
    std::memcpy(o.out + o.len, block + s.position, static_cast<std::size_t>(k));
    o.len += k;
    s.position += k;
}

// One call's LZW decoding.  The place is copied in and written back at the
// end, so that the compiler keeps it in registers while bytes are written.
class LzwRun {
public:
    LzwRun(DecompState& s, const std::uint8_t* block)
        : s_(s), p_(s.lzw), block_(block), end_(s.end), table_(s.table.data()), length_(s.length.data()),
          where_(s.where.data()), window_(s.window.data()) {}
    void save() { s_.lzw = p_; }

    // A new block: the dictionary of the bytes, an empty window and the
    // first code, a byte.  -1 when the block holds no code; an error when
    // the first code is no byte, which the encoder never writes first.
    int start() {
        p_ = LzwPlace{};
        for (int c = 0; c < 256; ++c) {
            table_[c] = {0, static_cast<std::uint8_t>(c), static_cast<std::uint8_t>(c)};
            length_[c] = 1;
        }
        const int c = code();
        if (c == codes_end) return -1;
        if (c > 255 || c == early_end) return err_lzw_stack;
        p_.previous = p_.first_char = c;
        window_[0] = static_cast<std::uint8_t>(p_.first_char);
        p_.win_len = 1;
        return err_none;
    }

    // The next code, `codes_end` at the end of the block's codes, or
    // `early_end` for an end code before the last group.  A code is read
    // with one 32-bit big-endian load; bytes past the block's data read as
    // zeros.
    int code() {
        if (p_.next_code > largest_code(p_.width)) {
            if (p_.group_count > 0) {
                p_.group_offset += p_.width;
                p_.group_count = 0;
            }
            ++p_.width;
        }
        if (p_.group_offset >= end_) return -1;
        const int group = p_.group_offset;
        const int bit = p_.group_count * p_.width;
        const int at = p_.group_offset + (bit >> 3);
        std::uint32_t v = 0;
        if (at + 4 <= end_) {
            v = layout::get_be32(block_ + at);
        } else {
            std::uint8_t tail[4] = {};
            if (at < end_) std::memcpy(tail, block_ + at, static_cast<std::size_t>(end_ - at));
            v = layout::get_be32(tail);
        }
        const int c = static_cast<int>((v >> (32 - p_.width - (bit & 7))) & ((1u << p_.width) - 1));
        if (++p_.group_count == group_codes) {
            p_.group_offset += p_.width;
            p_.group_count = 0;
        }
        if (c != end_code) return c;
        // The encoder writes the end code only into a block's last group.
        return group + p_.width < end_ ? early_end : codes_end;
    }

    // Expands one code at the window's end.  A code above the next free
    // one cannot come from the encoder: it is damaged data, which would
    // otherwise expand through entries of no string.
    int expand(int c) {
        if (c > p_.next_code) return err_lzw_stack;
        // A code equal to the next free one is the previous string and its
        // own first byte.
        const bool repeat = c == p_.next_code;
        const int base = repeat ? p_.previous : c;
        const int len = length_[base];
        std::uint8_t* to = window_ + p_.win_len;
        if (base <= 255) *to = static_cast<std::uint8_t>(base);
        else if (where_[base] >= p_.win_base) copy_string(to, window_ + (where_[base] - p_.win_base), len);
        else walk_string(base, to);
        if (repeat) to[len] = static_cast<std::uint8_t>(p_.first_char);
        else p_.first_char = table_[base].first;
        if (p_.next_code < code_limit) {
            const int next = p_.next_code++;
            table_[next] = {static_cast<std::uint16_t>(p_.previous), static_cast<std::uint8_t>(p_.first_char),
                            table_[p_.previous].first};
            length_[next] = static_cast<std::uint16_t>(length_[p_.previous] + 1);
            where_[next] = p_.previous_at;
        }
        p_.previous = c;
        p_.previous_at = p_.win_base + static_cast<std::uint32_t>(p_.win_len);
        p_.win_len += len + (repeat ? 1 : 0);
        return err_none;
    }

    // Hands on as much of the window's output as the room takes.
    void serve(Sink& o) {
        const int k = std::min(p_.win_len - p_.served, o.room());
        std::memcpy(o.out + o.len, window_ + p_.served, static_cast<std::size_t>(k));
        p_.served += k;
        o.len += k;
    }

    // Expands codes until `room` bytes wait in the window, or the window
    // is full: 0, -1 at the end of the block's codes, or an error.
    int fill(int room) {
        while (p_.win_len - p_.served < room && p_.win_len <= window_keep) {
            const int c = code();
            if (c == codes_end) return -1;
            if (c == early_end) return err_lzw_stack;
            if (int e = expand(c)) return e;
        }
        return 0;
    }

    // With everything handed out, a full window starts over.
    void keep_window_short() {
        if (p_.win_len <= window_keep) return;
        p_.win_base += static_cast<std::uint32_t>(p_.win_len);
        p_.win_len = p_.served = 0;
    }

private:
    // Copies a string that ends at or before `to` in steps of 16 bytes; the
    // bytes written past its end are overwritten by the strings after it.
    static void copy_string(std::uint8_t* to, const std::uint8_t* from, int len) {
        for (int i = 0; i < len; i += copy_step) {
            std::uint8_t step[copy_step];
            std::memcpy(step, from + i, copy_step);
            std::memcpy(to + i, step, copy_step);
        }
    }

    // Writes a code's string at `to`, last byte first along its prefix
    // chain (a string that stood before the window).
    void walk_string(int c, std::uint8_t* to) const {
        std::uint8_t* at = to + length_[c] - 1;
        while (c > 255) {
            const LzwEntry e = table_[c];
            *at-- = e.suffix;
            c = e.prefix;
        }
        *at = static_cast<std::uint8_t>(c);
    }

    DecompState& s_;
    LzwPlace p_;
    const std::uint8_t* block_;
    int end_;
    LzwEntry* table_;
    std::uint16_t* length_;
    std::uint32_t* where_;
    std::uint8_t* window_;
};

// Returns an error code; `more` tells whether the block has output left.
// Codes are read only while the call has room for more output, so that a
// damaged code fails the call its output would have gone to.
int lzw_unpack(DecompState& s, const std::uint8_t* block, Sink& o, bool fresh, bool& more) {
    LzwRun run(s, block);
    more = true;
    int error = fresh ? run.start() : err_none;
    if (error != err_none) {
        more = false;
        if (error < 0) error = err_none;
    } else {
        for (;;) {
            run.serve(o);
            if (o.room() == 0) break;  // the rest waits
            run.keep_window_short();
            const int r = run.fill(o.room());
            if (r < 0) {
                run.serve(o);
                more = false;
                break;
            }
            if ((error = r) != err_none) break;
        }
    }
    run.save();
    return error;
}

// Checks a new block's header, finds where its data ends and deciphers it.
int open_block(DecompState& s, std::uint8_t* block, int block_length) {
    if (bl::header_length.get(block) != static_cast<std::uint32_t>(header_size)) return err_header_length;
    if (bl::version.get(block) != block_version) return err_version;
    if (bl::end_mark.get(block) != block_end_mark) return err_end_mark;
    // A header whose lengths are not the block's was altered: its data
    // would be read to another end than the one it was written to.
    if (bl::block_length.get(block) != static_cast<std::uint32_t>(block_length)) return err_short_block;
    s.method = static_cast<int>(bl::method.get(block));
    // Methods past the table set no flag at all and read as plain copies.
    s.flags = s.method < 0 || s.method >= 34 ? MethodFlags{pack_plain, cipher_none} : flags_of(s.method);
    s.end = block_length;
    std::span<std::uint8_t> body(block + header_size, static_cast<std::size_t>(block_length - header_size));
    // In an AES dump every block is an AES block: one that says otherwise
    // was altered, and reading it as plain would pass it as good.
    if (s.data_key.has_value() != (s.flags.cipher == cipher_aes)) return err_cipher_kind;
    if (s.flags.cipher == cipher_aes) {
        const std::uint32_t payload = bl::payload_length.get(block);
        if (body.size() < static_cast<std::size_t>(aes_trailer) || payload != body.size() - aes_trailer)
            return err_short_block;
        const AesParts p = aes_parts(block, static_cast<int>(payload));
        if (!cipher::aes_open(p.body, p.header, *s.data_key, p.nonce, p.tag)) return err_tag;
        s.end = header_size + static_cast<int>(payload);
    } else if (s.flags.cipher == cipher_des) {
        const std::uint32_t payload = bl::payload_length.get(block);
        if (body.size() % 8 != 0 || payload > body.size() || body.size() - payload >= 8) return err_short_block;
        cipher::des_decrypt(body, s.key);
        s.end = header_size + static_cast<int>(payload);
    } else if (bl::payload_length.get(block) != body.size()) {
        return err_short_block;
    } else if (s.flags.cipher == cipher_xor) {
        cipher::xor_bytes(body, s.key);
    }
    s.position = header_size;
    s.literal_left = s.repeat_left = 0;
    return err_none;
}

}  // namespace

void decompression_init(DecompHandle& state, const cipher::Key& key, int& error) {
    state.reset(new (std::nothrow) DecompState);
    if (!state) {
        error = err_no_memory;
        return;
    }
    state->key = key;
    error = err_none;
}

void decompression(DecompState& s, std::uint8_t* block, std::uint8_t* out, int block_length, int out_start,
                   int out_capacity, int& out_length, int& in_progress, int& error) {
    error = err_none;
    out_length = out_start;
    if (!block) return;
    if (block_length < 0) {
        error = err_negative_input;
        return;
    }
    if (out_capacity < 1) {
        error = err_no_output_room;
        return;
    }
    if (block_length == 0) {
        error = err_empty_block;
        return;
    }
    if (block_length < header_size) {
        error = err_short_block;
        return;
    }
    const bool fresh = in_progress == 0;
    if (fresh) {
        if (int e = open_block(s, block, block_length)) {
            error = e;
            in_progress = 0;
            return;
        }
    }
    Sink o{out, out_start, out_capacity};
    if (s.flags.packing == pack_lzw) {
        bool more = true;
        error = lzw_unpack(s, block, o, fresh, more);
        out_length = o.len;
        in_progress = error == err_none && more ? 1 : 0;
        return;
    }
    if ((s.end - s.position < 1 && !pending(s)) || o.room() < 1) {
        error = err_nothing_to_do;
        in_progress = 0;
        return;
    }
    if (s.flags.packing == pack_words) error = words_unpack(s, block, o);
    else if (s.flags.packing == pack_bytes) error = bytes_unpack(s, block, o);
    else plain_unpack(s, block, o);
    out_length = o.len;
    in_progress = error == err_none && (s.position < s.end || pending(s)) ? 1 : 0;
}

void decompression_data_key(DecompState& state, const cipher::DataKey& key) noexcept { state.data_key = key; }

void decompression_close(DecompHandle& state, int& flag) {
    if (state && state->data_key) cipher::wipe(state->data_key->data(), state->data_key->size());
    state.reset();
    flag = 0;
}

}  // namespace qor::codec
