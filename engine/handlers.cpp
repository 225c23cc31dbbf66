// The switch handlers of both builds and the two switch tables.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/safefile.h"
#include "common/dates.h"
#include "common/numbers.h"
#include "common/cipher.h"
#include "common/tapefmt.h"
#include "engine/switches.h"

namespace qor::sw {

namespace {

using A = Args;

// Handlers receive i pointing behind their switch, which may already be the end of the words, so
// an operand has to be tested with this or with present before it is read.
bool exists(const A& a, std::size_t i) { return i < a.size(); }
// A word beginning with "-" is taken for the next switch, so a missing operand does not swallow
// it. An empty word cannot be a switch and counts as an operand.
bool present(const A& a, std::size_t i) { return i < a.size() && (a[i].empty() || a[i][0] != '-'); }
bool digit_first(const std::string& s) { return !s.empty() && std::isdigit(static_cast<unsigned char>(s[0])); }
bool begins(const std::string& s, char c) { return !s.empty() && s[0] == c; }
bool dump(const SwitchContext& c) { return c.build == Build::dump; }
std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }
std::string lowered(std::string s) {
    lower(s);
    return s;
}

int flag(SwitchContext& c, I32 f) {
    c.set(f, 1);
    return 0;
}

// A handler that stores one flag in every pass.
template <I32 FieldMap::*F>
int set_flag(SwitchContext& c, std::size_t&, A&, int, int) {
    // F is resolved against the map in c.f at run time, so one instance serves both builds
    // although their fields lie at different offsets. Storing 1 again in another pass changes
    // nothing, which is why the passes are not compared.
    return flag(c, c.f->*F);
}

// The switch is recognized and has no effect. i is not moved, so a word behind it is not taken as
// its operand.
int accept(SwitchContext&, std::size_t&, A&, int, int) { return 0; }

// Restore-engine settings that the restore build's own table names; the
// restore engine supplies their fields and code.
std::span<const SwitchEntry> restore_settings_;

// The handler is told where the operands start but not which switch was met, so the name is read
// back from the word before i. It is then looked up in the installed settings table. While none is
// installed the span is empty, the search finds nothing and the switch is refused with ENOSYS.
int restore_setting(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    std::string name = i > 0 && i <= a.size() ? a[i - 1] : std::string();
    std::int32_t pos = 0;
    std::string word;
    (void)getarg(name, pos, word);
    // The dash is removed only when it is there, because get_config passes on names written
    // without one.
    if (!word.empty() && word[0] == '-') word.erase(0, 1);
    if (const SwitchEntry* e = cmd_search(restore_settings_, word)) return e->handler(c, i, a, pf, pass);
    c.errors->syserr(0, ENOSYS, "restore engine setting " + name + " is not available in this program");
    return -1;
}

// ---------------------------------------------------------------- flags

int sw_append(SwitchContext& c, std::size_t&, A&, int pf, int pass) {
    // pf is the pass the switch belongs to and pass the one now running. The tape format and
    // scratch belong to pass 0 and append to pass 1, so both are settled here wherever they stand
    // on the command line. Scratch wins: with it set, append stays unset and no error is raised.
    if (pf != pass) return 0;
    if (c.get(c.f->tape_format) != fmt_native) return -1;
    if (!c.get(c.f->scratch)) c.set(c.f->append, 1);
    return 0;
}

int sw_background(SwitchContext& c, std::size_t&, A&, int, int) {
    c.set(c.f->interactive, 0);
    return 0;
}

int sw_fifo(SwitchContext& c, std::size_t&, A&, int pf, int pass) {
    if (pf != pass) return 0;
    if (c.get(c.f->tape_format) != fmt_native) return -1;
    return flag(c, c.f->fifo);
}

int sw_raw(SwitchContext& c, std::size_t&, A&, int pf, int pass) {
    if (pf != pass) return 0;
    if (c.get(c.f->tape_format) != fmt_native) return -1;
    return flag(c, c.f->raw);
}

int sw_flat(SwitchContext& c, std::size_t&, A&, int, int) {
    if (!dump(c) && (c.verify || c.listindex)) return -1;
    return flag(c, c.f->flat);
}

int sw_ignorekill(SwitchContext& c, std::size_t&, A&, int pf, int pass) {
    if (pf != pass) return 0;
    if (c.apply_signals) {
        // An ignored signal stays ignored across exec, so programs started later inherit this.
        // no_kill is recorded even when apply_signals leaves the signals of this process alone.
        std::signal(SIGTERM, SIG_IGN);
        std::signal(SIGINT, SIG_IGN);
    }
    c.no_kill = true;
    return 0;
}

int sw_online(SwitchContext&, std::size_t&, A&, int, int) {
    std::printf("VELDRA/5500's ONLINE capability has not been implemented.\n");
    return 0;
}

int sw_parallel(SwitchContext& c, std::size_t&, A&, int, int) { return flag(c, c.f->parallel); }
int sw_serial(SwitchContext& c, std::size_t&, A&, int, int) {
    c.set(c.f->parallel, 0);
    return 0;
}

int sw_delete(SwitchContext& c, std::size_t& i, A& a, int, int) {
    c.set(c.f->delete_after, 1);
    // Only the word confirm is taken as an operand. Another word stays where it is for whoever
    // reads on.
    if (present(a, i) && my_strcmp(a[i], "confirm") == 0) {
        ++i;
        c.set(c.f->delete_confirm, 1);
    }
    return 0;
}

int sw_tapesize(SwitchContext&, std::size_t& i, A& a, int, int) {
    // The operand is stepped over so that it is not read as a word of its own. Its value is not
    // used.
    if (present(a, i)) ++i;
    return 0;
}

// ---------------------------------------------------------------- numbers

template <I32 FieldMap::*F>
int set_number(SwitchContext& c, std::size_t& i, A& a, int, int) {
    // A missing operand is accepted and leaves the field as it was, unlike density and
    // screenbuffer, which insist on a number. The value is stored in every pass, so i moves on by
    // the same word each time.
    if (!present(a, i)) return 0;
    c.set(c.f->*F, number_of(a[i++]));
    return 0;
}

int sw_density(SwitchContext& c, std::size_t& i, A& a, int, int) {
    if (!exists(a, i) || !digit_first(a[i])) return -1;
    c.set(c.f->density, number_of(a[i++]));
    return 0;
}

int sw_screenbuffer(SwitchContext& c, std::size_t& i, A& a, int, int) {
    if (!exists(a, i) || !digit_first(a[i])) return -1;
    // The size is forced into the range, not refused: 5 is stored as 20 and 5000 as 2048.
    c.set(c.f->screen_size, std::clamp(number_of(a[i++]), 20, 2048));
    return 0;
}

int sw_menuresponse(SwitchContext& c, std::size_t& i, A& a, int, int) {
    // Without a number the field becomes -1, which keeps the bare switch apart from one that names
    // a record. A word that does not start with a digit is left unread.
    if (exists(a, i) && digit_first(a[i])) c.set(c.f->job_record, number_of(a[i++]));
    else c.set(c.f->job_record, -1);
    return 0;
}

int sw_partition(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    // The restore build keeps only a flag here and reads no operand. A number written behind the
    // switch is therefore still there for the caller.
    if (!dump(c)) {
        c.set(c.f->partition_flag, -1);
        return 0;
    }
    if (!present(a, i)) {
        c.set(c.f->partition_size, 32768000);
        return 0;
    }
    const std::string& w = a[i++];
    // The word has been stepped over in either pass, and only the storing depends on the pass. A
    // word without a leading digit gives the same size as no word at all.
    if (pf == pass) c.set(c.f->partition_size, digit_first(w) ? number_of(w) : 32768000);
    return 0;
}

// ---------------------------------------------------------------- keywords

int sw_compress(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    const bool mine = pf == pass;
    auto refuse_format = [&] {
        c.errors->message(323, 162, {});
        return -1;
    };
    if (mine && c.get(c.f->tape_format) != fmt_native) return refuse_format();
    if (present(a, i)) {
        int code = search_para(a[i], kw::compress, false);
        if (code < 0) return -1;
        ++i;
        // Code 1 switches compression off and takes no second operand. The other codes are stored
        // as the method number, except 4, which becomes method 1.
        if (code == 1) {
            if (mine) c.set(c.f->compress, 0);
            return 0;
        }
        if (mine) {
            c.set(c.f->compress, 2);
            c.set(c.f->compress_method, code == 4 ? 1 : code);
        }
        // A second operand can only be dynamic, which lowers the 2 stored above to 1. Any other
        // word is an error, not given back, unless it begins with "-" or "/" and so belongs to
        // something else.
        if (exists(a, i) && !begins(a[i], '-') && !begins(a[i], '/')) {
            if (my_strcmp(a[i], "dynamic") != 0) return -1;
            ++i;
            if (mine) c.set(c.f->compress, 1);
        }
    } else if (mine) {
        c.set(c.f->compress, 2);
        c.set(c.f->compress_method, 3);
    }
    // This switch and the tape format both belong to pass 0, so a format given later on the line
    // is not known when the first test runs. The call in the other pass stores nothing but still
    // reaches this test, by which time the format is stored, and so the pair is refused in either
    // order.
    if (c.get(c.f->tape_format) != fmt_native) return refuse_format();
    return 0;
}

int sw_dateformat(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    int code = search_para(a[i], kw::dateformat, false);
    if (code < 0) return -1;
    ++i;
    if (pf == pass) {
        // The keyword code is the index, so the order must follow kw::dateformat and each of its
        // codes needs an entry. The code itself is stored as well, because sw_expire and
        // time_switch read dates by it.
        static const char* const formats[] = {"", "%m/%d/%y  %X", "%d/%m/%y  %X", "%y/%m/%d  %X"};
        c.set(c.f->date_code, code);
        c.set(c.f->date_format, formats[code]);
    }
    return 0;
}

int sw_devtype(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    int code = search_para(lowered(cut(a[i], 19)), kw::devtype, true);
    if (code < 0) return -1;
    ++i;
    if (pf != pass) return 0;
    const FieldMap& f = *c.f;
    const bool d = dump(c);
    // Code 5 is not a kind of device: it leaves the type alone and, in the dump build, turns on
    // nowrite further down.
    if (code != 5) c.set(f.device_type, code);
    // The dump build stores the value it is given, while the restore build only notes 1, whatever
    // the value is.
    auto partition = [&](std::int32_t dump_value) {
        if (d) c.set(f.partition_size, dump_value);
        else c.set(f.partition_flag, 1);
    };
    // These values act as defaults. devtype belongs to pass 0, and tapeblock, progbuffer and
    // partition to pass 1, so an explicit size on the command line replaces the one set here even
    // when it stands in front of devtype.
    switch (code) {
    case 0:
        c.set(f.buffer_size, 32768);
        partition(1);
        c.set(f.tape_block, 512);
        c.set(f.tape_device, 1);
        break;
    case 2:
    case 7:
    case 1:
        // Codes 2 and 7 are one type from here on: a 7 stored above is overwritten with 2.
        c.set(f.device_type, code == 1 ? 1 : 2);
        c.set(f.tape_block, 32768);
        partition(-1);
        c.set(f.buffer_size, 32768);
        c.set(f.tape_device, 1);
        break;
    case 3:
        c.set(f.buffer_size, 32768);
        c.set(f.tape_block, 32768);
        c.set(f.tape_device, 1);
        break;
    case 4:
        c.set(f.buffer_size, 10240);
        // The same number goes to a double field in the dump build and to an integer field in the
        // restore build.
        if (d) c.set(f.capacity, 1200.0);
        else c.set(f.floppy_size, 1200);
        c.set(f.tape_block, 512);
        c.set(f.tape_device, 1);
        break;
    case 5:
        if (d) c.set(f.nowrite, 1);
        break;
    }
    return 0;
}

int sw_tapeformat(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    // The word was already checked in the switch's own pass, so here it only has to be stepped
    // over.
    if (pf != pass) {
        ++i;
        return 0;
    }
    int code = search_para(a[i], kw::tapeformat, true);
    if (code < 0) return -1;
    ++i;
    // In the restore build the keyword is checked for being known, and then dropped.
    if (!dump(c)) return 0;
    if (code == fmt_fbackup) {  // read-only format: nothing writes it
        c.errors->message(1403, 1403, {});
        return -1;
    }
    // Only the binary cpio formats exist in two byte orders, so the flag leaves every other format
    // unchanged. It is looked at once, when the format is read, and so has to be set before that.
    if (c.get(c.f->byte_order_flag) == 1 && binary_cpio(code)) code = other_byte_order(code);
    c.set(c.f->tape_format, code);
    return 0;
}

int sw_links(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!dump(c) && (c.verify || c.listindex)) return -1;
    if (!present(a, i)) return 0;
    int code = search_para(a[i], kw::links, false);
    if (code < 0) return -1;
    if (!dump(c) && code == 1) return -1;  // resolve: given back
    ++i;
    if (pf != pass) return 0;
    if (code == 1) c.set(c.f->links_resolve, 1);
    if (code == 2) c.set(c.f->soft_to_hard, 1);
    if (code == 3) c.set(c.f->hard_to_soft, 1);
    return 0;
}

int sw_report(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    // A word beginning with "-", "/" or "." cannot be a report keyword, so the switch stands alone
    // and asks for the plain listing.
    if (!exists(a, i) || begins(a[i], '-') || begins(a[i], '/') || begins(a[i], '.')) {
        c.set(c.f->file_listing, 1);
        return 0;
    }
    if (pf != pass) {
        ++i;
        return 0;
    }
    switch (search_para(a[i], kw::report, false)) {
    case 1:
        c.set(c.f->file_listing, 1);
        c.set(c.f->report_names, 1);
        break;
    case 2: c.set(c.f->report_position, 1); break;
    case 3: c.set(c.f->report_stats, 1); break;
    case 4: c.set(c.f->file_listing, 1); break;
    default: c.set(c.f->file_listing, 1); return 0;  // not a keyword: given back
    }
    ++i;
    return 0;
}

int sw_skipfile(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    if (pf != pass) {
        ++i;
        return 0;
    }
    int code = search_para(a[i], kw::skipfile, false);
    if (code < 0) return -1;
    ++i;
    c.set(code == 1 ? c.f->skip_read_locked : c.f->skip_write_locked, 1);
    return 0;
}

int sw_filesys(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!exists(a, i)) return -1;
    bool include;
    if (my_strcmp(a[i], "include") == 0) include = true;
    else if (my_strcmp(a[i], "exclude") == 0) include = false;
    else return -1;
    ++i;
    // include or exclude with nothing behind it is accepted and changes nothing.
    if (!present(a, i)) return 0;
    int code = search_para(a[i], kw::filesys, false);
    if (code < 0) return -1;
    ++i;
    if (pf != pass) return 0;
    // The fields differ in sense: local and read-only file systems are stored as exclusions, NFS
    // as an inclusion. So "exclude" stores 1 for code 3 but 0 for code 5. Codes 4 and 6 share one
    // field.
    if (code == 3) c.set(c.f->exclude_local_fs, include ? 0 : 1);
    if (code == 4 || code == 6) c.set(c.f->exclude_ro_fs, include ? 0 : 1);
    if (code == 5) c.set(c.f->include_nfs, include ? 1 : 0);
    return 0;
}

int sw_on(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    const bool mine = pf == pass;
    if (!exists(a, i)) return -1;
    bool disk = my_strcmp(a[i], "diskerror") == 0;
    bool tape = my_strcmp(a[i], "tapeerror") == 0;
    // The restore build has no action for disk errors, so there diskerror is refused. The test is
    // made only in the switch's own pass; in the other one both words are stepped over unread.
    if (mine && !(tape || (disk && dump(c)))) return -1;
    ++i;
    if (!present(a, i)) return -1;
    if (!mine) {
        ++i;
        return 0;
    }
    int action;
    if (my_strcmp(a[i], "skip") == 0) action = 0;
    else if (my_strcmp(a[i], "quit") == 0) action = 1;
    else if (my_strcmp(a[i], "ask") == 0) action = 2;
    else return -1;
    ++i;
    if (disk) {
        c.set(c.f->disk_error_action, action);
    } else {
        // Disk and tape fields number the actions differently. "tapeerror ask" gives action 2 and
        // stores tape_action[2], which is 0, while "diskerror ask" stores 2.
        static const int tape_action[] = {1, 2, 0};  // skip, quit, ask
        c.set(c.f->tape_error_action, tape_action[action]);
        if (dump(c)) c.set(c.f->tape_error_copy, tape_action[action]);
    }
    return 0;
}

// An AES run's key record goes where the run's processes find it; the
// data key is derived again by whoever needs it, from the key and the record.
bool set_key_record(SwitchContext& c, std::string_view key) {
    const std::size_t at = c.f->key_record;
    // A map without a key record offset, or a segment too short to hold the record, makes the
    // switch fail before a record is made.
    if (at == absent || c.seg.size() < at + cipher::key_record_size) return false;
    cipher::DataKey data_key;
    auto r = cipher::new_key_record(key, data_key);
    // The data key is only a by-product here. It is cleared before the result is tested, so the
    // failure path clears it too.
    data_key.fill(0);
    if (!r) return false;
    cipher::put_key_record(c.seg.subspan(at).first<cipher::key_record_size>(), *r);
    return true;
}

int sw_encrypt(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    const bool mine = pf == pass;
    if (dump(c) && mine && c.get(c.f->tape_format) != fmt_native) return -1;
    if (!present(a, i)) return 0;
    // Without a keyword a run enciphers with AES; the old kinds are asked for by name.
    int kind = encrypt_aes;
    bool keyword = a[i] == "DES" || a[i] == "native";
    if (keyword) {
        kind = a[i] == "DES" ? encrypt_des : encrypt_native;
        ++i;
    }
    std::string key;
    if (!exists(a, i) || begins(a[i], '-') || begins(a[i], '/')) {
        if (dump(c) || !keyword) return -1;
        key = a[i - 1];  // the restore build takes the keyword itself as the key
    } else {
        key = a[i++];
    }
    if (!mine) return 0;
    // The limit holds for every kind, AES included. It is tested before anything is stored, so a
    // refused key leaves the earlier settings as they were.
    if (key.size() > 8) {
        c.errors->message(396, 4609, {});
        return -1;
    }
    c.set(c.f->encryption, kind);
    if (dump(c)) {
        // The segment holds what checks the key, never the key: the key
        // stays in the engine's own memory.
        if (kind == encrypt_aes) {
            if (!set_key_record(c, key)) return -1;
            // Empties the field, so that a verifier left by an earlier switch with DES or native
            // does not stay beside the AES record.
            c.set(c.f->encryption_key, "");
        } else {
            c.set(c.f->encryption_key, cipher::key_verifier(key));
        }
        if (c.key) *c.key = key;
    } else if (c.has(c.f->encryption_key)) {
        c.set(c.f->encryption_key, key);
    } else if (c.key) {
        *c.key = key;
    }
    return 0;
}

// ---------------------------------------------------------------- paths and hosts

int sw_directory(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    const std::string w = cut(a[i++], 1023);
    if (pf != pass) return 0;
    c.set(c.f->directory, w);
    c.set(c.f->directory_flag, 1);
    if (!dump(c) && c.dirname) *c.dirname = w;
    return 0;
}

int sw_remotehost(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    const std::string w = lowered(cut(a[i++], 63));
    if (pf != pass) return 0;
    c.set(c.f->remote_host_name, w);
    // A remote half records the name too, but does not mark the run as one that goes to another
    // host.
    if (c.get(c.f->remote_half) == 0) c.set(c.f->remote_host, 1);
    return 0;
}

int sw_remotedevice(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    // The flag is set before an operand is looked for, so the bare switch counts as given and
    // leaves the host name unchanged.
    c.set(c.f->remote_device, 1);
    if (!present(a, i)) return 0;
    const std::string w = lowered(cut(a[i++], 63));
    if (pf == pass) c.set(c.f->remote_device_host, w);
    return 0;
}

int sw_identifier(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    const std::string w = a[i++];
    if (pf != pass) return 0;
    if (dump(c)) {
        c.set(c.f->identifier, cut(w, 31));
        return 0;
    }
    // A first letter makes the word a name. Anything else is read as a number counted from 1 and
    // stored counted from 0, so "3" is kept as 2.
    if (!w.empty() && std::isalpha(static_cast<unsigned char>(w[0]))) c.set(c.f->identifier, cut(w, 31));
    else c.set(c.f->identifier_number, number_of(w) - 1);
    return 0;
}

// The host check of a host-qualified output path.
bool host_checked(SwitchContext& c) {
    // False in a device server, and on the starting side of a run that goes to another host
    // (remote_host set, remote_half not 1). There, host names are stored without being looked up.
    return !c.remote_device_server() && (c.get(c.f->remote_host) == 0 || c.get(c.f->remote_half) == 1);
}

// errorfile and listfile: host:path, host lower-cased, path expanded.
int output_file(SwitchContext& c, std::size_t& i, A& a, int pf, int pass, bool list) {
    // The two switches part here: listfile needs its operand, while errorfile without one is
    // accepted and has no effect.
    if (list && !present(a, i)) return -1;
    if (!present(a, i)) return 0;
    if (pf != pass) {
        ++i;
        return 0;
    }
    const std::string w = cut(a[i++], 1023);
    c.set(list ? c.f->list_only : c.f->errorfile, 1);
    std::string host, path = w;
    // The first colon ends the host, so "Alpha:/tmp/Out" gives host alpha and path /tmp/Out. A
    // local path that contains a colon is split in the same way. A leading colon gives an empty
    // host, which counts as local.
    if (auto colon = w.find(':'); colon != std::string::npos) {
        host = lowered(w.substr(0, colon));
        path = w.substr(colon + 1);
    }
    // An unknown host is only reported here. The fields are filled all the same, and the result
    // depends on the path expansion alone, whereas sw_index refuses the switch in the dump build.
    if (!host.empty() && host_checked(c) && !host_known(host)) {
        Sites s = sites_of(c.build);
        c.errors->message(list ? s.listfile_host : s.errorfile_host, 51, {host});
    }
    int r = kvlexpandpath(path);
    c.set(list ? c.f->list_host : c.f->error_host, host);
    c.set(list ? c.f->list_path : c.f->error_path, path);
    return r;
}

int sw_error(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) { return output_file(c, i, a, pf, pass, false); }
int sw_listfile(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    return output_file(c, i, a, pf, pass, true);
}

int sw_index(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    const bool mine = pf == pass;
    c.set(c.f->index_flag, 1);
    bool ontape = false;
    int words = 0;
    // Accepts a file, ontape, or a file followed by ontape. words ends as the number of operands
    // taken: 0 for the bare switch, 1 for either one alone and 2 for both.
    for (; words < 2; ++words) {
        if (!present(a, i)) break;
        const std::string w = a[i];
        if (w == "ontape") {
            ++i;
            // The restore side learns its input format only from the volume.
            if (dump(c) && c.get(c.f->tape_format) != fmt_native) return -1;
            if (mine) c.set(c.f->index_ontape, 1);
            ontape = true;
            ++words;
            break;
        }
        if (words == 1) break;  // a second word that is not "ontape" is given back
        ++i;
        if (!mine) continue;
        if (!dump(c)) {
            if (c.remote_device_server() || !c.idx_cmd_lne) continue;
            std::string host, path;
            int r = c.idx_cmd_lne(w, host, path);
            if (r == 1) c.errors->message(308, 51, {host});
            // For a local path errno still holds the cause. With a host it says nothing about that
            // machine, so 2 (ENOENT) is reported instead. Either way the error is only queued and
            // index_given is set.
            if (r == 2) c.errors->syserr(309, host.empty() ? errno : 2, path);
            if (c.has(c.f->index_given)) c.set(c.f->index_given, 1);
            continue;
        }
        std::string host, path = cut(w, 1023);
        if (auto colon = path.find(':'); colon != std::string::npos) {
            host = lowered(path.substr(0, colon));
            path = path.substr(colon + 1);
        }
        if (!host.empty() && host_checked(c) && !host_known(host)) {
            c.errors->message(375, 51, {host});
            return -1;
        }
        if (path.empty() || kvlexpandpath(path) != 0) return -1;
        c.set(c.f->index_host, host);
        c.set(c.f->index_path, path);
    }
    // An index meant for the tape needs a path as well. One that is already stored, from this
    // switch or an earlier one, is kept, and the name below is used only when there is none.
    if (dump(c) && mine && (ontape || words == 2) && c.text(c.f->index_path).empty()) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s.%d", "/tmp/~tmp_index", static_cast<int>(getpid()));
        c.set(c.f->index_path, buf);
    }
    return 0;
}

int sw_pipename(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    if (pf != pass) {
        ++i;
        return 0;
    }
    const std::string w = cut(a[i++], 1023);
    c.set(c.f->pipe_name, w);
    c.set(c.f->pipe_flag, 1);
    // A remote half was started by a peer, and a device server serves one:
    // the name is that host's, not ours.
    if (c.get(c.f->remote_half) != 0) return 0;
    // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO when nobody has it open for
    // reading. The switch is then refused at once and the run does not hang waiting for a reader.
    int fd = qor::open_or_create(w.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        c.errors->syserr(122, w);
        return -1;
    }
    std::int32_t pid = c.mainpid;
    // The reader receives the raw bytes of the 32-bit process id in this machine's byte order,
    // without any text around them. A partial write is treated like a failed one.
    ssize_t n = write(fd, &pid, sizeof pid);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof pid)) {
        c.errors->syserr(122, w);
        return -1;
    }
    return 0;
}

int sw_expire(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    if (pf != pass) {
        ++i;
        return 0;
    }
    const std::string w = a[i++];
    // A slash marks the word as a date, and any other word is taken as a number of days. A date is
    // turned into days from today, so the field has one meaning for both.
    if (w.find('/') == std::string::npos) {
        c.set(c.f->retention_days, number_of(w));
        return 0;
    }
    const int fmt = c.get(c.f->date_code);
    std::int32_t date = 0, today = 0, s1 = 0, s2 = 0;
    const std::string d = cut(w, 15);
    datetime(d, static_cast<std::int32_t>(d.size()), fmt, date, s1);
    datetime("TODAY", 5, fmt, today, s2);
    if (s1 != 0) c.errors->message(176, 336, {d});
    // Today's date is read by the same routine and can fail as well. That refuses the switch too,
    // but only a bad operand gets a message here.
    if (s1 != 0 || s2 != 0) return -1;
    // Widened to 64 bits first, so that the difference of two 32-bit times cannot overflow. The
    // division drops a part of a day: 90000 seconds give 1. A date more than a day in the past
    // gives a negative count.
    c.set(c.f->retention_days, static_cast<std::int32_t>((static_cast<std::int64_t>(date) - today) / 86400));
    return 0;
}

// ---------------------------------------------------------------- ranges

int sw_byterange(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    int pairs = 0;
    for (; pairs < 2; ++pairs) {
        // Up to two pairs are read, in either order. pairs also tells whether anything was
        // understood: an unknown first word is an error, an unknown second one is left for the
        // next reader.
        if (!present(a, i)) return pairs ? 0 : -1;
        bool start = my_strcmp(a[i], "startbyte") == 0;
        bool end = !start && my_strcmp(a[i], "endbyte") == 0;
        if (!start && !end) return pairs ? 0 : -1;
        ++i;
        // Tested with exists and not with present, so a number with a minus sign is taken as the
        // operand.
        if (!exists(a, i)) return -1;
        std::int32_t v = number_of(a[i++]);
        if (pf == pass) c.set(start ? c.f->start_byte : c.f->end_byte, v);
    }
    return 0;
}

int sw_filerange(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    for (int pairs = 0; pairs < 2; ++pairs) {
        if (!present(a, i)) return 0;
        bool start = my_strcmp(a[i], "startbyte") == 0;
        bool end = !start && my_strcmp(a[i], "endbyte") == 0;
        if (!start && !end) return 0;
        c.set(start ? c.f->start_file_flag : c.f->end_file_flag, 1);
        ++i;
        // The names have to be relative: one that begins with "/" is refused just like a missing
        // one or the next switch.
        if (!exists(a, i) || begins(a[i], '/') || begins(a[i], '-')) {
            c.errors->message(sites_of(c.build).filerange, 180, {});
            return -1;
        }
        const std::string w = cut(a[i++], 1023);
        if (pf == pass) c.set(start ? c.f->start_file : c.f->end_file, w);
    }
    return 0;
}

int sw_filesize(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    for (int pairs = 0; pairs < 2; ++pairs) {
        if (!present(a, i)) return 0;
        bool max = my_strcmp(a[i], "Max") == 0;
        bool min = !max && my_strcmp(a[i], "min") == 0;
        if (!max && !min) return 0;
        ++i;
        // The limit must start with a digit. This keeps out -1, the value by which FilterSettings
        // marks a limit as unset.
        if (!exists(a, i) || !digit_first(a[i])) return -1;
        std::int32_t v = number_of(a[i++]);
        if (pf == pass) c.set(max ? c.f->size_max : c.f->size_min, v);
    }
    return 0;
}

int sw_drive_range(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    // The library name is stored in pass 0 and this switch belongs to pass 1, so the name is known
    // here even when olmrobot stands later on the command line.
    if (pf == pass && c.text(c.f->library_name).empty()) {
        c.errors->message(455, 350, {});
        return -1;
    }
    auto last_drive = [&](std::int32_t v) { c.set(c.f->library_last, v <= 0 ? 32768 : v); };
    // Word splitting can leave the comma in several places, and this reads whatever follows the
    // first number. "2,5", "2, 5", "2 ,5" and "2 , 5" all end with first drive 2 and last drive 5.
    // A comma with nothing behind it leaves the last drive as it was.
    auto read_last = [&] {  // the last drive after a comma
        if (!exists(a, i)) return;
        if (a[i] == ",") {
            ++i;
            if (!exists(a, i) || begins(a[i], '-')) return;
            last_drive(number_of(a[i++]));
        } else if (begins(a[i], ',')) {
            last_drive(number_of(std::string_view(a[i]).substr(1)));
            ++i;
        } else {
            last_drive(number_of(a[i++]));
        }
    };
    if (!present(a, i)) return 0;
    // A leading comma leaves out the first drive, so ",5" means drives 1 to 5.
    if (begins(a[i], ',')) {
        c.set(c.f->library_first, 1);
        read_last();
        return 0;
    }
    const std::string w = cut(a[i++], 31);
    auto comma = w.find(',');
    std::int32_t first = number_of(w.substr(0, comma));
    c.set(c.f->library_first, first <= 0 ? 1 : first);
    if (comma != std::string::npos && comma + 1 < w.size()) last_drive(number_of(w.substr(comma + 1)));
    else if (comma != std::string::npos || (exists(a, i) && begins(a[i], ','))) read_last();
    return 0;
}

int time_switch(SwitchContext& c, std::size_t& i, A& a, int pf, int pass, I32 filter, std::size_t conds) {
    if (!present(a, i)) return 0;
    int rel = search_para(a[i], kw::relation, false);
    if (rel < 0) return -1;
    ++i;
    if (!exists(a, i) || begins(a[i], '-')) return -1;
    // Words that datetime itself understands, such as the TODAY that sw_expire passes to it, are
    // refused here: a time must start with a digit.
    if (!digit_first(a[i])) {
        c.errors->message(176, 336, {cut(a[i], 31)});
        return -1;
    }
    const std::string text = cut(a[i++], 31);
    if (pf != pass) return 0;
    std::int32_t t = 0, status = 0;
    // dateformat belongs to pass 0 and the three time switches to pass 1, so the format counts
    // even when it is given behind them on the command line.
    datetime(text, static_cast<std::int32_t>(text.size()), c.get(c.f->date_code), t, status);
    if (status != 0) {
        c.errors->message(176, 336, {text});
        return -1;
    }
    // All four pairs must lie inside the segment, 32 bytes in total, before any one of them is
    // written.
    if (conds == absent || conds + 32 > c.seg.size()) return -1;
    // Each pair takes 8 bytes, so relation 3 puts its flag at conds + 24 and its time at conds +
    // 28. Repeating the switch with another relation adds a condition, and with the same relation
    // replaces the time.
    const std::size_t at = conds + 8 * static_cast<std::size_t>(rel);
    qor::layout::put_i32(c.seg.data() + at, 1);
    qor::layout::put_i32(c.seg.data() + at + 4, t);
    c.set(filter, 1);
    return 0;
}

int sw_lastaccess(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    return time_switch(c, i, a, pf, pass, c.f->access_filter, c.f->access_conds);
}
int sw_lastfschange(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    return time_switch(c, i, a, pf, pass, c.f->change_filter, c.f->change_conds);
}
int sw_lastmodify(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    return time_switch(c, i, a, pf, pass, c.f->modify_filter, c.f->modify_conds);
}

// ---------------------------------------------------------------- volumes and library

int sw_volid(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!exists(a, i) || begins(a[i], '-') || begins(a[i], '/')) return 0;
    const std::string sw = i > 0 ? a[i - 1] : std::string("-volid");
    const std::string w = cut(a[i++], 1023);
    if (pf != pass) return 0;
    c.set(c.f->volume_list_flag, 1);
    auto colon = w.find(':');
    // The pool is the part before the first colon, or the whole word when there is none. The ids
    // behind the colon are separated by blanks, so pool and ids have to arrive as one word, such
    // as "pool:A1 B2".
    c.set(c.f->volume_pool, cut(w.substr(0, colon), 31));
    if (colon == std::string::npos) return 0;
    std::string_view ids = std::string_view(w).substr(colon + 1);
    std::size_t p = 0;
    while (p < ids.size()) {
        while (p < ids.size() && std::isspace(static_cast<unsigned char>(ids[p]))) ++p;
        std::size_t b = p;
        while (p < ids.size() && !std::isspace(static_cast<unsigned char>(ids[p]))) ++p;
        if (p == b) break;
        std::string_view id = ids.substr(b, p - b);
        // The ids stored before the long one stay in the table, although the switch is refused.
        if (id.size() > 6) {
            c.errors->message(120, 284, {sw});
            return -1;
        }
        // The count is read from the segment, so a second switch adds to the ids of the first.
        // From the 33rd on, ids are dropped without a message.
        std::int32_t n = c.get(c.f->volume_id_count);
        if (n >= 32) break;
        c.set(c.f->volume_ids.field(static_cast<std::size_t>(n), Text{0, 32}), id);
        c.set(c.f->volume_id_count, n + 1);
    }
    return 0;
}

int sw_library(SwitchContext& c, std::size_t& i, A& a, int, int pass) {
    if (!present(a, i)) return 0;
    const std::string w = cut(a[i++], 63);
    // What counts here is the running pass, not pf. Pass 0 stores the name and pass 1 tests it
    // against the volume list, by which time volid, a pass 0 switch, has been read wherever it
    // stands. get_config calls this handler with pass 0 only, so a configuration line is stored
    // without that test.
    if (pass == 0) {
        c.set(c.f->library_name, w);
        if (dump(c)) {
            // Starting values for the dump build: drives 1 to 32. olmdrives belongs to pass 1 and
            // replaces them.
            c.set(c.f->library_first, 1);
            c.set(c.f->library_last, 32);
        }
        return 0;
    }
    if (c.get(c.f->volume_list_flag) == 1 && !c.text(c.f->volume_ids.field(0, Text{0, 32})).empty()) return 0;
    c.errors->message(sites_of(c.build).olmrobot, 367, {});
    return -1;
}

// ---------------------------------------------------------------- destinations and mail

template <std::size_t FieldMap::*L, bool Device>
int sw_message(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    const std::string w = cut(a[i++], 1023);
    if (pf != pass) return 0;
    // Only a device can make the switch fail. set_message_user returns nothing, so a user it could
    // not add is not noticed here.
    if constexpr (Device) return set_message_dev(c, w, c.f->*L);
    set_message_user(c, w, c.f->*L);
    return 0;
}

template <bool Detail>
int sw_mail(SwitchContext& c, std::size_t& i, A& a, int pf, int pass) {
    if (!present(a, i)) return 0;
    const std::string w = cut(a[i++], 35);
    if (pf != pass) return 0;
    I32 count = Detail ? c.f->mail_detail_count : c.f->mail_summary_count;
    Table list = Detail ? c.f->mail_detail : c.f->mail_summary;
    std::int32_t n = c.get(count);
    // A full list takes no more names, and the switch still succeeds without a message.
    if (n >= 32) return 0;
    c.set(list.field(static_cast<std::size_t>(n), Text{0, 36}), w);
    c.set(count, n + 1);
    return 0;
}

}  // namespace

// A destination list: {i32 count, 32 x {name 32 bytes, i32 host index}}.
namespace {
// A view that computes offsets into the segment and holds no data of its own. Entry k starts at
// base + 4 + 36 * k, so entry 2 has its name at base + 76 and its host index at base + 108. k is
// not checked here; callers must keep it below 32.
struct DestList {
    SwitchContext& c;
    std::size_t base;
    I32 count() const { return I32{base}; }
    Text name(std::int32_t k) const { return Text{base + 4 + 36 * static_cast<std::size_t>(k), 32}; }
    I32 host(std::int32_t k) const { return I32{base + 4 + 36 * static_cast<std::size_t>(k) + 32}; }
};

// The host index of `host` in the remote status host table, added when new;
// -1 when the table is full.
std::int32_t status_host(SwitchContext& c, const std::string& host, bool lower_new) {
    std::int32_t n = c.get(c.f->remote_host_count);
    // The second bound keeps the search inside the table even if the stored count is larger than
    // 32.
    for (std::int32_t k = 0; k < n && k < 32; ++k)
        if (c.text(c.f->remote_hosts.field(static_cast<std::size_t>(k), Text{0, 32})) == host) return k;
    if (n >= 32) return -1;
    c.set(c.f->remote_hosts.field(static_cast<std::size_t>(n), Text{0, 32}), lower_new ? lowered(host) : host);
    c.set(c.f->remote_hosts.field(static_cast<std::size_t>(n), I32{32}), -1);
    // The count is raised last, after name and number are in place, so it does not cover a
    // half-filled entry.
    c.set(c.f->remote_host_count, n + 1);
    return n;
}

bool has_parent_component(std::string_view p) {
    std::size_t b = 0;
    // Runs one step past the end so that the last component is tested as well. Whole components
    // are compared: "x/../y" and "x/.." are found, "a..b" is not.
    for (std::size_t i = 0; i <= p.size(); ++i)
        if (i == p.size() || p[i] == '/') {
            if (p.substr(b, i - b) == "..") return true;
            b = i + 1;
        }
    return false;
}
}  // namespace

int set_message_dev(SwitchContext& c, std::string_view text, std::size_t list) {
    if (list == absent) return -1;
    DestList l{c, list};
    std::int32_t n = c.get(l.count());
    if (n >= 32) return 0;
    // Presets the next free slot even if the function returns without adding anything. The count
    // is unchanged then, so the slot stays outside the list.
    c.set(l.host(n), -1);
    if (c.remote_device_server() || c.get(c.f->remote_host) == 1) return 0;
    std::string_view dev = text;
    std::int32_t host = -1;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        dev = text.substr(colon + 1);
        host = status_host(c, std::string(text.substr(0, colon)), true);
        if (host < 0) return 0;  // no room to name the host: never taken as local
    }
    // Tested before the prefix is added, because a name such as "../tmp/x" would otherwise lead
    // out of /dev.
    if (has_parent_component(dev)) {
        c.errors->message(1404, 1404, {std::string(text)});
        return -1;
    }
    std::string name = dev.substr(0, 5) == "/dev/" ? std::string(dev) : "/dev/" + std::string(dev);
    // The cut comes after the prefix, so the 31 characters include "/dev/". The name that is
    // stored is also the one that is opened below.
    name = cut(name, 31);
    c.set(l.name(n), name);
    c.set(l.host(n), host);
    c.set(l.count(), n + 1);
    // Only a local device can be tried from here. O_NONBLOCK avoids waiting for a terminal line,
    // and O_NOCTTY keeps the terminal from becoming the controlling one. If the open fails, the
    // count goes back to n, which drops the entry, and the switch still succeeds.
    if (host == -1) {
        int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            c.errors->message(176, 65, {name});
            c.set(l.count(), n);
        } else {
            close(fd);
        }
    }
    return 0;
}

void set_message_user(SwitchContext& c, std::string_view text, std::size_t list) {
    if (list == absent) return;
    DestList l{c, list};
    std::int32_t n = c.get(l.count());
    if (n >= 32) return;
    c.set(l.host(n), -1);
    if (c.get(c.f->remote_host) == 1) return;
    std::string_view user = text;
    std::int32_t host = -1;
    if (auto colon = text.find(':'); colon != std::string_view::npos) {
        user = text.substr(colon + 1);
        host = status_host(c, std::string(text.substr(0, colon)), false);
        if (host < 0) return;
    }
    std::string up = cut(user, 31);
    // toupper is undefined for negative values other than EOF, hence the cast for bytes above 127.
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    c.set(l.name(n), up);
    c.set(l.host(n), host);
    c.set(l.count(), n + 1);
}

// ---------------------------------------------------------------- tables

namespace {

using F = FieldMap;

// cmd_search halves this table, so the names must stay sorted by byte value, capitals before small
// letters; an entry out of place may not be found. The number is the pass in which the switch
// takes effect. Pass 0 holds those that others build on, such as tapeformat, dateformat and volid,
// so that pass 1 can rely on their values.
constexpr SwitchEntry dump_table_[] = {
    {"A", 1, sw_lastaccess},
    {"B", 1, sw_lastfschange},
    {"C", 1, sw_encrypt},
    {"D", 1, sw_listfile},
    {"E", 1, sw_error},
    {"F", 1, sw_filesize},
    {"G", 1, sw_byterange},
    {"H", 1, set_flag<&F::overwrite>},
    {"K", 1, sw_skipfile},
    {"M", 1, sw_mail<false>},
    {"N", 0, sw_parallel},
    {"O", 1, sw_online},
    {"P", 1, set_flag<&F::nowrite>},
    {"R", 1, sw_remotedevice},
    {"V", 0, sw_volid},
    {"W", 1, sw_raw},
    {"X", 1, sw_expire},
    {"a", 1, sw_append},
    {"anyuser", 1, set_flag<&F::any_user>},
    {"append", 1, sw_append},
    {"b", 1, sw_lastmodify},
    {"background", 1, sw_background},
    {"byterange", 1, sw_byterange},
    {"c", 0, sw_compress},
    {"compress", 0, sw_compress},
    {"d", 1, sw_delete},
    {"dateformat", 0, sw_dateformat},
    {"debugcompress", 1, set_flag<&F::debug_compress>},
    {"debugfread", 1, set_flag<&F::debug_freader>},
    {"debugindex", 1, set_flag<&F::debug_index>},
    {"debugstatus", 1, set_flag<&F::debug_status>},
    {"debugwriter", 1, set_flag<&F::debug_writer>},
    {"deldiskfile", 1, set_flag<&F::delete_disk_file>},
    {"delete", 1, sw_delete},
    {"density", 1, sw_density},
    {"devtype", 0, sw_devtype},
    {"directory", 1, sw_directory},
    {"e", 1, sw_flat},
    {"encrypt", 1, sw_encrypt},
    {"errorfile", 1, sw_error},
    {"expire", 1, sw_expire},
    {"f", 1, sw_fifo},
    {"fifo", 1, sw_fifo},
    {"filerange", 1, sw_filerange},
    {"filesize", 1, sw_filesize},
    {"filesys", 1, sw_filesys},
    {"flat", 1, sw_flat},
    {"g", 1, sw_filerange},
    {"h", 0, set_flag<&F::scratch>},
    {"i", 1, sw_index},
    {"identifier", 1, sw_identifier},
    {"ignorekill", 1, sw_ignorekill},
    {"index", 1, sw_index},
    {"l", 1, sw_links},
    {"lastaccess", 1, sw_lastaccess},
    {"lastfschange", 1, sw_lastfschange},
    {"lastmodify", 1, sw_lastmodify},
    {"links", 1, sw_links},
    {"listfile", 1, sw_listfile},
    {"m", 1, sw_mail<true>},
    {"maildetail", 1, sw_mail<true>},
    {"mailsummary", 1, sw_mail<false>},
    {"menuresponse", 1, sw_menuresponse},
    {"n", 1, sw_identifier},
    {"noacl", 1, set_flag<&F::no_acl>},
    {"nowrite", 1, set_flag<&F::nowrite>},
    {"o", 1, sw_on},
    {"olmdrives", 1, sw_drive_range},
    {"olmrobot", 0, sw_library},
    {"omessagedev", 1, sw_message<&F::operator_devices, true>},
    {"omessageuser", 1, sw_message<&F::operator_users, false>},
    {"on", 1, sw_on},
    {"online", 1, sw_online},
    {"overwrite", 1, set_flag<&F::overwrite>},
    {"p", 1, sw_directory},
    {"parallel", 0, sw_parallel},
    {"partition", 1, sw_partition},
    {"pipename", 1, sw_pipename},
    {"pretend", 1, set_flag<&F::nowrite>},
    {"progbuffer", 1, set_number<&F::buffer_size>},
    {"promptdelay", 1, set_number<&F::prompt_delay>},
    {"q", 1, set_flag<&F::quiet>},
    {"quiet", 1, set_flag<&F::quiet>},
    {"r", 0, sw_remotehost},
    {"raw", 1, sw_raw},
    {"remotedevice", 1, sw_remotedevice},
    {"remotehost", 0, sw_remotehost},
    {"report", 1, sw_report},
    {"s", 1, accept},
    {"scratch", 0, set_flag<&F::scratch>},
    {"screenbuffer", 1, sw_screenbuffer},
    {"serial", 0, sw_serial},
    {"skipfile", 1, sw_skipfile},
    {"sparse", 1, accept},
    {"t", 0, sw_tapeformat},
    {"tapeblock", 1, set_number<&F::tape_block>},
    {"tapeerrors", 1, accept},
    {"tapeformat", 0, sw_tapeformat},
    {"tapesize", 1, sw_tapesize},
    {"u", 1, set_flag<&F::update_atime>},
    {"umessagedev", 1, sw_message<&F::user_devices, true>},
    {"umessageuser", 1, sw_message<&F::user_users, false>},
    {"updatetla", 1, set_flag<&F::update_atime>},
    {"v", 1, sw_report},
    {"volid", 0, sw_volid},
    {"w", 1, sw_filesys},
    {"z", 1, set_flag<&F::no_acl>},
};
// Has to be changed along with the table. It notices a lost or doubled line but not a wrong order.
static_assert(std::size(dump_table_) == 107);

// The same sorting rule holds here. A name can mean something else than in the dump table: P sets
// nowrite there and is a restore engine setting here. For entries with restore_setting the pass
// given here is the one the engine's handler receives as pf, whatever its own table says.
constexpr SwitchEntry restore_table_[] = {
    {"A", 1, sw_lastaccess},
    {"B", 1, sw_lastfschange},
    {"C", 1, sw_encrypt},
    {"D", 1, sw_listfile},
    {"E", 1, sw_error},
    {"F", 1, sw_filesize},
    {"G", 1, sw_byterange},
    {"L", 1, restore_setting},
    {"M", 1, sw_mail<false>},
    {"P", 1, restore_setting},
    {"Q", 1, restore_setting},
    {"R", 1, sw_remotedevice},
    {"S", 1, restore_setting},
    {"T", 1, restore_setting},
    {"U", 1, restore_setting},
    {"V", 0, sw_volid},
    {"Z", 1, restore_setting},
    {"anyuser", 1, set_flag<&F::any_user>},
    {"b", 1, sw_lastmodify},
    {"background", 1, sw_background},
    {"byterange", 1, sw_byterange},
    {"collision", 1, restore_setting},
    {"compare", 1, restore_setting},
    {"confirm", 1, restore_setting},
    {"d", 1, sw_delete},
    {"dateformat", 0, sw_dateformat},
    {"debugcompare", 1, restore_setting},
    {"debugdiskread", 1, restore_setting},
    {"debugreader", 1, restore_setting},
    {"debugstatus", 1, set_flag<&F::debug_status>},
    {"delete", 1, sw_delete},
    {"density", 1, sw_density},
    {"devtype", 0, sw_devtype},
    {"directory", 1, sw_directory},
    {"e", 1, sw_flat},
    {"encrypt", 1, sw_encrypt},
    {"endpoints", 1, restore_setting},
    {"errorfile", 1, sw_error},
    {"filerange", 1, sw_filerange},
    {"filesize", 1, sw_filesize},
    {"flat", 1, sw_flat},
    {"g", 1, sw_filerange},
    {"i", 1, sw_index},
    {"identifier", 1, sw_identifier},
    {"ignorekill", 1, sw_ignorekill},
    {"index", 1, sw_index},
    {"j", 1, restore_setting},
    {"k", 1, restore_setting},
    {"l", 1, sw_links},
    {"last", 1, restore_setting},
    {"lastaccess", 1, sw_lastaccess},
    {"lastfschange", 1, sw_lastfschange},
    {"lastmodify", 1, sw_lastmodify},
    {"links", 1, sw_links},
    {"listfile", 1, sw_listfile},
    {"m", 1, sw_mail<true>},
    {"maildetail", 1, sw_mail<true>},
    {"mailsummary", 1, sw_mail<false>},
    {"menuresponse", 1, sw_menuresponse},
    {"n", 1, sw_identifier},
    {"noacl", 1, set_flag<&F::no_acl>},
    {"noleot", 1, restore_setting},
    {"nonest", 1, restore_setting},
    {"o", 1, sw_on},
    {"olmrobot", 0, sw_library},
    {"omessagedev", 1, sw_message<&F::operator_devices, true>},
    {"omessageuser", 1, sw_message<&F::operator_users, false>},
    {"on", 1, sw_on},
    {"p", 1, sw_directory},
    {"partition", 1, sw_partition},
    {"pipename", 1, sw_pipename},
    {"pretend", 1, restore_setting},
    {"progbuffer", 1, set_number<&F::buffer_size>},
    {"promptdelay", 1, set_number<&F::prompt_delay>},
    {"q", 1, set_flag<&F::quiet>},
    {"quiet", 1, set_flag<&F::quiet>},
    {"r", 0, sw_remotehost},
    {"remotedevice", 1, sw_remotedevice},
    {"remotehost", 0, sw_remotehost},
    {"report", 1, sw_report},
    {"revision", 1, restore_setting},
    {"s", 1, accept},
    {"scope", 1, restore_setting},
    {"screenbuffer", 1, sw_screenbuffer},
    {"shiftcase", 1, restore_setting},
    {"sparse", 1, accept},
    {"statsonly", 1, restore_setting},
    {"t", 0, sw_tapeformat},
    {"tapeblock", 1, set_number<&F::tape_block>},
    {"tapeerrors", 1, restore_setting},
    {"tapeformat", 0, sw_tapeformat},
    {"tapesize", 1, sw_tapesize},
    {"uilidotz", 1, restore_setting},
    {"uilimsgid", 1, restore_setting},
    {"uilisemid", 1, restore_setting},
    {"uilishmid", 1, restore_setting},
    {"umessagedev", 1, sw_message<&F::user_devices, true>},
    {"umessageuser", 1, sw_message<&F::user_users, false>},
    {"updatetlm", 1, restore_setting},
    {"v", 1, sw_report},
    {"volid", 0, sw_volid},
    {"x", 1, restore_setting},
    {"y", 1, restore_setting},
    {"z", 1, set_flag<&F::no_acl>},
};
static_assert(std::size(restore_table_) == 104);

}  // namespace

// Only the pointer and the length are kept, so the table must stay alive as long as switches are
// read. It has to be installed before the first restore setting is met, and be sorted by name,
// since cmd_search is used on it too.
void set_restore_settings(std::span<const SwitchEntry> table) noexcept { restore_settings_ = table; }

std::span<const SwitchEntry> switch_table(Build b) {
    if (b == Build::dump) return dump_table_;
    return restore_table_;
}

const SwitchEntry* cmd_search(std::span<const SwitchEntry> table, std::string_view name) {
    auto it = std::lower_bound(table.begin(), table.end(), name,
                               [](const SwitchEntry& e, std::string_view n) { return std::string_view(e.name) < n; });
    // lower_bound returns the first name that is not less, which on a miss is a neighbour or the
    // end, so equality must be tested. Abbreviations do not match: "comp" lands on "compress" and
    // gives null.
    return it != table.end() && name == it->name ? &*it : nullptr;
}

int get_config(std::FILE* f, SwitchContext& ctx) {
    auto table = switch_table(ctx.build);
    char line[255];
    while (std::fgets(line, sizeof line, f)) {
        Args words;
        std::string_view s(line);
        std::size_t p = 0;
        while (words.size() < 31) {
            while (p < s.size() && std::isspace(static_cast<unsigned char>(s[p]))) ++p;
            std::size_t b = p;
            while (p < s.size() && !std::isspace(static_cast<unsigned char>(s[p]))) ++p;
            if (p == b) break;
            words.emplace_back(s.substr(b, p - b));
        }
        // Words are never empty here, since the split stops at an empty one, so the first
        // character can be read once there is a word. A blank line and a comment line are both
        // passed over.
        if (words.empty() || words[0][0] == '#') continue;
        const SwitchEntry* e = cmd_search(table, words[0]);
        std::size_t index = 1;
        // The switch's own pass is given for both numbers, so it takes effect at once and the
        // lines work strictly in file order. A dateformat line must therefore stand above a
        // lastmodify line that relies on it. An unknown or refused switch is reported and the
        // reading goes on.
        if (!e || e->handler(ctx, index, words, e->pass, e->pass) < 0) ctx.errors->message(123, 45, {words[0]});
    }
    // fgets returns null both at the end and on a read error, and ferror tells them apart.
    return std::ferror(f) ? -1 : 0;
}

int process_config(SwitchContext& ctx, const std::string& install_dir) {
    const char* home = std::getenv("HOME");
    // The installation's file comes first, so a single value in the user's file replaces the one
    // set there, while lists such as mail names grow from both. Without HOME the second file is
    // looked for in the root directory.
    const std::string files[] = {install_dir + "/.qorvanerc", home ? std::string(home) + "/.qorvanerc" : "/.qorvanerc"};
    for (auto& path : files) {
        // A file that cannot be opened or read is skipped: the switches of
        // the command line are read all the same.
        std::FILE* f = std::fopen(path.c_str(), "re");
        if (!f) continue;
        (void)get_config(f, ctx);
        std::fclose(f);
    }
    // The result is 1 whether or not a file was found, so it says nothing about success; switch
    // errors are in the queue.
    return 1;
}

}  // namespace qor::sw
