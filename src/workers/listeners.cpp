// Opening the pools' listeners, and watching whoever has a port in our stead.
#include "workers/listeners.h"

#include <algorithm>
#include <set>

namespace {

// Holders we watch; each is held until it ends or its port is ours.
std::set<ProcessId>& watchedHolders() {
    static std::set<ProcessId> watched;
    return watched;
}

bool isHolderOfAWaitingPool(ProcessId processId) {
    return std::any_of(Pools.begin(), Pools.end(), [&](const Pool& pool) {
        return waitsForPort(pool) &&
               std::any_of(pool.holders.begin(), pool.holders.end(),
                           [&](const platform::PortHolder& h) { return h.processId == processId; });
    });
}

// Watches the holders that Windows names, and lets go of the ones that no longer hold a port we
// wait for.
void watchHolders() {
    for (const Pool& pool : Pools) {
        for (const platform::PortHolder& holder : pool.holders) {
            if (holder.processId != 0 && watchedHolders().count(holder.processId) == 0 &&
                platform::watchProcess(holder.processId)) {
                watchedHolders().insert(holder.processId);
            }
        }
    }
    for (auto it = watchedHolders().begin(); it != watchedHolders().end();) {
        if (isHolderOfAWaitingPool(*it)) {
            ++it;
        } else {
            platform::releaseProcessHold(*it);
            it = watchedHolders().erase(it);
        }
    }
}

}  // namespace

bool openWaitingListeners() {
    bool opened = false;
    for (Pool& pool : Pools) {
        if (!waitsForPort(pool)) {
            continue;
        }
        pool.holders.clear();
        pool.listening = platform::openListener(pool.port, pool.holders);
        opened = opened || pool.listening;
    }
    watchHolders();
    return opened;
}

bool onPortHolderEnded(ProcessId processId) {
    if (watchedHolders().count(processId) == 0) {
        return false;
    }
    if (platform::exitCodeOf(processId)) {
        for (Pool& pool : Pools) {
            const auto gone = std::remove_if(
                pool.holders.begin(), pool.holders.end(),
                [&](const platform::PortHolder& h) { return h.processId == processId; });
            pool.holders.erase(gone, pool.holders.end());
        }
        watchHolders();
    }
    return true;
}

void closeListeners() {
    for (Pool& pool : Pools) {
        if (pool.form == ListenForm::shared && pool.listening) {
            platform::closeListener(pool.port);
            pool.listening = false;
        }
    }
    for (const ProcessId processId : watchedHolders()) {
        platform::releaseProcessHold(processId);
    }
    watchedHolders().clear();
}
