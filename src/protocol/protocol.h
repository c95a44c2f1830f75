// The requests a control tool sends to a supervisor's hidden window and the replies it gets
// back, both as WM_COPYDATA: the one format that the supervisor and the tool build from.
//
// A request is one line of text, "phpkeeper 2 VERB ARGUMENTS". A reply starts with
// "phpkeeper 2 ok" or "phpkeeper 2 error MESSAGE" on a line of its own; an ok reply goes on with
// one record per line, its fields separated by tabs, and ends with the line "end". Texts are in
// the supervisor's ANSI code page. A request of another version is answered with an error in
// the asker's own version, so that an older tool can say what is wrong.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace protocol {

inline constexpr int kVersion = 2;
// The class of every supervisor's hidden main window, by which the tools find it.
inline constexpr char kMainWindowClass[] = "phpkeeper.MainWindow";
// The dwData of a WM_COPYDATA request and of its reply; anything else is not ours.
inline constexpr std::uintptr_t kRequestTag = 0x504B5251;  // "PKRQ"
inline constexpr std::uintptr_t kReplyTag = 0x504B5250;    // "PKRP"
// No request is longer; a larger WM_COPYDATA is not looked at.
inline constexpr std::size_t kMaxRequestBytes = 256;
// A worker that ends within this time of its start counts as a failed start (a non-zero exit
// code) and waits for the next check, so a worker is only surely up once it has run this long.
inline constexpr std::uint64_t kFailedStartWindowMs = 1000;
// A supervisor stopping with its workers gives each this long to finish its request, then ends
// it with kEndedOnRequestExitCode.
inline constexpr std::uint64_t kStopDrainLimitMs = 10000;
// The exit code of a worker that the supervisor ended, on request or at the end of its time to
// leave.
inline constexpr std::uint32_t kEndedOnRequestExitCode = 1;
// A typing slip in "phpnum" must not start thousands of processes: each version gets at most this
// many workers.
inline constexpr int kMaxWorkersPerVersion = 64;

enum class Verb { status, endWorker, restart, stop, stopWorkers, events };

struct Request {
    Verb verb = Verb::status;
    int slot = 0;                 // end-worker: the slot, from 1
    std::uint32_t processId = 0;  // end-worker: the worker the asker saw in that slot
    std::string version;          // restart: only this version's slots; empty for every slot
    std::uint64_t after = 0;      // events: only those with a later sequence number
};

std::string formatRequest(const Request& request);
// The request that `text` holds, or nothing, with `error` saying in a sentence what is wrong.
std::optional<Request> parseRequest(const std::string& text, std::string& error);
// The protocol version a request or reply names in its header, whatever it is.
std::optional<int> versionOf(const std::string& text);

enum class SlotState { running, failing, notStarted, waitingForPort };
enum class ListenForm { shared, own };
enum class PortState { listening, held, own };
enum class DrainReason { replaced, stopping, retired };
enum class RestartState { none, running, done, failed };
enum class RestartOutcome { pending, replaced, failed, kept, skipped };
enum class ChangeState { none, applying, applied, failed };

struct SlotStatus {
    int slot = 0;
    std::string version;
    int port = 0;
    std::uint32_t processId = 0;  // 0 when no worker runs
    SlotState state = SlotState::running;
    std::uint64_t uptimeMs = 0;  // of the current worker
    std::uint32_t starts = 0;    // workers that started in this slot
    std::optional<std::uint32_t> lastExitCode;
    bool lastEndRequested = false;  // the last worker was ended on request
    std::uint64_t nextTryMs = 0;    // not running: time until the check tries again
    std::string exePath;            // what the slot runs, or tried to start
};

struct PortHolder {
    int port = 0;
    std::uint32_t processId = 0;  // 0 when Windows does not say
    std::string imagePath;        // empty when Windows does not say
};

struct PoolStatus {
    std::string version;
    int port = 0;
    ListenForm form = ListenForm::shared;
    PortState portState = PortState::listening;
    bool exeFound = true;  // its php-cgi.exe exists
    std::string exePath;
};

// A folder the supervisor watches for edits of the configuration files in it.
struct WatchStatus {
    std::string folder;
    bool watched = true;  // false: Windows would not watch it, and edits there are not seen
};

// The last change of the configuration files the supervisor noticed, and how it went.
struct ChangeStatus {
    std::uint32_t id = 0;  // 0: none yet
    ChangeState state = ChangeState::none;
    std::uint64_t seenAtMs = 0;             // on the wall clock, milliseconds since 1970 UTC
    std::optional<std::uint32_t> exitCode;  // failed: how the new worker ended, when one did
    std::string what;
    std::string failure;
};

struct DrainingStatus {
    std::uint32_t processId = 0;
    std::string version;
    int port = 0;
    int slot = 0;  // the slot it served; 0 for a new worker of a restart that stopped
    DrainReason reason = DrainReason::replaced;
    std::uint64_t forMs = 0;   // since it was asked to leave
    std::uint64_t leftMs = 0;  // until it is ended if still busy
};

struct RestartSlotStatus {
    int slot = 0;
    std::uint32_t before = 0;  // the slot's worker when the restart began; 0 for none
    std::uint32_t after = 0;   // its new worker; 0 for none
    RestartOutcome outcome = RestartOutcome::pending;
    std::optional<std::uint32_t> exitCode;  // failed: how the new worker ended
    std::uint64_t lifeMs = 0;               // failed: how long it lived
};

// The last restart asked for, while it runs and after.
struct RestartStatus {
    std::uint32_t id = 0;
    RestartState state = RestartState::none;
    std::string version;  // empty: every slot
    std::string failure;
    std::vector<RestartSlotStatus> slots;
};

// The configuration as the supervisor read it at its start.
struct SettingsStatus {
    std::string file;
    bool fileFound = false;
    std::string path;
    std::string phpver;
    std::string phpnum;         // as written; "3" when the key is missing
    int phpnumRead = 0;         // the number it reads as
    int workersPerVersion = 0;  // how many workers each version gets
    std::string phpvers;
    std::string phplisten;  // as written
    ListenForm listenForm = ListenForm::shared;
    std::string phpwatch;  // as written
    bool watching = true;
};

struct StatusReport {
    std::string folder;
    std::uint64_t uptimeMs = 0;
    SettingsStatus settings;
    std::vector<PoolStatus> pools;
    std::vector<PortHolder> holders;
    std::vector<SlotStatus> slots;
    std::vector<DrainingStatus> draining;
    RestartStatus restart;
    std::vector<WatchStatus> watches;
    ChangeStatus change;
};

// What the supervisor did, as it keeps it for the tools: the last few hundred events, each with
// a sequence number that only grows.
enum class EventKind {
    started,        // the supervisor started; text: its folder
    workerStarted,  // slot, version, processId; flag: on trial (a restart's new worker)
    startFailed,    // slot, version; text: the executable that could not be started; flag: on trial
    // slot, version, processId, exitCode, lifeMs; flag: a failed start; text: "ended on request"
    // when a tool asked for the end
    workerEnded,
    drainBegan,     // slot, version, processId; text: why it was asked to leave
    drainEnded,     // slot, version, processId, exitCode, lifeMs (time it took); flag: ended
    changeSeen,     // text: which files changed
    changeApplied,  // text: which files changed
    changeFailed,   // exitCode when a new worker ended; text: why
    portHeld,       // version; text: the port and who has it
    portTaken,      // version; text: the port
    request,        // processId: the tool's process; text: what it asked
};

struct Event {
    std::uint64_t sequence = 0;
    std::uint64_t wallMs = 0;  // milliseconds since 1970 UTC
    EventKind kind = EventKind::started;
    int slot = 0;
    std::string version;
    std::uint32_t processId = 0;
    std::optional<std::uint32_t> exitCode;
    std::uint64_t lifeMs = 0;
    bool flag = false;
    std::string text;
};

// One reply to "events": the sequence numbers the supervisor still holds, and the events after
// the one asked for, oldest first. When `events` stops short of `newest`, the asker asks again
// from the last one it got.
struct EventsReply {
    std::uint64_t oldest = 0;  // 0: it holds none
    std::uint64_t newest = 0;
    std::vector<Event> events;
};

struct EndedWorker {
    int slot = 0;
    std::uint32_t processId = 0;
};

std::string okReply(const std::string& records = "");
// An error in our own version, or in `version`, the one the asker speaks.
std::string errorReply(const std::string& message, int version = kVersion);
std::string formatStatus(const StatusReport& report);
std::string formatEnded(const EndedWorker& ended);
std::string formatEvents(const EventsReply& reply);

struct Reply {
    bool ok = false;
    std::string error;    // when not ok
    std::string records;  // when ok: the lines after the first
};
// Nothing when `text` is not a reply of this version.
std::optional<Reply> parseReply(const std::string& text);
std::optional<StatusReport> parseStatus(const std::string& records);
std::optional<EventsReply> parseEvents(const std::string& records);

const char* stateName(SlotState state);
const char* formName(ListenForm form);
const char* portStateName(PortState state);
const char* reasonName(DrainReason reason);
const char* restartStateName(RestartState state);
const char* outcomeName(RestartOutcome outcome);
const char* changeStateName(ChangeState state);
const char* eventName(EventKind kind);
// "0xC0000135": how replies and tools write an exit code.
std::string exitCodeHex(std::uint32_t code);
// Every byte below 0x20, and 0x7F, as '?': text that must stay within one field of one line.
std::string field(const std::string& text);

}  // namespace protocol
