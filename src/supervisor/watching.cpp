// Watching the configuration files, and turning a quiet edit into a restart or a change.
#include "supervisor/watching.h"

#include <algorithm>
#include <map>
#include <set>

#include "shared.h"
#include "supervisor/configuration.h"
#include "supervisor/paths.h"
#include "supervisor/settings.h"
#include "supervisor/startup.h"
#include "workers/draining.h"
#include "workers/events.h"
#include "workers/reconfigure.h"
#include "workers/restart.h"
#include "workers/supervision.h"

namespace {

// A file whose edit changes what runs: Lanterra.ini, or a php.ini that the pools `pools` read.
struct WatchedFile {
    Text path;
    bool configuration = false;  // Lanterra.ini
    std::set<int> pools;         // the version indexes that read it
    platform::FileStamp stamp;
};

struct WatchedFolder {
    Text folder;
    int id = 0;           // 0: Windows would not watch it
    Text pattern;         // "*.ini" for a scan folder, whose set of files matters; else empty
    std::set<int> pools;  // scan folders: every pool reads them
    std::map<Text, platform::FileStamp> scanned;
    std::vector<WatchedFile> files;
};

struct Watch {
    std::vector<WatchedFolder> folders;
    std::optional<std::uint64_t> quietUntilMs;
    bool configurationChanged = false;
    std::set<int> pools;        // pools whose php.ini changed
    std::vector<Text> changed;  // the files, for the record
};

Watch& watch() {
    static Watch state;
    return state;
}

Text folderOf(const Text& path) {
    const Text folder = runDirectoryOf(path);
    return folder.empty() ? Text(".") : folder;
}

WatchedFolder& folderFor(const Text& folder) {
    std::vector<WatchedFolder>& folders = watch().folders;
    const auto found = std::find_if(folders.begin(), folders.end(),
                                    [&](const WatchedFolder& w) { return w.folder == folder; });
    if (found != folders.end()) {
        return *found;
    }
    folders.push_back({folder, 0, Text(), {}, {}, {}});
    return folders.back();
}

void addFile(const Text& path, bool configuration, const std::set<int>& pools) {
    WatchedFolder& folder = folderFor(folderOf(path));
    const auto found = std::find_if(folder.files.begin(), folder.files.end(),
                                    [&](const WatchedFile& f) { return f.path == path; });
    if (found != folder.files.end()) {
        found->configuration = found->configuration || configuration;
        found->pools.insert(pools.begin(), pools.end());
        return;
    }
    folder.files.push_back({path, configuration, pools, platform::fileStamp(path)});
}

std::map<Text, platform::FileStamp> scan(const WatchedFolder& folder) {
    std::map<Text, platform::FileStamp> stamps;
    for (const Text& name : platform::filesIn(folder.folder, folder.pattern)) {
        stamps[name] = platform::fileStamp(withTrailingBackslash(folder.folder) + name);
    }
    return stamps;
}

std::set<int> runningPoolIndexes() {
    std::set<int> pools;
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        if (!Pools[i].retired) {
            pools.insert(static_cast<int>(i) + 1);
        }
    }
    return pools;
}

// php-cgi.exe reads the php.ini beside itself, or the one PHPRC names (a folder, or the file
// itself), and every .ini file of the folders in PHP_INI_SCAN_DIR.
void addPhpFiles() {
    const std::set<int> every = runningPoolIndexes();
    for (const int versionIndex : every) {
        const Pool& pool = Pools[static_cast<std::size_t>(versionIndex) - 1];
        addFile(withTrailingBackslash(folderOf(pool.exePath)) + "php.ini", false, {versionIndex});
    }
    if (const auto phprc = platform::environmentVariable("PHPRC"); phprc && !phprc->empty()) {
        const bool isFile = phprc->size() > 4 && (phprc->substr(phprc->size() - 4) == ".ini" ||
                                                  phprc->substr(phprc->size() - 4) == ".INI");
        addFile(isFile ? *phprc : withTrailingBackslash(*phprc) + "php.ini", false, every);
    }
    if (const auto scanDirs = platform::environmentVariable("PHP_INI_SCAN_DIR")) {
        std::size_t start = 0;
        while (start <= scanDirs->size()) {
            const std::size_t end = std::min(scanDirs->find(';', start), scanDirs->size());
            const Text folder = scanDirs->substr(start, end - start);
            if (!folder.empty()) {
                WatchedFolder& watched = folderFor(folder);
                watched.pattern = "*.ini";
                watched.pools.insert(every.begin(), every.end());
                watched.scanned = scan(watched);
            }
            start = end + 1;
        }
    }
}

void noteChange(const Text& what, bool configuration, const std::set<int>& pools) {
    Watch& state = watch();
    state.configurationChanged = state.configurationChanged || configuration;
    state.pools.insert(pools.begin(), pools.end());
    if (std::find(state.changed.begin(), state.changed.end(), what) == state.changed.end()) {
        state.changed.push_back(what);
    }
    state.quietUntilMs = platform::nowMs() + kQuietMs;
}

Text joined(const std::vector<Text>& texts) {
    Text text;
    for (const Text& piece : texts) {
        text += (text.empty() ? "" : ", ") + piece;
    }
    return text;
}

void beginChange(const Text& what) {
    const std::uint32_t id = LastChange.id + 1;
    LastChange = ConfigurationChange();
    LastChange.id = id;
    LastChange.what = what;
    LastChange.seenAtMs = platform::wallClockMs();
    protocol::Event event;
    event.kind = protocol::EventKind::changeSeen;
    event.text = what;
    recordEvent(event);
}

// Lanterra.ini as it now reads, and the plan that takes the running pools there.
void applyConfiguration() {
    SettingsRead settings = readSettings(configFilePath(RunDirectory));
    const Configuration next = configurationOf(settings);
    const ChangePlan plan = planChange(runningPools(), next);
    SettingsAsRead = settings;
    InstallPath = next.installRoot;
    PhpVersion = settings.phpver;
    applyPlan(plan);
}

void applyPhpIni(const std::set<int>& pools) {
    const std::vector<int> wanted(pools.begin(), pools.end());
    Text label;
    for (const int versionIndex : wanted) {
        label += (label.empty() ? "" : ",") + poolVersion(versionIndex);
    }
    // Refused, it had no slot to restart: nothing runs on the old settings, so the change is
    // through as it stands.
    const Text refused = beginRestartOfPools(wanted, label);
    LastChange.state = ChangeState::applying;
    LastChange.restartId = refused.empty() ? Restart.id : 0;
    // A restart that could start nothing is over as it begins, and leaves nothing to wake for.
    paceChange(platform::nowMs());
}

void unwatchFolders() {
    for (const WatchedFolder& folder : watch().folders) {
        if (folder.id != 0) {
            platform::unwatchFolder(folder.id);
        }
    }
    watch().folders.clear();
}

}  // namespace

void watchConfiguration() {
    // A file that stays watched is told from what was seen of it before, so that an edit whose
    // notice was still on its way to the old watch is not lost.
    std::map<Text, platform::FileStamp> seen;
    for (const WatchedFolder& folder : watch().folders) {
        for (const WatchedFile& file : folder.files) {
            seen[file.path] = file.stamp;
        }
    }
    unwatchFolders();
    if (!watchingOn(SettingsAsRead.phpwatch)) {
        return;
    }
    addFile(configFilePath(RunDirectory), true, {});
    addPhpFiles();
    for (WatchedFolder& folder : watch().folders) {
        folder.id = platform::watchFolder(folder.folder);
        for (const WatchedFile& file : folder.files) {
            const auto before = seen.find(file.path);
            if (before != seen.end() && before->second != file.stamp) {
                noteChange(file.path, file.configuration, file.pools);
            }
        }
    }
}

void watchFoldersNotYetWatched() {
    for (WatchedFolder& folder : watch().folders) {
        if (folder.id != 0) {
            continue;
        }
        folder.id = platform::watchFolder(folder.folder);
        if (folder.id == 0) {
            continue;
        }
        // What is there now is the state the next edit is told from.
        for (WatchedFile& file : folder.files) {
            file.stamp = platform::fileStamp(file.path);
        }
        if (!folder.pattern.empty()) {
            folder.scanned = scan(folder);
        }
    }
}

void stopWatchingConfiguration() {
    unwatchFolders();
    watch() = Watch();
}

void onFolderChanged(int id) {
    for (WatchedFolder& folder : watch().folders) {
        if (folder.id != id) {
            continue;
        }
        for (WatchedFile& file : folder.files) {
            const platform::FileStamp now = platform::fileStamp(file.path);
            if (now != file.stamp) {
                file.stamp = now;
                noteChange(file.path, file.configuration, file.pools);
            }
        }
        if (!folder.pattern.empty()) {
            auto now = scan(folder);
            if (now != folder.scanned) {
                folder.scanned = std::move(now);
                noteChange(withTrailingBackslash(folder.folder) + folder.pattern, false,
                           folder.pools);
            }
        }
    }
    scheduleWake();
}

void applyChangesWhenQuiet(std::uint64_t now) {
    Watch& state = watch();
    if (!state.quietUntilMs || now < *state.quietUntilMs) {
        return;
    }
    // The supervisor ends once the last worker has left; one started now would outlive it.
    if (StoppingWithWorkers) {
        state.quietUntilMs.reset();
        return;
    }
    if (Restart.state == RestartState::running || changeUnderWay()) {
        state.quietUntilMs = now + kQuietMs;
        return;
    }
    state.quietUntilMs.reset();
    beginChange(joined(state.changed));
    const bool configuration = state.configurationChanged;
    const std::set<int> pools = state.pools;
    state.configurationChanged = false;
    state.pools.clear();
    state.changed.clear();
    if (configuration) {
        applyConfiguration();
        // The pools may have moved, and with them the php.ini files that matter.
        watchConfiguration();
        // A php.ini edit of a pool that stays is applied once the change is through.
        const std::set<int> running = runningPoolIndexes();
        for (const int versionIndex : pools) {
            if (running.count(versionIndex) != 0) {
                state.pools.insert(versionIndex);
                state.changed.push_back("php.ini of " +
                                        Pools[static_cast<std::size_t>(versionIndex) - 1].version);
                state.quietUntilMs = now + kQuietMs;
            }
        }
        return;
    }
    applyPhpIni(pools);
}

std::optional<std::uint64_t> nextQuietEndMs() {
    return watch().quietUntilMs;
}

std::vector<protocol::WatchStatus> watchStatus() {
    std::vector<protocol::WatchStatus> folders;
    for (const WatchedFolder& folder : watch().folders) {
        folders.push_back({folder.folder, folder.id != 0});
    }
    return folders;
}
