// The scripted platform the unit tests link in place of the Win32 one.
#include "fake_platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "shared.h"
#include "supervisor/startup.h"
#include "supervisor/watching.h"
#include "workers/draining.h"
#include "workers/restart.h"
#include "workers/supervision.h"

namespace fake {

namespace {

Platform& current() {
    static Platform platform;
    return platform;
}

void log(std::string call) {
    current().calls.push_back(std::move(call));
}

}  // namespace

LoopEvent tick() {
    return {LoopEvent::Kind::tick, 0, {}, {}};
}
LoopEvent endNotice(ProcessId id) {
    return {LoopEvent::Kind::ended, static_cast<int>(id), {}, {}};
}
LoopEvent wakeUp() {
    return {LoopEvent::Kind::wake, 0, {}, {}};
}
LoopEvent controlRequest(const Text& request) {
    return {LoopEvent::Kind::request, 0, {}, request};
}
LoopEvent closeRequest() {
    return {LoopEvent::Kind::close, 0, {}, {}};
}
LoopEvent quitMessage(int value) {
    return {LoopEvent::Kind::quit, value, {}, {}};
}
LoopEvent step(std::function<void()> action) {
    return {LoopEvent::Kind::step, 0, std::move(action), {}};
}

Platform& state() {
    return current();
}

void reset() {
    current() = Platform{};
    Workers.clear();
    Pools.clear();
    Draining.clear();
    StoppingWithWorkers = false;
    Restart = RollingRestart();
    NextRefusalAtMs = 0;
    SystemDirectory.clear();
    RunDirectory.clear();
    InstallPath.clear();
    PhpVersion.clear();
}

void kill(ProcessId id) {
    exitWith(id, 1);
}

void exitWith(ProcessId id, std::uint32_t exitCode) {
    if (current().running.erase(id) != 0) {
        current().exitCodes[id] = exitCode;
    }
}

void advance(std::uint64_t ms) {
    current().now += ms;
}

bool wake() {
    Platform& p = current();
    if (!p.wakeAt) {
        return false;
    }
    p.now = std::max(p.now, *p.wakeAt);
    p.wakeAt.reset();
    log("wake");
    ::onWake();
    return true;
}

void runFor(std::uint64_t ms) {
    const std::uint64_t until = current().now + ms;
    // A few wake-ups at one moment are a chain of steps; many are a GUI thread that never rests.
    constexpr int kMostWakesAtOneMoment = 50;
    int atThisMoment = 0;
    while (current().wakeAt && *current().wakeAt <= until) {
        const std::uint64_t before = current().now;
        wake();
        atThisMoment = current().now == before ? atThisMoment + 1 : 0;
        if (atThisMoment > kMostWakesAtOneMoment) {
            ADD_FAILURE() << "the supervisor asks to be woken at once again and again at "
                          << current().now << " ms: it would spin";
            break;
        }
    }
    current().now = until;
}

void touch(const Text& path) {
    platform::FileStamp& stamp = current().files[path];
    stamp.exists = true;
    stamp.size += 1;
    stamp.writeTime = current().wallClock + current().now;
    folderChanged(path.substr(0, path.rfind('\\')));
}

void remove(const Text& path) {
    current().files[path] = platform::FileStamp{};
    folderChanged(path.substr(0, path.rfind('\\')));
}

void folderChanged(const Text& folder) {
    for (const auto& [id, watched] : current().watchedFolders) {
        if (watched == folder) {
            log("folderChanged " + folder);
            ::onFolderChanged(id);
            return;
        }
    }
}

void setSetting(const Text& section, const Text& key, const Text& value) {
    current().settings[{section, key}] = value;
}

std::vector<std::string> callsStartingWith(const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& call : current().calls) {
        if (call.rfind(prefix, 0) == 0) {
            found.push_back(call);
        }
    }
    return found;
}

}  // namespace fake

namespace platform {

using fake::current;
using fake::log;

void disableErrorDialogs() {
    log("disableErrorDialogs");
}

void setCurrentDirectory(const Text& path) {
    log("setCurrentDirectory " + path);
    current().currentDirectory = path;
}

Text ownModulePath() {
    log("ownModulePath");
    return current().modulePath;
}

Text systemDirectory() {
    log("systemDirectory");
    return current().systemDirectory;
}

bool isLeadByte(unsigned char byte) {
    return current().gbk && byte >= 0x81 && byte <= 0xFE;
}

std::uint64_t wallClockMs() {
    return current().wallClock + current().now;
}

FileStamp fileStamp(const Text& path) {
    const auto found = current().files.find(path);
    return found == current().files.end() ? FileStamp{} : found->second;
}

std::vector<Text> filesIn(const Text& folder, const Text& pattern) {
    // Only "*.ext" patterns are asked for.
    const Text ending = pattern.substr(1);
    std::vector<Text> names;
    for (const auto& [path, stamp] : current().files) {
        const std::size_t cut = path.rfind('\\');
        if (stamp.exists && cut != Text::npos && path.substr(0, cut) == folder &&
            path.size() >= ending.size() &&
            path.compare(path.size() - ending.size(), ending.size(), ending) == 0) {
            names.push_back(path.substr(cut + 1));
        }
    }
    return names;
}

int watchFolder(const Text& folder) {
    log("watchFolder " + folder);
    fake::Platform& p = current();
    if (p.unwatchable.count(folder) != 0) {
        return 0;
    }
    for (const auto& [id, watched] : p.watchedFolders) {
        if (watched == folder) {
            ADD_FAILURE() << "folder " << folder << " was watched twice, as watch " << id
                          << " and again";
        }
    }
    const int id = p.nextWatchId++;
    p.watchedFolders[id] = folder;
    return id;
}

void unwatchFolder(int id) {
    log("unwatchFolder " + std::to_string(id));
    if (current().watchedFolders.erase(id) == 0) {
        ADD_FAILURE() << "watch " << id << " was ended without being started";
    }
}

std::optional<Text> environmentVariable(const Text& name) {
    const auto found = current().environment.find(name);
    return found == current().environment.end() ? std::nullopt : std::optional<Text>(found->second);
}

Text readSetting(const Text& file, const Text& section, const Text& key, const Text& fallback) {
    log("readSetting " + file + " " + section + " " + key);
    const fake::Platform& p = current();
    if (file != p.settingsFile || !p.settingsFileExists) {
        return fallback;
    }
    const auto found = p.settings.find({section, key});
    return found == p.settings.end() ? fallback : found->second;
}

bool pathExists(const Text& path) {
    log("pathExists " + path);
    const fake::Platform& p = current();
    return path == p.settingsFile ? p.settingsFileExists : p.existingPaths.count(path) != 0;
}

std::uint64_t nowMs() {
    return current().now;
}

bool openListener(int port, std::vector<PortHolder>& holders) {
    log("openListener " + std::to_string(port));
    fake::Platform& p = current();
    if (p.listeners.count(port) != 0) {
        ADD_FAILURE() << "the listener of port " << port << " was opened twice";
    }
    const auto taken = p.takenPorts.find(port);
    if (taken != p.takenPorts.end()) {
        holders = taken->second;
        return false;
    }
    p.listeners.insert(port);
    return true;
}

void closeListener(int port) {
    log("closeListener " + std::to_string(port));
    if (current().listeners.erase(port) == 0) {
        ADD_FAILURE() << "the listener of port " << port << " was closed without being open";
    }
}

ProcessId spawnWorker(const WorkerStart& start) {
    log("spawnWorker " + start.exePath);
    fake::Platform& p = current();
    // No test starts this many; a launch loop that does would otherwise run for hours.
    constexpr std::size_t kMostStarts = 1000;
    if (p.spawns.size() >= kMostStarts) {
        throw std::length_error("more than " + std::to_string(kMostStarts) + " workers started");
    }
    if (start.sharedPort != 0 && p.listeners.count(start.sharedPort) == 0) {
        ADD_FAILURE() << "a worker was given port " << start.sharedPort
                      << ", which has no listener";
    }
    ProcessId id = 0;
    if (p.existingPaths.count(start.exePath) != 0) {
        id = p.reusedId != 0 ? std::exchange(p.reusedId, 0) : p.nextId++;
        if (p.held.count(id) != 0) {
            ADD_FAILURE() << "Windows gave out ID " << id << " while a handle to it was held";
        }
        p.running.insert(id);
        p.exitCodes.erase(id);
        p.held.insert(id);
        if (start.sharedPort != 0) {
            p.withShutdownEvent.insert(id);
        }
    }
    p.spawns.push_back({start.exePath, start.arguments, start.workingDirectory, start.sharedPort,
                        start.environment, id});
    return id;
}

bool watchProcess(ProcessId id) {
    log("watchProcess " + std::to_string(id));
    fake::Platform& p = current();
    if (p.running.count(id) == 0 || p.held.count(id) != 0) {
        return false;
    }
    p.held.insert(id);
    return true;
}

bool askToLeave(ProcessId id) {
    log("askToLeave " + std::to_string(id));
    fake::Platform& p = current();
    if (p.held.count(id) == 0 || p.withShutdownEvent.count(id) == 0) {
        return false;
    }
    p.askedToLeave.insert(id);
    return true;
}

void refuseWaitingConnections(int port) {
    log("refuseWaitingConnections " + std::to_string(port));
    if (current().listeners.count(port) == 0) {
        ADD_FAILURE() << "connections refused on port " << port << ", which has no listener";
    }
}

void nudge(int port) {
    log("nudge " + std::to_string(port));
    current().nudges.push_back(port);
}

void releaseProcessHold(ProcessId id) {
    if (id == 0) {
        return;
    }
    log("releaseProcessHold " + std::to_string(id));
    if (current().held.erase(id) == 0) {
        ADD_FAILURE() << "process " << id << " released without being held";
    }
    current().withShutdownEvent.erase(id);
}

std::optional<std::uint32_t> exitCodeOf(ProcessId id) {
    const fake::Platform& p = current();
    if (p.held.count(id) == 0 || p.running.count(id) != 0) {
        return std::nullopt;
    }
    const auto code = p.exitCodes.find(id);
    return code == p.exitCodes.end() ? 1u : code->second;
}

bool endProcess(ProcessId id, std::uint32_t exitCode) {
    log("endProcess " + std::to_string(id));
    fake::Platform& p = current();
    if (p.endProcessFails || p.held.count(id) == 0 || p.running.count(id) == 0) {
        return false;
    }
    fake::exitWith(id, exitCode);
    return true;
}

std::optional<std::vector<ProcessId>> listProcesses() {
    log("listProcesses");
    fake::Platform& p = current();
    if (p.snapshotFailures > 0) {
        --p.snapshotFailures;
        return std::nullopt;
    }
    std::vector<ProcessId> ids;
    if (p.listsIdleProcess) {
        ids.push_back(0);
    }
    ids.insert(ids.end(), p.running.begin(), p.running.end());
    return ids;
}

bool buildMainWindow(WindowHandlers handlers) {
    log("buildMainWindow");
    if (current().windowFails) {
        return false;
    }
    current().handlers = handlers;
    handlers.onCreated();
    return true;
}

void wakeAfter(std::uint32_t ms) {
    current().wakeAt = current().now + ms;
}

void closeMainWindow() {
    log("closeMainWindow");
    current().closeAsked = true;
}

int runMessageLoop() {
    log("runMessageLoop");
    // Copied, so a step may change the script without pulling the loop out from under us.
    const std::vector<fake::LoopEvent> events = current().loop;
    for (const fake::LoopEvent& event : events) {
        switch (event.kind) {
            case fake::LoopEvent::Kind::tick:
                log("tick");
                current().handlers.onTick();
                break;
            case fake::LoopEvent::Kind::ended:
                log("endNotice " + std::to_string(event.value));
                current().handlers.onProcessEnded(static_cast<ProcessId>(event.value));
                break;
            case fake::LoopEvent::Kind::wake:
                fake::wake();
                break;
            case fake::LoopEvent::Kind::request: {
                log("controlRequest");
                const RequestAnswer answer = current().handlers.onRequest(event.request, 0);
                current().replies.push_back(answer.reply);
                // The window is destroyed once the answer is out; the loop ends as on a close.
                if (answer.endSupervisor) {
                    return 0;
                }
                break;
            }
            case fake::LoopEvent::Kind::step:
                event.step();
                break;
            case fake::LoopEvent::Kind::close:
                return 0;
            case fake::LoopEvent::Kind::quit:
                return event.value;
        }
        if (current().closeAsked) {
            return 0;
        }
    }
    ADD_FAILURE() << "the scripted message loop ran out without a close request or quit message";
    return -1;
}

}  // namespace platform
