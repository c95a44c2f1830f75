// How a held process's end reaches the GUI thread: the wait callback, which runs in the wait
// thread, only posts it to the main window, so the tables are still only touched by the GUI
// thread.
#pragma once

#include <windows.h>

inline constexpr UINT kProcessEndedMessage = WM_APP + 1;
inline constexpr UINT kFolderChangedMessage = WM_APP + 2;

// Posts the end of `processId` to the main window; dropped when there is no window.
void postProcessEnded(DWORD processId);
// Posts that the folder of watch `id` changed; dropped when there is no window.
void postFolderChanged(int id);
// Waits for the next change of watch `id`, on the GUI thread; false when there is no such watch.
bool rearmFolderWatch(int id);
