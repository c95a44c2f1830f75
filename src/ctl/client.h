// phpkeeperctl's one door to Windows: plain functions that win32/ or the tests' fake implement.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// No Windows type and no decision here: every judgement stays in the portable code, where the
// unit tests reach it.
namespace client {

// A supervisor answers from its message loop at once; one that takes this long is hung.
inline constexpr std::uint64_t kAnswerTimeoutMs = 5000;

struct Supervisor {
    std::size_t id = 0;  // which of the last findSupervisors; the implementation keeps the rest
    std::uint32_t processId = 0;
};

// Every supervisor window of the desktop; there is no single-instance guard, so maybe several.
std::vector<Supervisor> findSupervisors();

enum class AnswerKind {
    replied,   // `text` holds the reply
    timedOut,  // no reply within kAnswerTimeoutMs
    noReply,   // the request was taken, and no reply came
    notSent,   // something on our side failed; `failure` says what
};

struct Answer {
    AnswerKind kind = AnswerKind::timedOut;
    std::string text;     // the reply's bytes, in the supervisor's ANSI code page
    std::string failure;  // "CreateWindowEx failed (error 1400)"
};

// Sends one request. `whileInside` runs on the reply's bytes while the supervisor is still inside
// its answer, holding its workers, so that the process IDs named there cannot have passed to
// another process yet.
Answer ask(const Supervisor& supervisor, const std::string& request,
           const std::function<void(const std::string&)>& whileInside = {});
// Posts the close request; empty when it was taken, else what failed.
std::string askToClose(const Supervisor& supervisor);
// Waits up to `timeoutMs` for the supervisor to end; true once it has.
bool waitForEnd(const Supervisor& supervisor, std::uint64_t timeoutMs);

// Opens a process to check it, end it and wait for it; false when it cannot be opened.
bool holdProcess(std::uint32_t processId);
// The full path of the held process's program, in the ANSI code page; nothing when Windows does
// not say.
std::optional<std::string> heldImage(std::uint32_t processId);
// The exit code of a held process once it has ended; nothing while it runs.
std::optional<std::uint32_t> heldExitCode(std::uint32_t processId);
// Ends a held process through its handle, so that no other process can be hit.
bool endHeldProcess(std::uint32_t processId, std::uint32_t exitCode);
// Waits up to `timeoutMs` in all for every one of the held processes to end; true once they have.
bool waitForHeldProcesses(const std::vector<std::uint32_t>& processIds, std::uint64_t timeoutMs);
void releaseHeldProcess(std::uint32_t processId);

void sleepMs(std::uint64_t ms);
// Milliseconds on a clock that only goes forward.
std::uint64_t nowMs();
// Waits `ms` before the next look of a tool that follows a supervisor; false once the person
// who runs the tool has asked it to stop. On Windows Ctrl+C ends the tool outright: it only reads,
// so nothing is left half done.
bool pauseBeforeNextLook(std::uint64_t ms);

// Milliseconds since 1970 UTC, as the supervisors stamp their events.
std::uint64_t wallClockMs();

// A moment as the calendar of this machine's time zone shows it, with that zone's offset from
// UTC then (summer time included).
struct LocalTime {
    int year = 1970;
    int month = 1;  // from 1
    int day = 1;    // from 1
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int offsetMinutes = 0;  // local time minus UTC
};
LocalTime localTime(std::uint64_t wallMs);

// Text for a person, in UTF-8; shown right on any console.
void writeOut(const std::string& utf8);
void writeError(const std::string& utf8);
// A text in the ANSI code page, as UTF-8. Fed one field at a time: a field cut inside a
// double-byte character must not swallow what follows it.
std::string ansiToUtf8(const std::string& ansi);

}  // namespace client
