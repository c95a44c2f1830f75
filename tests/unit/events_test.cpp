// The journal: a ring of the last events, asked for from a sequence number a page at a time, and
// what the supervisor's main operations write into it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "fixture.h"
#include "workers/events.h"

namespace {

using Lines = std::vector<std::string>;

struct AskCase {
    const char* name;
    std::uint64_t recorded;
    std::uint64_t after;
    std::uint64_t oldest;  // what the reply says is kept
    std::uint64_t newest;
    std::uint64_t first;  // the events it carries, first..last; 0: none
    std::uint64_t last;
};

void PrintTo(const AskCase& c, std::ostream* out) {
    *out << c.name;
}

class RingTest : public FakePlatformTest, public ::testing::WithParamInterface<AskCase> {};

// Each event carries its own number in its text and is recorded a millisecond after the one
// before, so an event handed out under another's number, or out of order, shows.
TEST_P(RingTest, HandsOutTheKeptEventsAfterTheOneAskedFor) {
    const AskCase& c = GetParam();
    const std::uint64_t startMs = platform::wallClockMs();
    for (std::uint64_t n = 1; n <= c.recorded; ++n) {
        fake::advance(1);
        protocol::Event event;
        event.kind = protocol::EventKind::request;
        event.text = std::to_string(n);
        recordEvent(event);
    }

    const protocol::EventsReply reply = eventsAfter(c.after);
    EXPECT_EQ(reply.oldest, c.oldest);
    EXPECT_EQ(reply.newest, c.newest);
    const std::uint64_t count = c.first == 0 ? 0 : c.last - c.first + 1;
    ASSERT_EQ(reply.events.size(), count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const protocol::Event& event = reply.events[i];
        EXPECT_EQ(event.sequence, c.first + i);
        EXPECT_EQ(event.text, std::to_string(c.first + i));
        EXPECT_EQ(event.wallMs, startMs + c.first + i);
    }
}

constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Values, RingTest,
    ::testing::Values(AskCase{"nothing_recorded", 0, 0, 0, 0, 0, 0},
                      AskCase{"all_in_order", 30, 0, 1, 30, 1, 30},
                      AskCase{"after_a_sequence_number", 30, 10, 1, 30, 11, 30},
                      AskCase{"after_the_newest", 30, 30, 1, 30, 0, 0},
                      // A supervisor started since counts from 1 again.
                      AskCase{"after_a_number_not_yet_given", 30, 31, 1, 30, 0, 0},
                      AskCase{"after_the_largest_number", 30, kLargest, 1, 30, 0, 0},
                      AskCase{"first_page_of_150", 150, 0, 1, 150, 1, 100},
                      AskCase{"second_page_of_150", 150, 100, 1, 150, 101, 150},
                      AskCase{"full", 500, 450, 1, 500, 451, 500},
                      AskCase{"one_past_full", 501, 0, 2, 501, 2, 101},
                      AskCase{"wrapped_from_the_start", 1234, 0, 735, 1234, 735, 834},
                      AskCase{"wrapped_after_a_forgotten_one", 1234, 700, 735, 1234, 735, 834},
                      AskCase{"wrapped_after_the_oldest", 1234, 735, 735, 1234, 736, 835},
                      AskCase{"wrapped_across_the_ring_end", 1234, 990, 735, 1234, 991, 1090},
                      AskCase{"wrapped_last_page", 1234, 1200, 735, 1234, 1201, 1234}),
    CaseName{});

class JournalTest : public SupervisorTest {
  protected:
    // One event in a line, without its number and time.
    static std::string line(const protocol::Event& e) {
        return std::string(protocol::eventName(e.kind)) + " " + std::to_string(e.slot) + " " +
               e.version + " " + std::to_string(e.processId) + " " +
               (e.exitCode ? protocol::exitCodeHex(*e.exitCode) : "-") + " " +
               std::to_string(e.lifeMs) + " " + (e.flag ? "1" : "0") + " " + e.text;
    }

    // Every kept event from `after` on, asked for as a tool asks, a page at a time.
    static Lines journal(std::uint64_t after = 0) {
        Lines lines;
        for (;;) {
            const Text reply = ask("events " + std::to_string(after)).reply;
            const auto parsed = protocol::parseReply(reply);
            const auto events = parsed ? protocol::parseEvents(parsed->records) : std::nullopt;
            if (!events) {
                ADD_FAILURE() << "not an events reply: " << reply;
                return lines;
            }
            for (const protocol::Event& event : events->events) {
                lines.push_back(line(event));
            }
            if (events->events.empty() || events->events.back().sequence == events->newest) {
                return lines;
            }
            after = events->events.back().sequence;
        }
    }

    static std::uint64_t newest() { return eventsAfter(0).newest; }
};

TEST_F(JournalTest, WorkersPortsAndRequests) {
    const Text kOldExe = "C:\\old\\php-cgi.exe";
    os().takenPorts[9001] = {{4120, kOldExe}};
    os().running.insert(4120);
    start("1", "php-8.3,php-7.4");  // 100 on 9000; php-7.4 waits for its port
    fake::advance(40);
    endsWith(100, 255);
    fake::kill(4120);
    os().takenPorts.clear();
    onProcessEnded(4120);  // 101 starts on 9001

    ask("status");
    ask("events 0");
    answerControlRequest("phpkeeper 2 restart php-7.4", 4242);  // 102 on trial
    fake::runFor(1000);
    fake::advance(250);
    endsWith(101, 0);
    os().existingPaths.erase(kExe83);
    fake::advance(kSupervisionPeriodMs);
    onCheck();

    EXPECT_EQ(journal(), (Lines{
                             "started 0  0 - 0 1 C:\\pkg",
                             "worker-started 1 php-8.3 100 - 0 0 ",
                             "port-held 0 php-7.4 0 - 0 0 port 9001; process 4120 " + kOldExe,
                             "worker-ended 1 php-8.3 100 0x000000FF 40 1 ",
                             "port-taken 0 php-7.4 0 - 0 0 port 9001",
                             "worker-started 2 php-7.4 101 - 0 0 ",
                             "request 0  4242 - 0 0 restart php-7.4",
                             "worker-started 2 php-7.4 102 - 0 1 ",
                             "drain-began 2 php-7.4 101 - 0 0 replaced",
                             "drain-ended 2 php-7.4 101 0x00000000 250 0 ",
                             "start-failed 1 php-8.3 0 - 0 0 " + kExe83,
                         }));
}

TEST_F(JournalTest, ChangesSeenAppliedAndFailed) {
    start("1");  // 100
    fake::touch("D:\\pkg\\php\\php-8.3\\php.ini");
    fake::runFor(kQuietMs + kFailedStartWindowMs);
    fake::advance(300);
    endsWith(100, 0);
    const std::uint64_t applied = newest();
    EXPECT_EQ(journal(), (Lines{
                             "started 0  0 - 0 1 C:\\pkg",
                             "worker-started 1 php-8.3 100 - 0 0 ",
                             "change-seen 0  0 - 0 0 D:\\pkg\\php\\php-8.3\\php.ini",
                             "worker-started 1 php-8.3 101 - 0 1 ",
                             "drain-began 1 php-8.3 100 - 0 0 replaced",
                             "change-applied 0  0 - 0 0 D:\\pkg\\php\\php-8.3\\php.ini",
                             "drain-ended 1 php-8.3 100 0x00000000 300 0 ",
                         }));

    fake::setSetting("phpFind", "phpver", "php-7.4");
    fake::touch("C:\\pkg\\Lanterra.ini");
    fake::runFor(kQuietMs);
    fake::advance(40);
    endsWith(102, 255);
    EXPECT_EQ(journal(applied),
              (Lines{
                  "change-seen 0  0 - 0 0 C:\\pkg\\Lanterra.ini",
                  "worker-started 2 php-7.4 102 - 0 0 ",
                  "worker-ended 2 php-7.4 102 0x000000FF 40 1 ",
                  "change-failed 0  0 0x000000FF 0 0 C:\\pkg\\Lanterra.ini: the new worker of "
                  "php-7.4 failed to start",
              }));
}

// A tool that follows the journal or the status must not fill it: only what changes something
// is kept.
TEST_F(JournalTest, LooksAreNotRecordedButWhatChangesSomethingIs) {
    start("1");
    const std::uint64_t before = newest();
    for (int i = 0; i < 600; ++i) {
        ask("status");
        ask("events " + std::to_string(i));
    }
    EXPECT_EQ(newest(), before);
    EXPECT_EQ(eventsAfter(0).oldest, 1u);

    ask("end-worker 1 100");
    onProcessEnded(100);
    ask("stop-workers");
    EXPECT_EQ(journal(before),
              (Lines{"request 0  0 - 0 0 end-worker 1 100",
                     "worker-ended 1 php-8.3 100 0x00000001 0 0 ended on request",
                     "worker-started 1 php-8.3 101 - 0 0 ", "request 0  0 - 0 0 stop-workers",
                     "drain-began 1 php-8.3 101 - 0 0 stopping"}));
}

}  // namespace
