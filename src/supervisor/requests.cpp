// What a control tool is told about the pool, and what it may ask the supervisor to do.
#include "supervisor/requests.h"

#include "shared.h"
#include "supervisor/settings.h"
#include "supervisor/startup.h"
#include "workers/launcher.h"
#include "workers/supervision.h"

namespace {

protocol::SlotState stateOf(const WorkerRecord& record) {
    if (record.processId != 0) {
        return protocol::SlotState::running;
    }
    return record.failing ? protocol::SlotState::failing : protocol::SlotState::notStarted;
}

protocol::SlotStatus slotStatus(int slot, const WorkerRecord& record, std::uint64_t now) {
    protocol::SlotStatus status;
    status.slot = slot;
    const auto pool = static_cast<std::size_t>(record.versionIndex);
    status.version = pool >= 1 && pool <= Pools.size() ? Pools[pool - 1].version : Text();
    status.port = portOf(record.versionIndex);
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

platform::RequestAnswer statusAnswer(bool thenEnd) {
    return {protocol::okReply(protocol::formatStatus(currentStatus())), thenEnd};
}

}  // namespace

protocol::StatusReport currentStatus() {
    const std::uint64_t now = platform::nowMs();
    protocol::StatusReport report;
    report.folder = RunDirectory;
    report.uptimeMs = now - StartedAtMs;
    report.settings = {configFilePath(RunDirectory), SettingsAsRead.fileFound,
                       SettingsAsRead.path,          SettingsAsRead.phpver,
                       SettingsAsRead.phpnum,        SettingsAsRead.workersPerVersion,
                       SettingsAsRead.phpvers};
    for (std::size_t i = 0; i < Pools.size(); ++i) {
        report.pools.push_back(
            {Pools[i].version, portOf(static_cast<int>(i) + 1), Pools[i].exePath});
    }
    for (std::size_t i = 0; i < Workers.size(); ++i) {
        report.slots.push_back(slotStatus(static_cast<int>(i) + 1, Workers[i], now));
    }
    return report;
}

platform::RequestAnswer answerControlRequest(const Text& text) {
    Text error;
    const auto request = protocol::parseRequest(text, error);
    if (!request) {
        return {protocol::errorReply(error), false};
    }
    switch (request->verb) {
        case protocol::Verb::status:
            return statusAnswer(false);
        case protocol::Verb::stop:
            // The asker takes hold of the workers named in this reply while it has it; the
            // supervisor ends straight after, so that no worker is started that it cannot know.
            return statusAnswer(true);
        case protocol::Verb::endWorker:
            error = endWorkerOnRequest(request->slot, request->processId);
            if (!error.empty()) {
                return {protocol::errorReply(error), false};
            }
            return {protocol::okReply(protocol::formatEnded({request->slot, request->processId})),
                    false};
    }
    return {protocol::errorReply("unknown request"), false};
}
