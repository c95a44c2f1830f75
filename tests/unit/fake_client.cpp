// The scripted client seam of the tool's unit tests.
#include "fake_client.h"

#include <algorithm>
#include <map>
#include <memory>

namespace fake_client {

namespace {

World TheWorld;

FakeSupervisor* supervisorOf(const client::Supervisor& supervisor) {
    return supervisor.id < TheWorld.supervisors.size() ? &TheWorld.supervisors[supervisor.id]
                                                       : nullptr;
}

bool hasEnded(const std::optional<std::uint64_t>& endsAtMs) {
    return endsAtMs && *endsAtMs <= TheWorld.now;
}

// Moves the clock to the end, or by the whole time when it does not come within it.
bool waitUntil(const std::optional<std::uint64_t>& endsAtMs, std::uint64_t timeoutMs) {
    if (endsAtMs && *endsAtMs <= TheWorld.now + timeoutMs) {
        TheWorld.now = std::max(TheWorld.now, *endsAtMs);
        return true;
    }
    TheWorld.now += timeoutMs;
    return false;
}

}  // namespace

World& world() {
    return TheWorld;
}

void reset() {
    TheWorld = World();
}

FakeProcess* process(std::uint32_t processId) {
    for (FakeProcess& process : TheWorld.processes) {
        if (process.processId == processId) {
            return &process;
        }
    }
    return nullptr;
}

client::Answer replied(const std::string& text) {
    return {client::AnswerKind::replied, text, ""};
}

client::Answer timedOut() {
    return {client::AnswerKind::timedOut, "", ""};
}

std::function<client::Answer(const std::string&)> inTurn(std::vector<client::Answer> answers) {
    auto next = std::make_shared<std::size_t>(0);
    return [answers, next](const std::string&) {
        const client::Answer answer = answers.at(std::min(*next, answers.size() - 1));
        ++*next;
        return answer;
    };
}

std::string gbkToUtf8(const std::string& gbk) {
    static const std::map<std::string, std::string> kCharacters = {
        {"\xB0\xFC", "\xE5\x8C\x85"},  // 包
        {"\x81\x5C", "\xE4\xB9\x97"},  // 乗, whose trail byte is a backslash
        {"\xD6\xD0", "\xE4\xB8\xAD"},  // 中
        {"\xCE\xC4", "\xE6\x96\x87"},  // 文
    };
    std::string utf8;
    for (std::size_t i = 0; i < gbk.size(); ++i) {
        const auto byte = static_cast<unsigned char>(gbk[i]);
        if (byte < 0x80) {
            utf8 += gbk[i];
            continue;
        }
        if (byte == 0x80 || byte == 0xFF || i + 1 == gbk.size()) {
            utf8 += '?';
            continue;
        }
        const auto known = kCharacters.find(gbk.substr(i, 2));
        utf8 += known == kCharacters.end() ? "?" : known->second;
        ++i;
    }
    return utf8;
}

std::string latin1ToUtf8(const std::string& latin1) {
    std::string utf8;
    for (const char c : latin1) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            utf8 += c;
        } else {
            utf8 += static_cast<char>(0xC0 | byte >> 6);
            utf8 += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    return utf8;
}

}  // namespace fake_client

namespace client {

using fake_client::TheWorld;

std::vector<Supervisor> findSupervisors() {
    std::vector<Supervisor> found;
    for (std::size_t i = 0; i < TheWorld.supervisors.size(); ++i) {
        if (!fake_client::hasEnded(TheWorld.supervisors[i].endsAtMs)) {
            found.push_back({i, TheWorld.supervisors[i].processId});
        }
    }
    return found;
}

Answer ask(const Supervisor& supervisor, const std::string& request,
           const std::function<void(const std::string&)>& whileInside) {
    fake_client::FakeSupervisor* asked = fake_client::supervisorOf(supervisor);
    if (asked == nullptr || fake_client::hasEnded(asked->endsAtMs)) {
        return {AnswerKind::notSent, "", "SendMessageTimeout failed (error 1400)"};
    }
    asked->requests.push_back(request);
    const Answer answer = asked->answer(request);
    if (answer.kind == AnswerKind::timedOut) {
        TheWorld.now += kAnswerTimeoutMs;
    }
    if (answer.kind == AnswerKind::replied && whileInside) {
        whileInside(answer.text);
    }
    for (fake_client::FakeProcess& process : TheWorld.processes) {
        process.opens = process.opens && !process.goneAfterAnswer;
    }
    return answer;
}

std::string askToClose(const Supervisor& supervisor) {
    fake_client::FakeSupervisor* asked = fake_client::supervisorOf(supervisor);
    asked->requests.push_back("close");
    if (!asked->closeFailure.empty()) {
        return asked->closeFailure;
    }
    if (asked->endsAfterCloseMs && !asked->endsAtMs) {
        asked->endsAtMs = TheWorld.now + *asked->endsAfterCloseMs;
    }
    return "";
}

bool waitForEnd(const Supervisor& supervisor, std::uint64_t timeoutMs) {
    return fake_client::waitUntil(fake_client::supervisorOf(supervisor)->endsAtMs, timeoutMs);
}

bool holdProcess(std::uint32_t processId) {
    fake_client::FakeProcess* process = fake_client::process(processId);
    if (process == nullptr || !process->opens) {
        return false;
    }
    process->held = true;
    return true;
}

std::optional<std::string> heldImage(std::uint32_t processId) {
    const fake_client::FakeProcess* process = fake_client::process(processId);
    if (process == nullptr || !process->held || process->image.empty()) {
        return std::nullopt;
    }
    return process->image;
}

std::optional<std::uint32_t> heldExitCode(std::uint32_t processId) {
    const fake_client::FakeProcess* process = fake_client::process(processId);
    if (process == nullptr || !process->held || !fake_client::hasEnded(process->endsAtMs)) {
        return std::nullopt;
    }
    return process->exitCode;
}

bool endHeldProcess(std::uint32_t processId, std::uint32_t exitCode) {
    fake_client::FakeProcess* process = fake_client::process(processId);
    if (process == nullptr || !process->held || process->resistsEnd) {
        return false;
    }
    if (!fake_client::hasEnded(process->endsAtMs)) {
        process->endsAtMs = TheWorld.now;
        process->exitCode = exitCode;
        process->endedByTool = true;
    }
    return true;
}

bool waitForHeldProcesses(const std::vector<std::uint32_t>& processIds, std::uint64_t timeoutMs) {
    std::optional<std::uint64_t> last = TheWorld.now;
    for (const std::uint32_t processId : processIds) {
        const fake_client::FakeProcess* process = fake_client::process(processId);
        if (process == nullptr || !process->endsAtMs) {
            last.reset();
            break;
        }
        last = std::max(*last, *process->endsAtMs);
    }
    return fake_client::waitUntil(last, timeoutMs);
}

void releaseHeldProcess(std::uint32_t processId) {
    if (fake_client::FakeProcess* process = fake_client::process(processId)) {
        process->held = false;
    }
}

void sleepMs(std::uint64_t ms) {
    TheWorld.now += ms;
}

std::uint64_t nowMs() {
    return TheWorld.now;
}

bool pauseBeforeNextLook(std::uint64_t ms) {
    if (TheWorld.pauses == TheWorld.pausesBeforeCtrlC) {
        return false;
    }
    ++TheWorld.pauses;
    TheWorld.now += ms;
    return true;
}

std::uint64_t wallClockMs() {
    return TheWorld.now + TheWorld.wallMinusNowMs;
}

// Days since 1970-01-01 to the Gregorian calendar, counted in eras of 400 years from 0000-03-01.
LocalTime localTime(std::uint64_t wallMs) {
    const long long shifted = static_cast<long long>(wallMs) + TheWorld.utcOffsetMinutes * 60000LL;
    const long long msOfDay = (shifted % 86400000 + 86400000) % 86400000;
    const long long days = (shifted - msOfDay) / 86400000 + 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthFromMarch = (5 * dayOfYear + 2) / 153;
    const long long month = monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9;
    LocalTime time;
    time.year = static_cast<int>(yearOfEra + era * 400 + (month <= 2 ? 1 : 0));
    time.month = static_cast<int>(month);
    time.day = static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1);
    time.hour = static_cast<int>(msOfDay / 3600000);
    time.minute = static_cast<int>(msOfDay / 60000 % 60);
    time.second = static_cast<int>(msOfDay / 1000 % 60);
    time.millisecond = static_cast<int>(msOfDay % 1000);
    time.offsetMinutes = TheWorld.utcOffsetMinutes;
    return time;
}

void writeOut(const std::string& utf8) {
    TheWorld.out += utf8;
    TheWorld.outWrites.push_back({TheWorld.now, utf8});
}

void writeError(const std::string& utf8) {
    TheWorld.err += utf8;
}

std::string ansiToUtf8(const std::string& ansi) {
    return TheWorld.ansiToUtf8(ansi);
}

}  // namespace client
