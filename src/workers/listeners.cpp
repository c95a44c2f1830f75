// Opening the pools' listeners, and watching whoever has a port in our stead.
#include "workers/listeners.h"

#include <algorithm>
#include <set>
#include <string>

#include "workers/events.h"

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

Text holdersText(const Pool& pool) {
    Text text = "port " + std::to_string(pool.port);
    for (const platform::PortHolder& holder : pool.holders) {
        text += holder.processId == 0
                    ? "; a program Windows does not name"
                    : "; process " + std::to_string(holder.processId) +
                          (holder.imagePath.empty() ? "" : " " + holder.imagePath);
    }
    return text;
}

// Told once when the port is lost, and once when it is had again.
void notePortState(Pool& pool) {
    const bool held = !pool.listening;
    if (held == pool.portHeld) {
        return;
    }
    protocol::Event event;
    event.kind = held ? protocol::EventKind::portHeld : protocol::EventKind::portTaken;
    event.version = pool.version;
    event.text = held ? holdersText(pool) : "port " + std::to_string(pool.port);
    recordEvent(event);
    pool.portHeld = held;
}

bool listenerOpenOn(int port) {
    return std::any_of(Pools.begin(), Pools.end(),
                       [&](const Pool& pool) { return pool.listening && pool.port == port; });
}

// A pool that replaces another on the same port takes over its listener, and with it the
// connections that wait there.
void listenOn(Pool& pool) {
    pool.holders.clear();
    pool.listening = listenerOpenOn(pool.port) || platform::openListener(pool.port, pool.holders);
    notePortState(pool);
}

// The port's one listener is shared by every pool on it; the workers keep their own copies.
void closePort(int port) {
    platform::closeListener(port);
    for (Pool& pool : Pools) {
        if (pool.port == port) {
            pool.listening = false;
        }
    }
}

}  // namespace

bool openWaitingListeners() {
    bool opened = false;
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        Pool& pool = Pools[i];
        if (!pool.retired && waitsForPort(pool) && slotsOf(static_cast<int>(i) + 1) > 0) {
            listenOn(pool);
            opened = opened || pool.listening;
        }
    }
    watchHolders();
    return opened;
}

bool listenFor(int versionIndex) {
    Pool* pool = poolOf(versionIndex);
    if (pool == nullptr || !waitsForPort(*pool)) {
        return true;
    }
    // Once the port was found taken, the check tries again, not every start of the pool.
    if (!pool->portHeld) {
        listenOn(*pool);
        watchHolders();
    }
    return pool->listening;
}

// A port no running pool has a slot on is given up, so that a connection there is refused at
// once rather than left waiting for nobody.
void closeUnneededListeners() {
    for (Pool& pool : Pools) {
        if (!pool.listening) {
            continue;
        }
        const bool needed = std::any_of(Pools.begin(), Pools.end(), [&](const Pool& other) {
            return !other.retired && other.form == ListenForm::shared && other.port == pool.port &&
                   slotsOf(static_cast<int>(&other - Pools.data()) + 1) > 0;
        });
        if (!needed) {
            closePort(pool.port);
        }
    }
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
        if (pool.listening) {
            closePort(pool.port);
        }
    }
    for (const ProcessId processId : watchedHolders()) {
        platform::releaseProcessHold(processId);
    }
    watchedHolders().clear();
}
