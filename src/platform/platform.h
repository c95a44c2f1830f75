// The supervisor's one door to the operating system. The build links either the Win32
// implementation (win32/) or the unit tests' scripted fake; nothing here names a Windows type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// A byte string in the system's ANSI code page, as the Windows "A" functions take it.
using Text = std::string;
using ProcessId = std::uint32_t;

namespace platform {

// Turns off Windows' critical-error, crash and file-not-found dialogs for this process, keeping
// the error-mode bits already set. Workers inherit the mode.
void disableErrorDialogs();
void setCurrentDirectory(const Text& path);

// The running executable's own path, as a 260-byte buffer holds it.
Text ownModulePath();
// The Windows system directory as the platform reports it; empty when the call fails.
Text systemDirectory();
// True for a byte that starts a double-byte character in the ANSI code page.
bool isLeadByte(unsigned char byte);
// The supervisor's own environment variable `name`; nothing when it is not set.
std::optional<Text> environmentVariable(const Text& name);

// A private-profile value (at most 10239 bytes), or `fallback` for a missing file, section or
// key.
Text readSetting(const Text& file, const Text& section, const Text& key, const Text& fallback);
// True when a file-system search for `path` finds an entry; folders and wildcards count.
bool pathExists(const Text& path);

// Milliseconds on a clock that only goes forward.
std::uint64_t nowMs();
// Milliseconds since 1970 UTC, for the times a person reads.
std::uint64_t wallClockMs();

// What tells one state of a file from another.
struct FileStamp {
    bool exists = false;
    std::uint64_t size = 0;
    std::uint64_t writeTime = 0;  // last write, in the platform's own units

    bool operator==(const FileStamp&) const = default;
};
FileStamp fileStamp(const Text& path);
// The names of the files in `folder` that match `pattern` ("*.ini"), in no particular order.
std::vector<Text> filesIn(const Text& folder, const Text& pattern);

// Watches `folder` for files created, deleted, renamed, written or resized in it:
// onFolderChanged(id) runs on the GUI thread after each such change. 0 when it cannot be
// watched.
int watchFolder(const Text& folder);
void unwatchFolder(int id);

// A program that listens on a port we want; process ID 0 when Windows does not say which.
struct PortHolder {
    ProcessId processId = 0;
    Text imagePath;  // empty when Windows does not say
};

// Opens the listening socket that the workers of one pool share, on 127.0.0.1:`port`, for this
// program alone (no other socket may share the port). False when the port cannot be had;
// `holders` then lists who listens there, as far as Windows tells.
bool openListener(int port, std::vector<PortHolder>& holders);
// Closes our copy of the port's listener; workers that inherited one keep serving on theirs.
void closeListener(int port);

// How one worker is started. A worker that shares a listener gets it as its standard input, its
// standard output and error set to INVALID_HANDLE_VALUE, and a shutdown event of its own named in
// _FCGI_SHUTDOWN_EVENT_; it inherits those two handles and nothing else.
struct WorkerStart {
    Text exePath;
    Text arguments;         // the whole command line, exactly as given
    Text workingDirectory;  // empty: ours
    int sharedPort = 0;     // the port whose listener it serves; 0 for none (it binds its own)
    // Changes to our environment for this worker: a value sets the variable, nothing removes it.
    std::vector<std::pair<Text, std::optional<Text>>> environment;
};

// Starts one hidden worker. Returns its process ID, or 0 when it did not start. A handle to the
// process stays held until releaseProcessHold, so that its ID cannot pass to another process
// while it is recorded, and it is watched: when the process ends, onProcessEnded(id) runs on the
// GUI thread. A notice already on its way can still arrive after releaseProcessHold.
ProcessId spawnWorker(const WorkerStart& start);
// Holds and watches a process we did not start, like a worker. False when it cannot be opened.
bool watchProcess(ProcessId id);
// Stops watching and lets go of the handles kept for `id`; never stops the process. 0 holds
// nothing.
void releaseProcessHold(ProcessId id);
// The exit code of the held process `id` once it has ended; nothing while it still runs, or
// when nothing is held for `id`.
std::optional<std::uint32_t> exitCodeOf(ProcessId id);
// Ends the held process `id` with `exitCode`, through the handle kept for it, so that no other
// process can be hit. False when nothing is held for `id` or Windows refused.
bool endProcess(ProcessId id, std::uint32_t exitCode);
// Sets the shutdown event of the held worker `id`: it finishes the request it serves and leaves
// before its next one. False when it has none (it binds its own socket) or nothing is held.
bool askToLeave(ProcessId id);
// Wakes one worker that waits for a connection on `port`: connects and sends it a request that it
// answers without running PHP, after which a worker asked to leave does so. Never blocks for long.
void nudge(int port);

// Takes every connection that waits on the port's listener and resets it, so that its client
// learns at once that nobody serves. Only for a port no worker of ours accepts on.
void refuseWaitingConnections(int port);

// The IDs of every running process, or nothing when no process list can be taken.
std::optional<std::vector<ProcessId>> listProcesses();

// What the supervisor answers a control request with, and whether it ends once the answer is
// out.
struct RequestAnswer {
    Text reply;
    bool endSupervisor = false;
};

struct WindowHandlers {
    std::uint32_t tickPeriodMs;
    void (*onCreated)();
    void (*onTick)();
    // A process held by spawnWorker or watchProcess has ended.
    void (*onProcessEnded)(ProcessId id);
    // The moment asked for with wakeAfter has come.
    void (*onWake)();
    // Something changed in a folder watched with watchFolder.
    void (*onFolderChanged)(int id);
    // A control request sent to the window by the process `asker` (0 when Windows does not say);
    // its answer goes back to the window that asked.
    RequestAnswer (*onRequest)(const Text& request, ProcessId asker);
};
// Builds the hidden main window with its tick timer armed, then runs onCreated before returning.
// False when the window cannot be built; no handler has run then.
bool buildMainWindow(WindowHandlers handlers);
// Dispatches messages until the quit message and returns the value it carries.
int runMessageLoop();
// Calls onWake once, `ms` from now; replaces the moment asked for before.
void wakeAfter(std::uint32_t ms);
// Ends the message loop as a close request does, once the handler that asks has returned.
void closeMainWindow();

}  // namespace platform
