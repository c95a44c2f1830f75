// The rolling restart: every slot gets a new worker first, and its old worker is asked to leave
// only once the new one has outlived the failed-start window. A new worker that fails stops the
// restart with every old worker still serving.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/protocol.h"
#include "shared.h"

// pending: its new worker is on trial. replaced: the new worker serves the slot and the old one was
// asked to leave. failed: its new worker failed to start, and the restart stopped there. kept: the
// restart stopped elsewhere, and the slot keeps its old worker. skipped: its pool waits for its
// port, so nothing could be started.
using RestartOutcome = protocol::RestartOutcome;

struct RestartSlot {
    int slot = 0;
    ProcessId before = 0;    // the slot's worker when the restart began
    ProcessId incoming = 0;  // the new worker on trial, then the one that took the slot
    std::uint64_t incomingSinceMs = 0;
    RestartOutcome outcome = RestartOutcome::pending;
    std::optional<std::uint32_t> exitCode;  // failed: how the new worker ended
    std::uint64_t lifeMs = 0;               // failed: how long it lived
};

using RestartState = protocol::RestartState;

struct RollingRestart {
    std::uint32_t id = 0;  // counts the restarts asked for; 0 before the first
    RestartState state = RestartState::none;
    Text version;  // empty: every pool
    std::vector<RestartSlot> slots;
    Text failure;  // failed: why, in a sentence
};

extern RollingRestart Restart;

// Starts a restart of every slot, or of the slots of `version`. Empty when it began; otherwise a
// sentence that says why not, and nothing changed.
Text beginRestart(const Text& version);
// The same for the slots of the pools `pools` (version indexes); `label` names them in status.
Text beginRestartOfPools(const std::vector<int>& pools, const Text& label);
// Gives each new worker that has outlived the failed-start window its slot.
void paceRestart(std::uint64_t now);
std::optional<std::uint64_t> nextRestartDueMs();
// Told that a process ended: true when it was a new worker of the restart.
bool onRestartWorkerEnded(ProcessId processId);
// Hands every new worker still on trial to the draining workers: the pool is being stopped.
void abandonRestart();
