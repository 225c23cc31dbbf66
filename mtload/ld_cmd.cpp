#include "mtload/ld_cmd.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/rio.h"
#include "common/catalog.h"
#include "common/dates.h"
#include "common/devname.h"
#include "common/device.h"
#include "common/kvlout.h"
#include "common/mail.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runstats.h"
#include "common/safefile.h"
#include "engine/cmdline.h"
#include "engine/load_sm1.h"
#include "mtload/select.h"

namespace qor::ld {

namespace L = qor::load_sm1;

namespace {

constexpr int kDeferredFlags = dest::operator_error;


std::vector<std::string> split_words(std::string_view line, std::size_t max_words) {
    std::vector<std::string> words;
    std::int32_t position = 0;
    std::string word;
    while (words.size() < max_words && getarg(line, position, word) > 0) words.push_back(word);
    return words;
}

// Device list: blank-separated names into the unit table (32 at most).
void get_dumpfile(SwitchState& st, std::string_view list) {
    std::uint8_t* seg = st.seg.data();
    auto names = split_words(list, L::unit_max);
    static_assert(L::device_path.width > kDeviceNameMax);
    for (const auto& name : names)
        if (name.size() > kDeviceNameMax) {
            // "The device name ~0 is longer than ~1 bytes."
            st.errors.message(301, 3427, {name, std::to_string(kDeviceNameMax)});
            return;
        }
    for (std::size_t i = 0; i < names.size(); ++i) {
        L::set_unit_device_name(st.seg, i, names[i]);
        L::unit_number_at(i).set(seg, static_cast<std::int32_t>(i));
        L::unit_volume_at(i).set(seg, -1);
        L::unit_state_at(i).set(seg, i == 0 ? 0 : L::unit_premounted);
    }
    st.set(L::unit_count, static_cast<std::int32_t>(names.size()));
    st.cmd_dumpfile = names.empty() ? std::string() : names[0];
}

bool dir_writable(const SwitchState& st, const struct stat& sb) {
    uid_t uid = getuid();
    if (sb.st_uid == uid && (sb.st_mode & S_IWUSR)) return true;
    if (sb.st_gid == getgid() && (sb.st_mode & S_IWGRP)) return true;
    if (sb.st_mode & S_IWOTH) return true;
    return uid == 0 || st.get(L::pretend) == 1 || st.verify;
}

// A local file of the run (list or error file): write-only, appended to,
// created if missing with mode 0644.
// A temporary mail text file made under a predictable name.
int open_mail_file(SwitchState& st, const L::I32& fd_field, const layout::Text& name_field) {
    std::string name;
    int fd = mail::make_report_file(name);
    if (fd < 0) {
        st.errors.syserr(316, errno, name);
        return -1;
    }
    st.set(fd_field, fd);
    name_field.set(st.seg.data(), name);
    return 0;
}

void log_restore_line(const std::string& text) {
    std::string path = std::string(kvlDir) + "/log/restore.log";
    FILE* f = std::fopen(path.c_str(), "a");
    if (!f) return;
    std::string stamp = kvlstrftime("%m/%d/%y  %X", now32());
    std::fprintf(f, "%s: %s\n", stamp.c_str(), text.c_str());
    std::fclose(f);
}

// The start banner.
void hello(SwitchState& st) {
    std::int32_t now = now32();
    L::start_time.set(st.seg.data(), now);
    stats::show_lines(stats::hello_lines(now, true));
}

}  // namespace

std::string command_line_text(std::string_view head, const Args& argv) {
    // Which words are the -encrypt key: the handler's own reading of them.
    std::vector<bool> secret(argv.size(), false);
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] != "-encrypt" && argv[i] != "-C") continue;
        std::size_t k = i + 1;
        if (k >= argv.size() || argv[k].empty() || argv[k][0] == '-' || argv[k][0] == '/') continue;
        bool kind = argv[k] == "native" || argv[k] == "DES";
        if (kind && k + 1 < argv.size() && !argv[k + 1].empty() && argv[k + 1][0] != '-' && argv[k + 1][0] != '/')
            ++k;
        secret[k] = true;
    }
    std::string text(head);
    std::size_t total = text.size();
    for (std::size_t i = 0; i < argv.size(); ++i) {
        total += argv[i].size() + 1;
        if (total >= 32767) break;
        text += ' ';
        text += secret[i] ? std::string("********") : argv[i];
    }
    return text;
}

// "~0 is a directory of indexes: the directory browser takes one index file."
constexpr int kMsgOneIndexSegment = 3995, kSiteOneIndexSegment = 3995;

int refuse_unbuilt_switches(SwitchState& st, const std::vector<std::string>& /*templates*/,
                            const std::string& install_dir) {
    const std::size_t before = st.errors.items.size();
    const std::uint8_t* seg = st.seg.data();
    auto refuse_if = [&](bool cond, std::string what) {
        if (cond) sw::refuse_unbuilt(st.errors, std::move(what));
    };
    if (st.handed_over()) {
        // The local agent takes the run over; the engine on the other host
        // checks the rest.
        if (!sw::agent_installed(install_dir))
            st.errors.message(sw::kSiteHandOverRestore, sw::kMsgNoAgent, {install_dir + "/rqorio"});
        return static_cast<int>(st.errors.items.size() - before);
    }
    auto on = [&](const L::I32& f) { return st.get(f) == 1; };
    // The screens' directory segment holds the tree of one backup: its start
    // directory, and each row's place in that one index file.
    if (st.listindex && st.complexindex && (st.get(L::uili_shmid) != -1 || !L::uili_image.get(seg).empty()))
        st.errors.message(kSiteOneIndexSegment, kMsgOneIndexSegment, {std::string(L::index_path.get(seg))});
    refuse_if(!L::volid_library.get(seg).empty(), "-olmrobot");
    // The directory segment gets the directories an index listing reads
    // from its index, or a restore, list or verify run from its volumes;
    // the passes of an index-guided run do not fill it.
    const bool guided = !st.listindex && (on(L::index_flag) || st.complexindex);
    refuse_if(guided && st.get(L::uili_shmid) != -1, "-uilishmid with -index");
    refuse_if(guided && st.get(L::uili_semid) != -1, "-uilisemid with -index");
    refuse_if(st.get(L::uili_msgid) != -1, "-uilimsgid");
    // Reading on past the recorded data's end is not built.
    refuse_if(on(L::noleot), "-noleot");
    refuse_if(guided && !L::uili_image.get(seg).empty(), "-uilidotz with -index");
    return static_cast<int>(st.errors.items.size() - before);
}

void report_errors(SwitchState& st) {
    for (const auto& e : st.errors.items) {
        errno = e.err;
        if (e.kind == 2) {
            kvl_syserr(e.destinations | kEndsRun, e.site, e.newlines, e.args.empty() ? "" : e.args[0].c_str());
        } else {
            for (int i = 0; i < qor::catalog::nargs; ++i)
                msgsetarg(i, static_cast<std::size_t>(i) < e.args.size() ? e.args[i] : std::string_view(""));
            kvlout(1, e.destinations | kEndsRun, e.site, e.newlines, e.number, msgargs);
        }
    }
}

namespace {

// The target directory must exist, be a directory and be writable.
void check_target_directory(SwitchState& st) {
    std::string dir(L::directory.get(st.seg.data()));
    struct stat sb;
    if (stat(dir.c_str(), &sb) != 0) st.errors.message(301, 341, {dir});
    else if (!S_ISDIR(sb.st_mode)) st.errors.message(301, 342, {dir});
    else if (!dir_writable(st, sb)) st.errors.message(301, 340, {dir});
}

// File range names become absolute.  They name entries as the volume holds
// them, so they are taken below the target directory (the working directory
// when -p is not given).
void absolute_file_ranges(SwitchState& st) {
    for (auto [flag, name] : {std::pair{L::filerange_start_flag, L::filerange_start},
                              std::pair{L::filerange_end_flag, L::filerange_end}}) {
        if (st.get(flag) != 1) continue;
        std::string n(name.get(st.seg.data()));
        if (n.empty() || n[0] == '/') continue;
        name.set(st.seg.data(), restore::range_name(L::directory.get(st.seg.data()), n));
    }
}

// An index listing needs an index; without an identifier the first dump on
// the volume is meant; a list file with the names listing copies the screen.
void settle_listing(SwitchState& st) {
    // "qorlistindex lists an index: give it -index FILE, or -index ontape."
    if (st.listindex && st.get(L::index_flag) != 1) st.errors.message(123, 4610, {});
    if (L::identifier_name.get(st.seg.data()).empty() && st.get(L::identifier_number) == -1)
        st.set(L::identifier_number, 0);
    if (st.get(L::listfile_flag) == 1) {
        if (st.get(L::report_names) == 1) {
            st.set(L::listfile_screen_copy, 1);
            st.set(L::listfile_flag, 0);
        } else {
            st.set(L::report_names, 1);
        }
    }
}

// The device list at argv[pos]: the volume to read, or the index that leads
// to it.  False when the command line names no device (reported).
bool take_devices(SwitchState& st, const Args& argv, std::size_t pos, bool local_names, const CmdSetup& setup) {
    st.device_index = pos;
    if (pos >= argv.size()) {
        st.errors.message(124, 46, {});
        return false;
    }
    const bool library = !L::volid_library.get(st.seg.data()).empty();
    if (library && strcasecmp(argv[pos].c_str(), "any") == 0) {
        // The jukebox library's drive query finds no drives in this system.
    } else {
        // The reader opens the volume from inside -p: a relative name is
        // the caller's.
        get_dumpfile(st, local_names ? qor::dev::devices_from(setup.cwd, argv[pos]) : argv[pos]);
    }
    const bool ontape = st.get(L::index_ontape) == 1;
    if ((st.get(L::index_flag) != 1 && !st.complexindex && st.get(L::index_search) != 1) || ontape) {
        L::device_path.set(st.seg.data(), st.cmd_dumpfile);
        if (ontape) {
            st.set(L::index_flag, 1);
            if (st.get(L::remotedevice_flag) == 1)
                L::index_host.set(st.seg.data(), L::remotedevice_host.get(st.seg.data()));
        }
    } else {
        L::device_path.set(st.seg.data(), L::index_path.get(st.seg.data()));
        st.savetape = st.get(L::device_is_tape);
        st.set(L::device_is_tape, 0);
    }
    return true;
}

// Block and buffer sizes, the volume count of a several-index run and the
// stacker's last slot.
void settle_sizes(SwitchState& st) {
    if (st.complexindex) st.set(L::volid_count, 0);
    if (st.get(L::tapeblock) < 1) st.set(L::tapeblock, st.get(L::devtype) == 0 ? 512 : 32768);
    if (st.get(L::progbuffer) < 1) st.set(L::progbuffer, 32768);
    std::int32_t blk = st.get(L::tapeblock), buf = st.get(L::progbuffer);
    if (buf < blk || buf % blk != 0) st.set(L::progbuffer, blk);
    if (st.get(L::stacker_last_slot) < 0)
        st.set(L::stacker_last_slot, st.get(L::stacker_model) >= 0 ? st.get(L::stacker_model) : 5);
}

// The templates after the device list.
void take_templates(SwitchState& st, const Args& argv, std::size_t pos, bool have_devices,
                    std::vector<std::string>& templates) {
    templates.clear();
    if (have_devices)
        for (std::size_t i = pos + 1; i < argv.size(); ++i) templates.push_back(argv[i]);
    if (sw::refuse_switch_after_devices(sw::switch_table(sw::Build::restore), templates, st.errors)) {
        templates.clear();
        st.all = true;
        return;
    }
    st.all = templates.empty();
    if (!st.all) {
        std::vector<std::string> words;
        (void)qor::dump::collect_templates(templates, words, st.selection, st.errors);
    }
}

// A run with an index searches it first, in one step unless it only lists.
void settle_index_run(SwitchState& st) {
    if (st.get(L::index_flag) != 1) return;
    if (st.get(L::index_search) == 0 && (st.get(L::pretend) == 0 || st.get(L::compare) == 1)) {
        st.onestep_search = true;
        st.set(L::index_search, 1);
        st.set(L::pretend, 1);
    } else if (!st.onestep_search) {
        // A listing reads the index alone and names every file with the
        // place where it begins on the volume.
        st.set(L::index_search, 1);
        st.set(L::pretend, 1);
        st.set(L::report_position, 1);
        st.set(L::report_names, 1);
    }
    if (st.onestep_search && st.all) st.errors.message(125, 47, {});
}

// The contact file through which tools reach the engine.
void write_contact_file(SwitchState& st, int mode) {
    ContactRecord rec;
    rec.owner = (st.get(L::anyuser) == 1 || mode != 0) ? -1 : static_cast<std::int32_t>(getuid());
    rec.host = std::string(L::engine_host.get(st.seg.data()));
    rec.run_id = st.mainpid;
    if (!write_contact(st.mainpid, rec)) st.errors.syserr(127, errno, contact_path(st.mainpid));
}

// The list file, or else the detail mail text; the summary mail text.
void open_list_and_mail(SwitchState& st) {
    if (st.get(L::listfile_flag) == 1 || st.get(L::listfile_screen_copy) == 1) {
        std::string host(L::listfile_host.get(st.seg.data())), path(L::listfile_path.get(st.seg.data()));
        if (!host.empty()) {
            int fd = open_run_output_remote(host, path);
            if (fd < 0) st.errors.message(385, 226, {host, path});
            else st.set(L::listfile_fd, fd);
        } else {
            int fd = qor::open_run_output(path.c_str());
            if (fd < 0) st.errors.syserr(125, errno, path);
            else st.set(L::listfile_fd, fd);
        }
    } else if (st.get(L::mail_detail_count) > 0) {
        (void)open_mail_file(st, L::mail_detail_fd, L::mail_detail_name);
    }
    if (st.get(L::mail_summary_count) > 0) (void)open_mail_file(st, L::mail_summary_fd, L::mail_summary_name);
}

void open_error_file(SwitchState& st) {
    if (st.get(L::errorfile_flag) != 1) return;
    std::string host(L::errorfile_host.get(st.seg.data())), path(L::errorfile_path.get(st.seg.data()));
    int fd = -1;
    if (!host.empty()) {
        fd = open_run_output_remote(host, path);
        if (fd < 0) st.errors.message(385, 226, {host, path});
    } else {
        fd = qor::open_run_output(path.c_str());
        if (fd < 0) st.errors.syserr(126, errno, path);
    }
    if (fd < 0) st.set(L::errorfile_flag, 0);
    else st.set(L::errorfile_fd, fd);
}

// A run nobody watches tells the operator ROOT.
void default_operator(SwitchState& st) {
    if (st.get(L::interactive) != 1 && L::omessagedev.count().get(st.seg.data()) == 0 &&
        L::omessageuser.count().get(st.seg.data()) == 0 && st.get(L::menuresponse) == 0 && !st.handed_over()) {
        auto e = L::omessageuser.entries();
        e.field(0, L::dest_name).set(st.seg.data(), "ROOT");
        e.field(0, L::dest_host).set(st.seg.data(), -1);
        L::omessageuser.count().set(st.seg.data(), 1);
    }
}

// The banner, the command line with the key masked, and the target.
void show_start(SwitchState& st, const Args& argv) {
    hello(st);
    std::string head = msgretrievemessage(msg, 48, nullptr, msgargs);
    std::string text = command_line_text(head, argv);
    kvl_text(dest::report, 300, 1, text);
    log_restore_line(text);
    kvl_msg(dest::report_flush, 301, 1, 49, {st.dirname.substr(0, 1023)});
}

}  // namespace

CmdOutcome process_cmd(SwitchState& st, Args& argv, const CmdSetup& setup, std::vector<std::string>& templates) {
    store_defaults(st, setup.this_host, setup.cwd);
    const int mode = st.remote_mode();

    // Switch files (the install directory's, then the user's), then the
    // command line in two passes.
    std::size_t pos = 1;
    bool refused_switch = false;
    {
        sw::SwitchContext ctx = st.context();
        if (sw::process_config(ctx, setup.install_dir) != -1)
            pos = sw::switch_passes(ctx, sw::switch_table(sw::Build::restore), argv);
        st.take_back(ctx);
        refused_switch = ctx.refused;
    }
    // After a refused switch nothing more is read: the words after it are
    // neither devices nor templates, and later checks add nothing.
    const std::size_t at_refusal = refused_switch ? st.errors.items.size() : static_cast<std::size_t>(-1);

    // A qic device keeps no index.
    if (st.get(L::devtype) == 0) {
        st.set(L::index_flag, 0);
        st.set(L::index_ontape, 0);
    }
    check_target_directory(st);
    const std::string rhost(L::remotehost.get(st.seg.data()));
    const bool rhost_given = st.get(L::remotehost_flag) == 1;
    const bool rhost_found = !rhost_given || mode != 0 || sw::host_known(rhost);
    absolute_file_ranges(st);
    settle_listing(st);
    const bool local_names = mode == 0 && !rhost_given && st.get(L::remotedevice_flag) != 1;
    const bool have_devices = !refused_switch && take_devices(st, argv, pos, local_names, setup);
    settle_sizes(st);
    if (mode == 2) return CmdOutcome::go_on;

    if (!refused_switch) take_templates(st, argv, pos, have_devices, templates);
    settle_index_run(st);
    // Nothing of a run that asks for what is not built is written: no list,
    // mail or error file.
    const bool refused = setup.refuse_unbuilt && refuse_unbuilt_switches(st, templates, setup.install_dir) > 0;
    sw::settle_refusals(st.errors, at_refusal);
    if (sw::wrong_call(st.errors)) kvl_note_wrong_call(st.verify ? "qorverify" : st.listindex ? "qorlistindex" : "qorrestore");
    st.set(L::engine_pid, st.mainpid);
    if (!st.handed_over()) write_contact_file(st, mode);
    if (st.handed_over() && rhost_found && st.errors.items.empty()) return CmdOutcome::hand_over;
    if (!refused) {
        open_list_and_mail(st);
        open_error_file(st);
    }
    default_operator(st);
    show_start(st, argv);
    if (rhost_given && !rhost_found && !refused) {
        kvl_msg(dest::question | kEndsRun, 302, 1, 51, {rhost});
        return CmdOutcome::fail;
    }
    if (!st.errors.items.empty()) {
        report_errors(st);
        return CmdOutcome::fail;
    }
    // Several indexes are collected by the index-guided positioning.
    if (st.onestep_search || st.complexindex) st.set(L::search_done, 1);
    return CmdOutcome::go_on;
}

}  // namespace qor::ld
