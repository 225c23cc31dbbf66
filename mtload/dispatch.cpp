#include "mtload/dispatch.h"

#include <string>
#include <vector>

#include "common/cipher.h"
#include "common/indexfile.h"
#include "common/stream.h"
#include "engine/switches.h"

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

// The listing's form of an index position: on a tape its volume word, tape
// file, block and offset; on a disk file the byte, counted from 1, as 512-byte
// blocks and the rest.
ListPosition listed_place(const indexfile::Position& at, std::int32_t block) {
    ListPosition p;
    p.volume = static_cast<std::int16_t>(at.volume_word());
    if (at.on_tape()) {
        p.tape_file = static_cast<std::int16_t>(at.tape_file);
        p.block = static_cast<std::int32_t>(at.block);
        p.offset = static_cast<std::int32_t>(at.offset);
        return p;
    }
    const std::int64_t byte = static_cast<std::int64_t>(at.block) * block + at.offset;
    p.block = static_cast<std::int32_t>(byte / 512);
    p.offset = static_cast<std::int32_t>(byte % 512);
    return p;
}

}  // namespace

KeyFit check_key(const StartOfDump& sod, std::string_view key) {
    // Offsets in the record's rest (the record from its byte 24): the key
    // field, and a version 6 record's key record after the 156 bytes.
    constexpr std::size_t key_at = 4 + 3 * 32, key_width = 32, record_at = key_at + key_width;
    KeyFit fit;
    if (sod.version >= 6) {
        if (sod.rest.size() < record_at + cipher::key_record_size) return fit;  // cut short: no key fits
        auto bytes = std::span<const std::uint8_t, cipher::key_record_size>(
            reinterpret_cast<const std::uint8_t*>(sod.rest.data()) + record_at, cipher::key_record_size);
        auto r = cipher::get_key_record(bytes);
        if (!r || key.empty()) return fit;
        fit.data_key = cipher::key_of_record(*r, key);
        fit.fits = fit.data_key.has_value();
        return fit;
    }
    fit.fits = true;
    if (sod.rest.size() < key_at + 1) return fit;
    std::string stored = sod.rest.substr(key_at, key_width);
    stored.resize(std::strlen(stored.c_str()));
    if (stored.empty()) return fit;
    if (cipher::is_verifier(stored)) {
        fit.fits = cipher::verifier_matches(stored, key);
        return fit;
    }
    sw::my_encrypt(std::span<char>(stored.data(), stored.size()));
    fit.fits = stored == key;
    return fit;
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

std::span<const std::uint8_t> PushBack::take_in_place(std::size_t n) {
    if (!back_.empty() || exhausted_) return {};
    const auto bytes = in_.take_in_place(n);
    consumed_ += static_cast<std::int64_t>(bytes.size());
    return bytes;
}

void PushBack::unread(std::span<const std::uint8_t> bytes) {
    back_.insert(back_.begin(), bytes.begin(), bytes.end());
    consumed_ -= static_cast<std::int64_t>(bytes.size());
    if (!bytes.empty()) ended = false;
}

namespace {

// How a pass goes on after a record.
enum class Step {
    next,   // read the next record
    stop,   // the records end here: finish the pass
    leave,  // the pass ends as it stands, not finished
};

// One pass over a stream's records, each handed to the restorer.
class Pass {
public:
    Pass(ByteSource& source, Restorer& r, Reporter& rep, const PassSettings& s, RecordReader* records)
        : in_(source), rd_(records ? *records : native_), r_(r), rep_(rep), s_(s) {
        if (s.recovery) recovery_.s = *s.recovery;
        recovery_.rep = &rep;
    }

    PassResult run() {
        Step step;
        do step = follow_record();
        while (step == Step::next);
        if (step == Step::stop) finish();
        return res_;
    }

private:
    Step follow_record() {
        BlockHeader h;
        if (rd_.header(in_, h) != 0) {
            if (in_.ended) {
                input_ended_ = true;
                return Step::stop;
            }
            return pass_over_damage(h);
        }
        const ListPosition pos = in_.position();
        trace(h);
        const int rc = handle(h, pos);
        if (wrong_key_) return Step::leave;
        if (end_of_dump_) return Step::stop;
        if (r_.fatal()) {
            r_.finish();
            res_.end = PassEnd::fatal;
            return Step::leave;
        }
        if (input_ended_ || in_.ended) {
            input_ended_ = true;
            return Step::stop;
        }
        if (rc != 0) return pass_over_damage(h);
        previous_ = h.type;
        if (s_.progress) s_.progress({h.type, h.length, &r_.counters(), r_.position_path()});
        return Step::next;
    }

    // A damaged record: the recovery resynchronises on the next plausible
    // record when the run asks for it; otherwise the stream cannot be
    // followed past it.
    bool damaged(const BlockHeader& h) {
        ++res_.bad_records;
        r_.bad_data();
        if (s_.recovery && !in_.ended && rd_.recover(in_, r_, recovery_)) {
            if (!recovery_.end_pass) return true;
            res_.end = PassEnd::end_of_dump;  // what was read is finished as it is
            return false;
        }
        if (!recovery_.quit) rep_.message(msg_damaged_record, {std::to_string(h.type), std::to_string(h.length)});
        res_.end = PassEnd::damaged;
        return false;
    }

    Step pass_over_damage(const BlockHeader& h) {
        if (!damaged(h)) return Step::stop;
        previous_ = 0;
        return Step::next;
    }

    void trace(const BlockHeader& h) {
        if (!s_.record_trace) return;
        char t[16];
        std::snprintf(t, sizeof t, "%02d", h.type);
        rep_.message(msg_record_trace, {t, std::to_string(h.length)});
    }

    // Hands one record to its reader and the restorer: 0, or -1 for a
    // record the pass cannot take here.
    int handle(const BlockHeader& h, const ListPosition& pos) {
        switch (h.type) {
        case st::rec_index_start_of_dump:
        case st::rec_start_of_dump: return start_of_dump(h);
        case st::rec_status: return file_status(h, pos);
        case st::rec_name: return file_name(h);
        case st::rec_start_of_block: {
            const int rc = pass_surplus(h);
            r_.start_block();
            return rc;
        }
        case st::rec_data_header: return data(h);
        case st::rec_end_of_block: {
            const int rc = pass_surplus(h);
            r_.end_block();
            return rc;
        }
        case st::rec_end_of_dump:
            end_of_dump_ = true;
            return 0;
        case st::rec_link: return link(h);
        case st::rec_special: return special(h);
        case st::rec_start_of_tape: return start_of_tape(h);
        case st::rec_text: return text_record(h);
        case st::rec_index_header: return index_header(h);
        case indexfile::rec_position: return s_.index_block > 0 ? index_position(h) : -1;
        case indexfile::rec_hard_error: return s_.index_block > 0 ? pass_surplus(h) : -1;
        default: return -1;  // no handler: filler, position records outside an index pass, unknown types
        }
    }

    int start_of_dump(const BlockHeader& h) {
        if (res_.start_of_dump) return -1;
        const int rc = rd_.sod(in_, h.length, res_.sod);
        if (rc == 0) res_.start_of_dump = true;
        KeyFit fit;
        if (rc == 0) fit = check_key(res_.sod, s_.key);
        if (rc == 0 && !fit.fits) {
            res_.end = PassEnd::wrong_key;
            wrong_key_ = true;
        } else if (rc == 0) {
            r_.use_data_key(fit.data_key);
            if (fit.data_key) cipher::wipe(fit.data_key->data(), fit.data_key->size());
            if (s_.index_header_seen && !res_.index_header.empty()) s_.index_header_seen(res_.index_header);
            if (s_.dump_started) s_.dump_started(res_.sod);
        }
        return rc;
    }

    int file_status(const BlockHeader& h, const ListPosition& pos) {
        EntryStatus es;
        const int rc = rd_.status(in_, h.length, es);
        if (rc == 0) r_.file_status(es, indexed_ ? *indexed_ : pos);
        indexed_.reset();
        return rc;
    }

    // An index's position record names where the status record after it
    // stands on the volume.
    int index_position(const BlockHeader& h) {
        std::string payload;
        if (h.length != static_cast<std::int32_t>(indexfile::position_payload)) return -1;
        if (!read_text(in_, h.length, payload)) return -1;
        const auto at = indexfile::decode_position(
            {reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()});
        if (!at) return -1;
        indexed_ = listed_place(*at, s_.index_block);
        return 0;
    }

    int file_name(const BlockHeader& h) {
        if (previous_ != st::rec_status) return -1;
        std::string name;
        int rc = rd_.name(in_, h.length, name);
        if (rc == 0) rc = r_.file_name(name);
        if (rc == 0 && r_.selection_done()) end_of_dump_ = true;  // nothing later can be selected
        return rc;
    }

    // Bytes a block record carries past its header are passed over.
    int pass_surplus(const BlockHeader& h) {
        if (h.length == 0) return 0;
        std::int32_t n = h.length;
        return chuck_surplus(in_, n) < 0 ? -1 : 0;
    }

    int data(const BlockHeader& h) {
        DataHeaderImage dh;
        int rc = rd_.data_header(in_, h.length, dh);
        if (rc == 0) rc = r_.data(dh, in_);
        if (rc == -2) input_ended_ = true;
        return rc;
    }

    int link(const BlockHeader& h) {
        LinkImage l;
        int rc = rd_.link(in_, h.length, l);
        if (rc == 0) rc = r_.link(l);
        return rc;
    }

    int special(const BlockHeader& h) {
        std::uint32_t dev = 0;
        const int rc = rd_.special(in_, h.length, dev);
        if (rc == 0) r_.special(dev);
        return rc;
    }

    int start_of_tape(const BlockHeader& h) {
        std::int32_t n = h.length;
        return n < 0 || chuck_surplus(in_, n) < 0 ? -1 : 0;
    }

    int text_record(const BlockHeader& h) {
        std::string text;
        const int rc = read_text(in_, h.length, text) ? 0 : -1;
        if (rc == 0) rep_.message(msg_text_record, {text.c_str()});
        return rc;
    }

    int index_header(const BlockHeader& h) {
        std::string text;
        const int rc = read_text(in_, h.length, text) ? 0 : -1;
        // The text is kept scrambled; a scrambled byte may be a NUL.
        if (rc == 0) res_.index_header = indexfile::decode_header(
                                      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
        return rc;
    }

    // Completes open files and directories and says how the pass ended.
    void finish() {
        res_.bad_bytes = recovery_.bad_bytes;
        res_.operator_quit = recovery_.operator_quit;
        if (input_ended_) r_.input_ended();
        r_.finish();
        if (input_ended_) {
            res_.end = PassEnd::input_ended;
            rep_.message(msg_input_ended, {s_.input_path});
        }
        const auto& c = r_.counters();
        if (s_.verify)
            ;  // the compare reports what it found
        else if (s_.pretend)
            rep_.message(msg_pretend_done, {});
        else if (c.files + c.directories == 0)
            rep_.message(msg_nothing_restored, {});
    }

    PassResult res_;
    PushBack in_;
    RecordReader native_;
    RecordReader& rd_;
    Restorer& r_;
    Reporter& rep_;
    const PassSettings& s_;
    RecoveryState recovery_;
    std::int32_t previous_ = 0;
    std::optional<ListPosition> indexed_;
    bool input_ended_ = false;
    bool end_of_dump_ = false;
    bool wrong_key_ = false;
};

}  // namespace

PassResult run_pass(ByteSource& source, Restorer& r, Reporter& rep, const PassSettings& s, RecordReader* records) {
    return Pass(source, r, rep, s, records).run();
}

}  // namespace qor::restore
