#include "mtdump/command.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/catalog.h"
#include "common/cipher.h"
#include "common/codec.h"
#include "common/dates.h"
#include "common/device.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/rio.h"
#include "common/registry.h"
#include "common/kvlout.h"
#include "common/mail.h"
#include "common/safefile.h"
#include "common/tapefmt.h"
#include "mtdump/runend.h"
#include "mtdump/sm1_switches.h"
#include "engine/words.h"

namespace qor::dump {

namespace s = qor::sm1f;
using qor::layout::Bytes;
using qor::layout::put_i32;
using qor::layout::get_i32;

static_assert(s::kKeyRecordSize == cipher::key_record_size);
static_assert(s::key_record + s::kKeyRecordSize == s::worker_error.off && s::worker_error.end() == s::kRunSize);

}  // namespace qor::dump

const qor::sw::FieldMap& qor::sw::dump_fields() { return qor::sm1f::switch_fields; }

namespace qor::dump {

void kvlinitswitches(Bytes sm1, bool tapecopy) {
    auto* b = sm1.data();
    auto i32 = [&](std::size_t off, std::int32_t v) { put_i32(b + off, v); };
    s::parallel.set(b, 0);
    s::scratch.set(b, 0);
    s::tape_copy.set(b, tapecopy ? 1 : 0);
    s::tape_copy_word.set(b, tapecopy ? 1 : -1);
    s::remote_host.set(b, 0);
    s::remote_host_name.set(b, "");
    s::remote_device.set(b, 0);
    s::remote_device_host.set(b, "");
    s::any_user.set(b, 0);
    s::job_record.set(b, 0);
    s::message_sites.set(b, 0);
    s::tape_format.set(b, fmt_native);
    s::compress.set(b, tapecopy ? 0 : -1);
    s::compress_method.set(b, codec::pack_plain);
    s::encryption.set(b, 0);
    s::encryption_key.set(b, "");
    for (auto f : {s::nowrite, s::append, s::overwrite, s::delete_disk_file, s::no_acl, s::flat, s::raw, s::raw_count,
                   s::fifo, s::drives, s::volume_list_flag, s::volume_id_count, s::retention_days,
                   s::start_file_flag, s::end_file_flag, s::access_filter, s::change_filter, s::modify_filter,
                   s::exclude_local_fs, s::exclude_ro_fs, s::skip_read_locked, s::skip_write_locked,
                   s::links_resolve, s::hard_to_soft, s::soft_to_hard, s::update_atime, s::disk_error_action,
                   s::tape_error_action, s::tape_error_copy, s::directory_flag, s::delete_after, s::delete_confirm,
                   s::file_listing, s::report_names, s::report_stats, s::report_position, s::quiet, s::list_only,
                   s::list_too, s::errorfile, s::index_flag, s::index_ontape, s::pipe_flag,
                   s::remote_host_count, s::mail_detail_count, s::mail_summary_count, s::debug_writer,
                   s::debug_index, s::debug_compress, s::debug_freader, s::debug_status})
        f.set(b, 0);
    s::own_job_id.set(b, 1);
    s::device_type.set(b, 2);
    s::tape_device.set(b, -1);
    s::buffer_size.set(b, -1);
    s::tape_block.set(b, -1);
    s::partition_size.set(b, -1);
    s::density.set(b, 1600);
    s::capacity.set(b, -1.0);
    s::stacker_slots.set(b, -1);
    s::identifier.set(b, "");
    s::start_byte.set(b, -1);
    s::end_byte.set(b, -1);
    s::size_max.set(b, -1);
    s::size_min.set(b, -1);
    for (std::size_t conds : {s::access_conds, s::change_conds, s::modify_conds})
        for (std::size_t r = 0; r < 4; ++r) {
            i32(conds + 8 * r, -1);
            i32(conds + 8 * r + 4, 0);
        }
    s::include_nfs.set(b, 1);
    s::directory.set(b, "");
    s::screen_size.set(b, 2048);
    s::prompt_delay.set(b, 120);
    s::date_code.set(b, 1);
    s::date_format.set(b, "%m/%d/%y  %X");
    s::index_host.set(b, "");
    s::index_path.set(b, "");
    for (std::size_t list : {s::operator_devices, s::user_devices, s::operator_users, s::user_users}) i32(list, 0);
    s::mail_detail_fd.set(b, -1);
    s::mail_summary_fd.set(b, -1);
    // Run-state words kept with the switches.
    for (std::size_t off : {8608u, 8620u, 10204u, 40008u, 45244u, 45248u, 45924u, 10208u, 45336u, 45900u, 10236u,
                            10268u, 22376u, 45252u, 41044u, 42252u, 44832u, 44836u, 44840u, 45344u})
        i32(off, 0);
    for (std::size_t off : {38936u, 38940u, 22500u, 22504u, 22536u}) i32(off, -1);
    i32(39972, 1);
    i32(45376, 1);
    i32(22532, 60);
    for (std::size_t k = 0; k < 32; ++k) i32(42120 + 4 * k, 0);
}

namespace {

std::vector<std::string> words_of(std::string_view text, bool commas = false) {
    return split_words(text, commas ? "," : "");
}

// Seams of steps built elsewhere: each reports, none pretends to succeed.
int library_drives_seam(sw::ErrorQueue& q) {
    q.syserr(0, ENOSYS, "library drive query (-olmrobot with \"any\") is not available yet");
    return -1;
}

// "The device name ~0 is longer than ~1 bytes."
constexpr int msg_device_name_too_long = 3427;

// The unit table from the device list argument.
void get_dumpfile(Bytes sm1, const std::string& list, sw::ErrorQueue& q) {
    auto names = words_of(list);
    std::int32_t n = 0;
    for (auto& name : names) {
        if (n == 32) {
            q.message(124, 1405, {"32", "drives"});
            break;
        }
        if (name.size() > s::kDeviceNameMax) {
            // Refused whole: a name cut short would be another file.
            q.message(124, msg_device_name_too_long, {name, std::to_string(s::kDeviceNameMax)});
            return;
        }
        auto entry = [&](std::size_t off) { return s::unit_table.at(static_cast<std::size_t>(n)) + off; };
        s::set_unit_device(sm1.data(), static_cast<std::size_t>(n), name);
        if (n > 0) {
            put_i32(sm1.data() + entry(32), n);
            put_i32(sm1.data() + entry(36), -1);
            put_i32(sm1.data() + entry(40), 3);
        }
        ++n;
    }
    s::drives.set(sm1.data(), n);
}

}  // namespace

namespace {

// "An index (-index) is made only of volumes in the system's own format, not of tar or cpio."
constexpr int kMsgIndexNeedsNative = 4603;

int process_template(Command& cmd, sw::ErrorQueue& q) {
    const std::size_t from = std::min(cmd.device_index + 1, cmd.argv.size());
    if (sw::refuse_switch_after_devices(sw::switch_table(sw::Build::dump), std::span(cmd.argv).subspan(from), q))
        return -1;
    return collect_templates(std::span(cmd.argv).subspan(from), cmd.template_words, cmd.templates, q);
}

void capacity_conversion(Bytes sm1) {
    double cap = s::capacity.get(sm1.data());
    if (cap < 0) {
        s::capacity.set(sm1.data(), 20000000000.0);
        return;
    }
    switch (s::device_type.get(sm1.data())) {
    case 0: cap *= 1000000.0; break;
    case 1: cap *= 17500000.0; break;
    case 2: cap *= 20000000.0; break;
    case 3: cap = cap * 17083.0 * s::buffer_size.get(sm1.data()) * 3.0517578125e-05; break;
    case 4: cap *= 1000.0; break;
    default: cap *= 1000000.0; break;
    }
    s::capacity.set(sm1.data(), std::floor(cap));
}

}  // namespace

int refuse_unbuilt_switches(Bytes sm1, const Command& cmd, sw::ErrorQueue& q) {
    const auto* b = sm1.data();
    const std::size_t before = q.items.size();
    auto refuse_if = [&](bool cond, std::string what) {
        if (cond) sw::refuse_unbuilt(q, std::move(what));
    };
    if (s::remote_host.get(b) == 1 && s::remote_half.get(b) == 0) {
        // The local agent takes the run over; the engine on the other host
        // checks the rest.
        if (!sw::agent_installed(cmd.install_dir))
            q.message(sw::kSiteHandOver, sw::kMsgNoAgent, {cmd.install_dir + "/rqorio"});
        return static_cast<int>(q.items.size() - before);
    }
    refuse_if(!s::library_name.str(b).empty(), "-olmrobot");
    // Its handler wants -olmrobot first; it is refused for itself.
    refuse_if(std::find(cmd.argv.begin(), cmd.argv.end(), "-olmdrives") != cmd.argv.end(), "-olmdrives");
    return static_cast<int>(q.items.size() - before);
}

std::vector<std::string> handover_vector(Bytes sm1, const Command& cmd) {
    return handover_words(cmd.tapecopy ? "rqordcopy" : "rqorbackup", s::remote_host_name.str(sm1.data()), cmd.mainpid,
                          cmd.no_kill, cmd.argv, cmd.device_index, cmd.not_handed_over, cmd.template_words, cmd.dirname);
}

namespace {

// The switch defaults and this host's name (lower case).
std::string set_defaults(Bytes sm1, const Command& cmd) {
    kvlinitswitches(sm1, cmd.tapecopy);
    char host[256] = {};
    if (kvlGetHostNm(host, sizeof host) != 0) host[0] = '\0';
    std::string thishost(host);
    sw::lower(thishost);
    s::this_host.set(sm1.data(), thishost.substr(0, 35));
    return thishost;
}

// Partition size and compression follow the format; enciphering runs the
// compressor, which without compression packs plainly.
void settle_compression(std::uint8_t* b, std::int32_t tf) {
    if (s::partition_size.get(b) == -1 && tf == fmt_native) s::partition_size.set(b, 32768000);
    if (s::compress.get(b) == -1) {
        s::compress.set(b, tf == fmt_native ? 1 : 0);
        if (tf == fmt_native) s::compress_method.set(b, codec::pack_lzw);
    }
    if (s::encryption.get(b) != 0 && s::compress.get(b) == 0) {
        s::compress.set(b, 2);
        s::compress_method.set(b, codec::pack_plain);
    }
}

// A list-only run lists the names; a run that writes nothing deletes nothing.
void settle_listing(std::uint8_t* b) {
    if (s::list_only.get(b)) {
        if (s::file_listing.get(b) == 1) {
            s::list_too.set(b, 1);
            s::list_only.set(b, 0);
        } else {
            s::file_listing.set(b, 1);
        }
    }
    if (s::nowrite.get(b)) s::delete_after.set(b, 0);
}

// The engine works inside -p.  Once inside it, a relative directory would be
// looked for below itself: the walk starts from its absolute name.
void enter_directory(std::uint8_t* b, sw::ErrorQueue& q) {
    const std::string dir = s::directory.str(b);
    char cwd[1024];
    if (chdir(dir.c_str()) != 0) q.syserr(302, dir);
    else if (dir[0] != '/' && getcwd(cwd, sizeof cwd)) s::directory.set(b, cwd);
}

// Switches the format cannot carry, and a byte range that ends before it starts.
void check_format_limits(std::uint8_t* b, std::int32_t tf, sw::ErrorQueue& q) {
    // A tar or cpio volume has no place for what an index records.
    if (s::index_flag.get(b) == 1 && foreign_archive(tf)) q.message(322, kMsgIndexNeedsNative, {});
    if (s::soft_to_hard.get(b) && tf != fmt_native && tf != fmt_tar) q.message(322, 161, {});
    if (s::volume_list_flag.get(b) && tf != fmt_native) q.message(322, 288, {});
    if (s::volume_id_count.get(b) != 0 && tf != fmt_native) q.message(322, 289, {});
    std::int32_t sb = s::start_byte.get(b), eb = s::end_byte.get(b);
    if (sb != -1 && eb != -1 && eb < sb) {
        char t1[12], t2[12];
        itoa(sb, t1);
        itoa(eb, t2);
        q.message(321, 160, {t1, t2});
    }
}

// The run's directory name (-p, else the working directory), and the file
// range names made absolute below it.
void settle_directory_name(std::uint8_t* b, Command& cmd, sw::ErrorQueue& q) {
    bool cwd_failed = false;
    if (s::directory_flag.get(b) == 1) {
        cmd.dirname = s::directory.str(b);
    } else {
        char cwd[257];
        if (getcwd(cwd, sizeof cwd)) cmd.dirname = cwd;
        else cwd_failed = true;
        s::directory.set(b, cmd.dirname);
    }
    auto absolute = [&](qor::layout::Text name) {
        std::string n = name.str(b);
        if (!n.empty() && n[0] != '/') name.set(b, (cmd.dirname == "/" ? "/" : cmd.dirname + "/") + n);
    };
    if (s::start_file_flag.get(b)) absolute(s::start_file);
    if (s::end_file_flag.get(b)) absolute(s::end_file);
    if (cwd_failed) q.syserr(401, "could not get current working directory");
}

// The device list at argv[index]; names relative to the caller's directory
// are taken from there.
void take_devices(Bytes sm1, Command& cmd, std::size_t index, const std::string* caller_dir, sw::ErrorQueue& q) {
    auto& argv = cmd.argv;
    cmd.device_index = index;
    if (index >= argv.size()) {
        q.message(124, 46, {});
        return;
    }
    std::string up = argv[index];
    for (auto& ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (!s::library_name.str(sm1.data()).empty() && up == "ANY") (void)library_drives_seam(q);
    else get_dumpfile(sm1, caller_dir ? qor::dev::devices_from(*caller_dir, argv[index]) : argv[index], q);
}

// Tape block and buffer sizes: fixed by a foreign archive format, the
// buffer a whole number of blocks.
void settle_block_sizes(std::uint8_t* b, std::int32_t tf) {
    if (s::tape_block.get(b) == -1) s::tape_block.set(b, s::device_type.get(b) == 0 ? 512 : 32768);
    if (foreign_archive(tf)) {
        std::int32_t sz = tf == fmt_tar ? 10240 : 512;
        s::buffer_size.set(b, sz);
        s::tape_block.set(b, sz);
        s::index_flag.set(b, 0);
        s::index_ontape.set(b, 0);
    }
    std::int32_t buf = s::buffer_size.get(b), blk = s::tape_block.get(b);
    if (blk > 0 && (buf % blk != 0 || buf < blk)) s::buffer_size.set(b, blk);
}

// The argument after the device list (a raw run's partitions, a FIFO run's
// or a tape copy's source), or else the templates.
void take_after_devices(std::uint8_t* b, Command& cmd, std::size_t index, bool remote_half, sw::ErrorQueue& q) {
    auto& argv = cmd.argv;
    const bool raw = s::raw.get(b) == 1, fifo = s::fifo.get(b) == 1;
    if (!raw && !fifo && !cmd.tapecopy) {
        (void)process_template(cmd, q);
        return;
    }
    std::size_t next = index + 1;
    if (next >= argv.size()) {
        q.message(386, 231, {raw ? "raw partition" : fifo ? "FIFO file" : "tape device"});
    } else if (raw) {
        std::int32_t n = 0;
        for (std::size_t i = next; i < argv.size(); ++i)
            for (auto& name : words_of(argv[i], true)) {
                if (n >= 128) {
                    q.message(386, 1405, {"128", "raw partitions"});
                    break;
                }
                s::raw_names.field(static_cast<std::size_t>(n++), qor::layout::Text{0, 128}).set(b, name);
            }
        s::raw_count.set(b, n);
    } else {
        std::string src = argv[next];
        std::size_t lead = 0;
        while (lead < src.size() && is_white(src[lead])) ++lead;
        std::size_t end = lead;
        while (end < src.size() && !is_white(src[end])) ++end;
        src.resize(end);
        s::current_path.set(b, src);
        if (cmd.tapecopy && (s::remote_host.get(b) == 0 || remote_half)) cmd.tapecopydevice = src.substr(0, 1023);
    }
}

// The contact file through which tools reach the engine.
void write_contact_file(std::uint8_t* b, Command& cmd, bool remote_half, sw::ErrorQueue& q) {
    qor::ContactRecord rec;
    rec.owner = s::any_user.get(b) || remote_half ? -1 : static_cast<std::int32_t>(getuid());
    rec.host = s::this_host.str(b);
    rec.run_id = cmd.mainpid;
    cmd.contact_path = qor::contact_path(cmd.mainpid);
    if (!qor::write_contact(cmd.mainpid, rec)) q.syserr(127, cmd.contact_path);
}

// The run goes on on the other host: this process becomes the local agent.
// Returns only when the agent could not be started.
void hand_over(Bytes sm1, Command& cmd, sw::ErrorQueue& q) {
    auto v = handover_vector(sm1, cmd);
    if (v.empty()) {
        q.syserr(355, "");
        return;
    }
    cmd.templates = Templates{};
    if (cmd.release_for_handover) cmd.release_for_handover();
    std::vector<char*> cv;
    for (auto& a : v) cv.push_back(a.data());
    cv.push_back(nullptr);
    std::string prog = cmd.install_dir + "/rqorio";
    execv(prog.c_str(), cv.data());
}

// A list or error file: on its host, or here (relative to the caller's
// directory).  The descriptor, or -1 (reported with `remote_message`).
int open_output(const std::string& host, const std::string& name, const std::string* caller_dir, int remote_message,
                sw::ErrorQueue& q) {
    const std::string path = host.empty() && caller_dir ? path_from(*caller_dir, name) : name;
    int fd = host.empty() ? qor::open_run_output(path.c_str()) : open_run_output_remote(host, path);
    if (fd < 0) {
        if (host.empty()) q.syserr(125, path);
        else q.message(remote_message, 226, {host, path});
    }
    return fd;
}

// The list file, else the detail mail text; the summary mail text; the
// error file.
void open_outputs(std::uint8_t* b, const std::string* caller_dir, sw::ErrorQueue& q) {
    bool list_opened = false;
    if (s::list_too.get(b) || s::list_only.get(b)) {
        int fd = open_output(s::list_host.str(b), s::list_path.str(b), caller_dir, 385, q);
        if (fd >= 0) {
            s::list_fd.set(b, fd);
            list_opened = true;
        }
    }
    auto mail_file = [&](qor::layout::Text name, s::I32 fdf, const char* what, int site) {
        std::string tmp;
        int fd = qor::mail::make_report_file(tmp);
        name.set(b, tmp);
        if (fd < 0) {
            q.syserr(site, what);
            return false;
        }
        fdf.set(b, fd);
        return true;
    };
    if (!list_opened && s::mail_detail_count.get(b) > 0 &&
        mail_file(s::mail_detail_file, s::mail_detail_fd, "maildetail file open", 177))
        s::file_listing.set(b, 1);
    if (s::mail_summary_count.get(b) > 0 &&
        mail_file(s::mail_summary_file, s::mail_summary_fd, "mailsummary file open", 178))
        s::report_stats.set(b, 1);
    if (s::errorfile.get(b)) {
        int fd = open_output(s::error_host.str(b), s::error_path.str(b), caller_dir, 384, q);
        if (fd < 0) s::errorfile.set(b, 0);
        else s::error_fd.set(b, fd);
    }
}

// Output is set up: the banner, the command line and the directory.
void show_start(Command& cmd) {
    rptnotinit = 0;
    hello();
    cmd.logged = command_line_text(cmd.argv, cmd.tapecopy);
    kvlout(3, dest::report, 129, 1, static_cast<int>(cmd.logged.size()), cmd.logged.c_str());
    kvl_log_line(cmd.logged, 1);
    kvl_msg(dest::report_flush, 130, 2, 49, {cmd.dirname});
}

// The old cipher kinds are written only when asked for by name, and the
// run says once what they do not give.
void warn_old_cipher(const std::uint8_t* b) {
    constexpr int kWarnOldCipherSite = 130;
    const char* text = nullptr;
    if (s::encryption.get(b) == sw::encrypt_native)
        text = "Warning: -encrypt native only scrambles the data; -encrypt KEY enciphers it with AES-256-GCM";
    if (s::encryption.get(b) == sw::encrypt_des)
        text = "Warning: -encrypt DES is a 56-bit cipher that shows equal data as equal; -encrypt KEY enciphers "
               "with AES-256-GCM";
    if (!text) return;
    kvl_text(dest::report_flush, kWarnOldCipherSite, 1, text);
    kvl_log_line(text, 1);
}

// Every queued error, each ending the run, also into the log.
void report_queued(const sw::ErrorQueue& q) {
    for (auto& e : q.items) {
        errno = e.err;
        if (e.kind == 1) {
            for (int k = 0; k < qor::catalog::nargs; ++k)
                msgsetarg(k, k < static_cast<int>(e.args.size()) ? e.args[static_cast<std::size_t>(k)] : "");
            kvlout(1, e.destinations | kEndsRun, e.site, e.newlines, e.number, msgargs);
        } else {
            kvlout(2, e.destinations | kEndsRun, e.site, e.newlines, 1, e.args.empty() ? "" : e.args[0].c_str());
        }
        kvl_log_line(e.args.empty() ? std::string() : e.args[0], 1);
    }
}

}  // namespace

int process_cmd(Bytes sm1, Command& cmd) {
    auto* b = sm1.data();
    sw::ErrorQueue q;
    sw::SwitchContext ctx;
    ctx.build = sw::Build::dump;
    ctx.seg = sm1;
    ctx.f = &sw::dump_fields();
    ctx.errors = &q;
    ctx.mainpid = cmd.mainpid;
    ctx.apply_signals = cmd.apply_signals;
    ctx.key = &cmd.key;

    const std::string thishost = set_defaults(sm1, cmd);
    const bool remote_half = s::remote_half.get(b) == 1;
    const bool device_server = s::remote_half.get(b) == 2;

    // Switch files, then the command line in two passes.
    std::size_t index = 1;
    if (sw::process_config(ctx, cmd.install_dir) != -1)
        index = sw::switch_passes(ctx, sw::switch_table(sw::Build::dump), cmd.argv, cmd.tapecopy);
    cmd.no_kill = ctx.no_kill;
    // After a refused switch nothing more is read: the words after it are
    // neither devices nor templates, and later checks add nothing.
    const std::size_t at_refusal = ctx.refused ? q.items.size() : static_cast<std::size_t>(-1);
    cmd.not_handed_over = ctx.not_handed_over;
    // An index file on this host's own name is a local one.
    if (s::index_flag.get(b) == 1 && s::index_host.str(b) == thishost) s::index_host.set(b, "");
    // Nothing of a run that asks for what is not built is written: no list,
    // mail or error file.
    const bool refused = !device_server && cmd.refuse_unbuilt && refuse_unbuilt_switches(sm1, cmd, q) > 0;

    const bool handing_over = s::remote_host.get(b) == 1 && !remote_half;
    const bool host_resolves = !handing_over || sw::host_known(s::remote_host_name.str(b));
    const std::int32_t tf = s::tape_format.get(b);
    settle_compression(b, tf);
    settle_listing(b);
    // Files and devices the caller names relative to its own directory are
    // taken from there, also once the engine is inside -p.
    std::string caller_dir;
    if (char here[1024]; getcwd(here, sizeof here)) caller_dir = here;
    const bool local_names = !remote_half && !device_server && !handing_over && s::remote_device.get(b) != 1;
    const std::string* local_dir = local_names ? &caller_dir : nullptr;
    if (s::remote_host.get(b) == 0 && s::directory_flag.get(b) == 1 && !device_server) enter_directory(b, q);
    check_format_limits(b, tf, q);
    if (s::buffer_size.get(b) == -1) s::buffer_size.set(b, 32768);
    if (s::stacker_slots.get(b) < 0) s::stacker_slots.set(b, 5);
    capacity_conversion(sm1);
    settle_directory_name(b, cmd, q);
    if (!ctx.refused) take_devices(sm1, cmd, index, local_dir, q);
    settle_block_sizes(b, tf);

    // The remote dump device server stops here.
    if (device_server) {
        cmd.reported = q.items;
        return 0;
    }

    if (!ctx.refused) take_after_devices(b, cmd, index, remote_half, q);
    sw::settle_refusals(q, at_refusal);
    if (sw::wrong_call(q)) kvl_note_wrong_call("qorbackup");
    s::run_id_copy.set(b, cmd.mainpid);
    if (!handing_over) write_contact_file(b, cmd, remote_half, q);
    if (handing_over && host_resolves && q.items.empty()) {
        hand_over(sm1, cmd, q);
        if (q.items.empty()) return 1;
    }
    // A relative index file name is taken from the caller's directory.
    if (s::index_flag.get(b) == 1 && s::index_host.str(b).empty() && local_names)
        s::index_path.set(b, path_from(caller_dir, s::index_path.str(b)));
    if (!refused) open_outputs(b, local_dir, q);
    // A run nobody watches tells the operator ROOT.
    if (s::interactive.get(b) == 0 && get_i32(b + s::operator_devices) == 0 &&
        get_i32(b + s::operator_users) == 0 && s::job_record.get(b) == 0 &&
        (s::remote_host.get(b) == 0 || remote_half))
        sw::set_message_user(ctx, "ROOT", s::operator_users);
    show_start(cmd);
    warn_old_cipher(b);

    if (handing_over && !host_resolves && !refused) {
        kvl_msg(dest::operator_report | kEndsRun, 347, 2, 51, {s::remote_host_name.str(b)});
        cmd.reported = q.items;
        return -1;
    }
    if (!q.items.empty()) {
        report_queued(q);
        cmd.reported = std::move(q.items);
        return -1;
    }
    return 0;
}

}  // namespace qor::dump
