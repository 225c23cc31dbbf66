#include "mtload/dispatch.h"

#include <string>
#include <vector>

#include "common/cipher.h"
#include "common/stream.h"
#include "mtdump/switches.h"

#include <cstring>

namespace qor::restore {

namespace {

namespace st = stream;

// Reads a payload that is only passed over or shown; bounded like a name.
bool read_text(ByteSource& in, std::int32_t length, std::string& out) {
    if (length < 0 || length > 65536) return false;
    out.assign(static_cast<std::size_t>(length), '\0');
    return in.getsome(std::span(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
}

}  // namespace

bool key_fits(const StartOfDump& sod, std::string_view key) {
    // The key field is the last 32 bytes of the record's rest.
    constexpr std::size_t key_at = 4 + 3 * 32, key_width = 32;
    if (sod.rest.size() < key_at + 1) return true;
    std::string stored = sod.rest.substr(key_at, key_width);
    stored.resize(std::strlen(stored.c_str()));
    if (stored.empty()) return true;
    if (cipher::is_verifier(stored)) return cipher::verifier_matches(stored, key);
    sw::my_encrypt(std::span<char>(stored.data(), stored.size()));
    return stored == key;
}


bool PushBack::getsome(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size() && !back_.empty()) {
        out[done++] = back_.front();
        back_.pop_front();
    }
    // Once the input gave out it is never asked again: what was given
    // back is all there is.
    if (done < out.size() && (exhausted_ || !in_.getsome(out.subspan(done)))) {
        exhausted_ = ended = true;
        return false;
    }
    consumed_ += static_cast<std::int64_t>(out.size());
    return true;
}

void PushBack::unread(std::span<const std::uint8_t> bytes) {
    back_.insert(back_.begin(), bytes.begin(), bytes.end());
    consumed_ -= static_cast<std::int64_t>(bytes.size());
    if (!bytes.empty()) ended = false;
}

PassResult run_pass(ByteSource& source, Restorer& r, Reporter& rep, const PassSettings& s, RecordReader* records) {
    PassResult res;
    PushBack in(source);
    RecordReader native;
    RecordReader& rd = records ? *records : native;
    RecoveryState recovery;
    if (s.recovery) recovery.s = *s.recovery;
    recovery.rep = &rep;
    std::int32_t previous = 0;
    bool input_ended = false;
    bool end_of_dump = false;

    // A damaged record: the recovery resynchronises on the next plausible
    // record when the run asks for it; otherwise the stream cannot be
    // followed past it.
    auto damaged = [&](const BlockHeader& h) {
        ++res.bad_records;
        r.bad_data();
        if (s.recovery && !in.ended && rd.recover(in, r, recovery)) {
            if (!recovery.end_pass) return true;
            res.end = PassEnd::end_of_dump;  // what was read is finished as it is
            return false;
        }
        if (!recovery.quit) rep.message(msg_damaged_record, {std::to_string(h.type), std::to_string(h.length)});
        res.end = PassEnd::damaged;
        return false;
    };

    for (;;) {
        BlockHeader h;
        if (rd.header(in, h) != 0) {
            if (in.ended) {
                input_ended = true;
                break;
            }
            if (damaged(h)) {
                previous = 0;
                continue;
            }
            break;
        }
        const ListPosition pos = in.position();
        if (s.record_trace) {
            char t[16];
            std::snprintf(t, sizeof t, "%02d", h.type);
            rep.message(msg_record_trace, {t, std::to_string(h.length)});
        }
        int rc = 0;
        switch (h.type) {
        case st::rec_index_start_of_dump:
        case st::rec_start_of_dump:
            if (res.start_of_dump) {
                rc = -1;
                break;
            }
            rc = rd.sod(in, h.length, res.sod);
            if (rc == 0) res.start_of_dump = true;
            if (rc == 0 && !key_fits(res.sod, s.key)) {
                res.end = PassEnd::wrong_key;
                return res;
            }
            break;
        case st::rec_status: {
            EntryStatus es;
            rc = rd.status(in, h.length, es);
            if (rc == 0) r.file_status(es, pos);
            break;
        }
        case st::rec_name: {
            if (previous != st::rec_status) {
                rc = -1;
                break;
            }
            std::string name;
            rc = rd.name(in, h.length, name);
            if (rc == 0) rc = r.file_name(name);
            if (rc == 0 && r.selection_done()) end_of_dump = true;  // nothing later can be selected
            break;
        }
        case st::rec_start_of_block:
            if (h.length != 0) {
                std::int32_t n = h.length;
                rc = chuck_surplus(in, n) < 0 ? -1 : 0;
            }
            r.start_block();
            break;
        case st::rec_data_header: {
            DataHeaderImage dh;
            rc = rd.data_header(in, h.length, dh);
            if (rc == 0) rc = r.data(dh, in);
            if (rc == -2) input_ended = true;
            break;
        }
        case st::rec_end_of_block:
            if (h.length != 0) {
                std::int32_t n = h.length;
                rc = chuck_surplus(in, n) < 0 ? -1 : 0;
            }
            r.end_block();
            break;
        case st::rec_end_of_dump:
            end_of_dump = true;
            break;
        case st::rec_link: {
            LinkImage l;
            rc = rd.link(in, h.length, l);
            if (rc == 0) rc = r.link(l);
            break;
        }
        case st::rec_special: {
            std::uint32_t dev = 0;
            rc = rd.special(in, h.length, dev);
            if (rc == 0) r.special(dev);
            break;
        }
        case st::rec_start_of_tape: {
            std::int32_t n = h.length;
            rc = n < 0 || chuck_surplus(in, n) < 0 ? -1 : 0;
            break;
        }
        case st::rec_text: {
            std::string text;
            rc = read_text(in, h.length, text) ? 0 : -1;
            if (rc == 0) rep.message(msg_text_record, {text.c_str()});
            break;
        }
        case st::rec_index_header: {
            std::string text;
            rc = read_text(in, h.length, text) ? 0 : -1;
            if (rc == 0 && !text.empty()) {
                text.back() = '\0';
                res.index_header = text.c_str();
            }
            break;
        }
        default:
            rc = -1;  // no handler: filler, position records outside an index pass, unknown types
            break;
        }
        if (end_of_dump) break;
        if (r.fatal()) {
            r.finish();
            res.end = PassEnd::fatal;
            return res;
        }
        if (input_ended || in.ended) {
            input_ended = true;
            break;
        }
        if (rc != 0) {
            if (damaged(h)) {
                previous = 0;
                continue;
            }
            break;
        }
        previous = h.type;
        if (s.progress) s.progress({h.type, h.length, &r.counters(), r.position_path()});
    }
    res.bad_bytes = recovery.bad_bytes;
    res.operator_quit = recovery.operator_quit;
    r.finish();
    if (input_ended) {
        res.end = PassEnd::input_ended;
        rep.message(msg_input_ended, {s.input_path});
    }
    const auto& c = r.counters();
    if (s.verify)
        ;  // the compare reports what it found
    else if (s.pretend)
        rep.message(msg_pretend_done, {});
    else if (c.files + c.directories == 0)
        rep.message(msg_nothing_restored, {});
    return res;
}

}  // namespace qor::restore
