// Starts workers hidden and writes their records into the worker table.
#include "workers/launcher.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>

#include "workers/events.h"
#include "workers/listeners.h"

namespace {

void noteStart(WorkerRecord& record, ProcessId processId) {
    record.processId = processId;
    record.startedAtMs = platform::nowMs();
    record.starts += processId != 0 ? 1u : 0u;
    record.endRequested = false;
    record.failing = false;
}

void appendRecord(int versionIndex, const Text& exePath, const Text& arguments,
                  ProcessId processId) {
    WorkerRecord record;
    record.exePath = exePath;
    record.arguments = arguments;
    record.versionIndex = versionIndex < 1 ? 1 : versionIndex;
    noteStart(record, processId);
    Workers.push_back(std::move(record));
}

// The caller may pass the record's own fields; std::string assignment copies before it
// releases, so that is safe.
void overwriteRecord(int slot, const Text& exePath, const Text& arguments, ProcessId processId) {
    WorkerRecord& record = Workers[static_cast<std::size_t>(slot) - 1];
    // Whatever the record held is no longer watched, so its handle must not outlive it.
    platform::releaseProcessHold(record.processId);
    record.exePath = exePath;
    record.arguments = arguments;
    noteStart(record, processId);
}

// A pool waiting for its port starts nothing, and that is told by the port's own events.
void noteStartEvent(int slot, ProcessId processId) {
    const WorkerRecord& record = Workers[static_cast<std::size_t>(slot) - 1];
    const Pool* pool = poolOf(record.versionIndex);
    if (processId == 0 && pool != nullptr && waitsForPort(*pool)) {
        return;
    }
    noteWorkerStarted(slot, processId, record.exePath, false);
}

// A pool added by a change of the configuration sits past the index its port would follow from,
// so its own port is the one to name.
Text commandLineFor(int versionIndex, const Text& exePath) {
    const Pool* pool = poolOf(versionIndex);
    if (pool == nullptr) {
        return ownSocketCommandLine(portOf(versionIndex));
    }
    if (pool->form == ListenForm::shared) {
        return sharedListenerCommandLine(exePath);
    }
    return ownSocketCommandLine(pool->port);
}

// PHP reads the variable with atoi into an int: leading blanks, a sign, digits up to the first
// non-digit. Only a limit of 1 or more is spread; 0 (never) and what PHP would refuse, such as a
// negative number, are passed on as they are.
std::optional<std::uint32_t> positiveLimitOf(const Text& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        ++i;
    }
    if (i < text.size() && text[i] == '+') {
        ++i;
    }
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && value <= INT32_MAX; ++i) {
        value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (value == 0 || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

std::uint32_t nextDraw() {
    static std::minstd_rand generator(
        static_cast<std::minstd_rand::result_type>(platform::nowMs()));
    return static_cast<std::uint32_t>(generator());
}

}  // namespace

int portOf(int versionIndex) {
    return versionIndex <= 1 ? 9000 : 8999 + versionIndex;
}

Text portText(int versionIndex) {
    return std::to_string(portOf(versionIndex));
}

Text ownSocketCommandLine(int port) {
    return Text(" -b ") + kWorkerAddress + ":" + std::to_string(port);
}

Text sharedListenerCommandLine(const Text& exePath) {
    return "\"" + exePath + "\"";
}

std::uint32_t spreadMaxRequests(std::uint32_t base, std::uint32_t draw) {
    const std::uint32_t reach = base / 10;
    if (reach == 0) {
        return base;
    }
    const std::uint64_t offset = draw % (2 * static_cast<std::uint64_t>(reach) + 1);
    const std::uint64_t spread = base - reach + offset;
    // PHP keeps the limit in an int; past its top a limit would read as a small or negative one.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(spread, INT32_MAX));
}

std::optional<std::uint32_t> inheritedMaxRequests() {
    const auto value = platform::environmentVariable("PHP_FCGI_MAX_REQUESTS");
    return value ? positiveLimitOf(*value) : kPhpDefaultMaxRequests;
}

std::vector<std::pair<Text, std::optional<Text>>> sharedWorkerEnvironment() {
    std::vector<std::pair<Text, std::optional<Text>>> changes = {
        {"PHP_FCGI_CHILDREN", std::nullopt}};
    if (const auto limit = inheritedMaxRequests()) {
        changes.emplace_back("PHP_FCGI_MAX_REQUESTS",
                             std::to_string(spreadMaxRequests(*limit, nextDraw())));
    }
    return changes;
}

ProcessId startWorker(int versionIndex, const Text& exePath, const Text& arguments) {
    platform::WorkerStart start{exePath, arguments, SystemDirectory, 0, {}};
    const Pool* pool = poolOf(versionIndex);
    if (pool != nullptr && pool->form == ListenForm::shared) {
        // The listener is opened before the pool's first worker, so that no worker of a pool
        // that cannot serve is started.
        if (!listenFor(versionIndex)) {
            return 0;
        }
        start.sharedPort = pool->port;
        start.environment = sharedWorkerEnvironment();
    }
    return platform::spawnWorker(start);
}

void launchWorkers(int versionIndex, int count, const Text& exePath, int slot, Text& arguments) {
    const int pool =
        slot > 0 ? Workers[static_cast<std::size_t>(slot) - 1].versionIndex : versionIndex;
    for (int pass = 1; pass <= count; ++pass) {
        if (arguments.empty()) {
            arguments = commandLineFor(pool, exePath);
        }
        const ProcessId processId = startWorker(pool, exePath, arguments);
        if (slot > 0) {
            overwriteRecord(slot, exePath, arguments, processId);
        } else {
            appendRecord(versionIndex, exePath, arguments, processId);
        }
        noteStartEvent(slot > 0 ? slot : static_cast<int>(Workers.size()), processId);
    }
}
