// Applying a change of the configuration to the running pools, on the GUI thread.
#include "workers/reconfigure.h"

#include <algorithm>
#include <string>

#include "workers/draining.h"
#include "workers/events.h"
#include "workers/launcher.h"
#include "workers/listeners.h"
#include "workers/restart.h"
#include "workers/supervision.h"

ConfigurationChange LastChange;

namespace {

Pool& poolAt(int versionIndex) {
    return Pools[static_cast<std::size_t>(versionIndex) - 1];
}

void retireSlot(std::size_t index) {
    WorkerRecord& record = Workers[index];
    record.retired = true;
    if (record.processId != 0) {
        drainWorker(record.processId, record.versionIndex, static_cast<int>(index) + 1,
                    DrainReason::retired, kReplacedDrainLimitMs);
        record.processId = 0;
    }
}

void resizePool(int versionIndex, int slots) {
    int current = slotsOf(versionIndex);
    if (slots > current) {
        Text arguments;
        launchWorkers(versionIndex, slots - current, poolAt(versionIndex).exePath, 0, arguments);
        return;
    }
    // The newest slots go first, so that the oldest numbers stay.
    for (std::size_t i = Workers.size(); i-- > 0 && current > slots;) {
        if (Workers[i].versionIndex == versionIndex && !Workers[i].retired) {
            retireSlot(i);
            --current;
        }
    }
    closeUnneededListeners();
}

// A new pool that takes a port from a pool of the other form cannot overlap it: a listener we
// own and sockets the workers bind themselves cannot share a port.
bool takesPortFromOtherForm(const Pool& incoming, int versionIndex) {
    const Pool& running = poolAt(versionIndex);
    return running.port == incoming.port && running.form != incoming.form;
}

int addPool(const Pool& wanted) {
    Pool pool = wanted;
    pool.listening = false;
    pool.holders.clear();
    pool.retired = false;
    Pools.push_back(pool);
    return static_cast<int>(Pools.size());
}

void noteOutcome() {
    protocol::Event event;
    event.kind = LastChange.state == ChangeState::applied ? protocol::EventKind::changeApplied
                                                          : protocol::EventKind::changeFailed;
    event.exitCode = LastChange.exitCode;
    event.text = LastChange.state == ChangeState::applied
                     ? LastChange.what
                     : LastChange.what + ": " + LastChange.failure;
    recordEvent(event);
}

void fail(const Text& failure, std::optional<std::uint32_t> exitCode) {
    for (const int versionIndex : LastChange.onTrial) {
        retirePool(versionIndex);
    }
    LastChange.state = ChangeState::failed;
    LastChange.failure = failure;
    LastChange.exitCode = exitCode;
    LastChange.onTrial.clear();
    LastChange.toRetire.clear();
    noteOutcome();
}

void succeed() {
    for (const int versionIndex : LastChange.toRetire) {
        retirePool(versionIndex);
    }
    LastChange.state = ChangeState::applied;
    LastChange.onTrial.clear();
    LastChange.toRetire.clear();
    noteOutcome();
}

// How the php.ini restart of a change went, once it has ended.
void followRestart() {
    if (LastChange.restartId == 0 || Restart.id != LastChange.restartId ||
        Restart.state == RestartState::running) {
        return;
    }
    LastChange.restartId = 0;
    if (Restart.state == RestartState::done) {
        LastChange.state = ChangeState::applied;
        noteOutcome();
        return;
    }
    LastChange.state = ChangeState::failed;
    LastChange.failure = Restart.failure;
    for (const RestartSlot& slot : Restart.slots) {
        if (slot.outcome == RestartOutcome::failed) {
            LastChange.exitCode = slot.exitCode;
        }
    }
    noteOutcome();
}

// Why a slot of a pool on trial did not come up; empty while it still may.
Text failureOf(const WorkerRecord& record, const Pool& pool) {
    if (record.processId != 0) {
        return Text();
    }
    if (record.failing) {
        return "the new worker of " + pool.version + " failed to start";
    }
    if (!platform::pathExists(record.exePath)) {
        return "the executable does not exist: " + record.exePath;
    }
    return "could not start " + record.exePath;
}

}  // namespace

void moveToExecutable(int versionIndex, const Text& exePath) {
    Pool& pool = poolAt(versionIndex);
    pool.exePath = exePath;
    for (WorkerRecord& record : Workers) {
        if (record.versionIndex == versionIndex && !record.retired) {
            record.exePath = exePath;
            if (pool.form == ListenForm::shared) {
                record.arguments = sharedListenerCommandLine(exePath);
            }
        }
    }
}

void retirePool(int versionIndex) {
    poolAt(versionIndex).retired = true;
    for (std::size_t i = 0; i < Workers.size(); ++i) {
        if (Workers[i].versionIndex == versionIndex && !Workers[i].retired) {
            retireSlot(i);
        }
    }
    closeUnneededListeners();
}

void applyPlan(const ChangePlan& plan) {
    for (const PoolResize& resize : plan.resize) {
        resizePool(resize.versionIndex, resize.slots);
    }
    std::vector<int> retireLater;
    for (const int versionIndex : plan.retire) {
        const bool now = std::any_of(plan.start.begin(), plan.start.end(), [&](const Pool& p) {
            return takesPortFromOtherForm(p, versionIndex);
        });
        if (now) {
            retirePool(versionIndex);
        } else {
            retireLater.push_back(versionIndex);
        }
    }
    std::vector<int> started;
    std::vector<int> onTrial;
    for (const Pool& wanted : plan.start) {
        const int versionIndex = addPool(wanted);
        started.push_back(versionIndex);
        // Its workers cannot start before the other form's have left the port, so they are not
        // judged by the failed-start window.
        const bool formChange = std::any_of(plan.retire.begin(), plan.retire.end(), [&](int old) {
            return takesPortFromOtherForm(wanted, old);
        });
        if (!formChange) {
            onTrial.push_back(versionIndex);
        }
    }
    for (const int versionIndex : started) {
        Text arguments;
        launchWorkers(versionIndex, plan.workersPerVersion, poolAt(versionIndex).exePath, 0,
                      arguments);
    }
    LastChange.onTrial = onTrial;
    LastChange.toRetire = retireLater;
    LastChange.state = ChangeState::applying;
    paceChange(platform::nowMs());
}

void paceChange(std::uint64_t now) {
    followRestart();
    if (LastChange.state != ChangeState::applying || LastChange.restartId != 0) {
        return;
    }
    bool proven = true;
    for (const int versionIndex : LastChange.onTrial) {
        const Pool& pool = poolAt(versionIndex);
        // A pool whose port another program has starts once the port is free, as at start-up.
        if (waitsForPort(pool)) {
            continue;
        }
        for (const WorkerRecord& record : Workers) {
            if (record.versionIndex != versionIndex || record.retired) {
                continue;
            }
            const Text failure = failureOf(record, pool);
            if (!failure.empty()) {
                fail(failure, record.failing ? record.lastExitCode : std::nullopt);
                return;
            }
            proven = proven && now - record.startedAtMs >= kFailedStartWindowMs;
        }
    }
    if (proven) {
        succeed();
    }
}

std::optional<std::uint64_t> nextChangeDueMs() {
    if (LastChange.state != ChangeState::applying || LastChange.restartId != 0) {
        return std::nullopt;
    }
    std::optional<std::uint64_t> due;
    for (const int versionIndex : LastChange.onTrial) {
        for (const WorkerRecord& record : Workers) {
            if (record.versionIndex == versionIndex && !record.retired && record.processId != 0) {
                due = earliest(due, record.startedAtMs + kFailedStartWindowMs);
            }
        }
    }
    return due;
}

bool changeUnderWay() {
    return LastChange.state == ChangeState::applying;
}
