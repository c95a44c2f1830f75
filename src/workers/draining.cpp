// Asking workers to leave, nudging the idle ones, and ending the ones that overstay.
#include "workers/draining.h"

#include <algorithm>
#include <set>

#include "workers/events.h"
#include "workers/supervision.h"

std::vector<DrainingWorker> Draining;
bool StoppingWithWorkers = false;

namespace {

std::vector<DrainingWorker>::iterator drainingWorker(ProcessId processId) {
    return std::find_if(Draining.begin(), Draining.end(),
                        [&](const DrainingWorker& d) { return d.processId == processId; });
}

protocol::Event drainEvent(protocol::EventKind kind, const DrainingWorker& drained) {
    protocol::Event event;
    event.kind = kind;
    event.slot = drained.fromSlot;
    event.processId = drained.processId;
    event.version = poolVersion(drained.versionIndex);
    return event;
}

void letGo(std::vector<DrainingWorker>::iterator found, std::uint32_t exitCode) {
    const DrainingWorker drained = *found;
    Draining.erase(found);
    protocol::Event event = drainEvent(protocol::EventKind::drainEnded, drained);
    event.exitCode = exitCode;
    event.lifeMs = platform::nowMs() - drained.askedAtMs;
    event.flag = drained.ended;
    recordEvent(event);
    platform::releaseProcessHold(drained.processId);
    if (drained.fromSlot >= 1 && static_cast<std::size_t>(drained.fromSlot) <= Workers.size()) {
        WorkerRecord& record = Workers[static_cast<std::size_t>(drained.fromSlot) - 1];
        record.lastExitCode = exitCode;
        record.lastEndRequested = true;
    }
    if (StoppingWithWorkers && Draining.empty()) {
        platform::closeMainWindow();
    }
}

}  // namespace

void drainWorker(ProcessId processId, int versionIndex, int fromSlot, DrainReason reason,
                 std::uint64_t limitMs) {
    if (processId == 0) {
        return;
    }
    const std::uint64_t now = platform::nowMs();
    const auto already = drainingWorker(processId);
    if (already != Draining.end()) {
        already->deadlineMs = std::min(already->deadlineMs, now + limitMs);
        already->reason = reason;
        return;
    }
    DrainingWorker drained;
    drained.processId = processId;
    drained.versionIndex = versionIndex;
    drained.fromSlot = fromSlot;
    drained.reason = reason;
    drained.askedAtMs = now;
    drained.deadlineMs = now + limitMs;
    drained.nextNudgeAtMs = now;
    if (!platform::askToLeave(processId)) {
        drained.ended = platform::endProcess(processId, kEndedOnRequestExitCode);
    }
    protocol::Event event = drainEvent(protocol::EventKind::drainBegan, drained);
    event.text = protocol::reasonName(reason);
    recordEvent(event);
    Draining.push_back(drained);
}

void paceDraining(std::uint64_t now) {
    for (DrainingWorker& drained : Draining) {
        if (drained.ended) {
            continue;
        }
        if (now >= drained.deadlineMs) {
            drained.ended = platform::endProcess(drained.processId, kEndedOnRequestExitCode);
            if (!drained.ended) {
                // Asking again at once would keep the GUI thread busy for as long as Windows
                // refuses; the next try comes with the next nudge.
                drained.deadlineMs = now + kNudgeIntervalMs;
            }
            continue;
        }
        // Each nudge wakes one idle worker of the port, maybe not this one; the next comes soon.
        if (now >= drained.nextNudgeAtMs) {
            const int port = poolPort(drained.versionIndex);
            if (port != 0) {
                platform::nudge(port);
            }
            drained.nextNudgeAtMs = now + kNudgeIntervalMs;
        }
    }
}

std::optional<std::uint64_t> nextDrainDueMs() {
    std::optional<std::uint64_t> due;
    for (const DrainingWorker& drained : Draining) {
        if (!drained.ended) {
            due = earliest(due, std::min(drained.nextNudgeAtMs, drained.deadlineMs));
        }
    }
    return due;
}

bool onDrainingWorkerEnded(ProcessId processId) {
    const auto found = drainingWorker(processId);
    if (found == Draining.end()) {
        return false;
    }
    // A notice for an ID that is held by us but still runs is stale; the handle says.
    const auto exitCode = platform::exitCodeOf(processId);
    if (exitCode) {
        letGo(found, *exitCode);
    }
    return true;
}

void collectEndedDrainingWorkers() {
    std::vector<ProcessId> ended;
    for (const DrainingWorker& drained : Draining) {
        if (platform::exitCodeOf(drained.processId)) {
            ended.push_back(drained.processId);
        }
    }
    for (const ProcessId processId : ended) {
        onDrainingWorkerEnded(processId);
    }
}

bool drainEveryWorkerToStop() {
    StoppingWithWorkers = true;
    for (std::size_t i = 0; i < Workers.size(); ++i) {
        WorkerRecord& record = Workers[i];
        if (record.processId == 0) {
            continue;
        }
        drainWorker(record.processId, record.versionIndex, static_cast<int>(i) + 1,
                    DrainReason::stopping, kStopDrainLimitMs);
        record.processId = 0;
    }
    for (DrainingWorker& drained : Draining) {
        drainWorker(drained.processId, drained.versionIndex, drained.fromSlot,
                    DrainReason::stopping, kStopDrainLimitMs);
    }
    return Draining.empty();
}
