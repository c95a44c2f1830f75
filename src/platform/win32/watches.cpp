// Folder watches: a change notification per folder, waited on like a worker's end, whose news the
// wait thread only posts to the main window.
#include <windows.h>

#include <map>

#include "platform/platform.h"
#include "platform/win32/notices.h"
#include "platform/win32/unique_handle.h"

namespace {

struct FolderWatch {
    HANDLE change = INVALID_HANDLE_VALUE;
    UniqueWait wait;

    FolderWatch() = default;
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;
    // The wait goes before the notification it watches.
    ~FolderWatch() {
        wait.reset();
        if (change != INVALID_HANDLE_VALUE) {
            FindCloseChangeNotification(change);
        }
    }
};

std::map<int, FolderWatch>& watches() {
    static std::map<int, FolderWatch> open;
    return open;
}

VOID CALLBACK onChangeSignalled(PVOID context, BOOLEAN /*timedOut*/) {
    postFolderChanged(static_cast<int>(reinterpret_cast<INT_PTR>(context)));
}

// Once only: a notification stays signalled until FindNextChangeNotification, which the GUI
// thread calls before it waits again, so a wait that repeated would post without end.
bool waitForChange(int id, FolderWatch& watch) {
    return watch.wait.waitOnceFor(watch.change, onChangeSignalled,
                                  reinterpret_cast<PVOID>(static_cast<INT_PTR>(id)));
}

}  // namespace

bool rearmFolderWatch(int id) {
    const auto found = watches().find(id);
    if (found == watches().end()) {
        return false;
    }
    FolderWatch& watch = found->second;
    watch.wait.reset();
    // A change made before this call is kept, and signals the next wait at once.
    if (FindNextChangeNotification(watch.change)) {
        waitForChange(id, watch);
    }
    return true;
}

namespace platform {

// Renames count: an editor that saves by writing a new file and renaming it over the old one
// changes no file's contents in place.
int watchFolder(const Text& folder) {
    static int lastId = 0;
    const HANDLE change = FindFirstChangeNotificationA(
        folder.c_str(), FALSE,
        FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE);
    if (change == INVALID_HANDLE_VALUE) {
        return 0;
    }
    const int id = ++lastId;
    FolderWatch& watch = watches()[id];
    watch.change = change;
    if (!waitForChange(id, watch)) {
        watches().erase(id);
        return 0;
    }
    return id;
}

void unwatchFolder(int id) {
    watches().erase(id);
}

}  // namespace platform
