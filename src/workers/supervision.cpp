// Restarts dead workers in place: at once when told of an end, and at every check, one
// process-list check per record.
#include "workers/supervision.h"

#include <algorithm>
#include <string>

#include "workers/draining.h"
#include "workers/events.h"
#include "workers/launcher.h"
#include "workers/listeners.h"
#include "workers/reconfigure.h"
#include "workers/restart.h"

namespace {

// Ports with no live worker are cleared of waiting connections this often.
constexpr std::uint64_t kRefusalIntervalMs = 250;

WakeHook Hook{};

void noteEnd(WorkerRecord& record, std::optional<std::uint32_t> exitCode) {
    if (exitCode) {
        record.lastExitCode = exitCode;
        record.lastEndRequested = record.endRequested;
    }
}

// The launcher lets go of the ended worker only once its replacement has started, so the
// replacement can never be given the same ID: every worker of a slot has an ID of its own.
void restartSlot(int slot, std::optional<std::uint32_t> exitCode) {
    WorkerRecord& record = Workers[static_cast<std::size_t>(slot) - 1];
    noteEnd(record, exitCode);
    launchWorkers(0, 1, record.exePath, slot, record.arguments);
}

void noteEndEvent(const WorkerRecord& record, std::uint32_t exitCode, std::uint64_t lifeMs,
                  bool failedStart) {
    // An end a tool asked for is not the worker's doing; the journal's reader must tell the two.
    noteWorkerEnded(static_cast<int>(&record - Workers.data()) + 1, record.processId, exitCode,
                    lifeMs, failedStart, record.endRequested ? "ended on request" : "");
}

void onSlotWorkerEnded(WorkerRecord& record, std::uint32_t exitCode) {
    const std::uint64_t lifeMs = platform::nowMs() - record.startedAtMs;
    const bool failedStart = !record.endRequested && endedAsFailedStart(exitCode, lifeMs);
    noteEndEvent(record, exitCode, lifeMs, failedStart);
    if (failedStart) {
        // Starting it again at once would only fail again; the check tries once per period.
        noteEnd(record, exitCode);
        platform::releaseProcessHold(record.processId);
        record.processId = 0;
        record.failing = true;
        return;
    }
    restartSlot(static_cast<int>(&record - Workers.data()) + 1, exitCode);
}

// A pool that has just got its port starts the workers it could not start before.
void startWaitingSlots() {
    for (std::size_t i = 0; i < Workers.size(); ++i) {
        const Pool* pool = poolOf(Workers[i].versionIndex);
        if (Workers[i].processId == 0 && !Workers[i].failing && !Workers[i].retired &&
            pool != nullptr && !waitsForPort(*pool)) {
            restartSlot(static_cast<int>(i) + 1, std::nullopt);
        }
    }
}

bool portHasLiveWorker(int port) {
    const auto ofPort = [&](int versionIndex) { return poolPort(versionIndex) == port; };
    return std::any_of(
               Workers.begin(), Workers.end(),
               [&](const WorkerRecord& r) { return r.processId != 0 && ofPort(r.versionIndex); }) ||
           std::any_of(Draining.begin(), Draining.end(),
                       [&](const DrainingWorker& d) { return ofPort(d.versionIndex); }) ||
           std::any_of(Restart.slots.begin(), Restart.slots.end(), [&](const RestartSlot& s) {
               return s.outcome == RestartOutcome::pending && s.incoming != 0 &&
                      ofPort(Workers[static_cast<std::size_t>(s.slot) - 1].versionIndex);
           });
}

// The ports whose listener is open while no worker of ours lives to accept on it.
std::vector<int> portsNobodyServes() {
    std::vector<int> ports;
    for (const Pool& pool : Pools) {
        if (pool.form == ListenForm::shared && pool.listening && !portHasLiveWorker(pool.port) &&
            std::find(ports.begin(), ports.end(), pool.port) == ports.end()) {
            ports.push_back(pool.port);
        }
    }
    return ports;
}

// Connections queued where nobody accepts would wait for the web server's read timeout, a minute
// in nginx's default; refused at once, they give its 502 at once. Only a port with no live worker
// of ours is touched, so no connection a worker could serve is ever taken from it.
void refuseConnectionsNobodyServes(std::uint64_t now) {
    if (now < NextRefusalAtMs) {
        return;
    }
    for (const int port : portsNobodyServes()) {
        platform::refuseWaitingConnections(port);
    }
    NextRefusalAtMs = now + kRefusalIntervalMs;
}

std::optional<std::uint64_t> nextRefusalDueMs() {
    if (portsNobodyServes().empty()) {
        return std::nullopt;
    }
    return NextRefusalAtMs;
}

// A port that waiting pools want may have come free: a holder ended, or a draining worker of
// the other form that kept it.
void takeFreedPorts() {
    if (!StoppingWithWorkers && openWaitingListeners()) {
        startWaitingSlots();
    }
}

// Which of the held processes it was decides its course.
void dispatchEnd(ProcessId processId) {
    if (onDrainingWorkerEnded(processId) || onPortHolderEnded(processId)) {
        takeFreedPorts();
        return;
    }
    if (onRestartWorkerEnded(processId)) {
        return;
    }
    const auto found = std::find_if(Workers.begin(), Workers.end(), [&](const WorkerRecord& r) {
        return r.processId == processId;
    });
    if (found == Workers.end()) {
        return;
    }
    // A record holds this ID but not the process that ended: the check replaced that one and
    // Windows gave its freed ID to another slot's worker, which runs. The notice is dropped.
    const auto exitCode = platform::exitCodeOf(processId);
    if (exitCode) {
        onSlotWorkerEnded(*found, *exitCode);
    }
}

}  // namespace

bool endedAsFailedStart(std::uint32_t exitCode, std::uint64_t lifeMs) {
    return lifeMs < kQuickEndMs || (exitCode != 0 && lifeMs < kFailedStartWindowMs);
}

Liveness isProcessAlive(ProcessId processId) {
    if (processId == 0) {
        return Liveness::gone;
    }
    const auto running = platform::listProcesses();
    if (!running) {
        return Liveness::unknown;
    }
    const bool found = std::find(running->begin(), running->end(), processId) != running->end();
    return found ? Liveness::alive : Liveness::gone;
}

void onSupervisionTick() {
    NextCheckAtMs = platform::nowMs() + kSupervisionPeriodMs;
    collectEndedDrainingWorkers();
    if (StoppingWithWorkers) {
        return;
    }
    openWaitingListeners();
    // Restarts overwrite in place, so the walk sees the same number of records throughout.
    const int recordCount = static_cast<int>(Workers.size());
    for (int slot = 1; slot <= recordCount; ++slot) {
        // A list that could not be taken says nothing about this worker; starting a second
        // copy beside one that may still run would be worse than waiting one period.
        const WorkerRecord& record = Workers[static_cast<std::size_t>(slot) - 1];
        const ProcessId processId = record.processId;
        if (!record.retired && isProcessAlive(processId) == Liveness::gone) {
            const auto exitCode = platform::exitCodeOf(processId);
            if (exitCode) {
                noteEndEvent(record, *exitCode, platform::nowMs() - record.startedAtMs, false);
            }
            restartSlot(slot, exitCode);
        }
    }
    scheduleWake();
}

void onProcessEnded(ProcessId processId) {
    if (processId != 0) {
        dispatchEnd(processId);
        // An end may decide a change on trial, leave a port with nobody to serve it, or take a
        // restart to its next step.
        paceChange(platform::nowMs());
        scheduleWake();
    }
}

void setWakeHook(WakeHook hook) {
    Hook = hook;
}

void onWake() {
    const std::uint64_t now = platform::nowMs();
    paceRestart(now);
    paceDraining(now);
    paceChange(now);
    refuseConnectionsNobodyServes(now);
    if (Hook.onDue != nullptr) {
        Hook.onDue(now);
    }
    scheduleWake();
}

void scheduleWake() {
    auto due = earliest(earliest(nextDrainDueMs(), nextRestartDueMs()), nextRefusalDueMs());
    due = earliest(due, nextChangeDueMs());
    if (Hook.nextDueMs != nullptr) {
        due = earliest(due, Hook.nextDueMs());
    }
    if (!due) {
        return;
    }
    const std::uint64_t now = platform::nowMs();
    platform::wakeAfter(static_cast<std::uint32_t>(*due > now ? *due - now : 0));
}

Text endWorkerOnRequest(int slot, ProcessId processId) {
    if (slot < 1 || static_cast<std::size_t>(slot) > Workers.size()) {
        return "there is no slot " + std::to_string(slot) + "; this supervisor has " +
               std::to_string(Workers.size());
    }
    WorkerRecord& record = Workers[static_cast<std::size_t>(slot) - 1];
    if (record.retired) {
        return "slot " + std::to_string(slot) + " was retired by a change of the configuration";
    }
    if (record.processId == 0) {
        return "slot " + std::to_string(slot) + " has no running worker";
    }
    // The asker's view may be stale: the slot's worker may have been replaced since.
    if (record.processId != processId) {
        return "slot " + std::to_string(slot) + " runs process " +
               std::to_string(record.processId) + ", not " + std::to_string(processId);
    }
    if (!platform::endProcess(processId, kEndedOnRequestExitCode)) {
        return "Windows did not end process " + std::to_string(processId);
    }
    record.endRequested = true;
    return Text();
}
