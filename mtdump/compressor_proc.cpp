/*
 * Moves one drive's dump stream from the compressor segment (sm4) through a Compressor and on to
 * the drive's buffer segment (sm2). The Compressor pulls bytes from SegmentSource and pushes
 * results into SegmentSink, and save marks pass from one to the other at their place in the
 * stream. The key comes by a pipe: key_channel fills it before the process starts, and
 * read_key_channel empties it before the process attaches to the run. Settings are then read from
 * sm1, and the way the run ended picks the code given to end_run.
 */
#include "mtdump/compressor_proc.h"

#include "common/bufq.h"
#include "common/bufseg.h"
#include "common/catalog.h"
#include "common/kvlout.h"
#include "common/paths.h"
#include "common/registry.h"
#include "common/runctl.h"
#include "mtdump/compressor.h"
#include "mtdump/findshared.h"
#include "mtdump/segments.h"
#include "mtdump/sm1.h"
#include "mtdump/sm1_switches.h"
#include "engine/switches.h"
#include "mtdump/workerio.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace qor::dump {

namespace {

namespace bs = qor::bufseg;

// These are at namespace scope because compressor_end receives nothing but a code. The drive
// number must be set before worker_attach is given that handler.
int drive_no = 0;
Compressor* running = nullptr;
std::thread::id main_thread;

// The compressor's end: like the file reader's, a failure fails the run and
// tells the engine; a normal end marks the process field first.  The
// packers' threads are stopped before anything else is let go.
void compressor_end(int code) {
    // A second entry, for instance from a failure during the teardown below, exits at once instead
    // of repeating it.
    static int entered = 0;
    if (entered++) ::_exit(code == 0 ? 0 : 1);
    // A failure raised on another thread skips the stop and goes straight on to the exit.
    if (running && std::this_thread::get_id() == main_thread) running->stop_workers();
    // Its codes are its own, not system error numbers.
    worker_leaves(sm1f::compressor_pids, drive_no, code == 0 ? 0 : -1);
    ::_exit(code == 0 ? 0 : (code == -1 ? 255 : 1));
}

// The stream as it arrives in the compressor segment, buffer by buffer.
class SegmentSource : public CompSource {
public:
    // Returns count once dst is full, otherwise the end flag, even when part of dst was already
    // filled. With 4 bytes left in the buffer, a request for 10 copies 4, changes buffers and
    // copies 6.
    int get(std::uint8_t* dst, int count) override {
        int done = 0;
        while (done < count) {
            if (pos_ >= count_in_) {
                if (int end = next_buffer()) return end;
                // The new buffer may be empty, so its count is tested again before copying.
                continue;
            }
            const int k = std::min(count - done, count_in_ - pos_);
            std::memcpy(dst + done, data_ + pos_, static_cast<std::size_t>(k));
            done += k;
            pos_ += k;
        }
        return count;
    }

private:
    // Changes buffers: a save mark is handed on where it stood in the
    // stream; only the end flags end the input.
    int next_buffer() {
        // The flag belongs to the buffer just used up, so it is acted on after that buffer's last
        // byte. After an end flag nothing is changed, and a further call returns the same flag.
        if (current_ >= 0) {
            if (flag_ == bs::kFlagSaveMark) save_mark(-1);
            else if (flag_ == bs::kFlagSaveMarkEos) save_mark(-2);
            else if (flag_ == bs::kFlagEnd || flag_ == bs::kFlagDriveEnd) return flag_;
        }
        // The compressor is sm4's only consumer: a count above 0 stays so.
        const layout::Field<std::int32_t> full_count{bs::full_queue + 8};
        // Polls until a full buffer is counted or about_to_wait() returns true; get_compbuf is
        // called in both cases.
        while (full_count.get(this_process->sm4) == 0 && !about_to_wait()) {
        }
        get_compbuf(current_);
        auto d = [&](auto f) { return bs::descriptors.field(static_cast<std::size_t>(current_), f); };
        const int size = bs::buffer_size.get(this_process->sm4);
        // The count comes from shared memory, so it is held to the buffer's size and get() cannot
        // copy past it: with a size of 1000, 1200 becomes 1000 and -5 becomes 0.
        count_in_ = std::clamp(d(bs::desc::count).get(this_process->sm4), 0, size);
        flag_ = d(bs::desc::flag).get(this_process->sm4);
        data_ = buffer_data(this_process->sm4, current_).data();
        pos_ = 0;
        return 0;
    }

    // -1 until the first buffer is taken, so no flag is acted on before then.
    int current_ = -1;
    const std::uint8_t* data_ = nullptr;
    int count_in_ = 0, pos_ = 0, flag_ = 0;
};

class SegmentSink : public CompSink {
public:
    void put(const void* data, int length) override {
        // end() passes its code in the length argument with null data, so an empty put is dropped
        // here and never reaches put_some.
        if (length > 0) put_some(data, length);
    }
    void end(int code) override { put_some(nullptr, code); }
    double output_position() const override { return this_process->comptotalseen; }
    void file_position(double out, double in) override {
        // Without write descriptors no index entry is made. A refused entry is logged and the run
        // goes on.
        if (bs::no_write_descriptors.get(this_process->sm2) != 0) return;
        std::uint8_t d[8];
        layout::put_f64(d, out);
        if (!addindex(idx_file_position, d, sizeof d, in)) kvl_log_line("index entry refused", 1);
    }
    bool writer_short() const override {
        const int waiting = layout::Field<std::int32_t>{bs::full_queue + 8}.get(this_process->sm2);
        return waiting < sm1f::writer_low_water.get(sm1);
    }
    void saved(double bytes) override {
        bs::bytes_saved.set(this_process->sm2, bs::bytes_saved.get(this_process->sm2) + bytes);
    }
    void save_mark(int kind) override { put_savemark(kind); }

private:
    static constexpr int idx_file_position = 51;
};

codec::Packing packing_of(std::int32_t method) {
    switch (method) {
    case 1: return codec::pack_words;
    case 2: return codec::pack_bytes;
    case 3: return codec::pack_lzw;
    // Method numbers other than 1 to 3 mean plain packing.
    default: return codec::pack_plain;
    }
}

}  // namespace

namespace {
// Writer and reader share this size: 8 key bytes and then 32 data key bytes, 40 in all.
constexpr std::size_t channel_size = std::tuple_size_v<cipher::Key> + std::tuple_size_v<cipher::DataKey>;
}

int key_channel(const ChannelKeys& keys) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::uint8_t bytes[channel_size];
    std::memcpy(bytes, keys.key.data(), keys.key.size());
    std::memcpy(bytes + keys.key.size(), keys.data_key.data(), keys.data_key.size());
    // Nobody reads yet, but 40 bytes fit in an empty pipe, so the write does not block.
    const bool ok = ::write(fds[1], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
    cipher::wipe(bytes, sizeof bytes);
    ::close(fds[1]);
    // Only the read end crosses the exec.
    if (!ok || ::fcntl(fds[0], F_SETFD, 0) != 0) {
        ::close(fds[0]);
        return -1;
    }
    return fds[0];
}

bool read_key_channel(ChannelKeys& keys) {
    const char* v = std::getenv(key_fd_variable);
    if (!v || !*v) return false;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    // The whole value must be a number, so "12x" is refused, and so are 0 to 2, the standard
    // streams.
    if (*end != '\0' || fd < 3 || fd > 1024) return false;
    std::uint8_t bytes[channel_size];
    ssize_t got;
    do {
        got = ::read(static_cast<int>(fd), bytes, sizeof bytes);
    } while (got < 0 && errno == EINTR);
    ::close(static_cast<int>(fd));
    ::unsetenv(key_fd_variable);
    // A short read leaves the caller's keys as they were.
    const bool whole = got == static_cast<ssize_t>(sizeof bytes);
    if (whole) {
        std::memcpy(keys.key.data(), bytes, keys.key.size());
        std::memcpy(keys.data_key.data(), bytes + keys.key.size(), keys.data_key.size());
    }
    cipher::wipe(bytes, sizeof bytes);
    return whole;
}

int qordcomp_main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qordcomp run-id drive\n");
        return 2;
    }
    worker_signals();
    const int run = std::atoi(argv[1]);
    drive_no = std::atoi(argv[2]);
    // The key is taken before anything else can fail.
    ChannelKeys keys;
    const bool have_key = read_key_channel(keys);

    // A failure to find the run's queue is not reported here.
    worker_attach(run, drive_no, compressor_end, true);
    this_process->sm4 = run_objects().compressor[drive_no].addr();
    this_process->pwhereto = 1;  // the compressor writes the buffer segment
    this_process->comptotalseen = 0;
    debug_pause(sm1f::debug_compress.get(sm1) != 0, "in debugcompress pid is %d\n");

    CompSettings s;
    s.dynamic = sm1f::compress.get(sm1) == 1;
    s.packing = packing_of(sm1f::compress_method.get(sm1));
    s.min_size = sm1f::compress_min_size.get(sm1);
    s.file_positions = sm1f::index_flag.get(sm1) != 0 || sm1f::report_position.get(sm1) != 0;
    // The switch's kinds are not the codec's cipher codes.
    switch (sm1f::encryption.get(sm1)) {
    case sw::encrypt_none: break;
    case sw::encrypt_des: s.cipher = codec::cipher_des; break;
    case sw::encrypt_aes: s.cipher = codec::cipher_aes; break;
    default: s.cipher = codec::cipher_xor; break;
    }
    // A missing key matters only when a cipher is chosen; an unencrypted run goes on without one.
    if (s.cipher != codec::cipher_none) {
        if (!have_key) {
            kvl_log_line("qordcomp: the encryption key did not reach the compressor", 1);
            end_run(-1);
        }
        s.key = keys.key;
        s.data_key = keys.data_key;
    }
    // Must follow the copies into s, which the Compressor is built from.
    cipher::wipe(&keys, sizeof keys);

    s.workers = packing_workers();

    SegmentSource in;
    SegmentSink out;
    Compressor c(s, in, out);
    // Set before running, because compressor_end compares threads as soon as running is not null.
    main_thread = std::this_thread::get_id();
    running = &c;
    const CompEnd how = c.run();
    // Once run() has returned, compressor_end no longer calls stop_workers.
    running = nullptr;
    // The cases have no break: they rely on end_run not returning.
    switch (how) {
    case CompEnd::input_ended: end_run(0);
    case CompEnd::codec_failed:
        kvl_log_line("qordcomp: the compression codec could not be set up", 1);
        end_run(-1);
    case CompEnd::bad_record:
        std::printf("blk_type = %u, bad block found...give it up.\n", c.bad_type());
        kvl_log_line("qordcomp: a damaged record in the stream ends the run", 1);
        end_run(1);
    case CompEnd::packing_failed:
        kvl_log_line(("qordcomp: " + c.failure()).c_str(), 1);
        end_run(1);
    }
    end_run(1);
}

}  // namespace qor::dump
