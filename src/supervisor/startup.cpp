// Start-up, the first launch and the orderly end.
#include "supervisor/startup.h"

#include <vector>

#include "shared.h"
#include "supervisor/configuration.h"
#include "supervisor/paths.h"
#include "supervisor/requests.h"
#include "supervisor/settings.h"
#include "supervisor/watching.h"
#include "workers/draining.h"
#include "workers/events.h"
#include "workers/launcher.h"
#include "workers/listeners.h"
#include "workers/reconfigure.h"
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

// A pool of no workers opens no listener: a connection to it is refused at once.
void launchPools(const Configuration& configuration) {
    Pools = configuration.pools;
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        Text arguments;
        launchWorkers(static_cast<int>(i) + 1, configuration.workersPerVersion, Pools[i].exePath, 0,
                      arguments);
    }
}

void noteStart() {
    protocol::Event event;
    event.kind = protocol::EventKind::started;
    event.flag = SettingsAsRead.fileFound;
    event.text = RunDirectory;
    recordEvent(event);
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
    setWakeHook({&nextQuietEndMs, &applyChangesWhenQuiet});
    if (!platform::buildMainWindow({kSupervisionPeriodMs, &onMainWindowCreated, &onCheck,
                                    &onProcessEnded, &onWake, &onFolderChanged,
                                    &answerControlRequest})) {
        return kNoWindowExitCode;
    }
    return platform::runMessageLoop();
}

void onMainWindowCreated() {
    SystemDirectory = withTrailingBackslash(platform::systemDirectory());
    SettingsAsRead = readSettings(configFilePath(RunDirectory));
    const Configuration configuration = configurationOf(SettingsAsRead);
    InstallPath = configuration.installRoot;
    PhpVersion = SettingsAsRead.phpver;
    noteStart();
    launchPools(configuration);
    watchConfiguration();
}

void onCheck() {
    // The folder of a php-cgi.exe put in place since is new to the watch too, or was not there
    // to be watched.
    if (refindMissingExecutables(SettingsAsRead)) {
        watchConfiguration();
    } else {
        watchFoldersNotYetWatched();
    }
    onSupervisionTick();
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
    stopWatchingConfiguration();
    LastChange = ConfigurationChange();
    forgetEvents();
}
