// phpkeeperctl stop and phpkeeper-stop: the close request, or stop-workers holding the workers.
#include <algorithm>

#include "ctl/client.h"
#include "ctl/commands.h"
#include "ctl/replies.h"
#include "ctl/view.h"

namespace ctl {

namespace {

constexpr char kStopRequest[] = "stop request";

std::uint64_t remainingUntil(std::uint64_t deadline) {
    const std::uint64_t now = client::nowMs();
    return deadline > now ? deadline - now : 0;
}

std::string idList(const std::vector<std::uint32_t>& processIds) {
    std::string text;
    for (const std::uint32_t processId : processIds) {
        text += (text.empty() ? "" : ", ") + std::to_string(processId);
    }
    return text;
}

std::string workerCount(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " worker" : " workers");
}

int stopLeavingWorkers(const std::vector<client::Supervisor>& supervisors) {
    bool allStopped = true;
    std::vector<const client::Supervisor*> asked;
    for (const client::Supervisor& supervisor : supervisors) {
        const std::string failure = client::askToClose(supervisor);
        if (failure.empty()) {
            asked.push_back(&supervisor);
            continue;
        }
        client::writeError(supervisorName(supervisor.processId) +
                           " did not take the close request (" + failure +
                           "); end it in Task Manager.\n");
        allStopped = false;
    }
    // All were asked first, so they end side by side and the waits overlap.
    const std::uint64_t deadline = client::nowMs() + kCloseWaitMs;
    for (const client::Supervisor* supervisor : asked) {
        const std::string name = supervisorName(supervisor->processId);
        if (client::waitForEnd(*supervisor, remainingUntil(deadline))) {
            client::writeOut("Stopped " + name + "; its workers keep running.\n");
            continue;
        }
        client::writeError(name + " did not end within " + secondsText(kCloseWaitMs) +
                           " of the close request; end it in Task Manager.\n");
        allStopped = false;
    }
    return allStopped ? kExitOk : kExitFailed;
}

// A worker named in the answer to stop-workers, and the program it must run to be taken for one.
struct NamedWorker {
    std::uint32_t processId = 0;
    std::string exePath;
    bool ownSocket = false;  // ended at once by the supervisor: it cannot be asked to leave
};

const protocol::PoolStatus* poolOf(const protocol::StatusReport& report, int port) {
    for (const protocol::PoolStatus& pool : report.pools) {
        if (pool.port == port) {
            return &pool;
        }
    }
    return nullptr;
}

const protocol::SlotStatus* slotOf(const protocol::StatusReport& report, int number) {
    for (const protocol::SlotStatus& slot : report.slots) {
        if (slot.slot == number) {
            return &slot;
        }
    }
    return nullptr;
}

// The workers of the slots, those already leaving, and the new workers of a restart still on
// trial: the supervisor drains every one of them.
std::vector<NamedWorker> workersNamedIn(const protocol::StatusReport& report) {
    std::vector<NamedWorker> named;
    const auto add = [&](std::uint32_t processId, int port, const std::string& exePath) {
        const bool known = std::any_of(named.begin(), named.end(), [&](const NamedWorker& w) {
            return w.processId == processId;
        });
        if (processId == 0 || known) {
            return;
        }
        const protocol::PoolStatus* pool = poolOf(report, port);
        named.push_back(
            {processId, exePath, pool != nullptr && pool->form == protocol::ListenForm::own});
    };
    for (const protocol::SlotStatus& slot : report.slots) {
        add(slot.processId, slot.port, slot.exePath);
    }
    for (const protocol::DrainingStatus& drained : report.draining) {
        const protocol::PoolStatus* pool = poolOf(report, drained.port);
        const protocol::SlotStatus* slot = slotOf(report, drained.slot);
        add(drained.processId, drained.port,
            pool != nullptr   ? pool->exePath
            : slot != nullptr ? slot->exePath
                              : "");
    }
    if (report.restart.state == protocol::RestartState::running) {
        for (const protocol::RestartSlotStatus& restarted : report.restart.slots) {
            const protocol::SlotStatus* slot = slotOf(report, restarted.slot);
            if (restarted.outcome == protocol::RestartOutcome::pending && slot != nullptr) {
                add(restarted.after, slot->port, slot->exePath);
            }
        }
    }
    return named;
}

struct HeldWorker {
    std::uint32_t processId = 0;
    bool ownSocket = false;
};

struct StopTicket {
    client::Supervisor supervisor;
    std::vector<HeldWorker> held;
    std::vector<std::string> leftAlone;  // a sentence for each worker that was not held
};

// Takes hold of one named worker if it runs the program of its slot or pool. One that has ended
// already needs no look: the supervisor still holds it, so the ID is still that worker's.
void holdWorker(const NamedWorker& worker, StopTicket& ticket) {
    const std::string who = "Worker " + std::to_string(worker.processId);
    if (!client::holdProcess(worker.processId)) {
        ticket.leftAlone.push_back(who + " could not be opened, so phpkeeperctl left it alone.");
        return;
    }
    if (!client::heldExitCode(worker.processId)) {
        const auto image = client::heldImage(worker.processId);
        const std::string shown = image ? shownText(*image) : "";
        if (!image || !sameTextIgnoringCase(fileNameOf(shown), fileNameOf(worker.exePath))) {
            ticket.leftAlone.push_back(
                who +
                (image ? " runs " + shown + ", not " + fileNameOf(worker.exePath)
                       : ": Windows does not say which program it runs") +
                ", so phpkeeperctl left it alone.");
            client::releaseHeldProcess(worker.processId);
            return;
        }
    }
    ticket.held.push_back({worker.processId, worker.ownSocket});
}

// Runs while the supervisor, inside its answer, still holds its workers: a worker's ID cannot
// have passed to another process yet, so what is opened here is that worker.
void holdWorkers(const std::string& replyText, StopTicket& ticket) {
    const Answered answered = readAnswer({client::AnswerKind::replied, replyText, ""});
    const auto report = answered.heard == Heard::ok ? readStatus(answered.records) : std::nullopt;
    if (!report) {
        return;
    }
    for (const NamedWorker& worker : workersNamedIn(*report)) {
        holdWorker(worker, ticket);
    }
}

void releaseHeld(StopTicket& ticket) {
    for (const HeldWorker& worker : ticket.held) {
        client::releaseHeldProcess(worker.processId);
    }
    ticket.held.clear();
}

// What follows from a stop request that was not taken, or whose answer could not be read.
std::string afterUnansweredStop(Heard heard) {
    switch (heard) {
        case Heard::refused:
        case Heard::notSent:
        case Heard::otherVersion:
            return "; nothing was stopped.";
        case Heard::timedOut:
        case Heard::noReply:
            return "; phpkeeperctl status shows whether it still runs.";
        case Heard::ok:
        case Heard::unreadable:
            break;
    }
    return ", so phpkeeperctl cannot say what was stopped; phpkeeperctl status shows whether "
           "it still runs.";
}

bool sendStopWorkers(StopTicket& ticket) {
    const client::Answer answer = client::ask(
        ticket.supervisor, protocol::formatRequest({protocol::Verb::stopWorkers, 0, 0, ""}),
        [&ticket](const std::string& replyText) { holdWorkers(replyText, ticket); });
    const Answered answered = readAnswer(answer);
    if (answered.heard == Heard::ok && readStatus(answered.records)) {
        return true;
    }
    releaseHeld(ticket);
    const std::uint32_t processId = ticket.supervisor.processId;
    client::writeError((answered.heard == Heard::ok
                            ? unreadableRecords(processId, kStopRequest)
                            : whatWasSeen(answered, processId, kStopRequest)) +
                       afterUnansweredStop(answered.heard) + "\n");
    return false;
}

std::string stoppedLine(const StopTicket& ticket) {
    const std::string stopped = "Stopped " + supervisorName(ticket.supervisor.processId);
    if (ticket.held.empty()) {
        return stopped + (ticket.leftAlone.empty() ? "; it ran no workers.\n" : ".\n");
    }
    std::vector<std::uint32_t> ids;
    for (const HeldWorker& worker : ticket.held) {
        ids.push_back(worker.processId);
    }
    return stopped + " and its " + workerCount(ids.size()) + " (" + idList(ids) + ").\n";
}

// Ends the held workers that still run, the supervisor having let them be; false when one of
// them does not end either.
bool endLastResort(const std::vector<std::uint32_t>& running, const std::string& when) {
    if (running.empty()) {
        return true;
    }
    for (const std::uint32_t processId : running) {
        client::endHeldProcess(processId, kEndedOnRequestExitCode);
    }
    client::waitForHeldProcesses(running, kLastResortWaitMs);
    std::vector<std::uint32_t> ended;
    std::vector<std::uint32_t> notEnded;
    for (const std::uint32_t processId : running) {
        (client::heldExitCode(processId) ? ended : notEnded).push_back(processId);
    }
    if (!ended.empty()) {
        client::writeOut(workerCount(ended.size()) + " still ran " + when +
                         ", so phpkeeperctl ended " + (ended.size() == 1 ? "it" : "them") + ": " +
                         idList(ended) + ".\n");
    }
    if (!notEnded.empty()) {
        client::writeError(workerCount(notEnded.size()) + " did not end: " + idList(notEnded) +
                           ". End " + (notEnded.size() == 1 ? "it" : "them") +
                           " in Task Manager.\n");
    }
    return notEnded.empty();
}

// Waits for the supervisor to end once its workers have, and says what became of each.
bool finishStop(StopTicket& ticket, std::uint64_t deadline) {
    const std::string name = supervisorName(ticket.supervisor.processId);
    const bool ended = client::waitForEnd(ticket.supervisor, remainingUntil(deadline));
    std::vector<std::uint32_t> running;
    std::size_t endedAtLimit = 0;
    for (const HeldWorker& worker : ticket.held) {
        const auto exitCode = client::heldExitCode(worker.processId);
        if (!exitCode) {
            running.push_back(worker.processId);
        } else if (*exitCode == kEndedOnRequestExitCode && !worker.ownSocket) {
            ++endedAtLimit;
        }
    }
    if (ended) {
        client::writeOut(stoppedLine(ticket));
    } else {
        client::writeError(name + " did not end within " +
                           secondsText(kStopDrainLimitMs + kStopMarginMs) +
                           " of the stop request; end it in Task Manager.\n");
    }
    if (endedAtLimit != 0) {
        client::writeOut(std::to_string(endedAtLimit) + " of them " +
                         (endedAtLimit == 1 ? "was" : "were") + " still busy after " +
                         secondsText(kStopDrainLimitMs) + ", so phpkeeper ended " +
                         (endedAtLimit == 1 ? "it" : "them") + ".\n");
    }
    const bool lastEnded = endLastResort(
        running, ended
                     ? "after " + name + " had ended"
                     : secondsText(kStopDrainLimitMs + kStopMarginMs) + " after the stop request");
    for (const std::string& sentence : ticket.leftAlone) {
        client::writeError(sentence + " " + name + " asked it to leave like the others.\n");
    }
    releaseHeld(ticket);
    return ended && lastEnded && ticket.leftAlone.empty();
}

int stopWithWorkers(const std::vector<client::Supervisor>& supervisors) {
    bool allStopped = true;
    std::vector<StopTicket> taken;
    // Every supervisor is asked first, so that their workers drain side by side.
    for (const client::Supervisor& supervisor : supervisors) {
        StopTicket ticket;
        ticket.supervisor = supervisor;
        if (sendStopWorkers(ticket)) {
            taken.push_back(std::move(ticket));
        } else {
            allStopped = false;
        }
    }
    const std::uint64_t deadline = client::nowMs() + kStopDrainLimitMs + kStopMarginMs;
    for (StopTicket& ticket : taken) {
        allStopped = finishStop(ticket, deadline) && allStopped;
    }
    return allStopped ? kExitOk : kExitFailed;
}

}  // namespace

int runStop(bool workers) {
    const std::vector<client::Supervisor> supervisors = client::findSupervisors();
    if (supervisors.empty()) {
        client::writeOut(kNotRunning);
        return kExitNotRunning;
    }
    return workers ? stopWithWorkers(supervisors) : stopLeavingWorkers(supervisors);
}

}  // namespace ctl
