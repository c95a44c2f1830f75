// A scripted, strict stand-in for the platform: tests say which files exist, what the
// configuration holds, which processes run and what the message loop delivers; it records
// every call in order and fails the test on a contract breach: a handle released twice, a listener
// opened twice, a folder watched twice, a worker given a port with no listener, a wake-up asked for
// at once over and over, or a launch that would start more workers than any test needs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.h"

namespace fake {

struct Spawn {
    Text exePath;
    Text arguments;
    Text workingDirectory;
    int sharedPort;
    std::vector<std::pair<Text, std::optional<Text>>> environment;
    ProcessId id;
};

// One thing the message loop delivers: a timer tick, a process's end notice, the wake-up asked for,
// a control request, a close request, a quit message with a value, or a step of the test's own
// between them (a worker dying, a file appearing).
struct LoopEvent {
    enum class Kind { tick, ended, wake, request, close, quit, step } kind;
    int value = 0;  // the quit message's value, or the ended worker's ID
    std::function<void()> step;
    Text request;
};

LoopEvent tick();
LoopEvent endNotice(ProcessId id);
// The wake-up that was asked for, with the clock moved on to its moment.
LoopEvent wakeUp();
LoopEvent controlRequest(const Text& request);
LoopEvent closeRequest();
LoopEvent quitMessage(int value);
LoopEvent step(std::function<void()> action);

struct Platform {
    // What the test scripts.
    Text modulePath = "C:\\pkg\\phpkeeper.exe";
    Text systemDirectory = "C:\\Windows\\system32";
    Text settingsFile = "C:\\pkg\\Lanterra.ini";
    bool settingsFileExists = true;
    std::map<std::pair<Text, Text>, Text> settings;  // (section, key) -> value
    std::map<Text, Text> environment;                // the supervisor's own variables
    std::map<Text, platform::FileStamp> files;       // what fileStamp tells of each path
    std::set<Text> unwatchable;                      // folders watchFolder refuses
    // Ports another program listens on, with what Windows tells of it; opening one fails.
    std::map<int, std::vector<platform::PortHolder>> takenPorts;
    std::set<Text> existingPaths;  // a spawn succeeds only for these
    bool gbk = true;               // lead bytes 0x81..0xFE, as code page 936
    bool windowFails = false;
    bool endProcessFails = false;
    int snapshotFailures = 0;      // this many process lists fail before one succeeds
    bool listsIdleProcess = true;  // Windows always lists its idle process, ID 0
    std::vector<LoopEvent> loop;

    // What the fake observed.
    std::vector<std::string> calls;
    std::vector<Spawn> spawns;
    std::vector<Text> replies;  // to the control requests of the loop
    Text currentDirectory;
    std::set<ProcessId> running;
    std::set<ProcessId> held;
    std::set<ProcessId> withShutdownEvent;  // held workers that share a listener
    std::set<ProcessId> askedToLeave;
    std::set<int> listeners;              // ports whose listener is open
    std::vector<int> nudges;              // one port per nudge, in order
    std::optional<std::uint64_t> wakeAt;  // the moment onWake was asked for
    bool closeAsked = false;
    std::map<int, Text> watchedFolders;  // watch ID -> folder
    int nextWatchId = 1;
    std::uint64_t wallClock = 1797000000000;       // milliseconds since 1970
    std::map<ProcessId, std::uint32_t> exitCodes;  // of the processes that ended
    ProcessId nextId = 100;
    ProcessId reusedId = 0;  // when set, the next start gets this ID, as Wine hands out a freed one
    std::uint64_t now = 1000000;  // milliseconds; tests move it on
    platform::WindowHandlers handlers{};
};

Platform& state();
// Fresh script, and the program's process-wide values emptied.
void reset();

// A worker ends: killed from outside (exit code 1, as Task Manager ends a process), or by
// itself with a code of its own.
void kill(ProcessId id);
void exitWith(ProcessId id, std::uint32_t exitCode);
void advance(std::uint64_t ms);
// Moves the clock to the wake-up asked for and runs onWake; false when none was asked for.
bool wake();
// Wakes as asked until `ms` have passed, the clock ending exactly that much later. Fails the test
// when the program asks to be woken at the same moment over and over, as a busy loop would.
void runFor(std::uint64_t ms);
void setSetting(const Text& section, const Text& key, const Text& value);
// A file is written: it exists with a new size and time, and the folder's watch is told.
void touch(const Text& path);
// A file is deleted, and the folder's watch is told.
void remove(const Text& path);
// Tells the watch of `folder`, if any, that something changed in it.
void folderChanged(const Text& folder);
// The recorded calls whose text starts with `prefix`, in order.
std::vector<std::string> callsStartingWith(const std::string& prefix);

}  // namespace fake
