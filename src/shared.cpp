// Storage for the process-wide values of shared.h.
#include "shared.h"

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

bool waitsForPort(const Pool& pool) {
    return pool.form == ListenForm::shared && !pool.listening;
}
