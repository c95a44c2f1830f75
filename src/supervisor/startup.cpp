// Start-up, the first launch and the orderly end.
#include "supervisor/startup.h"

#include <vector>

#include "shared.h"
#include "supervisor/paths.h"
#include "supervisor/requests.h"
#include "supervisor/settings.h"
#include "workers/draining.h"
#include "workers/launcher.h"
#include "workers/listeners.h"
#include "workers/restart.h"
#include "workers/supervision.h"

Text RunDirectory;
Text InstallPath;
Text PhpVersion;
SettingsRead SettingsAsRead;
std::uint64_t StartedAtMs = 0;

namespace {

// Frees the text's storage, not just its contents.
void release(Text& text) {
    Text().swap(text);
}

struct ReleaseAllOnExit {
    ReleaseAllOnExit() = default;
    ReleaseAllOnExit(const ReleaseAllOnExit&) = delete;
    ReleaseAllOnExit& operator=(const ReleaseAllOnExit&) = delete;
    ~ReleaseAllOnExit() { releaseAll(); }
};

void addPool(const Text& version, ListenForm form) {
    Pool pool;
    pool.version = version;
    pool.exePath = InstallPath + version + kWorkerExeName;
    pool.port = portOf(static_cast<int>(Pools.size()) + 1);
    pool.form = form;
    Pools.push_back(pool);
}

// One pool per listed version, the first on port 9000 and each further one on the next port;
// the folder is resolved with the first name. With fewer than two names, the selected version.
void configurePools(const std::vector<Text>& versions, ListenForm form) {
    if (versions.size() >= 2) {
        InstallPath = resolvePhpRoot(InstallPath, versions.front());
        for (const Text& version : versions) {
            addPool(version, form);
        }
        return;
    }
    InstallPath = resolvePhpRoot(InstallPath, PhpVersion);
    addPool(PhpVersion, form);
}

// Each pool's listener is open before its first worker starts, so that no worker of a pool that
// cannot serve is started.
void launchPools(int workersPerVersion) {
    // A pool of no workers keeps no port: a connection to it is refused at once.
    if (workersPerVersion > 0) {
        openWaitingListeners();
    }
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        Text arguments;
        launchWorkers(static_cast<int>(i) + 1, workersPerVersion, Pools[i].exePath, 0, arguments);
    }
}

}  // namespace

int runSupervisor() {
    platform::disableErrorDialogs();
    RunDirectory = runDirectoryOf(platform::ownModulePath());
    // Relative paths in the configuration resolve against the program's own folder.
    platform::setCurrentDirectory(RunDirectory);
    Workers.clear();
    const ReleaseAllOnExit cleanup;
    StartedAtMs = platform::nowMs();
    // The timer is armed while the window is built.
    NextCheckAtMs = StartedAtMs + kSupervisionPeriodMs;
    if (!platform::buildMainWindow({kSupervisionPeriodMs, &onMainWindowCreated, &onSupervisionTick,
                                    &onProcessEnded, &onWake, &answerControlRequest})) {
        return kNoWindowExitCode;
    }
    return platform::runMessageLoop();
}

void onMainWindowCreated() {
    SystemDirectory = withTrailingBackslash(platform::systemDirectory());
    const Text file = configFilePath(RunDirectory);
    // The profile functions read a missing file as empty; only the status view tells.
    SettingsAsRead.fileFound = platform::pathExists(file);
    InstallPath = platform::readSetting(file, "Lanterra", "path", "");
    PhpVersion = platform::readSetting(file, "phpFind", "phpver", "");
    SettingsAsRead.path = InstallPath;
    SettingsAsRead.phpver = PhpVersion;
    SettingsAsRead.phpnum = platform::readSetting(file, "phpFind", "phpnum", "3");
    SettingsAsRead.phpnumRead = textToInteger(SettingsAsRead.phpnum);
    SettingsAsRead.phpvers = platform::readSetting(file, "phpFind", "phpvers", "");
    SettingsAsRead.phplisten = platform::readSetting(file, "phpFind", "phplisten", "");
    configurePools(splitVersionList(SettingsAsRead.phpvers),
                   listenFormOf(SettingsAsRead.phplisten));
    launchPools(workerCountOf(SettingsAsRead.phpnumRead));
}

void releaseAll() {
    release(RunDirectory);
    release(SystemDirectory);
    release(InstallPath);
    release(PhpVersion);
    SettingsAsRead = SettingsRead();
    closeListeners();
    std::vector<Pool>().swap(Pools);
    for (const WorkerRecord& record : Workers) {
        platform::releaseProcessHold(record.processId);
    }
    WorkerTable().swap(Workers);
    for (const DrainingWorker& drained : Draining) {
        platform::releaseProcessHold(drained.processId);
    }
    std::vector<DrainingWorker>().swap(Draining);
    StoppingWithWorkers = false;
    for (const RestartSlot& slot : Restart.slots) {
        if (slot.outcome == RestartOutcome::pending) {
            platform::releaseProcessHold(slot.incoming);
        }
    }
    Restart = RollingRestart();
    NextRefusalAtMs = 0;
}
