// Restarting workers that have gone: at once when one ends, and at the periodic check; and the
// moments the draining workers and the rolling restart ask to be woken for.
#pragma once

#include <cstdint>
#include <optional>

#include "protocol/protocol.h"
#include "shared.h"

enum class Liveness { alive, gone, unknown };

// How often every worker is checked, whatever the end notices say.
inline constexpr std::uint32_t kSupervisionPeriodMs = 10000;
// A worker that ends sooner than this after its start failed to start, whatever its exit code.
inline constexpr std::uint64_t kQuickEndMs = 100;
// A worker that ends with a non-zero code sooner than this after its start failed to start. The
// control tools rely on the same window, so it is part of their protocol.
inline constexpr std::uint64_t kFailedStartWindowMs = protocol::kFailedStartWindowMs;
// The exit code of a worker ended on request; the record says it was asked for.
inline constexpr std::uint32_t kEndedOnRequestExitCode = protocol::kEndedOnRequestExitCode;

// True when an end says the worker never got going (missing DLL, broken php.ini, port taken):
// its slot then waits for the next check instead of being started again at once.
bool endedAsFailedStart(std::uint32_t exitCode, std::uint64_t lifeMs);

// Looks for `processId` in a fresh process list. ID 0 is never a running worker: it is what a
// failed start records, and Windows lists its idle process under it. `unknown` when no list
// could be taken.
Liveness isProcessAlive(ProcessId processId);

// Tries the ports that other programs hold, then walks the worker table in order and restarts,
// in its own slot and with its own executable and command line, every worker that is gone.
void onSupervisionTick();

// Told that a held process ended. A slot's worker is started again at once, unless the end was a
// failed start; a draining worker, a new worker of the restart and a port's holder each have
// their own course. A notice that no longer matches what we hold changes nothing.
void onProcessEnded(ProcessId processId);

// The moment asked for has come: nudges and deadlines of the draining workers, the restart, a
// change on trial, and whatever the wake hook is waiting for.
void onWake();

// The supervisor's own moments, such as the quiet second after an edit of a configuration file.
struct WakeHook {
    std::optional<std::uint64_t> (*nextDueMs)();
    void (*onDue)(std::uint64_t now);
};
void setWakeHook(WakeHook hook);
// Asks to be woken for whatever is due next.
void scheduleWake();

// Ends the worker of `slot` (from 1), if that slot still runs `processId`, through the handle
// held for it; its end notice then starts the slot again at once, never counted as a failed
// start. Empty when done; otherwise a sentence that says why not.
Text endWorkerOnRequest(int slot, ProcessId processId);
