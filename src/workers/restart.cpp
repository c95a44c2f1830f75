// The rolling restart, driven by the wake timer and the end notices on the GUI thread.
#include "workers/restart.h"

#include <algorithm>
#include <string>

#include "workers/draining.h"
#include "workers/events.h"
#include "workers/launcher.h"
#include "workers/reconfigure.h"
#include "workers/supervision.h"

RollingRestart Restart;

namespace {

constexpr char kNoSlots[] = "this supervisor runs no worker slots";

WorkerRecord& recordOf(const RestartSlot& slot) {
    return Workers[static_cast<std::size_t>(slot.slot) - 1];
}

ProcessId startIncoming(RestartSlot& slot) {
    const WorkerRecord& record = recordOf(slot);
    slot.incoming = startWorker(record.versionIndex, record.exePath, record.arguments);
    slot.incomingSinceMs = platform::nowMs();
    noteWorkerStarted(slot.slot, slot.incoming, record.exePath, true);
    return slot.incoming;
}

void finishIfDone() {
    const bool pending = std::any_of(Restart.slots.begin(), Restart.slots.end(), [](const auto& s) {
        return s.outcome == RestartOutcome::pending;
    });
    if (!pending && Restart.state == RestartState::running) {
        Restart.state = RestartState::done;
    }
}

// The new workers still on trial go again; every slot keeps the worker it had.
void stopRestart(const Text& failure) {
    Restart.state = RestartState::failed;
    Restart.failure = failure;
    for (RestartSlot& slot : Restart.slots) {
        if (slot.outcome != RestartOutcome::pending) {
            continue;
        }
        slot.outcome = RestartOutcome::kept;
        drainWorker(slot.incoming, recordOf(slot).versionIndex, 0, DrainReason::replaced,
                    kReplacedDrainLimitMs);
    }
}

// The new worker takes the slot; whatever served it until now is asked to leave.
void handOver(RestartSlot& slot) {
    WorkerRecord& record = recordOf(slot);
    const ProcessId old = record.processId;
    const std::uint32_t starts = record.starts;
    // The slot's own failed-start bookkeeping starts afresh with the new worker.
    record.processId = slot.incoming;
    record.startedAtMs = slot.incomingSinceMs;
    record.starts = starts + 1;
    record.endRequested = false;
    record.failing = false;
    slot.outcome = RestartOutcome::replaced;
    // The slot's worker may have recycled since the restart began: the one sent away is named.
    slot.before = old;
    drainWorker(old, record.versionIndex, slot.slot, DrainReason::replaced, kReplacedDrainLimitMs);
}

std::vector<RestartSlot>::iterator restartSlotOf(ProcessId processId) {
    return std::find_if(Restart.slots.begin(), Restart.slots.end(), [&](const RestartSlot& s) {
        return s.outcome == RestartOutcome::pending && s.incoming == processId;
    });
}

}  // namespace

Text beginRestart(const Text& version) {
    std::vector<int> pools;
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        if (!Pools[i].retired && (version.empty() || Pools[i].version == version)) {
            pools.push_back(static_cast<int>(i) + 1);
        }
    }
    const Text refused = beginRestartOfPools(pools, version);
    if (refused == kNoSlots && !version.empty()) {
        return "no slot runs version '" + version + "'";
    }
    return refused;
}

Text beginRestartOfPools(const std::vector<int>& pools, const Text& label) {
    if (Restart.state == RestartState::running) {
        return "a restart is already under way; phpkeeperctl status shows it";
    }
    if (StoppingWithWorkers) {
        return "the pool is being stopped";
    }
    if (changeUnderWay()) {
        return "a change of the configuration is being applied; phpkeeperctl status shows it";
    }
    RollingRestart restart;
    restart.id = Restart.id + 1;
    restart.state = RestartState::running;
    restart.version = label;
    for (std::size_t i = 0; i < Workers.size(); ++i) {
        const Pool* pool = poolOf(Workers[i].versionIndex);
        if (!Workers[i].retired &&
            std::find(pools.begin(), pools.end(), Workers[i].versionIndex) != pools.end()) {
            RestartSlot slot;
            slot.slot = static_cast<int>(i) + 1;
            slot.before = Workers[i].processId;
            slot.outcome = pool != nullptr && waitsForPort(*pool) ? RestartOutcome::skipped
                                                                  : RestartOutcome::pending;
            restart.slots.push_back(slot);
        }
    }
    if (restart.slots.empty()) {
        return kNoSlots;
    }
    Restart = restart;
    // Every slot's new worker starts at once, so the whole pool takes one failed-start window to
    // renew; the old workers serve until their successors have proved themselves.
    for (RestartSlot& slot : Restart.slots) {
        if (slot.outcome != RestartOutcome::pending || startIncoming(slot) != 0) {
            continue;
        }
        // A slot that runs nothing (its php-cgi.exe is missing, say) has nothing to lose; the
        // check goes on trying it. Only a running worker that cannot be replaced stops the rest.
        if (recordOf(slot).processId == 0) {
            slot.outcome = RestartOutcome::skipped;
            continue;
        }
        slot.outcome = RestartOutcome::failed;
        stopRestart("could not start " + recordOf(slot).exePath);
        break;
    }
    finishIfDone();
    return Text();
}

void paceRestart(std::uint64_t now) {
    if (Restart.state != RestartState::running) {
        return;
    }
    for (RestartSlot& slot : Restart.slots) {
        if (slot.outcome != RestartOutcome::pending ||
            now - slot.incomingSinceMs < kFailedStartWindowMs) {
            continue;
        }
        // Its end notice may still be on its way: a new worker that has already gone must not
        // take the slot and send the old one away, so it is judged here as the notice would be.
        if (platform::exitCodeOf(slot.incoming)) {
            onRestartWorkerEnded(slot.incoming);
        } else {
            handOver(slot);
        }
    }
    finishIfDone();
}

std::optional<std::uint64_t> nextRestartDueMs() {
    std::optional<std::uint64_t> due;
    if (Restart.state != RestartState::running) {
        return due;
    }
    for (const RestartSlot& slot : Restart.slots) {
        if (slot.outcome == RestartOutcome::pending) {
            due = earliest(due, slot.incomingSinceMs + kFailedStartWindowMs);
        }
    }
    return due;
}

bool onRestartWorkerEnded(ProcessId processId) {
    if (Restart.state != RestartState::running || processId == 0) {
        return false;
    }
    const auto found = restartSlotOf(processId);
    if (found == Restart.slots.end()) {
        return false;
    }
    const auto ended = platform::exitCodeOf(processId);
    if (!ended) {
        return true;
    }
    const std::uint32_t exitCode = *ended;
    platform::releaseProcessHold(processId);
    RestartSlot& slot = *found;
    const std::uint64_t lifeMs = platform::nowMs() - slot.incomingSinceMs;
    const bool failedStart = endedAsFailedStart(exitCode, lifeMs);
    noteWorkerEnded(slot.slot, processId, exitCode, lifeMs, failedStart);
    if (!failedStart) {
        // It served and recycled itself within its trial: the new settings start, so it gets a
        // successor on trial in its place.
        if (startIncoming(slot) != 0) {
            return true;
        }
    }
    slot.outcome = RestartOutcome::failed;
    slot.exitCode = exitCode;
    slot.lifeMs = lifeMs;
    stopRestart("the new worker of slot " + std::to_string(slot.slot) + " failed to start");
    return true;
}

void abandonRestart() {
    if (Restart.state == RestartState::running) {
        stopRestart("the pool is being stopped");
    }
}
