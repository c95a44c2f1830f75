// The tool's scripted client seam; fake_platform is the supervisor's, and a different one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/client.h"

// The clock moves only when the tool sleeps or waits, so a test of a 45 s deadline takes no time.
namespace fake_client {

struct FakeSupervisor {
    std::uint32_t processId = 0;
    // Its answer to each request; the test's script.
    std::function<client::Answer(const std::string& request)> answer;
    std::string closeFailure;  // the close request fails with this
    std::optional<std::uint64_t> endsAtMs;
    // Once it takes the close request, it ends this much later; nothing: it runs on.
    std::optional<std::uint64_t> endsAfterCloseMs = 100;
    std::vector<std::string> requests;  // in order; "close" for the close request
};

struct FakeProcess {
    std::uint32_t processId = 0;
    std::string image;  // in the ANSI code page; empty when Windows does not say
    bool opens = true;
    std::optional<std::uint64_t> endsAtMs;  // nothing: it runs on
    std::uint32_t exitCode = 0;
    bool resistsEnd = false;
    // Its ID passes on once the supervisor is out of its answer: it can only be opened inside.
    bool goneAfterAnswer = false;

    bool held = false;
    bool endedByTool = false;
};

// The test's own code page, a few GBK characters as a Chinese Windows has them: a lead byte
// 0x81..0xFE takes the byte after it, whatever that is, as Windows does.
std::string gbkToUtf8(const std::string& gbk);
// Code page 1252 as Windows converts it at its gaps: 0x81, 0x8D, 0x8F, 0x90 and 0x9D become the C1
// controls of the same number. Every other byte is taken for Latin-1 here.
std::string latin1ToUtf8(const std::string& latin1);

// One write to the console, and when it came.
struct Write {
    std::uint64_t atMs = 0;
    std::string text;
};

struct World {
    std::vector<FakeSupervisor> supervisors;
    std::vector<FakeProcess> processes;
    std::uint64_t now = 50000;
    // The wall clock runs with `now`: at the start it is 2026-12-12 13:00:00.000 UTC.
    std::uint64_t wallMinusNowMs = 1797080400000 - 50000;
    // The local calendar is UTC moved by this much, all year round.
    int utcOffsetMinutes = 0;
    // Ctrl+C comes at the look after this many pauses; a follow that never ends fails its test
    // instead of hanging it.
    std::size_t pausesBeforeCtrlC = 10000;
    std::size_t pauses = 0;
    std::function<std::string(const std::string&)> ansiToUtf8 = gbkToUtf8;
    std::string out;
    std::string err;
    std::vector<Write> outWrites;
};

World& world();
void reset();
FakeProcess* process(std::uint32_t processId);

client::Answer replied(const std::string& text);
client::Answer timedOut();
// Each request gets the next of `answers`; the last one is given again.
std::function<client::Answer(const std::string&)> inTurn(std::vector<client::Answer> answers);

}  // namespace fake_client
