// Building and reading the control requests and replies.
#include "protocol/protocol.h"

#include <climits>

namespace protocol {

namespace {

constexpr char kMagic[] = "phpkeeper";
constexpr std::size_t kShownTokenBytes = 32;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        if (end == std::string::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// Decimal digits only, no sign, at most `largest`.
std::optional<std::uint64_t> parseNumber(const std::string& text, std::uint64_t largest) {
    if (text.empty() || text.size() > 20) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (largest - digit) / 10) {
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    return value;
}

std::optional<int> parseInt(const std::string& text) {
    const auto value = parseNumber(text, INT_MAX);
    return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
}

// A count read from "phpnum" wraps in 32 bits, so it may be anything down to INT_MIN.
std::optional<int> parseSignedInt(const std::string& text) {
    if (text.empty() || text[0] != '-') {
        return parseInt(text);
    }
    const auto magnitude = parseNumber(text.substr(1), static_cast<std::uint64_t>(INT_MAX) + 1);
    if (!magnitude) {
        return std::nullopt;
    }
    return static_cast<int>(-static_cast<std::int64_t>(*magnitude));
}

std::optional<std::uint32_t> parseId(const std::string& text) {
    const auto value = parseNumber(text, UINT32_MAX);
    return value ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*value)) : std::nullopt;
}

std::optional<std::uint64_t> parseMs(const std::string& text) {
    return parseNumber(text, UINT64_MAX);
}

// A piece of somebody else's input, safe to put into one line of an error message.
std::string shown(const std::string& token) {
    return "'" + field(token.substr(0, kShownTokenBytes)) +
           (token.size() > kShownTokenBytes ? "...'" : "'");
}

std::optional<std::uint32_t> parseHex(const std::string& text) {
    if (text.size() != 10 || text.compare(0, 2, "0x") != 0) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    for (std::size_t i = 2; i < text.size(); ++i) {
        const char c = text[i];
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * 16 + digit;
    }
    return value;
}

std::string exitOrDash(const std::optional<std::uint32_t>& code) {
    return code ? exitCodeHex(*code) : "-";
}

// "-" for none, else an exit code; nothing when it is neither.
std::optional<std::optional<std::uint32_t>> parseExitOrDash(const std::string& text) {
    if (text == "-") {
        return std::optional<std::uint32_t>();
    }
    const auto code = parseHex(text);
    return code ? std::optional<std::optional<std::uint32_t>>(code) : std::nullopt;
}

std::string header(int version) {
    return std::string(kMagic) + " " + std::to_string(version);
}

// The one of `values` whose name is `text`.
template <class Enum, std::size_t N>
std::optional<Enum> parseName(const std::string& text, const Enum (&values)[N],
                              const char* (*nameOf)(Enum)) {
    for (const Enum value : values) {
        if (text == nameOf(value)) {
            return value;
        }
    }
    return std::nullopt;
}

constexpr SlotState kSlotStates[] = {SlotState::running, SlotState::failing, SlotState::notStarted,
                                     SlotState::waitingForPort};
constexpr ListenForm kForms[] = {ListenForm::shared, ListenForm::own};
constexpr PortState kPortStates[] = {PortState::listening, PortState::held, PortState::own};
constexpr DrainReason kReasons[] = {DrainReason::replaced, DrainReason::stopping,
                                    DrainReason::retired};
constexpr ChangeState kChangeStates[] = {ChangeState::none, ChangeState::applying,
                                         ChangeState::applied, ChangeState::failed};
constexpr EventKind kEventKinds[] = {
    EventKind::started,     EventKind::workerStarted, EventKind::startFailed,
    EventKind::workerEnded, EventKind::drainBegan,    EventKind::drainEnded,
    EventKind::changeSeen,  EventKind::changeApplied, EventKind::changeFailed,
    EventKind::portHeld,    EventKind::portTaken,     EventKind::request};
constexpr RestartState kRestartStates[] = {RestartState::none, RestartState::running,
                                           RestartState::done, RestartState::failed};
constexpr RestartOutcome kOutcomes[] = {RestartOutcome::pending, RestartOutcome::replaced,
                                        RestartOutcome::failed, RestartOutcome::kept,
                                        RestartOutcome::skipped};

std::string join(const std::vector<std::string>& fields) {
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        line += (i == 0 ? "" : "\t") + fields[i];
    }
    return line + "\n";
}

using Fields = std::vector<std::string>;

bool readSupervisor(const Fields& f, StatusReport& report) {
    const auto uptime = f.size() == 3 ? parseMs(f[1]) : std::nullopt;
    if (!uptime) {
        return false;
    }
    report.uptimeMs = *uptime;
    report.folder = f[2];
    return true;
}

bool readConfig(const Fields& f, StatusReport& report) {
    if (f.size() != 3 || (f[1] != "found" && f[1] != "missing")) {
        return false;
    }
    report.settings.fileFound = f[1] == "found";
    report.settings.file = f[2];
    return true;
}

bool readSetting(const Fields& f, StatusReport& report) {
    SettingsStatus& settings = report.settings;
    if (f.size() == 5 && f[1] == "phpnum") {
        const auto read = parseSignedInt(f[3]);
        const auto count = parseInt(f[4]);
        if (!read || !count) {
            return false;
        }
        settings.phpnum = f[2];
        settings.phpnumRead = *read;
        settings.workersPerVersion = *count;
        return true;
    }
    if (f.size() == 4 && f[1] == "phpwatch") {
        if (f[3] != "on" && f[3] != "off") {
            return false;
        }
        settings.phpwatch = f[2];
        settings.watching = f[3] == "on";
        return true;
    }
    if (f.size() == 4 && f[1] == "phplisten") {
        const auto form = parseName(f[3], kForms, formName);
        if (!form) {
            return false;
        }
        settings.phplisten = f[2];
        settings.listenForm = *form;
        return true;
    }
    std::string* value = f[1] == "path"      ? &settings.path
                         : f[1] == "phpver"  ? &settings.phpver
                         : f[1] == "phpvers" ? &settings.phpvers
                                             : nullptr;
    if (value == nullptr || f.size() != 3) {
        return false;
    }
    *value = f[2];
    return true;
}

bool readPool(const Fields& f, StatusReport& report) {
    const auto port = f.size() == 7 ? parseInt(f[2]) : std::nullopt;
    const auto form = f.size() == 7 ? parseName(f[3], kForms, formName) : std::nullopt;
    const auto state = f.size() == 7 ? parseName(f[4], kPortStates, portStateName) : std::nullopt;
    if (!port || !form || !state || (f[5] != "found" && f[5] != "missing")) {
        return false;
    }
    report.pools.push_back({f[1], *port, *form, *state, f[5] == "found", f[6]});
    return true;
}

bool readWatch(const Fields& f, StatusReport& report) {
    if (f.size() != 3 || (f[1] != "watched" && f[1] != "unwatched")) {
        return false;
    }
    report.watches.push_back({f[2], f[1] == "watched"});
    return true;
}

bool readChange(const Fields& f, StatusReport& report) {
    const auto id = f.size() == 7 ? parseId(f[1]) : std::nullopt;
    const auto state =
        f.size() == 7 ? parseName(f[2], kChangeStates, changeStateName) : std::nullopt;
    const auto seen = f.size() == 7 ? parseMs(f[3]) : std::nullopt;
    const auto exitCode = f.size() == 7 ? parseExitOrDash(f[4]) : std::nullopt;
    if (!id || !state || !seen || !exitCode) {
        return false;
    }
    report.change = {*id, *state, *seen, *exitCode, f[5], f[6]};
    return true;
}

bool readHolder(const Fields& f, StatusReport& report) {
    const auto port = f.size() == 4 ? parseInt(f[1]) : std::nullopt;
    const auto processId = f.size() == 4 ? parseId(f[2]) : std::nullopt;
    if (!port || !processId) {
        return false;
    }
    report.holders.push_back({*port, *processId, f[3]});
    return true;
}

bool readSlot(const Fields& f, StatusReport& report) {
    if (f.size() != 12) {
        return false;
    }
    const auto number = parseInt(f[1]);
    const auto port = parseInt(f[3]);
    const auto processId = parseId(f[4]);
    const auto state = parseName(f[5], kSlotStates, stateName);
    const auto uptime = parseMs(f[6]);
    const auto starts = parseId(f[7]);
    const auto exitCode = parseExitOrDash(f[8]);
    const auto nextTry = parseMs(f[10]);
    if (!number || !port || !processId || !state || !uptime || !starts || !exitCode ||
        (f[9] != "0" && f[9] != "1") || !nextTry) {
        return false;
    }
    report.slots.push_back({*number, f[2], *port, *processId, *state, *uptime, *starts, *exitCode,
                            f[9] == "1", *nextTry, f[11]});
    return true;
}

bool readDraining(const Fields& f, StatusReport& report) {
    if (f.size() != 8) {
        return false;
    }
    const auto processId = parseId(f[1]);
    const auto port = parseInt(f[3]);
    const auto slot = parseNumber(f[4], INT_MAX);
    const auto reason = parseName(f[5], kReasons, reasonName);
    const auto forMs = parseMs(f[6]);
    const auto leftMs = parseMs(f[7]);
    if (!processId || !port || !slot || !reason || !forMs || !leftMs) {
        return false;
    }
    report.draining.push_back(
        {*processId, f[2], *port, static_cast<int>(*slot), *reason, *forMs, *leftMs});
    return true;
}

bool readRestart(const Fields& f, StatusReport& report) {
    const auto id = f.size() == 5 ? parseId(f[1]) : std::nullopt;
    const auto state =
        f.size() == 5 ? parseName(f[2], kRestartStates, restartStateName) : std::nullopt;
    if (!id || !state) {
        return false;
    }
    report.restart.id = *id;
    report.restart.state = *state;
    report.restart.version = f[3];
    report.restart.failure = f[4];
    return true;
}

bool readRestartedSlot(const Fields& f, StatusReport& report) {
    if (f.size() != 8) {
        return false;
    }
    const auto id = parseId(f[1]);
    const auto slot = parseInt(f[2]);
    const auto before = parseId(f[3]);
    const auto after = parseId(f[4]);
    const auto outcome = parseName(f[5], kOutcomes, outcomeName);
    const auto exitCode = parseExitOrDash(f[6]);
    const auto lifeMs = parseMs(f[7]);
    // A slot record belongs to the restart record before it.
    if (!id || *id != report.restart.id || !slot || !before || !after || !outcome || !exitCode ||
        !lifeMs) {
        return false;
    }
    report.restart.slots.push_back({*slot, *before, *after, *outcome, *exitCode, *lifeMs});
    return true;
}

// One record into the report; false when the record is malformed. Records of other kinds are
// skipped, so that a newer supervisor may add some.
bool readRecord(const Fields& f, StatusReport& report) {
    const std::string& kind = f[0];
    if (kind == "supervisor") {
        return readSupervisor(f, report);
    }
    if (kind == "config") {
        return readConfig(f, report);
    }
    if (kind == "setting") {
        return f.size() >= 3 && readSetting(f, report);
    }
    if (kind == "pool") {
        return readPool(f, report);
    }
    if (kind == "holder") {
        return readHolder(f, report);
    }
    if (kind == "slot") {
        return readSlot(f, report);
    }
    if (kind == "draining") {
        return readDraining(f, report);
    }
    if (kind == "restart") {
        return readRestart(f, report);
    }
    if (kind == "restarted") {
        return readRestartedSlot(f, report);
    }
    if (kind == "watch") {
        return readWatch(f, report);
    }
    if (kind == "change") {
        return readChange(f, report);
    }
    return true;
}

bool readEvent(const Fields& f, EventsReply& reply) {
    if (f.size() != 11) {
        return false;
    }
    const auto sequence = parseMs(f[1]);
    const auto wallMs = parseMs(f[2]);
    const auto kind = parseName(f[3], kEventKinds, eventName);
    const auto slot = parseNumber(f[4], INT_MAX);
    const auto processId = parseId(f[6]);
    const auto exitCode = parseExitOrDash(f[7]);
    const auto lifeMs = parseMs(f[8]);
    if (!sequence || !wallMs || !kind || !slot || !processId || !exitCode || !lifeMs ||
        (f[9] != "0" && f[9] != "1")) {
        return false;
    }
    reply.events.push_back({*sequence, *wallMs, *kind, static_cast<int>(*slot), f[5], *processId,
                            *exitCode, *lifeMs, f[9] == "1", f[10]});
    return true;
}

// The lines of a reply's records, once they end with "end" and nothing follows; nothing else.
std::optional<std::vector<std::string>> recordLines(const std::string& records) {
    std::vector<std::string> lines = split(records, '\n');
    // The last line end leaves one empty piece behind.
    if (lines.back().empty()) {
        lines.pop_back();
    }
    if (lines.empty() || lines.back() != "end") {
        return std::nullopt;
    }
    lines.pop_back();
    for (const std::string& line : lines) {
        if (line.empty() || line == "end") {
            return std::nullopt;
        }
    }
    return lines;
}

}  // namespace

std::string field(const std::string& text) {
    std::string safe = text;
    for (char& c : safe) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            c = '?';
        }
    }
    return safe;
}

const char* stateName(SlotState state) {
    switch (state) {
        case SlotState::running:
            return "running";
        case SlotState::failing:
            return "failing";
        case SlotState::notStarted:
            return "not started";
        case SlotState::waitingForPort:
            return "waiting for port";
    }
    return "?";
}

const char* formName(ListenForm form) {
    return form == ListenForm::own ? "own" : "shared";
}

const char* portStateName(PortState state) {
    switch (state) {
        case PortState::listening:
            return "listening";
        case PortState::held:
            return "held";
        case PortState::own:
            return "own";
    }
    return "?";
}

const char* reasonName(DrainReason reason) {
    switch (reason) {
        case DrainReason::replaced:
            return "replaced";
        case DrainReason::stopping:
            return "stopping";
        case DrainReason::retired:
            return "retired";
    }
    return "?";
}

const char* changeStateName(ChangeState state) {
    switch (state) {
        case ChangeState::none:
            return "none";
        case ChangeState::applying:
            return "applying";
        case ChangeState::applied:
            return "applied";
        case ChangeState::failed:
            return "failed";
    }
    return "?";
}

const char* eventName(EventKind kind) {
    switch (kind) {
        case EventKind::started:
            return "started";
        case EventKind::workerStarted:
            return "worker-started";
        case EventKind::startFailed:
            return "start-failed";
        case EventKind::workerEnded:
            return "worker-ended";
        case EventKind::drainBegan:
            return "drain-began";
        case EventKind::drainEnded:
            return "drain-ended";
        case EventKind::changeSeen:
            return "change-seen";
        case EventKind::changeApplied:
            return "change-applied";
        case EventKind::changeFailed:
            return "change-failed";
        case EventKind::portHeld:
            return "port-held";
        case EventKind::portTaken:
            return "port-taken";
        case EventKind::request:
            return "request";
    }
    return "?";
}

const char* restartStateName(RestartState state) {
    switch (state) {
        case RestartState::none:
            return "none";
        case RestartState::running:
            return "running";
        case RestartState::done:
            return "done";
        case RestartState::failed:
            return "failed";
    }
    return "?";
}

const char* outcomeName(RestartOutcome outcome) {
    switch (outcome) {
        case RestartOutcome::pending:
            return "pending";
        case RestartOutcome::replaced:
            return "replaced";
        case RestartOutcome::failed:
            return "failed";
        case RestartOutcome::kept:
            return "kept";
        case RestartOutcome::skipped:
            return "skipped";
    }
    return "?";
}

// Written by hand: the printf family would pull MinGW's own formatter into phpkeeper.exe.
std::string exitCodeHex(std::uint32_t code) {
    std::string text = "0x00000000";
    for (std::size_t i = text.size() - 1; code != 0; --i, code >>= 4) {
        text[i] = "0123456789ABCDEF"[code & 0xF];
    }
    return text;
}

std::string formatRequest(const Request& request) {
    const std::string start = header(kVersion) + " ";
    switch (request.verb) {
        case Verb::status:
            return start + "status";
        case Verb::stop:
            return start + "stop";
        case Verb::stopWorkers:
            return start + "stop-workers";
        case Verb::restart:
            return start + "restart" + (request.version.empty() ? "" : " " + request.version);
        case Verb::events:
            return start + "events " + std::to_string(request.after);
        case Verb::endWorker:
            return start + "end-worker " + std::to_string(request.slot) + " " +
                   std::to_string(request.processId);
    }
    return header(kVersion);
}

std::optional<int> versionOf(const std::string& text) {
    const std::string magic = std::string(kMagic) + " ";
    if (text.compare(0, magic.size(), magic) != 0) {
        return std::nullopt;
    }
    const std::size_t end = text.find_first_of(" \n", magic.size());
    return parseInt(text.substr(magic.size(), end == std::string::npos ? end : end - magic.size()));
}

std::optional<Request> parseRequest(const std::string& text, std::string& error) {
    const std::vector<std::string> words = split(text, ' ');
    if (words[0] != kMagic) {
        error = "not a phpkeeper request";
        return std::nullopt;
    }
    if (words.size() < 3) {
        error = "a request needs a version and a verb";
        return std::nullopt;
    }
    if (words[1] != std::to_string(kVersion)) {
        error = "request version " + shown(words[1]) + " is not spoken here; this supervisor " +
                "speaks version " + std::to_string(kVersion) +
                ": use the phpkeeperctl that came with it";
        return std::nullopt;
    }
    const std::string& verb = words[2];
    Request request;
    if (verb == "status" || verb == "stop" || verb == "stop-workers") {
        request.verb = verb == "status" ? Verb::status
                       : verb == "stop" ? Verb::stop
                                        : Verb::stopWorkers;
        if (words.size() != 3) {
            error = shown(verb) + " takes no arguments";
            return std::nullopt;
        }
        return request;
    }
    if (verb == "restart") {
        request.verb = Verb::restart;
        // A version folder's name may hold blanks: it is the rest of the line.
        const std::size_t prefix = words[0].size() + words[1].size() + verb.size() + 3;
        request.version = text.size() > prefix ? text.substr(prefix) : std::string();
        if (words.size() > 3 && request.version.empty()) {
            error = "'restart' takes a version folder name, or nothing";
            return std::nullopt;
        }
        return request;
    }
    if (verb == "events") {
        request.verb = Verb::events;
        const auto after = words.size() == 4 ? parseMs(words[3]) : std::nullopt;
        if (words.size() > 4 || (words.size() == 4 && !after)) {
            error = "'events' takes the sequence number to list the events after, or nothing";
            return std::nullopt;
        }
        request.after = after.value_or(0);
        return request;
    }
    if (verb == "end-worker") {
        request.verb = Verb::endWorker;
        const auto slot = words.size() == 5 ? parseInt(words[3]) : std::nullopt;
        const auto processId = words.size() == 5 ? parseId(words[4]) : std::nullopt;
        if (!slot || *slot < 1 || !processId || *processId == 0) {
            error = "'end-worker' takes a slot number (from 1) and a process ID";
            return std::nullopt;
        }
        request.slot = *slot;
        request.processId = *processId;
        return request;
    }
    error = "unknown request " + shown(verb);
    return std::nullopt;
}

std::string okReply(const std::string& records) {
    return header(kVersion) + " ok\n" + records;
}

std::string errorReply(const std::string& message, int version) {
    return header(version) + " error " + field(message) + "\n";
}

std::string formatStatus(const StatusReport& report) {
    const SettingsStatus& settings = report.settings;
    const auto number = [](auto value) { return std::to_string(value); };
    std::string records = join({"supervisor", number(report.uptimeMs), field(report.folder)});
    records += join({"config", settings.fileFound ? "found" : "missing", field(settings.file)});
    records += join({"setting", "path", field(settings.path)});
    records += join({"setting", "phpver", field(settings.phpver)});
    records += join({"setting", "phpnum", field(settings.phpnum), number(settings.phpnumRead),
                     number(settings.workersPerVersion)});
    records += join({"setting", "phpvers", field(settings.phpvers)});
    records +=
        join({"setting", "phplisten", field(settings.phplisten), formName(settings.listenForm)});
    records +=
        join({"setting", "phpwatch", field(settings.phpwatch), settings.watching ? "on" : "off"});
    for (const PoolStatus& pool : report.pools) {
        records += join({"pool", field(pool.version), number(pool.port), formName(pool.form),
                         portStateName(pool.portState), pool.exeFound ? "found" : "missing",
                         field(pool.exePath)});
    }
    for (const WatchStatus& watch : report.watches) {
        records += join({"watch", watch.watched ? "watched" : "unwatched", field(watch.folder)});
    }
    for (const PortHolder& holder : report.holders) {
        records += join(
            {"holder", number(holder.port), number(holder.processId), field(holder.imagePath)});
    }
    for (const SlotStatus& slot : report.slots) {
        records +=
            join({"slot", number(slot.slot), field(slot.version), number(slot.port),
                  number(slot.processId), stateName(slot.state), number(slot.uptimeMs),
                  number(slot.starts), exitOrDash(slot.lastExitCode),
                  slot.lastEndRequested ? "1" : "0", number(slot.nextTryMs), field(slot.exePath)});
    }
    for (const DrainingStatus& drained : report.draining) {
        records += join({"draining", number(drained.processId), field(drained.version),
                         number(drained.port), number(drained.slot), reasonName(drained.reason),
                         number(drained.forMs), number(drained.leftMs)});
    }
    const RestartStatus& restart = report.restart;
    if (restart.state != RestartState::none) {
        records += join({"restart", number(restart.id), restartStateName(restart.state),
                         field(restart.version), field(restart.failure)});
        for (const RestartSlotStatus& slot : restart.slots) {
            records += join({"restarted", number(restart.id), number(slot.slot),
                             number(slot.before), number(slot.after), outcomeName(slot.outcome),
                             exitOrDash(slot.exitCode), number(slot.lifeMs)});
        }
    }
    const ChangeStatus& change = report.change;
    if (change.id != 0) {
        records += join({"change", number(change.id), changeStateName(change.state),
                         number(change.seenAtMs), exitOrDash(change.exitCode), field(change.what),
                         field(change.failure)});
    }
    return records + "end\n";
}

std::string formatEvents(const EventsReply& reply) {
    const auto number = [](auto value) { return std::to_string(value); };
    std::string records = join({"events", number(reply.oldest), number(reply.newest)});
    for (const Event& event : reply.events) {
        records += join({"event", number(event.sequence), number(event.wallMs),
                         eventName(event.kind), number(event.slot), field(event.version),
                         number(event.processId), exitOrDash(event.exitCode), number(event.lifeMs),
                         event.flag ? "1" : "0", field(event.text)});
    }
    return records + "end\n";
}

std::string formatEnded(const EndedWorker& ended) {
    return join({"ended", std::to_string(ended.slot), std::to_string(ended.processId)}) + "end\n";
}

std::optional<Reply> parseReply(const std::string& text) {
    const std::size_t lineEnd = text.find('\n');
    if (lineEnd == std::string::npos) {
        return std::nullopt;
    }
    const std::string first = text.substr(0, lineEnd);
    const std::string ok = header(kVersion) + " ok";
    const std::string error = header(kVersion) + " error ";
    Reply reply;
    if (first == ok) {
        reply.ok = true;
        reply.records = text.substr(lineEnd + 1);
        return reply;
    }
    if (first.compare(0, error.size(), error) == 0) {
        reply.error = first.substr(error.size());
        return reply;
    }
    return std::nullopt;
}

std::optional<StatusReport> parseStatus(const std::string& records) {
    const auto lines = recordLines(records);
    if (!lines) {
        return std::nullopt;
    }
    StatusReport report;
    for (const std::string& line : *lines) {
        if (!readRecord(split(line, '\t'), report)) {
            return std::nullopt;
        }
    }
    return report;
}

std::optional<EventsReply> parseEvents(const std::string& records) {
    const auto lines = recordLines(records);
    if (!lines || lines->empty()) {
        return std::nullopt;
    }
    EventsReply reply;
    const Fields range = split(lines->front(), '\t');
    const auto oldest =
        range.size() == 3 && range[0] == "events" ? parseMs(range[1]) : std::nullopt;
    const auto newest =
        range.size() == 3 && range[0] == "events" ? parseMs(range[2]) : std::nullopt;
    if (!oldest || !newest) {
        return std::nullopt;
    }
    reply.oldest = *oldest;
    reply.newest = *newest;
    for (std::size_t i = 1; i < lines->size(); ++i) {
        const Fields f = split((*lines)[i], '\t');
        if (f[0] == "event" && !readEvent(f, reply)) {
            return std::nullopt;
        }
    }
    return reply;
}

}  // namespace protocol
