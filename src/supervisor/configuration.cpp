// Working out the pools of a configuration and what it takes to reach them.
#include "supervisor/configuration.h"

#include <algorithm>
#include <optional>

#include "supervisor/paths.h"
#include "workers/launcher.h"

namespace {

bool samePool(const Pool& a, const Pool& b) {
    return a.version == b.version && a.exePath == b.exePath && a.port == b.port && a.form == b.form;
}

}  // namespace

Configuration configurationOf(const SettingsRead& settings) {
    std::vector<Text> versions = splitVersionList(settings.phpvers);
    if (versions.size() < 2) {
        versions = {settings.phpver};
    }
    Configuration configuration;
    configuration.installRoot = resolvePhpRoot(settings.path, versions.front());
    configuration.workersPerVersion = workerCountOf(settings.phpnumRead);
    const ListenForm form = listenFormOf(settings.phplisten);
    for (std::size_t i = 0; i < versions.size(); ++i) {
        Pool pool;
        pool.version = versions[i];
        pool.exePath = configuration.installRoot + versions[i] + kWorkerExeName;
        pool.port = portOf(static_cast<int>(i) + 1);
        pool.form = form;
        configuration.pools.push_back(pool);
    }
    return configuration;
}

std::vector<RunningPool> runningPools() {
    std::vector<RunningPool> running;
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        if (!Pools[i].retired) {
            const int versionIndex = static_cast<int>(i) + 1;
            running.push_back({versionIndex, Pools[i], slotsOf(versionIndex)});
        }
    }
    return running;
}

ChangePlan planChange(const std::vector<RunningPool>& running, const Configuration& next) {
    ChangePlan plan;
    plan.workersPerVersion = next.workersPerVersion;
    std::vector<bool> kept(running.size(), false);
    for (const Pool& wanted : next.pools) {
        const auto match = std::find_if(running.begin(), running.end(), [&](const RunningPool& r) {
            return !kept[static_cast<std::size_t>(&r - running.data())] && samePool(r.pool, wanted);
        });
        if (match == running.end()) {
            if (next.workersPerVersion > 0) {
                plan.start.push_back(wanted);
            }
            continue;
        }
        kept[static_cast<std::size_t>(match - running.begin())] = true;
        if (match->slots != next.workersPerVersion) {
            plan.resize.push_back({match->versionIndex, next.workersPerVersion});
        }
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
        if (!kept[i]) {
            plan.retire.push_back(running[i].versionIndex);
        }
    }
    return plan;
}

bool refindMissingExecutables(const SettingsRead& settings) {
    std::optional<Configuration> configuration;
    bool found = false;
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        Pool& pool = Pools[i];
        if (pool.retired || platform::pathExists(pool.exePath)) {
            continue;
        }
        if (!configuration) {
            configuration = configurationOf(settings);
        }
        for (const Pool& wanted : configuration->pools) {
            if (wanted.version == pool.version && wanted.port == pool.port &&
                wanted.exePath != pool.exePath && platform::pathExists(wanted.exePath)) {
                moveToExecutable(static_cast<int>(i) + 1, wanted.exePath);
                found = true;
            }
        }
    }
    return found;
}
