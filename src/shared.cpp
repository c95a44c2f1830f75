// Storage for the process-wide values of shared.h.
#include "shared.h"

#include <algorithm>

WorkerTable Workers;
std::vector<Pool> Pools;
Text SystemDirectory;
std::uint64_t NextCheckAtMs = 0;
std::uint64_t NextRefusalAtMs = 0;

Pool* poolOf(int versionIndex) {
    if (versionIndex < 1 || static_cast<std::size_t>(versionIndex) > Pools.size()) {
        return nullptr;
    }
    return &Pools[static_cast<std::size_t>(versionIndex) - 1];
}

Text poolVersion(int versionIndex) {
    const Pool* pool = poolOf(versionIndex);
    return pool != nullptr ? pool->version : Text();
}

int poolPort(int versionIndex) {
    const Pool* pool = poolOf(versionIndex);
    return pool != nullptr ? pool->port : 0;
}

int slotsOf(int versionIndex) {
    return static_cast<int>(std::count_if(Workers.begin(), Workers.end(), [&](const auto& r) {
        return r.versionIndex == versionIndex && !r.retired;
    }));
}

std::optional<std::uint64_t> earliest(std::optional<std::uint64_t> a,
                                      std::optional<std::uint64_t> b) {
    if (a && b) {
        return std::min(*a, *b);
    }
    return a ? a : b;
}

bool waitsForPort(const Pool& pool) {
    return pool.form == ListenForm::shared && !pool.listening;
}
