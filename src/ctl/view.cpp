// The status table, the JSON document and the words for exit codes.
#include "ctl/view.h"

#include <algorithm>

#include "ctl/json.h"
#include "ctl/times.h"

namespace ctl {

namespace {

struct ExitWord {
    std::uint32_t code;
    const char* word;
};

// The NTSTATUS values a php-cgi.exe is seen to end with, and its own clean end.
constexpr ExitWord kExitWords[] = {
    {0x00000000, "recycled"},
    {0xC0000005, "crashed: access violation"},
    {0xC000001D, "crashed: illegal instruction"},
    {0xC0000094, "crashed: integer divide by zero"},
    {0xC00000FD, "crashed: stack overflow"},
    {0xC0000409, "crashed: stack buffer overrun"},
    {0xC0000374, "crashed: heap corruption"},
    {0xC0000017, "out of memory"},
    {0xC000007B, "not a valid program for this Windows (32/64-bit?)"},
    {0xC0000135, "DLL not found"},
    {0xC0000139, "DLL entry point not found"},
    {0xC0000142, "DLL failed to initialize"},
    {0xC000013A, "ended by Ctrl+C"},
};

std::string orEmpty(const std::string& value) {
    return value.empty() ? "(empty)" : value;
}

// The columns a text takes on a console: a UTF-8 character takes one, and two for the wide
// characters of East Asian scripts, so that a table with a Chinese folder name stays aligned.
std::size_t displayWidth(const std::string& utf8) {
    std::size_t width = 0;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        std::uint32_t code = length == 1 ? lead : lead & (0x7Fu >> length);
        for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
            code = code << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3Fu);
        }
        const bool wide =
            (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0xA4CF) ||
            (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF) ||
            (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60) ||
            (code >= 0xFFE0 && code <= 0xFFE6) || code >= 0x20000;
        width += wide ? 2 : 1;
        i += length;
    }
    return width;
}

std::string padded(const std::string& text, std::size_t width) {
    const std::size_t taken = displayWidth(text);
    return taken >= width ? text : text + std::string(width - taken, ' ');
}

// A slot belongs to the pool of its version on its port.
const protocol::PoolStatus* poolOfSlot(const protocol::StatusReport& report,
                                       const protocol::SlotStatus& slot) {
    for (const protocol::PoolStatus& pool : report.pools) {
        if (pool.port == slot.port && pool.version == slot.version) {
            return &pool;
        }
    }
    return nullptr;
}

// What is known of the slot beyond its columns: why it waits, and until when.
std::string slotNote(const protocol::StatusReport& report, const protocol::SlotStatus& slot) {
    const std::string next = "next try in " + duration(slot.nextTryMs);
    const protocol::PoolStatus* pool = poolOfSlot(report, slot);
    switch (slot.state) {
        case protocol::SlotState::running:
            return "";
        case protocol::SlotState::failing:
            return "failed to start; " + next;
        case protocol::SlotState::notStarted:
            if (pool != nullptr && !pool->exeFound) {
                return "the executable does not exist: " + slot.exePath + "; " + next;
            }
            return "could not start " + slot.exePath + "; " + next;
        case protocol::SlotState::waitingForPort:
            // The pool's lines above say who has the port, and what to do about it.
            return "waits for port " + std::to_string(slot.port) + "; see its pool above";
    }
    return "";
}

// The columns a person reads at a glance; the last one, untitled, says why a slot waits.
std::vector<std::vector<std::string>> slotRows(const protocol::StatusReport& report) {
    std::vector<std::vector<std::string>> rows = {
        {"SLOT", "VERSION", "PORT", "PID", "STATE", "UPTIME", "STARTS", "LAST EXIT", ""}};
    for (const protocol::SlotStatus& slot : report.slots) {
        const bool running = slot.state == protocol::SlotState::running;
        rows.push_back(
            {std::to_string(slot.slot), orEmpty(slot.version), std::to_string(slot.port),
             running ? std::to_string(slot.processId) : "-", protocol::stateName(slot.state),
             running ? duration(slot.uptimeMs) : "-", std::to_string(slot.starts),
             slot.lastExitCode ? exitText(*slot.lastExitCode, slot.lastEndRequested) : "-",
             slotNote(report, slot)});
    }
    return rows;
}

std::string alignedTable(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows) {
        for (std::size_t column = 0; column < row.size(); ++column) {
            widths[column] = std::max(widths[column], displayWidth(row[column]));
        }
    }
    std::string table;
    for (const auto& row : rows) {
        std::string line = " ";
        for (std::size_t column = 0; column < row.size(); ++column) {
            line += " " + padded(row[column], column + 1 < row.size() ? widths[column] + 1 : 0);
        }
        table += line.erase(line.find_last_not_of(' ') + 1) + "\n";
    }
    return table;
}

// Several holders are joined with "and"; one that Windows would not name is said so.
std::string holdersText(const std::vector<protocol::PortHolder>& holders) {
    if (holders.empty()) {
        return "a program Windows does not name";
    }
    std::string text;
    for (std::size_t i = 0; i < holders.size(); ++i) {
        const protocol::PortHolder& holder = holders[i];
        text += i == 0 ? "" : i + 1 == holders.size() ? " and " : ", ";
        if (holder.processId == 0) {
            text += "a program Windows does not name";
        } else if (holder.imagePath.empty()) {
            text += "process " + std::to_string(holder.processId) +
                    ", whose program Windows does not name";
        } else {
            text += std::to_string(holder.processId) + " " + holder.imagePath;
        }
    }
    return text;
}

std::vector<protocol::PortHolder> holdersOf(const protocol::PoolStatus& pool,
                                            const std::vector<protocol::PortHolder>& holders) {
    std::vector<protocol::PortHolder> found;
    for (const protocol::PortHolder& holder : holders) {
        if (holder.port == pool.port) {
            found.push_back(holder);
        }
    }
    return found;
}

// The listener under the pool's line, and while another program has its port, who that is and
// what to do about it.
std::string poolStateLines(const protocol::PoolStatus& pool,
                           const std::vector<protocol::PortHolder>& allHolders) {
    const std::string indent(16, ' ');
    const std::string port = std::to_string(pool.port);
    switch (pool.portState) {
        case protocol::PortState::own:
            return indent + "each worker binds port " + port + " itself\n";
        case protocol::PortState::listening:
            return indent + "shared listener, listening\n";
        case protocol::PortState::held:
            break;
    }
    const std::vector<protocol::PortHolder> holders = holdersOf(pool, allHolders);
    std::string text = indent + "shared listener, waiting for port " + port + ": held by " +
                       holdersText(holders) + "\n";
    if (heldByEarlierWorkers(pool, holders)) {
        std::string ids;
        for (const protocol::PortHolder& holder : holders) {
            const bool named = holder.processId != 0 && !holder.imagePath.empty();
            ids += named ? " /pid " + std::to_string(holder.processId) : "";
        }
        text += indent +
                "these are workers of an earlier run: they finish on their own; to end them now, "
                "run taskkill" +
                ids + " or use Task Manager\n";
    }
    return text;
}

// "running (restart 4, every slot): 1 replaced, 2 pending"
std::string restartText(const protocol::RestartStatus& restart) {
    std::string counts;
    for (const protocol::RestartOutcome outcome :
         {protocol::RestartOutcome::replaced, protocol::RestartOutcome::pending,
          protocol::RestartOutcome::failed, protocol::RestartOutcome::kept,
          protocol::RestartOutcome::skipped}) {
        const auto count =
            std::count_if(restart.slots.begin(), restart.slots.end(),
                          [outcome](const auto& slot) { return slot.outcome == outcome; });
        if (count != 0) {
            counts += (counts.empty() ? "" : ", ") + std::to_string(count) + " " +
                      protocol::outcomeName(outcome);
        }
    }
    return std::string(protocol::restartStateName(restart.state)) + " (restart " +
           std::to_string(restart.id) + ", " +
           (restart.version.empty() ? "every slot" : "version " + restart.version) + ")" +
           (counts.empty() ? "" : ": " + counts);
}

std::vector<std::vector<std::string>> drainingRows(const protocol::StatusReport& report) {
    std::vector<std::vector<std::string>> rows = {
        {"DRAINING", "VERSION", "PORT", "SLOT", "WHY", "ASKED", "ENDED IN"}};
    for (const protocol::DrainingStatus& drained : report.draining) {
        rows.push_back({std::to_string(drained.processId), orEmpty(drained.version),
                        std::to_string(drained.port),
                        drained.slot == 0 ? "-" : std::to_string(drained.slot),
                        protocol::reasonName(drained.reason), duration(drained.forMs) + " ago",
                        duration(drained.leftMs)});
    }
    return rows;
}

// The php.ini beside a pool's executable, which its workers read.
std::string phpIniOf(const protocol::PoolStatus& pool) {
    const std::size_t separator = pool.exePath.find_last_of("\\/");
    return (separator == std::string::npos ? "" : pool.exePath.substr(0, separator + 1)) +
           "php.ini";
}

// The name a person knows a changed file by: Lanterra.ini, or the php.ini of a version; any other
// file by its path.
std::string knownFileName(const std::string& path, const protocol::StatusReport& report) {
    if (sameTextIgnoringCase(path, report.settings.file)) {
        return "Lanterra.ini";
    }
    for (const protocol::PoolStatus& pool : report.pools) {
        if (sameTextIgnoringCase(path, phpIniOf(pool))) {
            return "php.ini of " + pool.version;
        }
    }
    return path;
}

// A path that came apart is joined again as it came.
std::string changedFilesText(const protocol::StatusReport& report) {
    if (report.change.what.empty()) {
        return "the configuration";
    }
    std::string text;
    for (const std::string& file : changedFiles(report.change.what)) {
        text += (text.empty() ? "" : ", ") + knownFileName(file, report);
    }
    return text;
}

// "14:03:07: php.ini of php-8.3 applied", and for a change that failed, why, and that nothing
// was lost by it.
std::string changeText(const protocol::StatusReport& report) {
    const protocol::ChangeStatus& change = report.change;
    const std::string head = clockTime(change.seenAtMs) + ": " + changedFilesText(report);
    switch (change.state) {
        case protocol::ChangeState::none:
            return head;
        case protocol::ChangeState::applying:
            return head + " being applied";
        case protocol::ChangeState::applied:
            return head + " applied";
        case protocol::ChangeState::failed:
            break;
    }
    return head + " NOT applied" + (change.failure.empty() ? "" : ": " + change.failure) +
           (change.exitCode ? ", exit " + exitText(*change.exitCode, false) : "") +
           " (the old workers keep serving; the next save tries again)";
}

std::string phpwatchText(const protocol::SettingsStatus& settings) {
    return orEmpty(settings.phpwatch) +
           (settings.watching ? ": edits of Lanterra.ini and php.ini are applied once saved"
                              : ": off; a php.ini edit waits for phpkeeperctl restart, a "
                                "Lanterra.ini edit for a new start");
}

std::string supervisorTable(const SupervisorStatus& supervisor) {
    const protocol::StatusReport& report = supervisor.report;
    const protocol::SettingsStatus& settings = report.settings;
    std::string text = "phpkeeper (process " + std::to_string(supervisor.processId) + ") in " +
                       orEmpty(report.folder) + ", up " + duration(report.uptimeMs) + "\n";
    const auto setting = [&](const std::string& name, const std::string& value) {
        text += "  " + padded(name, 14) + value + "\n";
    };
    setting(
        "Lanterra.ini",
        settings.file + (settings.fileFound ? "" : " (not found: every setting has its default)"));
    setting("path", orEmpty(settings.path));
    setting("phpver", orEmpty(settings.phpver));
    setting("phpnum", phpnumText(settings));
    setting("phpvers", orEmpty(settings.phpvers));
    setting("phplisten",
            orEmpty(settings.phplisten) + (settings.listenForm == protocol::ListenForm::own
                                               ? ": each worker binds its own socket"
                                               : ": one listener per pool, shared by its workers"));
    setting("phpwatch", phpwatchText(settings));
    for (const protocol::WatchStatus& watch : report.watches) {
        if (!watch.watched) {
            setting("not watched",
                    watch.folder + ": Windows would not watch it, so edits there are not seen");
        }
    }
    for (const protocol::PoolStatus& pool : report.pools) {
        setting("pool", orEmpty(pool.version) + " on port " + std::to_string(pool.port) + ": " +
                            pool.exePath);
        if (!pool.exeFound) {
            text += std::string(16, ' ') +
                    "the executable does not exist; each check looks for it again\n";
        }
        text += poolStateLines(pool, report.holders);
    }
    if (report.restart.state == protocol::RestartState::running) {
        setting("restart", restartText(report.restart));
    }
    if (report.change.id != 0) {
        setting("last change", changeText(report));
    }
    text += "\n";
    if (report.slots.empty()) {
        text += "  no worker slots: phpnum gives no workers\n";
    } else {
        text += alignedTable(slotRows(report));
    }
    if (!report.draining.empty()) {
        text += "\n" + alignedTable(drainingRows(report));
    }
    return text;
}

std::string slotJson(const protocol::SlotStatus& slot) {
    const bool running = slot.state == protocol::SlotState::running;
    return std::string("{") + "\"slot\": " + jsonNumber(slot.slot) +
           ", \"version\": " + jsonText(slot.version) + ", \"port\": " + jsonNumber(slot.port) +
           ", \"pid\": " + (running ? jsonNumber(slot.processId) : "null") +
           ", \"state\": " + jsonText(protocol::stateName(slot.state)) +
           ", \"uptimeMs\": " + (running ? jsonNumber(slot.uptimeMs) : "null") +
           ", \"starts\": " + jsonNumber(slot.starts) +
           ", \"lastExitCode\": " + (slot.lastExitCode ? jsonNumber(*slot.lastExitCode) : "null") +
           ", \"lastExit\": " +
           (slot.lastExitCode ? jsonText(exitText(*slot.lastExitCode, slot.lastEndRequested))
                              : "null") +
           ", \"endedOnRequest\": " + jsonBool(slot.lastEndRequested) +
           ", \"nextTryMs\": " + (running ? "null" : jsonNumber(slot.nextTryMs)) +
           ", \"exe\": " + jsonText(slot.exePath) + "}";
}

std::string poolJson(const protocol::PoolStatus& pool,
                     const std::vector<protocol::PortHolder>& allHolders) {
    std::string holders;
    for (const protocol::PortHolder& holder : holdersOf(pool, allHolders)) {
        holders += std::string(holders.empty() ? "" : ", ") +
                   "{\"pid\": " + jsonNumber(holder.processId) +
                   ", \"image\": " + jsonText(holder.imagePath) + "}";
    }
    return "{\"version\": " + jsonText(pool.version) + ", \"port\": " + jsonNumber(pool.port) +
           ", \"exe\": " + jsonText(pool.exePath) + ", \"exeFound\": " + jsonBool(pool.exeFound) +
           ", \"form\": " + jsonText(protocol::formName(pool.form)) +
           ", \"portState\": " + jsonText(protocol::portStateName(pool.portState)) +
           ", \"holders\": [" + holders + "]}";
}

std::string drainingJson(const protocol::DrainingStatus& drained) {
    return "{\"pid\": " + jsonNumber(drained.processId) +
           ", \"version\": " + jsonText(drained.version) +
           ", \"port\": " + jsonNumber(drained.port) +
           ", \"slot\": " + jsonIdOrNull(static_cast<std::uint64_t>(drained.slot)) +
           ", \"reason\": " + jsonText(protocol::reasonName(drained.reason)) +
           ", \"forMs\": " + jsonNumber(drained.forMs) +
           ", \"leftMs\": " + jsonNumber(drained.leftMs) + "}";
}

std::string restartSlotJson(const protocol::RestartSlotStatus& slot) {
    const bool failed = slot.outcome == protocol::RestartOutcome::failed;
    return "{\"slot\": " + jsonNumber(slot.slot) + ", \"before\": " + jsonIdOrNull(slot.before) +
           ", \"after\": " + jsonIdOrNull(slot.after) +
           ", \"outcome\": " + jsonText(protocol::outcomeName(slot.outcome)) +
           ", \"exitCode\": " + (slot.exitCode ? jsonNumber(*slot.exitCode) : "null") +
           ", \"lifeMs\": " + (failed && slot.exitCode ? jsonNumber(slot.lifeMs) : "null") + "}";
}

std::string restartJson(const protocol::RestartStatus& restart) {
    if (restart.state == protocol::RestartState::none) {
        return "null";
    }
    std::vector<std::string> slots;
    for (const protocol::RestartSlotStatus& slot : restart.slots) {
        slots.push_back(restartSlotJson(slot));
    }
    return "{\"id\": " + jsonNumber(restart.id) +
           ", \"state\": " + jsonText(protocol::restartStateName(restart.state)) +
           ", \"version\": " + jsonTextOrNull(restart.version) +
           ", \"failure\": " + jsonTextOrNull(restart.failure) +
           ", \"slots\": " + jsonList(slots, "        ") + "}";
}

std::string watchJson(const protocol::WatchStatus& watch) {
    return "{\"folder\": " + jsonText(watch.folder) + ", \"watched\": " + jsonBool(watch.watched) +
           "}";
}

std::string changeJson(const protocol::ChangeStatus& change) {
    if (change.id == 0) {
        return "null";
    }
    return "{\"id\": " + jsonNumber(change.id) +
           ", \"state\": " + jsonText(protocol::changeStateName(change.state)) +
           ", \"seenAt\": " + jsonTextOrNull(isoLocalTime(change.seenAtMs)) +
           ", \"seenAtMs\": " + jsonNumber(change.seenAtMs) +
           ", \"exitCode\": " + (change.exitCode ? jsonNumber(*change.exitCode) : "null") +
           ", \"exitText\": " +
           (change.exitCode ? jsonText(exitText(*change.exitCode, false)) : "null") +
           ", \"what\": " + jsonText(change.what) +
           ", \"failure\": " + jsonTextOrNull(change.failure) + "}";
}

std::string supervisorJson(const SupervisorStatus& supervisor) {
    const protocol::StatusReport& report = supervisor.report;
    const protocol::SettingsStatus& settings = report.settings;
    std::vector<std::string> pools;
    for (const protocol::PoolStatus& pool : report.pools) {
        pools.push_back(poolJson(pool, report.holders));
    }
    std::vector<std::string> slots;
    for (const protocol::SlotStatus& slot : report.slots) {
        slots.push_back(slotJson(slot));
    }
    std::vector<std::string> draining;
    for (const protocol::DrainingStatus& drained : report.draining) {
        draining.push_back(drainingJson(drained));
    }
    const std::string indent = "      ";
    std::string json = "    {\n";
    json += indent + "\"pid\": " + jsonNumber(supervisor.processId) + ",\n";
    json += indent + "\"folder\": " + jsonText(report.folder) + ",\n";
    json += indent + "\"uptimeMs\": " + jsonNumber(report.uptimeMs) + ",\n";
    json += indent + "\"healthy\": " + jsonBool(healthy(report)) + ",\n";
    json += indent + "\"config\": {\"file\": " + jsonText(settings.file) +
            ", \"found\": " + jsonBool(settings.fileFound) + "},\n";
    json += indent + "\"settings\": {\"path\": " + jsonText(settings.path) +
            ", \"phpver\": " + jsonText(settings.phpver) +
            ", \"phpnum\": " + jsonText(settings.phpnum) +
            ", \"phpnumRead\": " + jsonNumber(settings.phpnumRead) +
            ", \"workersPerVersion\": " + jsonNumber(settings.workersPerVersion) +
            ", \"phpvers\": " + jsonText(settings.phpvers) +
            ", \"phplisten\": " + jsonText(settings.phplisten) +
            ", \"phpwatch\": " + jsonText(settings.phpwatch) +
            ", \"watching\": " + jsonBool(settings.watching) + "},\n";
    json += indent + "\"pools\": " + jsonList(pools, indent) + ",\n";
    json += indent + "\"slots\": " + jsonList(slots, indent) + ",\n";
    json += indent + "\"draining\": " + jsonList(draining, indent) + ",\n";
    std::vector<std::string> watches;
    for (const protocol::WatchStatus& watch : report.watches) {
        watches.push_back(watchJson(watch));
    }
    json += indent + "\"restart\": " + restartJson(report.restart) + ",\n";
    json += indent + "\"watches\": " + jsonList(watches, indent) + ",\n";
    json += indent + "\"change\": " + changeJson(report.change) + "\n";
    return json + "    }";
}

std::string unansweredJson(const Unanswered& unanswered) {
    return "{\"pid\": " + jsonNumber(unanswered.processId) +
           ", \"problem\": " + jsonText(unanswered.problem) + "}";
}

}  // namespace

std::string statusTable(const std::vector<SupervisorStatus>& supervisors) {
    std::string text;
    for (std::size_t i = 0; i < supervisors.size(); ++i) {
        text += (i == 0 ? "" : "\n") + supervisorTable(supervisors[i]);
    }
    return text;
}

std::string statusJson(const std::vector<SupervisorStatus>& supervisors,
                       const std::vector<Unanswered>& unanswered) {
    // Healthy only when every supervisor answered and every one of them is.
    bool allHealthy = !supervisors.empty() && unanswered.empty();
    std::vector<std::string> answered;
    for (const SupervisorStatus& supervisor : supervisors) {
        allHealthy = allHealthy && healthy(supervisor.report);
        answered.push_back(supervisorJson(supervisor).substr(4));
    }
    std::vector<std::string> silent;
    for (const Unanswered& one : unanswered) {
        silent.push_back(unansweredJson(one));
    }
    return "{\n  \"version\": " + std::to_string(protocol::kVersion) +
           ",\n  \"healthy\": " + jsonBool(allHealthy) +
           ",\n  \"supervisors\": " + jsonList(answered, "  ") +
           ",\n  \"unanswered\": " + jsonList(silent, "  ") + "\n}\n";
}

bool healthy(const protocol::StatusReport& report) {
    return !report.slots.empty() &&
           std::all_of(report.slots.begin(), report.slots.end(),
                       [](const auto& slot) { return slot.state == protocol::SlotState::running; });
}

std::string duration(std::uint64_t ms) {
    const std::uint64_t seconds = ms / 1000;
    const auto two = [](std::uint64_t value) {
        return (value < 10 ? "0" : "") + std::to_string(value);
    };
    if (seconds < 60) {
        return std::to_string(seconds) + "s";
    }
    if (seconds < 3600) {
        return std::to_string(seconds / 60) + "m " + two(seconds % 60) + "s";
    }
    if (seconds < 86400) {
        return std::to_string(seconds / 3600) + "h " + two(seconds / 60 % 60) + "m";
    }
    return std::to_string(seconds / 86400) + "d " + two(seconds / 3600 % 24) + "h";
}

std::string exitText(std::uint32_t code, bool endedOnRequest) {
    if (endedOnRequest) {
        return protocol::exitCodeHex(code) + " ended on request";
    }
    for (const ExitWord& known : kExitWords) {
        if (known.code == code) {
            return protocol::exitCodeHex(code) + " " + known.word;
        }
    }
    return protocol::exitCodeHex(code);
}

std::string phpnumText(const protocol::SettingsStatus& settings) {
    const int count = settings.workersPerVersion;
    if (count <= 0) {
        return orEmpty(settings.phpnum) + " (no workers)";
    }
    const std::string perVersion =
        std::to_string(count) + (count == 1 ? " worker" : " workers") + " per version";
    return orEmpty(settings.phpnum) + " (" + perVersion +
           (settings.phpnumRead > count ? ": at most " + std::to_string(count) : "") + ")";
}

bool sameTextIgnoringCase(const std::string& a, const std::string& b) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

std::string fileNameOf(const std::string& path) {
    const std::size_t separator = path.find_last_of("\\/");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::vector<std::string> changedFiles(const std::string& what) {
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= what.size()) {
        const std::size_t end = std::min(what.find(", ", start), what.size());
        files.push_back(what.substr(start, end - start));
        start = end + 2;
    }
    return files;
}

bool heldByEarlierWorkers(const protocol::PoolStatus& pool,
                          const std::vector<protocol::PortHolder>& holders) {
    bool anyNamed = false;
    for (const protocol::PortHolder& holder : holders) {
        if (holder.port != pool.port || holder.processId == 0 || holder.imagePath.empty()) {
            continue;
        }
        if (!sameTextIgnoringCase(holder.imagePath, pool.exePath)) {
            return false;
        }
        anyNamed = true;
    }
    return anyNamed;
}

}  // namespace ctl
