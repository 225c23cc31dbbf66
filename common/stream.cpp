/*
 * Turns file attributes, names, links and data headers into typed records, and reads them back.
 * Each encoder builds a payload and hands it to encode_record, which puts type and length in
 * front. The decoders take the bare payload and return nothing when its size or text does not fit.
 * parse walks a whole stream in memory and also collects the file data, which lies behind a data
 * header record and is not counted in its length.
 */
#include "common/stream.h"

#include <cstring>

namespace qor::stream {

using layout::CBytes;

// The length counts the payload alone: 5 bytes of payload make a record of 13.
std::string encode_record(std::uint32_t type, std::string_view payload) {
    layout::Writer w;
    w.write<std::uint32_t>(type);
    w.write<std::uint32_t>(static_cast<std::uint32_t>(payload.size()));
    w.bytes(payload);
    return w.take();
}

// The stored length is always even: "root" takes 4 + 1 + 1 = 6 bytes, "bin" takes 3 + 1 = 4.
std::string stored_owner(std::string_view owner) {
    std::string t(owner);
    t.append(1, '\0');
    if (t.size() % 2) t.append(1, '\0');
    return t;
}

std::string encode_status(const FileStatus& st) {
    std::string p(status_fixed_size, '\0');
    namespace L = status_layout;
    L::mode.set(p.data(), st.mode);
    L::type.set(p.data(), st.type);
    L::uid.set(p.data(), st.uid);
    L::gid.set(p.data(), st.gid);
    L::size.set(p.data(), st.size);
    L::atime.set(p.data(), st.atime);
    L::mtime.set(p.data(), st.mtime);
    L::ctime.set(p.data(), st.ctime);
    // Without an owner the payload ends at the fixed size, which is how decode_status tells. An
    // empty owner still adds two NULs and so stays distinct.
    if (st.owner) p.append(stored_owner(*st.owner));
    return encode_record(rec_status, p);
}

std::string encode_name(std::string_view name) {
    std::string p(name);
    p.append(1, '\0');
    return encode_record(rec_name, p);
}

std::string encode_empty(std::uint32_t type) { return encode_record(type, {}); }

// Makes the header record only; the caller has to put the data bytes directly behind it, where
// parse looks for them.
std::string encode_data_header(const DataHeader& dh) {
    std::string p(data_header_payload, '\0');
    data_header_layout::offset.set(p.data(), dh.offset);
    data_header_layout::length.set(p.data(), dh.length);
    data_header_layout::flag.set(p.data(), dh.flag);
    return encode_record(rec_data_header, p);
}

std::string encode_link(const Link& l) {
    layout::Writer w;
    w.write<std::int32_t>(l.kind);
    w.bytes(l.target);
    w.zeros(1);
    return encode_record(rec_link, w.data());
}

std::string encode_special(std::uint32_t rdev) {
    layout::Writer w;
    w.write<std::uint32_t>(rdev);
    // Fills the payload up to 16 bytes; decode_special reads just the first four.
    w.zeros(12);
    return encode_record(rec_special, w.data());
}

namespace {

// The text of a NUL-terminated field that fills the rest of a payload.
std::optional<std::string> text_to_nul(CBytes b) {
    const void* nul = std::memchr(b.data(), 0, b.size());
    if (!nul) return std::nullopt;
    // Ends at the first NUL, so the padding of an owner is dropped.
    return std::string(reinterpret_cast<const char*>(b.data()),
                       static_cast<const std::uint8_t*>(nul) - b.data());
}

}  // namespace

std::optional<FileStatus> decode_status(CBytes payload) {
    if (payload.size() < status_fixed_size) return std::nullopt;
    namespace L = status_layout;
    FileStatus st;
    st.mode = L::mode.get(payload);
    st.type = L::type.get(payload);
    st.uid = L::uid.get(payload);
    st.gid = L::gid.get(payload);
    st.size = L::size.get(payload);
    st.atime = L::atime.get(payload);
    st.mtime = L::mtime.get(payload);
    st.ctime = L::ctime.get(payload);
    if (payload.size() > status_fixed_size) {
        st.owner = text_to_nul(payload.subspan(status_fixed_size));
        if (!st.owner) return std::nullopt;
    }
    return st;
}

std::optional<std::string> decode_name(CBytes payload) { return text_to_nul(payload); }

std::optional<DataHeader> decode_data_header(CBytes payload) {
    if (payload.size() != data_header_payload) return std::nullopt;
    return DataHeader{data_header_layout::offset.get(payload), data_header_layout::length.get(payload),
                      data_header_layout::flag.get(payload)};
}

std::optional<Link> decode_link(CBytes payload) {
    layout::Reader r(payload);
    Link l;
    l.kind = r.read<std::int32_t>();
    // Tested before the rest is cut out, so a payload too short for the kind is refused first.
    if (!r.ok()) return std::nullopt;
    auto t = text_to_nul(payload.subspan(r.pos()));
    if (!t) return std::nullopt;
    l.target = std::move(*t);
    return l;
}

std::optional<std::uint32_t> decode_special(CBytes payload) {
    if (payload.size() != special_payload) return std::nullopt;
    return layout::get_be32(payload.data());
}

// On a damaged or cut stream the records read so far are returned with complete left unset.
Parsed parse(CBytes stream) {
    Parsed out;
    layout::Reader r(stream);
    while (r.left() > 0) {
        if (r.left() < record_header_size) return out;
        Record rec;
        rec.type = r.read<std::uint32_t>();
        std::uint32_t len = r.read<std::uint32_t>();
        if (len > r.left()) return out;
        auto p = r.bytes(len);
        rec.payload.assign(p.begin(), p.end());
        if (rec.type == rec_data_header) {
            auto dh = decode_data_header(p);
            if (!dh) return out;
            // The end marker, or a length of zero or less, has no data behind it; the next record
            // follows at once.
            if (dh->offset != raw_end_marker && dh->length > 0) {
                // When the data is cut short, its header record is not kept either, since records
                // are added only once whole.
                if (static_cast<std::size_t>(dh->length) > r.left()) return out;
                auto d = r.bytes(static_cast<std::size_t>(dh->length));
                rec.data.assign(d.begin(), d.end());
            }
        }
        out.records.push_back(std::move(rec));
    }
    // Reached only when the stream ends exactly at a record's end; an empty stream counts as
    // complete.
    out.complete = true;
    return out;
}

}  // namespace qor::stream
