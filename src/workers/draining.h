// Workers asked to leave: each finishes the request it serves and goes, and one that is still busy
// when its time is up is ended.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/protocol.h"
#include "shared.h"

// A replaced worker may be inside a long page; PHP's own max_execution_time is 30 s.
inline constexpr std::uint64_t kReplacedDrainLimitMs = 30000;
inline constexpr std::uint64_t kStopDrainLimitMs = protocol::kStopDrainLimitMs;
// A worker blocked in accept() only sees that it was asked to leave once a connection reaches it.
inline constexpr std::uint64_t kNudgeIntervalMs = 100;

using DrainReason = protocol::DrainReason;

struct DrainingWorker {
    ProcessId processId = 0;
    int versionIndex = 1;
    int fromSlot = 0;  // the slot it served; 0 when it never served one
    DrainReason reason = DrainReason::replaced;
    std::uint64_t askedAtMs = 0;
    std::uint64_t deadlineMs = 0;
    std::uint64_t nextNudgeAtMs = 0;
    bool ended = false;  // ended by us at the deadline; its end notice is awaited
};

// No longer in a slot: their ends start nothing.
extern std::vector<DrainingWorker> Draining;
// Set once the pool is being stopped with its workers: nothing is started any more, and the
// supervisor ends when the last worker has.
extern bool StoppingWithWorkers;

// Asks the worker to leave within `limitMs`. One that cannot be asked (it binds its own socket)
// is ended at once, as the only way there is.
void drainWorker(ProcessId processId, int versionIndex, int fromSlot, DrainReason reason,
                 std::uint64_t limitMs);
// Nudges the workers that wait to leave and ends those past their time.
void paceDraining(std::uint64_t now);
// When paceDraining has something to do next.
std::optional<std::uint64_t> nextDrainDueMs();
// Told that a process ended: true when it was a draining worker, which is then let go.
bool onDrainingWorkerEnded(ProcessId processId);
// Lets go of draining workers that ended without their notice reaching us.
void collectEndedDrainingWorkers();
// Drains every worker, each within the stop limit, and starts no new one. True when no worker
// was left to drain.
bool drainEveryWorkerToStop();
