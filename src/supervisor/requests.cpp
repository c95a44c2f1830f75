// What a control tool is told about the pool, and what it may ask the supervisor to do.
#include "supervisor/requests.h"

#include "shared.h"
#include "supervisor/settings.h"
#include "supervisor/startup.h"
#include "supervisor/watching.h"
#include "workers/draining.h"
#include "workers/events.h"
#include "workers/launcher.h"
#include "workers/reconfigure.h"
#include "workers/restart.h"
#include "workers/supervision.h"

namespace {

protocol::SlotState stateOf(const WorkerRecord& record) {
    if (record.processId != 0) {
        return protocol::SlotState::running;
    }
    const Pool* pool = poolOf(record.versionIndex);
    if (pool != nullptr && waitsForPort(*pool)) {
        return protocol::SlotState::waitingForPort;
    }
    return record.failing ? protocol::SlotState::failing : protocol::SlotState::notStarted;
}

protocol::SlotStatus slotStatus(int slot, const WorkerRecord& record, std::uint64_t now) {
    protocol::SlotStatus status;
    status.slot = slot;
    status.version = poolVersion(record.versionIndex);
    status.port = poolPort(record.versionIndex);
    status.processId = record.processId;
    status.state = stateOf(record);
    const bool running = status.state == protocol::SlotState::running;
    status.uptimeMs = running ? now - record.startedAtMs : 0;
    status.starts = record.starts;
    status.lastExitCode = record.lastExitCode;
    status.lastEndRequested = record.lastEndRequested;
    status.nextTryMs = !running && NextCheckAtMs > now ? NextCheckAtMs - now : 0;
    status.exePath = record.exePath;
    return status;
}

protocol::PoolStatus poolStatus(const Pool& pool) {
    const protocol::PortState state = pool.form == ListenForm::own ? protocol::PortState::own
                                      : pool.listening             ? protocol::PortState::listening
                                                                   : protocol::PortState::held;
    return {pool.version, pool.port, pool.form, state, platform::pathExists(pool.exePath),
            pool.exePath};
}

protocol::DrainingStatus drainingStatus(const DrainingWorker& drained, std::uint64_t now) {
    return {drained.processId,
            poolVersion(drained.versionIndex),
            poolPort(drained.versionIndex),
            drained.fromSlot,
            drained.reason,
            now - drained.askedAtMs,
            drained.deadlineMs > now ? drained.deadlineMs - now : 0};
}

protocol::RestartStatus restartStatus() {
    protocol::RestartStatus status;
    status.id = Restart.id;
    status.state = Restart.state;
    status.version = Restart.version;
    status.failure = Restart.failure;
    for (const RestartSlot& slot : Restart.slots) {
        status.slots.push_back(
            {slot.slot, slot.before, slot.incoming, slot.outcome, slot.exitCode, slot.lifeMs});
    }
    return status;
}

protocol::SettingsStatus settingsStatus() {
    protocol::SettingsStatus settings;
    settings.file = configFilePath(RunDirectory);
    settings.fileFound = SettingsAsRead.fileFound;
    settings.path = SettingsAsRead.path;
    settings.phpver = SettingsAsRead.phpver;
    settings.phpnum = SettingsAsRead.phpnum;
    settings.phpnumRead = SettingsAsRead.phpnumRead;
    settings.workersPerVersion = workerCountOf(SettingsAsRead.phpnumRead);
    settings.phpvers = SettingsAsRead.phpvers;
    settings.phplisten = SettingsAsRead.phplisten;
    settings.listenForm = listenFormOf(SettingsAsRead.phplisten);
    settings.phpwatch = SettingsAsRead.phpwatch;
    settings.watching = watchingOn(SettingsAsRead.phpwatch);
    return settings;
}

protocol::ChangeStatus changeStatus() {
    return {LastChange.id,       LastChange.state, LastChange.seenAtMs,
            LastChange.exitCode, LastChange.what,  LastChange.failure};
}

// What a tool asks that changes something is kept among the events; its looks are not, or a
// tool that follows a restart or the events would push everything else out.
void noteRequest(const protocol::Request& request, const Text& text, ProcessId asker) {
    if (request.verb == protocol::Verb::status || request.verb == protocol::Verb::events) {
        return;
    }
    protocol::Event event;
    event.kind = protocol::EventKind::request;
    event.processId = asker;
    event.text = text.substr(text.find(' ', text.find(' ') + 1) + 1);
    recordEvent(event);
}

platform::RequestAnswer statusAnswer(bool thenEnd) {
    return {protocol::okReply(protocol::formatStatus(currentStatus())), thenEnd};
}

platform::RequestAnswer errorAnswer(const Text& message) {
    return {protocol::errorReply(message), false};
}

}  // namespace

protocol::StatusReport currentStatus() {
    const std::uint64_t now = platform::nowMs();
    protocol::StatusReport report;
    report.folder = RunDirectory;
    report.uptimeMs = now - StartedAtMs;
    report.settings = settingsStatus();
    for (const Pool& pool : Pools) {
        if (pool.retired) {
            continue;
        }
        report.pools.push_back(poolStatus(pool));
        for (const platform::PortHolder& holder : pool.holders) {
            report.holders.push_back({pool.port, holder.processId, holder.imagePath});
        }
    }
    for (std::size_t i = 0; i < Workers.size(); ++i) {
        if (!Workers[i].retired) {
            report.slots.push_back(slotStatus(static_cast<int>(i) + 1, Workers[i], now));
        }
    }
    for (const DrainingWorker& drained : Draining) {
        report.draining.push_back(drainingStatus(drained, now));
    }
    report.restart = restartStatus();
    report.watches = watchStatus();
    report.change = changeStatus();
    return report;
}

platform::RequestAnswer answerControlRequest(const Text& text, ProcessId asker) {
    Text error;
    const auto request = protocol::parseRequest(text, error);
    if (!request) {
        // An asker of another version is told in words it can read.
        const auto version = protocol::versionOf(text);
        return {protocol::errorReply(error, version.value_or(protocol::kVersion)), false};
    }
    noteRequest(*request, text, asker);
    switch (request->verb) {
        case protocol::Verb::events:
            return {protocol::okReply(protocol::formatEvents(eventsAfter(request->after))), false};
        case protocol::Verb::status:
            return statusAnswer(false);
        case protocol::Verb::stop:
            // The supervisor ends straight after the answer; its workers keep serving.
            return statusAnswer(true);
        case protocol::Verb::stopWorkers: {
            // The asker takes hold of the workers named in this reply while it has it, so that it
            // can tell when they are gone; the supervisor ends once the last has left.
            platform::RequestAnswer answer = statusAnswer(false);
            abandonRestart();
            answer.endSupervisor = drainEveryWorkerToStop();
            scheduleWake();
            return answer;
        }
        case protocol::Verb::restart:
            error = beginRestart(request->version);
            if (!error.empty()) {
                return errorAnswer(error);
            }
            scheduleWake();
            return statusAnswer(false);
        case protocol::Verb::endWorker:
            error = endWorkerOnRequest(request->slot, request->processId);
            if (!error.empty()) {
                return errorAnswer(error);
            }
            return {protocol::okReply(protocol::formatEnded({request->slot, request->processId})),
                    false};
    }
    return errorAnswer("unknown request");
}
