// phpkeeperctl's verbs, status, restart, stop and events, and the limits they wait by.
#pragma once

#include <cstdint>
#include <string>

#include "ctl/cli.h"
#include "protocol/protocol.h"

namespace ctl {

// A plain stop waits this long for each supervisor to end after its close request.
inline constexpr std::uint64_t kCloseWaitMs = 5000;
using protocol::kEndedOnRequestExitCode;
using protocol::kStopDrainLimitMs;
// Beyond the drain limit: the last ends reach the supervisor, and it closes.
inline constexpr std::uint64_t kStopMarginMs = 5000;
// A restart takes about a second, a new worker's failed-start window; a loaded machine is given
// far longer before the tool stops following.
inline constexpr std::uint64_t kRestartDeadlineMs = 45000;
inline constexpr std::uint64_t kPollMs = 75;
// How long a worker that the tool ended as a last resort is given to go.
inline constexpr std::uint64_t kLastResortWaitMs = 5000;
// events --follow looks for new events about twice a second: soon enough to read along, and an
// events request costs the supervisor next to nothing.
inline constexpr std::uint64_t kFollowPollMs = 500;

inline constexpr char kNotRunning[] = "phpkeeper is not running: no supervisor window was found.\n";

int runCommand(const Command& command, const std::string& program, const std::string& usage);

int runStatus(bool json);
int runRestart(const std::string& version);
int runStop(bool workers);
int runEvents(bool json, bool following);

}  // namespace ctl
