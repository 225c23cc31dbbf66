/*
 * Hands out memory areas wrapped in a header, fill bytes and a guard word, and checks them later
 * for overwriting. The blocks form a list from newest to oldest, linked by numbers kept inside the
 * blocks, while the map `blocks` holds the real address and length outside them. kvlallocate and
 * kvlrealfree keep list and map in step through link_newest and unlink; kvlcheckallocated walks
 * the list and ends the program at the first mismatch. The state is global and has no locking, so
 * calls must not overlap.
 */
#include "char/defs/guarded.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "common/layout.h"

namespace qor::defs {

// When set, kvlcheckallocated does nothing and kvlrealfree skips clearing; the block layout stays
// the same.
bool kvldemo = false;

namespace {

constexpr layout::Field<std::uint32_t> previous{0};
constexpr layout::Field<std::int32_t> length{4};
constexpr layout::Text name_field{8, 32};
static_assert(name_field.end() == kGuardedHeader);

// Next multiple of 8 strictly above n: 5 gives 8, and 8 gives 16. At least one fill byte therefore
// follows the area, even when n is a multiple of 8, so an overrun by a single byte meets it.
std::size_t rounded(std::size_t n) { return (n & ~static_cast<std::size_t>(7)) + 8; }
layout::Field<std::int32_t> guard_of(std::size_t n) { return {kGuardedHeader + rounded(n)}; }
layout::Field<std::uint32_t> next_of(std::size_t n) { return {kGuardedHeader + rounded(n) + 4}; }

// What the allocator knows of a block besides its bytes: where it is and
// the length it was made with, so a damaged header cannot send the walk
// outside the block.
struct Known {
    unsigned char* block;
    std::size_t n;
};
std::unordered_map<std::uint32_t, Known> blocks;
// Numbers start at 1, leaving 0 to mean no block in both links. A block keeps its number when a
// resize moves it, so neighbours need no new address.
std::uint32_t newest = 0, last_number = 0;

unsigned char* block_of(void* area) { return static_cast<unsigned char*>(area) - kGuardedHeader; }

// The number of a listed block: the newest's is the head, any other's is
// its newer neighbour's next link.
std::uint32_t number_of(const unsigned char* block) {
    const std::uint32_t prev = previous.get(block);
    if (prev == 0) return newest;
    const auto it = blocks.find(prev);
    return it == blocks.end() ? 0 : next_of(it->second.n).get(it->second.block);
}

// Joins the two neighbours, or moves `newest` when there is no newer one. The map entry and the
// block's own links stay: the caller must relink the block or free and erase it.
void unlink(std::uint32_t number) {
    const Known& k = blocks.at(number);
    const std::uint32_t prev = previous.get(k.block), next = next_of(k.n).get(k.block);
    if (const auto p = blocks.find(prev); prev != 0 && p != blocks.end())
        next_of(p->second.n).set(p->second.block, next);
    else newest = next;
    if (const auto n = blocks.find(next); next != 0 && n != blocks.end()) previous.set(n->second.block, prev);
}

void link_newest(std::uint32_t number, unsigned char* block, std::size_t n, std::string_view name) {
    previous.set(block, 0);
    length.set(block, static_cast<std::int32_t>(n));
    name_field.set(block, name);
    std::memset(block + kGuardedHeader + n, kGuardFill, rounded(n) - n);
    guard_of(n).set(block, kGuardWord);
    // Must come before `newest` changes, or the block would link to itself.
    next_of(n).set(block, newest);
    if (const auto old = blocks.find(newest); old != blocks.end()) previous.set(old->second.block, number);
    blocks[number] = {block, n};
    newest = number;
}

[[noreturn]] void corrupted(const char* what_part, std::string_view where, std::string_view what,
                            const unsigned char* block) {
    std::fprintf(stderr, "corruption %s in %.*s %.*s\n", what_part, static_cast<int>(where.size()), where.data(),
                 static_cast<int>(what.size()), what.data());
    const std::string name = name_field.str(block);
    std::fprintf(stderr, "length is %d, name is %s\n", length.get(block), name.c_str());
    std::fflush(stderr);
    std::exit(1);
}

}  // namespace

// A non-null `old` is resized whatever the mode; a null one gets a new, zeroed area even in resize
// mode, after the message. A resized block becomes the newest and takes the new name.
void* kvlallocate(int mode, void* old, std::size_t n, std::string_view name) {
    if (mode == kGuardedResize && old == nullptr) std::fputs("Null pointer on reallocate!\n", stderr);
    const std::size_t size = rounded(n) + kGuardedExtra;
    if (old != nullptr) {
        const std::uint32_t number = number_of(block_of(old));
        const auto it = blocks.find(number);
        if (it == blocks.end()) return nullptr;  // not one of ours
        const std::size_t before = it->second.n;
        // Done while the old address is still valid, as realloc may move the block and its links
        // must be read first.
        unlink(number);
        auto* block = static_cast<unsigned char*>(std::realloc(it->second.block, size));
        if (block == nullptr) {
            // A failed realloc leaves the old block intact, so it is listed again with its old
            // length and name, and the caller still owns it. The name is copied out because
            // link_newest rewrites that field.
            const std::string kept = name_field.str(it->second.block);
            link_newest(number, it->second.block, before, kept);
            return nullptr;
        }
        // realloc leaves added bytes undefined; growing from 10 to 25 clears bytes 10 to 24, which
        // also wipes the old fill and guard there.
        if (n > before) std::memset(block + kGuardedHeader + before, 0, n - before);
        link_newest(number, block, n, name);
        return block + kGuardedHeader;
    }
    auto* block = static_cast<unsigned char*>(std::calloc(1, size));
    if (block == nullptr) return nullptr;
    link_newest(++last_number, block, n, name);
    return block + kGuardedHeader;
}

void kvlrealfree(int mode, void* area) {
    if (area == nullptr) return;
    const std::uint32_t number = number_of(block_of(area));
    const auto it = blocks.find(number);
    if (it == blocks.end()) return;
    unlink(number);
    // The length comes from the map, not from the header, which may have been overwritten.
    if (mode == kGuardedClear && !kvldemo) std::memset(area, 0, it->second.n);
    std::free(it->second.block);
    blocks.erase(it);
}

void kvlcheckallocated(std::string_view where, std::string_view what) {
    if (kvldemo) return;
    std::uint32_t before = 0, number = newest;
    while (number != 0) {
        const auto it = blocks.find(number);
        if (it == blocks.end()) {
            // The link that led here is damaged: the end of the block before.
            corrupted("of end of block", where, what, blocks.at(before).block);
        }
        const Known& k = it->second;
        // Walking from the newest, the previous link must equal the number just visited, 0 for the
        // first block. The header is compared before the guard so that damage in front of the area
        // is reported as such.
        if (previous.get(k.block) != before || length.get(k.block) != static_cast<std::int32_t>(k.n))
            corrupted("of start of block", where, what, k.block);
        if (guard_of(k.n).get(k.block) != kGuardWord) corrupted("of end of block", where, what, k.block);
        // For n = 5 this checks the three bytes 5 to 7 of the area's rounded space, which catches
        // an overrun too short to reach the guard word.
        for (std::size_t i = kGuardedHeader + k.n; i < kGuardedHeader + rounded(k.n); ++i)
            if (k.block[i] != kGuardFill) corrupted("in the block", where, what, k.block);
        before = number;
        number = next_of(k.n).get(k.block);
    }
}

}  // namespace qor::defs
