// What phpkeeperctl and phpkeeper-stop are asked to do, read from their arguments.
#pragma once

#include <string>
#include <vector>

namespace ctl {

// Exit codes that a script or control panel can branch on.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNotRunning = 1;
inline constexpr int kExitFailed = 2;  // a supervisor or slot did not do what was asked
// status: some slot is failing, not started or waiting for its port, or there is none
inline constexpr int kExitUnhealthy = 3;
inline constexpr int kExitUsage = 64;  // the arguments were not understood

enum class Action { help, version, status, restart, stop, events };

struct Command {
    Action action = Action::help;
    bool json = false;     // status --json, events --json
    bool follow = false;   // events --follow: on until Ctrl+C or the supervisors' end
    std::string version;   // restart VERSION: only that version's slots, as typed
    bool workers = false;  // stop --workers: end the workers too
    std::string error;     // not empty when the arguments were not understood
};

// The arguments after the program's name. Verbs and options are taken in any case.
Command parseCtlArguments(const std::vector<std::string>& args);
// phpkeeper-stop.exe: the stop verb alone, so an argument it does not know never stops anything.
Command parseStopArguments(const std::vector<std::string>& args);

std::vector<std::string> argumentsOf(int argc, char** argv);

std::string ctlUsage();
std::string stopUsage();
// "phpkeeperctl 1.0.0"
std::string versionLine(const std::string& program);

}  // namespace ctl
