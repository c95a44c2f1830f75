// The supervisor's life from process start to process end.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/platform.h"
#include "supervisor/settings.h"

// Exit code when the hidden window cannot be built: without it nothing can be supervised.
inline constexpr int kNoWindowExitCode = 2;

extern Text RunDirectory;
extern Text InstallPath;
extern Text PhpVersion;
// The configuration as it was last read, kept for the status view and for the next change.
extern SettingsRead SettingsAsRead;
extern std::uint64_t StartedAtMs;

// The program entry; returns the process exit code: 0 after a close request to the window, the
// quit message's value when one is posted to the thread.
int runSupervisor();

// Reads the configuration, resolves the PHP folder, starts the first workers and begins watching
// the configuration files.
void onMainWindowCreated();

// The periodic check: a pool whose php-cgi.exe was missing looks for it again, then every worker
// is checked.
void onCheck();

// Frees every remembered text and record. No worker is stopped, signalled or waited for.
void releaseAll();
