// Moving the running pools to a new configuration: pools kept grow or shrink, new pools start
// first and the pools they replace are retired only once the new workers have outlived the
// failed-start window. A new configuration that cannot start leaves the old pools serving.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/protocol.h"
#include "shared.h"

struct PoolResize {
    int versionIndex = 0;
    int slots = 0;
};

struct ChangePlan {
    std::vector<Pool> start;         // new pools, each with workersPerVersion slots
    std::vector<int> retire;         // running pools the new configuration has no place for
    std::vector<PoolResize> resize;  // running pools kept with another number of slots
    int workersPerVersion = 0;

    bool empty() const { return start.empty() && retire.empty() && resize.empty(); }
};

using ChangeState = protocol::ChangeState;

// The last change of the configuration files that the supervisor noticed, and how it went.
struct ConfigurationChange {
    std::uint32_t id = 0;
    ChangeState state = ChangeState::none;
    Text what;                              // which files changed, in words
    std::uint64_t seenAtMs = 0;             // on the wall clock
    Text failure;                           // failed: why, in a sentence
    std::optional<std::uint32_t> exitCode;  // failed: how the new worker ended, when one did
    std::vector<int> onTrial;               // new pools whose workers must prove themselves
    std::vector<int> toRetire;              // pools retired once they have
    std::uint32_t restartId = 0;            // the restart that applies a php.ini edit, or 0
};

extern ConfigurationChange LastChange;

// The pool's executable is now `exePath`: its slots start that one from their next start.
void moveToExecutable(int versionIndex, const Text& exePath);
// Starts moving to the plan; `LastChange` follows it.
void applyPlan(const ChangePlan& plan);
// Retires the pool: its slots are no longer checked, and its workers are asked to leave.
void retirePool(int versionIndex);
// Judges the pools on trial: applied once every worker has lived through the failed-start window,
// failed at the first that could not start.
void paceChange(std::uint64_t now);
std::optional<std::uint64_t> nextChangeDueMs();
// True while a change is being applied; nothing else may start one meanwhile.
bool changeUnderWay();
