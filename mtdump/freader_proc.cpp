#include "mtdump/freader_proc.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/device.h"
#include "common/stream.h"
#include "common/fileio.h"
#include "common/getit.h"
#include "common/kvlout.h"
#include "common/proc.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "common/runqueue.h"
#include "common/tapefmt.h"
#include "common/users.h"
#include "mtdump/findshared.h"
#include "mtdump/volstart.h"
#include "mtdump/freader.h"
#include "mtdump/workerio.h"
#include "mtdump/sm1_switches.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "engine/tapefile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qor::dump {

namespace {

namespace bs = qor::bufseg;

int drive_no = 0;

std::string stream_count(double v) { return std::to_string(static_cast<long long>(v)); }

// The reader's end: nothing of the run is removed here (the engine owns it).
// A failure asks the engine to end the run; the reader then kills itself.
void reader_end(int code) {
    static int entered = 0;
    if (entered++) ::_exit(code == 0 ? 0 : 1);
    worker_leaves(sm1f::reader_pids, drive_no, code);
    ::kill(::getpid(), SIGKILL);
    ::_exit(code == 0 ? 0 : 1);
}

// Records go into the drive's stream; the counters follow each record.
class SegmentSink : public Sink {
public:
    void attach(const RecordBuilder* b) { b_ = b; }
    void put(std::string_view bytes) override {
        int len = static_cast<int>(bytes.size());
        if (len > 0) put_some(bytes.data(), len);
        publish();
    }
    void index(int type, std::string_view bytes, double position) override {
        if (!addindex(type, bytes.data(), static_cast<int>(bytes.size()), position))
            kvl_log_line("index entry too long for its slot: left out", 1);
    }
    // The drive segment counts the stream as the reader makes it, through
    // the compressor or not.
    double position() const override { return bs::bytes_put.get(this_process->sm2); }
    void publish() const {
        if (!b_ || !this_process->sm2) return;
        const Counters& c = b_->counters();
        using F = layout::Field<std::int32_t>;
        F{572}.set(this_process->sm2, c.directories);
        F{576}.set(this_process->sm2, c.objects);
        F{580}.set(this_process->sm2, c.directories_skipped);
        F{584}.set(this_process->sm2, c.files_skipped);
        layout::Field<double>{588}.set(this_process->sm2, c.data_bytes);
        F{628}.set(this_process->sm2, c.header_bytes);
        F{632}.set(this_process->sm2, c.objects);
        bs::framing_bytes.set(this_process->sm2, c.overhead_bytes);
    }

private:
    const RecordBuilder* b_ = nullptr;
};

// Hands the producer's current buffer on with `count` bytes and `flag`, and
// takes the next one.
void hand_on(int count, int flag) {
    int cur = bs::producer_current.get(this_process->sm2);
    put_buffer1(cur, count, flag, bs::bytes_put.get(this_process->sm2));
    get_buffer1(cur);
    bs::producer_fill.set(this_process->sm2, 0);
}

// The tape copy: the source volume's blocks go unchanged into the stream,
// tape file by tape file.
void tapecopyit(const std::string& device) {
    DeviceSettings s;
    s.device_type = sm1f::device_type.get(sm1);
    s.block_size = sm1f::tape_block.get(sm1);
    DeviceOpen src = tapefile_local(3, device, s);
    if (src.result != 0 || src.fd < 0) {
        errno = src.err;
        kvl_syserr(dest::held_notice, 401, 1, device.c_str());
        end_run(src.err > 0 ? src.err : -1);
    }
    const bool source_tape = src.tape_flag == 1;
    const bool output_tape = sm1f::tape_device.get(sm1) == 1;
    const int size = bs::buffer_size.get(this_process->sm2);
    const int block = s.block_size > 0 && s.block_size <= size ? s.block_size : size;
    bool native = false, first = true, file_start = true;
    double file_bytes = 0;
    int file_no = src.file_number;
    for (;;) {
        int cur = bs::producer_current.get(this_process->sm2);
        std::uint8_t* buf = buffer_data(this_process->sm2, cur).data();
        ssize_t r = qor::dev::dev_read(src.fd, buf, static_cast<std::size_t>(block));
        if (r > 0) {
            bool last = false;
            if (first || (file_start && native)) {
                std::uint32_t w0 = r >= 4 ? layout::get_be32(buf) : 0, w1 = r >= 8 ? layout::get_be32(buf + 4) : 0;
                if ((w0 == stream::rec_start_of_dump || w0 == stream::rec_index_start_of_dump) &&
                    qor::volstart::sod::is_length(w1))
                    native = true;
                // The end of a native dump's data asks for the next source
                // volume, which a copy does not follow: the copy ends here.
                if (native && (w0 == stream::rec_old_end || w0 == stream::rec_end_of_stream)) last = true;
            }
            first = file_start = false;
            file_bytes += static_cast<double>(r);
            bs::bytes_put.set(this_process->sm2, bs::bytes_put.get(this_process->sm2) + static_cast<double>(r));
            layout::Field<double>{588}.set(this_process->sm2,
                                           layout::Field<double>{588}.get(this_process->sm2) + static_cast<double>(r));
            hand_on(static_cast<int>(r), 0);
            if (last) break;
            continue;
        }
        if (r == 0) {
            // Two file marks in a row, or the end of a disk file: the end.
            if (file_start || !source_tape) break;
            msgsetarg(0, stream_count(file_bytes));
            msgsetarg(1, std::to_string(file_no));
            kvlout(1, dest::notice, 402, 1, 274, msgargs);
            // The read that met the file mark has moved past it already.
            ++file_no;
            file_bytes = 0;
            file_start = true;
            // The copy keeps the source's tape files: the writer ends this
            // one with its file mark before the next begins.
            if (output_tape) {
                put_savemark(-1);
                sleepy(dwake::reader_savemark(drive_no));
            }
            continue;
        }
        if (errno != ENXIO && errno != ENOSPC) {
            kvlout(1, dest::held_notice, 403, 1, 275, msgargs);
            msgsetarg(0, stream_count(file_bytes));
            msgsetarg(1, std::to_string(file_no));
            kvlout(1, dest::notice, 404, 1, 274, msgargs);
        }
        break;
    }
    qor::dev::dev_close(src.fd);
    int stream_end = bs::kFlagEnd;
    put_some(nullptr, stream_end);
}

// The removal question, the line that says a file stays, and the
// catalogue's answer words.
// The backup's own question: "~0: YES removes it now that it is backed up;
// NO leaves it as it is."
constexpr int msg_remove_question = 4604, msg_kept = 4, msg_word_yes = 106, msg_word_no = 107;
constexpr int site_remove_question = 7, site_kept = 8;
constexpr int state_answer_awaited = 10;
constexpr std::size_t max_confirm_answer = 10;
constexpr std::size_t max_path_argument = 1023;

std::string catalogue_text(int n) { return ::msg ? msgretrievemessage(::msg, n, nullptr, msgargs) : std::string(); }

// Asks the operator before a dumped file is removed: 0 removes it, -1 keeps
// it.  Asked again until the answer is one of the two words.
int checkd(const std::string& path) {
    const std::string yes = catalogue_text(msg_word_yes), no = catalogue_text(msg_word_no);
    const std::string shown = path.substr(0, max_path_argument);
    for (;;) {
        kvl_msg(dest::question, site_remove_question, 1, msg_remove_question, {shown});
        if (kvl_console_hold() != 2) kvl_set_console_hold(0);
        std::string answer;
        std::vector<std::string> words;
        getit(1, answer, words, 1, state_answer_awaited);
        std::string word = words.empty() ? answer : words.front();
        if (word.size() > max_confirm_answer) word.resize(max_confirm_answer);
        switch (yes_or_no(word, yes, no)) {
        case YesNo::yes: return 0;
        case YesNo::no:
            kvl_msg(dest::interactive_report, site_kept, 1, msg_kept, {shown});
            return -1;
        case YesNo::neither: break;
        }
    }
}

class ProcHooks : public ReaderHooks {
public:
    void print(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }
    void current_path(std::string_view path) override {
        sm1f::current_path.set(sm1, path);
        sm1f::current_path_len.set(sm1, static_cast<std::int32_t>(std::min<std::size_t>(path.size(), 1279)));
    }
    void listing(std::string_view line) override { kvl_text(dest::interactive_report | dest::listing, 167, 1, line); }
    void tape_copy(const std::string& device) override { tapecopyit(device); }
    bool confirm_delete(const std::string& path) override { return checkd(path) == 0; }
};

int open_list(const std::string& path, std::int64_t start, bool parallel) {
    struct stat st;
    while (::stat(path.c_str(), &st) != 0) ::usleep(100000);
    // A blocking open: the walk opens the serial list's pipe for writing.
    int fd = kvlopen(path.c_str(), O_RDONLY);
    if (fd < 0) {
        int e = errno;
        kvl_syserr(dest::operator_error, 388, 1, path.c_str());
        end_run(e ? e : -1);
    }
    if (parallel && start > 0 && kvllseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        std::printf("Could not seek to starting point in dir file.\n");
        end_run(-1);
    }
    return fd;
}

}  // namespace

namespace {

// How the records are built, from the run's switches.
BuildOptions build_options(int fmt, bool tape_copy) {
    BuildOptions bo;
    bo.tape_format = fmt;
    bo.links_as_soft = sm1f::hard_to_soft.get(sm1) != 0;
    bo.update_atime = sm1f::update_atime.get(sm1) != 0;
    bo.keep_index = sm1f::index_flag.get(sm1) != 0;
    bo.report_positions = sm1f::report_position.get(sm1) != 0;
    bo.into_buffer_segment = this_process->pwhereto == 1;
    bo.tape_copy = tape_copy;
    bo.start_byte = sm1f::start_byte.get(sm1);
    bo.end_byte = sm1f::end_byte.get(sm1);
    switch (sm1f::disk_error_action.get(sm1)) {
    case 0: bo.disk_rule = DiskRule::skip; break;
    case 2: bo.disk_rule = DiskRule::ask; break;
    default: bo.disk_rule = DiskRule::quit; break;
    }
    bo.own_uid = static_cast<std::uint32_t>(::getuid());
    bo.own_gid = static_cast<std::uint32_t>(::getgid());
    const std::string start_dir(sm1f::directory.get(sm1));
    bo.start_len = start_dir == "/" ? 0 : start_dir.size();
    bo.flat = sm1f::flat.get(sm1) != 0;
    bo.user_name = [](std::uint32_t id) { return std::string(get_usernme(static_cast<std::int32_t>(id))); };
    bo.group_name = [](std::uint32_t id) { return std::string(get_grpname(static_cast<std::int32_t>(id))); };
    return bo;
}

// How the list is read and what is shown of it.
ReaderOptions reader_options(const BuildOptions& bo) {
    ReaderOptions ro;
    ro.flat = sm1f::flat.get(sm1) != 0;
    ro.listing = sm1f::file_listing.get(sm1) != 0;
    ro.names_only = sm1f::report_names.get(sm1) != 0;
    ro.report_positions = bo.report_positions;
    ro.delete_after = sm1f::delete_after.get(sm1) != 0;
    ro.confirm_delete = sm1f::delete_confirm.get(sm1) != 0;
    ro.walk_resolves_links = sm1f::links_resolve.get(sm1) != 0;
    std::string df(sm1f::date_format.get(sm1));
    if (!df.empty()) ro.date_format = df;
    return ro;
}

// The end of this drive's stream (of the whole dump on the last drive),
// marked for the writer; waits until the writer has it.
void end_stream(RecordBuilder& builder, SegmentSink& sink, bool last, bool on_volume) {
    if (last) builder.eod_block();
    sink.publish();
    int code = last ? bs::kFlagEnd : bs::kFlagDriveEnd;
    if (on_volume) {
        put_savemark(code);
    } else {
        put_some(nullptr, code);
    }
    sleepy(dwake::reader_savemark(drive_no));
}

// The finished index file is copied onto the volume after the stream, as
// one more file's data.
void copy_index_onto_volume(const BuildOptions& bo, SegmentSink& sink, KvlReporter& rep) {
    bs::no_write_descriptors.set(this_process->sm2, 1);
    std::string ipath(sm1f::index_path.get(sm1));
    int ifd = kvlopen(ipath.c_str(), O_RDONLY);
    if (ifd < 0) {
        kvl_syserr(dest::notice, 0, 1, ipath.c_str());
    } else {
        struct stat st;
        if (::fstat(ifd, &st) == 0) {
            std::int64_t size = st.st_size;
            BuildOptions plain = bo;
            plain.start_byte = plain.end_byte = -1;
            plain.update_atime = false;
            RecordBuilder copier(plain, sink, rep);
            copier.add_data(-ifd, ipath, size, st);
        }
        ::close(ifd);
    }
    int stream_end = bs::kFlagEnd;
    put_some(nullptr, stream_end);
    sleepy(dwake::reader_savemark(drive_no));
}

}  // namespace

int qorfreader_main(int argc, char** argv) {
    if (argc < 6) {
        std::fprintf(stderr, "usage: qorfreader run-id drive list start end\n");
        return 2;
    }
    worker_signals();
    const int run = std::atoi(argv[1]);
    drive_no = std::atoi(argv[2]);
    const std::string list = argv[3];
    const std::int64_t start = std::atoll(argv[4]), end = std::atoll(argv[5]);

    worker_attach(run, drive_no, reader_end, false);

    const int fmt = sm1f::tape_format.get(sm1);
    read_ug(fmt);
    debug_pause(sm1f::debug_freader.get(sm1) != 0, "k4tfreader's pid is %d\n");

    const bool parallel = sm1f::parallel.get(sm1) != 0;
    const bool tape_copy = sm1f::tape_copy.get(sm1) == 1;
    const BuildOptions bo = build_options(fmt, tape_copy);
    const ReaderOptions ro = reader_options(bo);

    SegmentSink sink;
    KvlReporter rep;
    ProcHooks hooks;
    RecordBuilder builder(bo, sink, rep);
    sink.attach(&builder);
    sink.publish();
    EntryLoop loop(builder, hooks, ro);

    if (drive_no == 0 && !tape_copy) put_start_of_dump(sink);

    int fd = open_list(list, start, parallel);
    LoopEnd how = loop.filereader(fd, end >= 0 ? end - start : -1);
    ::close(fd);
    sink.publish();
    if (how == LoopEnd::fatal) end_run(loop.error() ? loop.error() : -1);
    // A list that broke off is no complete backup: the run fails.
    if (how == LoopEnd::short_list || how == LoopEnd::read_error) end_run(-1);

    const bool tape = sm1f::tape_device.get(sm1) == 1 && sm1f::device_type.get(sm1) != devtype_floppy;
    const bool on_volume = tape && fmt == fmt_native && sm1f::index_ontape.get(sm1) != 0 && !tape_copy;
    if (!tape_copy) end_stream(builder, sink, !parallel || end == -2, on_volume);
    // The writer has the whole stream: dumped files may go now.
    if (ro.delete_after) (void)loop.purge_files();

    if (bo.keep_index || bo.report_positions) {
        (void)addindex(idx_stream_end, nullptr, 0, -1.0);
        sleepy(dwake::reader_index_done(drive_no));
        if (on_volume) copy_index_onto_volume(bo, sink, rep);
    }
    end_run(0);
}

void put_start_of_dump(Sink& sink) {
    // The record goes straight into the drive's stream, as the sink's own
    // records do.
    (void)sink;
    sod_block(1);
}

}  // namespace qor::dump
