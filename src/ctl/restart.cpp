// phpkeeperctl restart: asks each supervisor once, then follows its restart slot by slot.
#include <algorithm>

#include "ctl/client.h"
#include "ctl/commands.h"
#include "ctl/replies.h"
#include "ctl/view.h"

namespace ctl {

namespace {

constexpr char kRestartRequest[] = "restart request";
// The refusals that only say that this supervisor has nothing to restart; another may have.
constexpr char kNoSlotOfVersion[] = "no slot runs version '";
constexpr char kNoSlotAtAll[] = "this supervisor runs no worker slots";

enum class Result { done, failed, nothingToRestart };

bool nothingToRestart(const Answered& answered) {
    return answered.heard == Heard::refused &&
           (answered.error.rfind(kNoSlotOfVersion, 0) == 0 || answered.error == kNoSlotAtAll);
}

// "slot 1 (php-8.3, port 9000)"
std::string slotText(const protocol::StatusReport& report, int number) {
    for (const protocol::SlotStatus& slot : report.slots) {
        if (slot.slot == number) {
            return "slot " + std::to_string(number) + " (" + slot.version + ", port " +
                   std::to_string(slot.port) + ")";
        }
    }
    return "slot " + std::to_string(number);
}

std::string workerText(std::uint32_t processId) {
    return processId == 0 ? "none" : std::to_string(processId);
}

std::string keptSentence(const protocol::RestartStatus& restart) {
    const bool anyReplaced = std::any_of(
        restart.slots.begin(), restart.slots.end(),
        [](const auto& slot) { return slot.outcome == protocol::RestartOutcome::replaced; });
    return anyReplaced ? "Every slot not yet replaced keeps the worker it had."
                       : "Every slot keeps the worker it had.";
}

std::string failedText(const protocol::RestartStatus& restart,
                       const protocol::RestartSlotStatus& slot) {
    if (!slot.exitCode) {
        return "its new worker could not be started: " + restart.failure;
    }
    const std::string code = exitText(*slot.exitCode, false);
    const bool worded = code != protocol::exitCodeHex(*slot.exitCode);
    return "its new worker failed to start (exit " + code + (worded ? ", after " : " after ") +
           std::to_string(slot.lifeMs) + " ms)";
}

struct Progress {
    std::size_t shown = 0;  // slots written down, from the first
    bool failureShown = false;
};

// Writes down the slots whose outcome became final since the last look, in slot order, up to the
// first that is still pending.
void showFinalSlots(const protocol::StatusReport& report, Progress& progress) {
    const protocol::RestartStatus& restart = report.restart;
    for (; progress.shown < restart.slots.size(); ++progress.shown) {
        const protocol::RestartSlotStatus& slot = restart.slots[progress.shown];
        const std::string head = slotText(report, slot.slot) + ": ";
        switch (slot.outcome) {
            case protocol::RestartOutcome::pending:
                return;
            case protocol::RestartOutcome::replaced:
                client::writeOut(head + workerText(slot.before) + " -> " + workerText(slot.after) +
                                 "\n");
                break;
            case protocol::RestartOutcome::kept:
                client::writeOut(
                    head +
                    (slot.before == 0 ? "left as it is" : "keeps " + workerText(slot.before)) +
                    "\n");
                break;
            case protocol::RestartOutcome::skipped:
                client::writeOut(head + "waiting for its port; left as it is\n");
                break;
            case protocol::RestartOutcome::failed:
                client::writeError(head + failedText(restart, slot) + ". " + keptSentence(restart) +
                                   "\n");
                progress.failureShown = true;
                break;
        }
    }
}

// Looks at the supervisor's status until the restart it began is done or has failed.
Result followRestart(const client::Supervisor& supervisor, protocol::StatusReport report) {
    const std::string name = supervisorName(supervisor.processId);
    const std::string whereItStands = "; phpkeeperctl status shows where it stands.\n";
    const std::uint32_t id = report.restart.id;
    if (report.restart.state == protocol::RestartState::none) {
        client::writeError(name + " took the restart request but names no restart" + whereItStands);
        return Result::failed;
    }
    const std::uint64_t deadline = client::nowMs() + kRestartDeadlineMs;
    Progress progress;
    for (;;) {
        if (report.restart.id != id) {
            client::writeError(name + " began another restart before the end of this one was seen" +
                               whereItStands);
            return Result::failed;
        }
        showFinalSlots(report, progress);
        if (report.restart.state == protocol::RestartState::done) {
            return Result::done;
        }
        if (report.restart.state == protocol::RestartState::failed) {
            if (!progress.failureShown) {
                client::writeError(name + " stopped the restart: " + report.restart.failure + ". " +
                                   keptSentence(report.restart) + "\n");
            }
            return Result::failed;
        }
        if (client::nowMs() >= deadline) {
            client::writeError(name + " did not finish the restart within " +
                               secondsText(kRestartDeadlineMs) + whereItStands);
            return Result::failed;
        }
        client::sleepMs(kPollMs);
        std::string problem;
        auto next = askStatus(supervisor, problem);
        if (!next) {
            client::writeError(problem + ", so the restart could not be followed" + whereItStands);
            return Result::failed;
        }
        report = std::move(*next);
    }
}

Result restartOne(const client::Supervisor& supervisor, const std::string& version, bool nameIt) {
    const Answered answered = askSupervisor(supervisor, {protocol::Verb::restart, 0, 0, version});
    if (nothingToRestart(answered)) {
        return Result::nothingToRestart;
    }
    if (answered.heard != Heard::ok) {
        client::writeError(whatWasSeen(answered, supervisor.processId, kRestartRequest) + ".\n");
        return Result::failed;
    }
    auto report = readStatus(answered.records);
    if (!report) {
        client::writeError(unreadableRecords(supervisor.processId, kRestartRequest) +
                           "; phpkeeperctl status shows whether the restart began.\n");
        return Result::failed;
    }
    if (nameIt) {
        client::writeOut(supervisorName(supervisor.processId) + ":\n");
    }
    return followRestart(supervisor, std::move(*report));
}

}  // namespace

int runRestart(const std::string& version) {
    const std::vector<client::Supervisor> supervisors = client::findSupervisors();
    if (supervisors.empty()) {
        client::writeOut(kNotRunning);
        return kExitNotRunning;
    }
    bool anyFailed = false;
    bool anyRestarted = false;
    for (const client::Supervisor& supervisor : supervisors) {
        const Result result = restartOne(supervisor, version, supervisors.size() > 1);
        anyFailed = anyFailed || result == Result::failed;
        anyRestarted = anyRestarted || result == Result::done;
    }
    if (!anyFailed && !anyRestarted) {
        client::writeError(version.empty() ? "phpkeeper runs no worker slots.\n"
                                           : "No slot runs version '" + shownText(version) +
                                                 "'; phpkeeperctl status lists the versions.\n");
        return kExitFailed;
    }
    return anyFailed ? kExitFailed : kExitOk;
}

}  // namespace ctl
