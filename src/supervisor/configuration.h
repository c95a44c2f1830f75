// The pools a configuration asks for, and the plan that takes the running pools there.
#pragma once

#include <vector>

#include "shared.h"
#include "supervisor/settings.h"
#include "workers/reconfigure.h"

// What a configuration asks for: one pool per version, on consecutive ports from 9000.
struct Configuration {
    Text installRoot;  // the folder the version folders are in, as resolved
    std::vector<Pool> pools;
    int workersPerVersion = 0;
};

// Resolves the PHP folder as start-up does: with the first name of "phpvers" when it lists two
// or more, else with "phpver"; the pieces are joined as they stand.
Configuration configurationOf(const SettingsRead& settings);

// The pools that run now, each with its number of slots.
struct RunningPool {
    int versionIndex = 0;
    Pool pool;
    int slots = 0;
};
std::vector<RunningPool> runningPools();

// A running pool whose version, executable, port and form the new configuration asks for again
// is kept, with its slots grown or shrunk to the new count; every other new pool is started, and
// every running pool that is not kept is retired.
ChangePlan planChange(const std::vector<RunningPool>& running, const Configuration& next);

// A pool whose php-cgi.exe does not exist looks for it again by both folder layouts, so that PHP
// put in place after the start needs no restart. True when some pool found a new executable.
bool refindMissingExecutables(const SettingsRead& settings);
