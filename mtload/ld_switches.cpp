/*
 * Parses the switches of a restore run into fields of the load_sm1 segment. store_defaults fills
 * the segment first, then context() hands the common parser the segment, the field map and the
 * sorted table of handlers, and each handler stores what its switch means. A handler moves pos
 * past the words it uses and returns 0, or -1 to refuse the switch. Handlers are called in several
 * passes, and many store only when own equals cur, yet they must consume the same words every
 * time. Index arguments come back through idx_cmd_lne.
 */
#include "mtload/ld_switches.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "common/rio.h"
#include "engine/load_sm1.h"

namespace qor::ld {

namespace L = qor::load_sm1;
using sw::SwitchContext;

const sw::FieldMap& restore_fields() { return L::switch_fields; }

namespace {

// A word starting with '-' is the next switch and not a value; an empty word does count as a
// value.
bool value_at(const Args& a, std::size_t pos) { return pos < a.size() && !(a[pos].size() && a[pos][0] == '-'); }
// Some switches make sense only when files are really restored, so they are refused in verify and
// index listing runs.
bool restore_run(const SwitchContext& c) { return !c.verify && !c.listindex; }
bool word_is(std::string_view word, std::string_view fixed) { return !word.empty() && sw::my_strcmp(word, fixed) == 0; }
void put(SwitchContext& c, const L::I32& f, std::int32_t v) { f.set(c.seg.data(), v); }
void set_text(SwitchState& st, const layout::Text& t, std::string_view v) { t.set(st.seg.data(), v); }

// A flag stored in every pass.
template <const L::I32* F, bool RestoreOnly = false>
int flag_every(SwitchContext& c, std::size_t&, Args&, int, int) {
    if (RestoreOnly && !restore_run(c)) return -1;
    put(c, *F, 1);
    return 0;
}

// A flag stored in the handler's own pass.
template <const L::I32* F>
int flag_own(SwitchContext& c, std::size_t&, Args&, int own, int cur) {
    if (own == cur) put(c, *F, 1);
    return 0;
}

// Takes an optional keyword and then an optional "confirm", so the switch may stand alone, with
// either word or with both in that order. The position advances in every pass, while the keyword
// is stored only in the handler's own.
int sw_collision(SwitchContext& c, std::size_t& pos, Args& a, int own, int cur) {
    if (!restore_run(c)) return -1;
    if (!value_at(a, pos)) return 0;
    // "confirm" in first place is left for the second test, since it is not in the keyword table
    // and would be refused there.
    if (!word_is(a[pos], "confirm")) {
        int code = sw::search_para(a[pos], sw::kw::collision, false);
        if (code < 0) return -1;
        if (own == cur) {
            // Codes 1 and 2 are stored crosswise, as 2 and 1; codes 3 and 4 switch
            // replace_existing on and off and leave the collision field alone.
            switch (code) {
            case 1: put(c, L::collision, 2); break;
            case 2: put(c, L::collision, 1); break;
            case 3: put(c, L::replace_existing, 1); break;
            case 4: put(c, L::replace_existing, 0); break;
            }
        }
        ++pos;
    }
    if (value_at(a, pos) && word_is(a[pos], "confirm")) {
        put(c, L::confirm, 1);
        ++pos;
    }
    return 0;
}

// A keyword value of a restore run; `store` gets the code in the own pass.
template <const std::vector<sw::Keyword>* Table, bool RestoreOnly, void (*Store)(SwitchContext&, int)>
int keyword_setting(SwitchContext& c, std::size_t& pos, Args& a, int own, int cur) {
    if ((RestoreOnly && !restore_run(c)) || !value_at(a, pos)) return -1;
    int code = sw::search_para(a[pos], *Table, false);
    if (code < 0) return -1;
    // Moved on before the pass is checked, or the other passes would take the keyword for a word
    // of its own.
    ++pos;
    if (own == cur) Store(c, code);
    return 0;
}

void store_revision(SwitchContext& c, int code) {
    // Any other accepted keyword stores nothing, which leaves the field as it was.
    if (code == 1) put(c, L::revision_first, 1);
}
void store_scope(SwitchContext& c, int code) {
    // Code 1 is accepted but sets neither flag.
    if (code == 2) put(c, L::scope_contents, 1);
    if (code == 3) put(c, L::scope_structures, 1);
}
void store_shiftcase(SwitchContext& c, int code) { put(c, code == 1 ? L::shiftcase_down : L::shiftcase_up, 1); }

constexpr auto sw_revision = keyword_setting<&sw::kw::revision, false, store_revision>;
constexpr auto sw_scope = keyword_setting<&sw::kw::scope, true, store_scope>;
constexpr auto sw_shiftcase = keyword_setting<&sw::kw::shiftcase, true, store_shiftcase>;

// -uilishmid, -uilisemid, -uilimsgid: the user interface's directory
// segment keys.
template <const L::I32* F>
int sw_uili(SwitchContext& c, std::size_t& pos, Args& a, int, int) {
    if (!value_at(a, pos)) return 0;
    // Cleared as soon as a value is present, before that value is checked, and in every pass.
    put(c, L::report_names, 0);
    const std::string& w = a[pos];
    // The word must begin with a digit. Without any value the switch is accepted and the key keeps
    // its default of -1.
    if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0]))) return -1;
    ++pos;
    put(c, *F, sw::number_of(w));
    return 0;
}

int sw_uilidotz(SwitchContext& c, std::size_t& pos, Args& a, int own, int cur) {
    // A name that would fill the whole field is refused here and not cut to fit.
    if (!value_at(a, pos) || a[pos].size() >= L::uili_image.width) return -1;
    std::string name = a[pos++];
    if (own == cur) {
        L::uili_image.set(c.seg.data(), name);
        put(c, L::report_names, 0);
    }
    return 0;
}

// Short and long spellings share a handler, as "Z" and "compare" do. Entries must stay in byte
// order, where capitals come before small letters, and a new one in the wrong place stops the
// build.
constexpr sw::SwitchEntry kSettings[] = {
    {"L", 1, flag_every<&L::last>},
    {"P", 1, flag_every<&L::pretend>},
    {"Q", 1, flag_every<&L::endpoints>},
    {"S", 1, flag_every<&L::statsonly>},
    {"T", 1, flag_every<&L::tapeerrors>},
    {"U", 1, flag_every<&L::updatetlm, true>},
    {"Z", 1, flag_own<&L::compare>},
    {"collision", 1, sw_collision},
    {"compare", 1, flag_own<&L::compare>},
    {"confirm", 1, flag_every<&L::confirm>},
    {"debugcompare", 1, flag_every<&L::debug_compare>},
    {"debugdiskread", 1, flag_every<&L::debug_diskread>},
    {"debugreader", 1, flag_every<&L::debug_reader>},
    {"endpoints", 1, flag_every<&L::endpoints>},
    {"j", 1, sw_shiftcase},
    {"k", 1, sw_collision},
    {"last", 1, flag_every<&L::last>},
    {"noleot", 1, flag_every<&L::noleot>},
    {"nonest", 1, flag_every<&L::nonest>},
    {"pretend", 1, flag_every<&L::pretend>},
    {"revision", 1, sw_revision},
    {"scope", 1, sw_scope},
    {"shiftcase", 1, sw_shiftcase},
    {"statsonly", 1, flag_every<&L::statsonly>},
    {"tapeerrors", 1, flag_every<&L::tapeerrors>},
    {"uilidotz", 1, sw_uilidotz},
    {"uilimsgid", 1, sw_uili<&L::uili_msgid>},
    {"uilisemid", 1, sw_uili<&L::uili_semid>},
    {"uilishmid", 1, sw_uili<&L::uili_shmid>},
    {"updatetlm", 1, flag_every<&L::updatetlm, true>},
    {"x", 1, sw_scope},
    {"y", 1, sw_revision},
};

constexpr bool settings_sorted() {
    // The comparison is strict, so a name entered twice fails as well.
    for (std::size_t i = 1; i < std::size(kSettings); ++i)
        if (!(std::string_view(kSettings[i - 1].name) < std::string_view(kSettings[i].name))) return false;
    return true;
}
static_assert(settings_sorted());

// Kind of a path on another host: 1 regular file, 4 directory.
// What the path is on another host, as its agent sees it (rio::Kind), or
// -1 when the agent cannot be asked.
int remote_path_kind(std::string_view host, std::string_view path) {
    const int sock = strt_rkvlio(std::string(host).c_str());
    if (sock < 0) {
        errno = ECONNREFUSED;
        return -1;
    }
    const int kind = rfileOp(sock, rio::file_kind, path);
    (void)kill_rkvlio(sock);
    // Set after the connection is closed, so that closing it cannot change the errno the caller
    // sees.
    if (kind < 0) errno = ENOENT;
    return kind;
}

}  // namespace

std::span<const sw::SwitchEntry> restore_settings() noexcept { return kSettings; }

int SwitchState::remote_mode() const { return get(L::remote_mode); }
// While this holds, context() installs no index check and add_message_destination stores nothing.
bool SwitchState::handed_over() const { return remote_mode() == 0 && get(L::remotehost_flag) == 1; }

// The context keeps pointers into this object, and the index callback captures it, so the
// SwitchState must outlive the context and stay where it is.
sw::SwitchContext SwitchState::context() {
    sw::set_restore_settings(restore_settings());
    sw::SwitchContext c;
    c.build = sw::Build::restore;
    c.seg = seg;
    c.f = &restore_fields();
    c.errors = &errors;
    c.mainpid = mainpid;
    c.verify = verify;
    c.listindex = listindex;
    c.apply_signals = apply_signals;
    c.dirname = &dirname;
    c.key = &key;
    if (!handed_over())
        c.idx_cmd_lne = [this](const std::string& w, std::string& h, std::string& p) { return idx_cmd_lne(*this, w, h, p); };
    return c;
}

// Splits an index argument into host and path, stores both and checks that the index exists.
// Returns 0 when it is a regular file or a directory, 1 for an unknown host and 2 when the path is
// missing or of another kind.
int idx_cmd_lne(SwitchState& st, const std::string& word, std::string& host, std::string& path) {
    host.clear();
    path = word.substr(0, 1023);
    // "Beta:/idx/a" gives host "beta" and path "/idx/a". A colon in first place names no host, so
    // ":a" is a local path.
    if (auto colon = word.find(':'); colon != std::string::npos && colon > 0) {
        host = word.substr(0, colon);
        sw::lower(host);
        path = word.substr(colon + 1, 1023);
    }
    // A relative index of this host is the caller's, like the device list:
    // the run reads it after it has gone into the target directory.
    if (host.empty() && !path.empty() && path[0] != '/') {
        char wd[1024];
        if (getcwd(wd, sizeof wd)) path = (std::string(wd) + "/" + path).substr(0, 1023);
    }
    // Stored before the checks, so the segment holds the names even when the index is then
    // refused.
    L::index_host.set(st.seg.data(), host);
    L::index_path.set(st.seg.data(), path);
    if (!host.empty()) {
        if (!sw::host_known(host)) return 1;
        int kind = remote_path_kind(host, path);
        if (kind == 4) st.complexindex = true;
        return kind == 1 || kind == 4 ? 0 : 2;
    }
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return 2;
    if (S_ISDIR(sb.st_mode)) st.complexindex = true;
    else if (!S_ISREG(sb.st_mode)) {
        // stat succeeded and set no error, so a reason has to be supplied for the caller.
        errno = ENOENT;
        return 2;
    }
    return 0;
}

// Must run before the switches are parsed, since it overwrites what they store, and after verify
// and listindex are set, because several defaults depend on them.
void store_defaults(SwitchState& st, std::string_view this_host, std::string_view cwd) {
    auto& s = st;
    s.no_kill = false;
    s.set(L::dateformat_code, 1);
    set_text(s, L::dateformat_text, "%m/%d/%y  %X");
    s.set(L::devtype, 2);
    s.set(L::density, 1600);
    s.set(L::floppy_size, 150);
    s.set(L::progbuffer, -1);
    s.set(L::tapeblock, -1);
    s.set(L::promptdelay, 120);
    s.set(L::tapeformat, L::fmt_unknown);
    s.set(L::detected_format, L::fmt_unknown);
    s.set(L::replace_existing, 1);
    s.set(L::screen_size, 2048);
    s.set(L::on_tapeerror, 0);
    // With 0 here ldchgstat changes only the segment; a job record is written once a switch stores
    // a number above 0.
    s.set(L::menuresponse, 0);
    s.set(L::run_status, 12);
    s.set(L::identifier_number, -1);
    set_text(s, L::identifier_name, "");
    s.set(L::byterange_start, -1);
    s.set(L::byterange_end, -1);
    s.set(L::filesize_max, -1);
    s.set(L::filesize_min, -1);
    for (auto* f : {&L::lastaccess, &L::lastfschange, &L::lastmodify}) {
        s.set(f->flag(), 0);
        for (int r = 0; r < 4; ++r) {
            s.set(f->set(r), -1);
            s.set(f->time(r), 0);
        }
    }
    // Listing an index reports names from the start; the -uili switches turn that off again.
    s.set(L::report_names, st.listindex ? 1 : 0);
    s.set(L::index_search, st.listindex ? 1 : 0);
    // Neither listing nor verifying writes files, so both run as pretend and the status shows 0
    // bytes written.
    s.set(L::pretend, (st.listindex || st.verify) ? 1 : 0);
    // A verify run compares, whether or not -compare is given with it.
    if (st.verify) s.set(L::compare, 1);
    s.set(L::reserved_2724, 491520);
    s.set(L::reserved_7900, -1);
    s.set(L::reserved_22560, -1);
    s.set(L::stacker_last_slot, -1);
    s.set(L::stacker_model, -1);
    s.set(L::stacker_sequential, -1);
    s.set(L::stacker_reserved, -1);
    s.set(L::stacker_slot_to_load, 1);
    s.set(L::stacker_loaded_slot, -1);
    s.set(L::partition, 1);
    s.set(L::device_is_tape, -1);
    // Descriptors start at -1 because 0 is a valid one.
    s.set(L::device_fd, -1);
    s.set(L::no_rewind, -1);
    s.set(L::listfile_fd, -1);
    s.set(L::errorfile_fd, -1);
    s.set(L::mail_detail_fd, -1);
    s.set(L::mail_summary_fd, -1);
    s.set(L::want_file, -1);
    s.set(L::want_block, -1);
    // Makes the status show volume 0 and no current volume until the first one is in place.
    s.set(L::position_volume, -1);
    s.set(L::uili_shmid, -1);
    s.set(L::uili_semid, -1);
    s.set(L::uili_msgid, -1);
    s.set(L::interactive, s.get(L::interactive));
    set_text(s, L::engine_host, this_host.substr(0, std::min(this_host.size(), L::engine_host_max)));
    // Cut to 256 characters once, so that dirname and the segment's directory start from the same
    // text.
    std::string dir(cwd.substr(0, std::min<std::size_t>(cwd.size(), 256)));
    st.dirname = dir;
    set_text(s, L::directory, dir);
}

}  // namespace qor::ld
