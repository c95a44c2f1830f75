// Asking a supervisor and reading what it answered.
#include "ctl/replies.h"

namespace ctl {

namespace {

// As much of an unreadable answer as a message shows.
constexpr std::size_t kShownBytes = 40;

// A C1 control character, U+0080 to U+009F, is C2 80 to C2 9F in UTF-8; some terminals act on
// them as they do on escape sequences.
std::string withoutC1Controls(const std::string& utf8) {
    std::string safe;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0u;
        if (static_cast<unsigned char>(utf8[i]) == 0xC2 && next >= 0x80 && next <= 0x9F) {
            safe += '?';
            ++i;
            continue;
        }
        safe += utf8[i];
    }
    return safe;
}

void showTexts(protocol::StatusReport& report) {
    const auto show = [](std::string& text) { text = shownText(text); };
    show(report.folder);
    protocol::SettingsStatus& settings = report.settings;
    for (std::string* text : {&settings.file, &settings.path, &settings.phpver, &settings.phpnum,
                              &settings.phpvers, &settings.phplisten}) {
        show(*text);
    }
    for (protocol::PoolStatus& pool : report.pools) {
        show(pool.version);
        show(pool.exePath);
    }
    for (protocol::PortHolder& holder : report.holders) {
        show(holder.imagePath);
    }
    for (protocol::SlotStatus& slot : report.slots) {
        show(slot.version);
        show(slot.exePath);
    }
    for (protocol::DrainingStatus& drained : report.draining) {
        show(drained.version);
    }
    show(report.restart.version);
    show(report.restart.failure);
    show(settings.phpwatch);
    for (protocol::WatchStatus& watch : report.watches) {
        show(watch.folder);
    }
    show(report.change.what);
    show(report.change.failure);
}

// How an answer that is no reply began, quoted.
std::string beginning(const std::string& text) {
    const std::string line = text.substr(0, text.find('\n'));
    const bool cut = line.size() > kShownBytes;
    return "\"" + shownText(line.substr(0, kShownBytes)) + (cut ? "...\"" : "\"");
}

}  // namespace

std::string supervisorName(std::uint32_t processId) {
    return "phpkeeper (process " + std::to_string(processId) + ")";
}

std::string secondsText(std::uint64_t ms) {
    const std::string whole = std::to_string(ms / 1000);
    const std::uint64_t tenths = ms % 1000 / 100;
    return (tenths == 0 ? whole : whole + "." + std::to_string(tenths)) + " s";
}

std::string shownText(const std::string& ansi) {
    return withoutC1Controls(protocol::field(client::ansiToUtf8(ansi)));
}

Answered readAnswer(const client::Answer& answer) {
    Answered answered;
    switch (answer.kind) {
        case client::AnswerKind::timedOut:
            answered.heard = Heard::timedOut;
            return answered;
        case client::AnswerKind::noReply:
            answered.heard = Heard::noReply;
            return answered;
        case client::AnswerKind::notSent:
            answered.heard = Heard::notSent;
            answered.error = answer.failure;
            return answered;
        case client::AnswerKind::replied:
            break;
    }
    // Split on the bytes as they came: a text converted first could run over its field's end.
    if (const auto reply = protocol::parseReply(answer.text)) {
        answered.heard = reply->ok ? Heard::ok : Heard::refused;
        answered.records = reply->records;
        answered.error = reply->ok ? "" : shownText(reply->error);
        return answered;
    }
    const auto version = protocol::versionOf(answer.text);
    if (version && *version != protocol::kVersion) {
        answered.heard = Heard::otherVersion;
        answered.version = *version;
        return answered;
    }
    answered.heard = Heard::unreadable;
    answered.error = beginning(answer.text);
    return answered;
}

Answered askSupervisor(const client::Supervisor& supervisor, const protocol::Request& request,
                       const std::function<void(const std::string&)>& whileInside) {
    return readAnswer(client::ask(supervisor, protocol::formatRequest(request), whileInside));
}

std::optional<protocol::StatusReport> askStatus(const client::Supervisor& supervisor,
                                                std::string& problem) {
    const std::string requestName = "status request";
    const Answered answered = askSupervisor(supervisor, {protocol::Verb::status, 0, 0, ""});
    if (answered.heard != Heard::ok) {
        problem = whatWasSeen(answered, supervisor.processId, requestName);
        return std::nullopt;
    }
    auto report = readStatus(answered.records);
    if (!report) {
        problem = unreadableRecords(supervisor.processId, requestName);
    }
    return report;
}

std::optional<protocol::StatusReport> readStatus(const std::string& records) {
    auto report = protocol::parseStatus(records);
    if (report) {
        showTexts(*report);
    }
    return report;
}

std::optional<protocol::EventsReply> readEvents(const std::string& records) {
    auto reply = protocol::parseEvents(records);
    if (reply) {
        for (protocol::Event& event : reply->events) {
            event.version = shownText(event.version);
            event.text = shownText(event.text);
        }
    }
    return reply;
}

std::string whatWasSeen(const Answered& answered, std::uint32_t processId,
                        const std::string& requestName) {
    const std::string name = supervisorName(processId);
    switch (answered.heard) {
        case Heard::ok:
            return "";
        case Heard::refused:
            return name + " refused the " + requestName + ": " + answered.error;
        case Heard::timedOut:
            return name + " did not answer the " + requestName + " within " +
                   secondsText(client::kAnswerTimeoutMs);
        case Heard::noReply:
            return name + " took the " + requestName + " but sent no answer";
        case Heard::notSent:
            return "phpkeeperctl could not send the " + requestName + " to " + name + ": " +
                   answered.error;
        case Heard::unreadable:
            return "phpkeeperctl could not read the answer of " + name + " to the " + requestName +
                   ": it began " + answered.error;
        case Heard::otherVersion:
            return name + " is " + (answered.version < protocol::kVersion ? "older" : "newer") +
                   " than this phpkeeperctl (control version " + std::to_string(answered.version) +
                   ", not " + std::to_string(protocol::kVersion) + "), so it did not take the " +
                   requestName + "; use the phpkeeperctl that came with it";
    }
    return "";
}

std::string unreadableRecords(std::uint32_t processId, const std::string& requestName) {
    return "phpkeeperctl could not read the answer of " + supervisorName(processId) + " to the " +
           requestName + ": its status records are damaged";
}

}  // namespace ctl
