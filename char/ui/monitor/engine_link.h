// The status screens' line to a running engine: found through the engine
// contact file on the scheduler daemon's host, it is the run's message queue
// for an engine of this host, or a connection to the remote agent of the
// engine's host kept open for the screen's life.  Every request waits for its
// answer a bounded time, so that a lost engine never holds the screen.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/registry.h"

namespace qor::ui {

// Queue and agent words: not tried yet, or none.
inline constexpr int kNotTried = -2, kNoLink = -1;
// How long one answer is waited for.
inline constexpr std::chrono::milliseconds kAnswerWait{10000};

// Where the contact file of a run is read, and whose it may be.
struct ContactPlace {
    std::int32_t run_id = 0;
    std::string scheduler_host;  // empty, or this host: the file is read here
    uid_t job_owner = static_cast<uid_t>(-1);  // the job owner's user, whose files are trusted as well
};

class EngineLink {
public:
    EngineLink() = default;
    ~EngineLink() { drop(); }
    EngineLink(const EngineLink&) = delete;
    EngineLink& operator=(const EngineLink&) = delete;

    int agent = kNotTried;  // connection to the agent of the engine's host
    int queue = kNotTried;  // the run's message queue on this host
    bool remote = false;
    ContactRecord contact;

    [[nodiscard]] bool tried() const noexcept { return agent != kNotTried || queue != kNotTried; }
    [[nodiscard]] bool linked() const noexcept { return agent >= 0 || queue >= 0; }
    // Ends the agent's session when one is open; both words become none.
    void drop();

    // One attempt at the contact: true once the queue or the agent is reached.
    [[nodiscard]] bool try_contact(const ContactPlace& where);
    // One request and its answer (at most `max` bytes): nothing on any failure.
    [[nodiscard]] std::optional<std::string> ask(std::string_view request, std::size_t max);
};

// The engine contact file of a run: read here, or through the agent of the
// scheduler daemon's host when that is another host.
[[nodiscard]] std::optional<ContactRecord> fetch_contact(const ContactPlace& where);

// Whether the run can no longer be found: its contact file is gone and, for
// a run of this host, its front end process too.
[[nodiscard]] bool run_gone(const ContactPlace& where);
// Whether the run's front end is known to live on this host.
[[nodiscard]] bool front_end_alive_here(const ContactPlace& where);

// Sends `signal` to process `pid` on `host` through that host's agent: the
// agent's answer (0, or the error number of the kill), kNoAgent when the
// agent cannot be reached, kNoAnswer when it did not answer.
inline constexpr int kNoAgent = -2, kNoAnswer = -1;
[[nodiscard]] int kvlRemoteSig(const std::string& host, std::int32_t pid, std::int32_t signal);

// This host's name.
[[nodiscard]] std::string this_host_name();

}  // namespace qor::ui
