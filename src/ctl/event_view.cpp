// The events in words and as JSON objects.
#include "ctl/event_view.h"

#include "ctl/json.h"
#include "ctl/replies.h"
#include "ctl/times.h"
#include "ctl/view.h"

namespace ctl {

namespace {

using protocol::Event;
using protocol::EventKind;

// "slot 2 (php-8.3)"; a worker of no slot, a new worker of a stopped restart, goes by its version.
std::string slotLabel(const Event& event) {
    if (event.slot == 0) {
        return event.version.empty() ? "phpkeeper" : event.version;
    }
    return "slot " + std::to_string(event.slot) +
           (event.version.empty() ? "" : " (" + event.version + ")");
}

// "worker 4800 of slot 1 (php-8.3)"
std::string workerLabel(const Event& event) {
    return "worker " + std::to_string(event.processId) +
           (event.slot == 0 ? "" : " of slot " + std::to_string(event.slot)) +
           (event.version.empty() ? "" : " (" + event.version + ")");
}

// A drained worker that the supervisor ended at its limit got its exit code from the supervisor.
std::string eventExitText(const Event& event) {
    if (!event.exitCode) {
        return "";
    }
    return exitText(*event.exitCode, event.kind == EventKind::drainEnded && event.flag);
}

std::string reasonWords(const std::string& reason) {
    if (reason == protocol::reasonName(protocol::DrainReason::stopping)) {
        return "phpkeeper is stopping";
    }
    if (reason == protocol::reasonName(protocol::DrainReason::retired)) {
        return "its slot was taken away by a configuration change";
    }
    return reason;
}

// "php.ini" or "Lanterra.ini" when every file named is one, else "configuration".
std::string changedKind(const std::string& what) {
    std::string kind;
    for (const std::string& file : changedFiles(what)) {
        const std::string name = file.rfind("php.ini of ", 0) == 0 ? "php.ini" : fileNameOf(file);
        const std::string known = sameTextIgnoringCase(name, "php.ini")        ? "php.ini"
                                  : sameTextIgnoringCase(name, "Lanterra.ini") ? "Lanterra.ini"
                                                                               : "";
        if (known.empty() || (!kind.empty() && kind != known)) {
            return "configuration";
        }
        kind = known;
    }
    return kind;
}

// A change-failed event says "FILES: REASON"; the files were told when the change was seen.
std::string failureWords(const Event& event, const std::string& changeSeen) {
    const std::string prefix = changeSeen + ": ";
    const bool repeated = !changeSeen.empty() && event.text.rfind(prefix, 0) == 0;
    const std::string reason = repeated ? event.text.substr(prefix.size()) : event.text;
    return "change not applied: " + reason +
           (event.exitCode ? " (" + eventExitText(event) + ")" : "");
}

// "port 9000; process 4120 C:\nginx\nginx.exe; a program Windows does not name"
std::string portHeldWords(const std::string& text) {
    if (text.rfind("port ", 0) != 0) {
        return "port held: " + text;
    }
    const std::size_t cut = text.find("; ");
    const std::string port = text.substr(0, cut);
    const std::string holders = cut == std::string::npos ? "" : text.substr(cut + 2);
    return port + " held by " + (holders.empty() ? "a program Windows does not name" : holders);
}

std::string poolPrefix(const Event& event) {
    return event.version.empty() ? "" : event.version + ": ";
}

std::string workerEndedWords(const Event& event) {
    const std::string exit = eventExitText(event);
    return slotLabel(event) + ": worker " + std::to_string(event.processId) + " ended " +
           (exit.empty() ? "" : exit + " ") + "after " + elapsedText(event.lifeMs) +
           (event.flag ? ": failed to start" : "") + (event.text.empty() ? "" : ": " + event.text);
}

std::string drainEndedWords(const Event& event) {
    if (event.flag) {
        return workerLabel(event) + " was still busy after " + elapsedText(event.lifeMs) +
               " and was ended";
    }
    const bool crashed = event.exitCode && *event.exitCode != 0;
    return workerLabel(event) + " left after " + elapsedText(event.lifeMs) +
           (crashed ? ", exit " + eventExitText(event) : "");
}

// The flag's name in the JSON object, where the kind gives it a meaning.
const char* flagName(EventKind kind) {
    switch (kind) {
        case EventKind::started:
            return "configFound";
        case EventKind::workerStarted:
        case EventKind::startFailed:
            return "onTrial";
        case EventKind::workerEnded:
            return "failedStart";
        case EventKind::drainEnded:
            return "endedAtLimit";
        default:
            return nullptr;
    }
}

bool hasLife(EventKind kind) {
    return kind == EventKind::workerEnded || kind == EventKind::drainEnded;
}

}  // namespace

std::string elapsedText(std::uint64_t ms) {
    if (ms < 1000) {
        return std::to_string(ms) + " ms";
    }
    return ms < 60000 ? secondsText(ms) : duration(ms);
}

std::string eventMessage(const Event& event, const std::string& changeSeen) {
    const std::string pid = std::to_string(event.processId);
    switch (event.kind) {
        case EventKind::started:
            return "phpkeeper started in " + event.text +
                   (event.flag ? "" : "; Lanterra.ini not found: every setting has its default");
        case EventKind::workerStarted:
            return slotLabel(event) + ": worker " + pid + " started" +
                   (event.flag ? " on trial" : "");
        case EventKind::startFailed:
            return slotLabel(event) + ": could not start " +
                   (event.text.empty() ? "a worker" : event.text);
        case EventKind::workerEnded:
            return workerEndedWords(event);
        case EventKind::drainBegan:
            return workerLabel(event) + " asked to leave (" + reasonWords(event.text) + ")";
        case EventKind::drainEnded:
            return drainEndedWords(event);
        case EventKind::changeSeen:
            return changedKind(event.text) + " change seen: " + event.text;
        case EventKind::changeApplied:
            return "change applied: " + event.text;
        case EventKind::changeFailed:
            return failureWords(event, changeSeen);
        case EventKind::portHeld:
            return poolPrefix(event) + portHeldWords(event.text);
        case EventKind::portTaken:
            return poolPrefix(event) + "listening on " + event.text + " again";
        case EventKind::request:
            return "phpkeeperctl (process " + pid + ") asked: " + event.text;
    }
    return protocol::eventName(event.kind) + std::string(": ") + event.text;
}

std::string droppedLine(std::uint64_t count) {
    return "(" + std::to_string(count) +
           (count == 1 ? " earlier event is" : " earlier events are") + " no longer kept)\n";
}

std::string eventJson(const Event& event, const std::string& message, std::uint32_t supervisor) {
    const char* flag = flagName(event.kind);
    const std::string exit = eventExitText(event);
    return std::string("{") +
           (supervisor == 0 ? "" : "\"supervisor\": " + jsonNumber(supervisor) + ", ") +
           "\"seq\": " + jsonNumber(event.sequence) +
           ", \"time\": " + jsonTextOrNull(isoLocalTime(event.wallMs)) +
           ", \"timeMs\": " + jsonNumber(event.wallMs) +
           ", \"kind\": " + jsonText(protocol::eventName(event.kind)) +
           ", \"slot\": " + jsonIdOrNull(static_cast<std::uint64_t>(event.slot)) +
           ", \"version\": " + jsonTextOrNull(event.version) +
           ", \"pid\": " + jsonIdOrNull(event.processId) +
           ", \"exitCode\": " + (event.exitCode ? jsonNumber(*event.exitCode) : "null") +
           ", \"exitText\": " + jsonTextOrNull(exit) +
           ", \"lifeMs\": " + (hasLife(event.kind) ? jsonNumber(event.lifeMs) : "null") +
           (flag == nullptr ? "" : ", \"" + std::string(flag) + "\": " + jsonBool(event.flag)) +
           ", \"text\": " + jsonText(event.text) + ", \"message\": " + jsonText(message) + "}";
}

}  // namespace ctl
