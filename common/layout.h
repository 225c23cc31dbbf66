// common/: the runtime library every program links: byte layouts and byte
// order, message output and the catalogue, run control and the owners of
// the run's IPC objects, devices, streams, index files and the cipher,
// users, paths and safe files, and the framing the remote servers share.
// It may include only common/.
//
// Fixed-offset access to byte layouts.
//
// Every structure that crosses a process, a file, a volume or a socket is read
// and written through these accessors, never through a struct's memory image:
// the system's layouts were laid out for a 32-bit host and keep fields (doubles
// among them) at offsets that a 64-bit compiler would pad differently.
//
// Two byte orders exist: big-endian (volumes, index files, catalogues, the
// database file, remote agent and device sockets) and the writing host's own
// order (shared segments, /tmp registry files, the database protocol).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qor::layout {

using Bytes = std::span<std::uint8_t>;
using CBytes = std::span<const std::uint8_t>;

enum class Order { host, big };

inline constexpr bool host_is_big = std::endian::native == std::endian::big;

template <class T>
constexpr T byteswap(T v) noexcept {
    static_assert(std::is_integral_v<T>);
    using U = std::make_unsigned_t<T>;
    U u = static_cast<U>(v), r = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        r = static_cast<U>((r << 8) | (u & 0xFF));
        u = static_cast<U>(u >> 8);
    }
    return static_cast<T>(r);
}

// Raw load/store of an integer or double at any offset (no alignment needed).
template <class T, Order O = Order::host>
inline T load(const void* p) noexcept {
    static_assert(std::is_arithmetic_v<T>);
    if constexpr (std::is_floating_point_v<T>) {
        using I = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        return std::bit_cast<T>(load<I, O>(p));
    } else {
        T v;
        std::memcpy(&v, p, sizeof v);
        if constexpr (O == Order::big && !host_is_big) v = byteswap(v);
        return v;
    }
}

template <class T, Order O = Order::host>
inline void store(void* p, T v) noexcept {
    static_assert(std::is_arithmetic_v<T>);
    if constexpr (std::is_floating_point_v<T>) {
        using I = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        store<I, O>(p, std::bit_cast<I>(v));
    } else {
        if constexpr (O == Order::big && !host_is_big) v = byteswap(v);
        std::memcpy(p, &v, sizeof v);
    }
}

// Short names for the common cases.
inline std::uint16_t get_be16(const void* p) noexcept { return load<std::uint16_t, Order::big>(p); }
inline std::uint32_t get_be32(const void* p) noexcept { return load<std::uint32_t, Order::big>(p); }
inline std::int32_t get_bei32(const void* p) noexcept { return load<std::int32_t, Order::big>(p); }
inline void put_be16(void* p, std::uint16_t v) noexcept { store<std::uint16_t, Order::big>(p, v); }
inline void put_be32(void* p, std::uint32_t v) noexcept { store<std::uint32_t, Order::big>(p, v); }
inline void put_bei32(void* p, std::int32_t v) noexcept { store<std::int32_t, Order::big>(p, v); }
inline std::int32_t get_i32(const void* p) noexcept { return load<std::int32_t>(p); }
inline void put_i32(void* p, std::int32_t v) noexcept { store<std::int32_t>(p, v); }
inline double get_f64(const void* p) noexcept { return load<double>(p); }
inline void put_f64(void* p, double v) noexcept { store<double>(p, v); }

// A typed field of a layout: offset plus type and byte order.  Declared as
// constexpr constants next to the layout's size, e.g.
//   inline constexpr Field<std::int32_t> run_id{8};
//   run_id.get(seg)  /  run_id.set(seg, 42)
template <class T, Order O = Order::host>
struct Field {
    std::size_t off;
    static constexpr std::size_t width = sizeof(T);
    constexpr std::size_t end() const noexcept { return off + width; }
    T get(const void* base) const noexcept { return load<T, O>(static_cast<const std::uint8_t*>(base) + off); }
    void set(void* base, T v) const noexcept { store<T, O>(static_cast<std::uint8_t*>(base) + off, v); }
    T get(CBytes b) const noexcept { return get(b.data()); }
    void set(Bytes b, T v) const noexcept { set(b.data(), v); }
};

template <class T> using BeField = Field<T, Order::big>;

// A fixed-size, NUL-terminated text field.
struct Text {
    std::size_t off;
    std::size_t width;
    constexpr std::size_t end() const noexcept { return off + width; }
    // The text up to its NUL, never beyond the field.
    std::string_view get(const void* base) const noexcept {
        auto p = reinterpret_cast<const char*>(base) + off;
        return std::string_view(p, strnlen(p, width));
    }
    std::string str(const void* base) const { return std::string(get(base)); }
    // Stores at most width-1 bytes and always ends the field with NULs.
    void set(void* base, std::string_view s) const noexcept {
        auto p = static_cast<char*>(base) + off;
        std::size_t n = s.size() < width ? s.size() : (width ? width - 1 : 0);
        if (n > 0) std::memcpy(p, s.data(), n);  // an empty view may have no data pointer
        std::memset(p + n, 0, width - n);
    }
    char* ptr(void* base) const noexcept { return static_cast<char*>(base) + off; }
};

// An array of fixed-size elements (tables inside a layout).
struct Table {
    std::size_t off;
    std::size_t stride;
    std::size_t count;
    constexpr std::size_t end() const noexcept { return off + stride * count; }
    constexpr std::size_t at(std::size_t i) const noexcept { return off + stride * i; }
    template <class F> constexpr F field(std::size_t i, F f) const noexcept {
        f.off += at(i);
        return f;
    }
};

// Bounds-checked cursor for decoding variable-length input (records read from
// a volume, a socket or a file).  Every read fails cleanly past the end.
class Reader {
public:
    explicit Reader(CBytes b) noexcept : buf_(b) {}
    std::size_t pos() const noexcept { return pos_; }
    std::size_t left() const noexcept { return buf_.size() - pos_; }
    bool ok() const noexcept { return ok_; }
    template <class T, Order O = Order::big>
    T read() noexcept {
        if (!need(sizeof(T))) return T{};
        T v = load<T, O>(buf_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }
    CBytes bytes(std::size_t n) noexcept {
        if (!need(n)) return {};
        auto s = buf_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    void skip(std::size_t n) noexcept { (void)bytes(n); }

private:
    bool need(std::size_t n) noexcept {
        if (!ok_ || n > left()) { ok_ = false; return false; }
        return true;
    }
    CBytes buf_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

// Appending encoder for variable-length output.
class Writer {
public:
    template <class T, Order O = Order::big>
    void write(T v) {
        std::uint8_t tmp[sizeof(T)];
        store<T, O>(tmp, v);
        out_.append(reinterpret_cast<const char*>(tmp), sizeof tmp);
    }
    void bytes(CBytes b) { out_.append(reinterpret_cast<const char*>(b.data()), b.size()); }
    void bytes(std::string_view s) { out_.append(s); }
    void zeros(std::size_t n) { out_.append(n, '\0'); }
    const std::string& data() const noexcept { return out_; }
    std::string take() noexcept { return std::move(out_); }
    std::size_t size() const noexcept { return out_.size(); }

private:
    std::string out_;
};

}  // namespace qor::layout
