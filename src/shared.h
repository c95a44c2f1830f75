// The worker records, the pools and the process-wide values that start-up, the launcher, the
// check and the control requests share.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"

// How a pool's workers get their socket: one listener that the supervisor owns and every worker
// shares, or one that each worker binds for itself with -b.
using ListenForm = protocol::ListenForm;

// One per configured version; a record's version index is its pool's position, from 1.
struct Pool {
    Text version;
    Text exePath;
    int port = 9000;
    ListenForm form = ListenForm::shared;
    bool listening = false;                     // shared: our listener is open
    std::vector<platform::PortHolder> holders;  // shared and not listening: who has the port
    bool portHeld = false;                      // the last try to open its listener failed
    // A configuration change took it away; its slots are retired and its workers drain.
    bool retired = false;
};

struct WorkerRecord {
    Text exePath;
    Text arguments;
    ProcessId processId = 0;

    // How the slot has fared; the launcher and the end handler keep these.
    int versionIndex = 1;           // which configured version the slot runs, from 1
    std::uint32_t starts = 0;       // workers that started in this slot
    std::uint64_t startedAtMs = 0;  // when the current worker started
    bool endRequested = false;      // the current worker is being ended on request
    bool failing = false;           // its last worker failed to start; the check starts the next
    std::optional<std::uint32_t> lastExitCode;
    bool lastEndRequested = false;  // the last worker was ended on request
    // A configuration change took the slot away: it is no longer checked or started, and keeps
    // its place so that slot numbers never change under a tool's feet.
    bool retired = false;
};

// Addressed by position from 1; it only grows, and a restart overwrites a record in place.
using WorkerTable = std::vector<WorkerRecord>;

extern WorkerTable Workers;
extern std::vector<Pool> Pools;
// Ends in a backslash, or is empty when the platform could not say; every worker starts there.
extern Text SystemDirectory;
// When the periodic check is next due, on the platform's clock; a slot waiting for the check is
// tried then.
extern std::uint64_t NextCheckAtMs;
// When the ports that no live worker serves are next cleared of the connections waiting there.
extern std::uint64_t NextRefusalAtMs;

// The pool of a version index, or nothing for an index that names none.
Pool* poolOf(int versionIndex);
// The pool's version folder name and port; empty and 0 for an index that names no pool.
Text poolVersion(int versionIndex);
int poolPort(int versionIndex);
// How many slots of the pool are not retired.
int slotsOf(int versionIndex);
// The sooner of two moments, either of which may be none.
std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> a,
                                      std::optional<std::uint64_t> b);
// True while the pool cannot start a worker because another program has its port.
bool waitsForPort(const Pool& pool);
