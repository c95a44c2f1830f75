// Workers asked to leave: nudged while they stay, ended when their time is up, and whose ends
// start nothing; and stop-workers, which drains them all and then closes the supervisor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Lines = std::vector<std::string>;

class DrainingTest : public SupervisorTest {
  protected:
    static Lines sorted(Lines lines) {
        std::sort(lines.begin(), lines.end());
        return lines;
    }

    static Lines fields(const std::string& record) {
        Lines split(1);
        for (const char c : record) {
            if (c == '\t') {
                split.emplace_back();
            } else {
                split.back() += c;
            }
        }
        return split;
    }
};

struct LimitCase {
    const char* name;
    Text request;
    std::uint64_t askedAfterMs;  // from the request to the moment the workers are asked to leave
    const char* reason;
    std::uint64_t limitMs;
    bool slotsRefilled;  // a restart leaves new workers in the slots; a stop leaves none
};

void PrintTo(const LimitCase& c, std::ostream* out) {
    *out << c.name;
}

class DrainLimitTest : public DrainingTest, public ::testing::WithParamInterface<LimitCase> {};

// A worker blocked in accept() only notices that it was asked once a connection reaches it, so it
// is nudged every 100 ms; one still there when its time is up is ended as Task Manager would.
TEST_P(DrainLimitTest, WorkerIsNudgedWhileItStaysAndEndedWhenItsTimeIsUp) {
    const LimitCase& c = GetParam();
    start("2");  // 100 and 101
    ask(c.request);
    fake::runFor(c.askedAfterMs);

    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101}));
    const std::string limit = std::to_string(c.limitMs);
    EXPECT_EQ(records("draining"),
              (Lines{"100\tphp-8.3\t9000\t1\t" + std::string(c.reason) + "\t0\t" + limit,
                     "101\tphp-8.3\t9000\t2\t" + std::string(c.reason) + "\t0\t" + limit}));
    const std::size_t spawns = os().spawns.size();
    EXPECT_EQ(os().nudges.size(), 2u) << "the first nudge goes out as they are asked";
    fake::runFor(99);
    EXPECT_EQ(os().nudges.size(), 2u);
    fake::runFor(1);
    EXPECT_EQ(os().nudges.size(), 4u);
    fake::runFor(c.limitMs - 101);
    EXPECT_EQ(os().nudges.size(), 2 * c.limitMs / 100);
    EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());

    fake::runFor(1);
    EXPECT_EQ(fake::callsStartingWith("endProcess"), (Lines{"endProcess 100", "endProcess 101"}));
    EXPECT_EQ(os().exitCodes.at(100), kEndedOnRequestExitCode);
    EXPECT_EQ(os().exitCodes.at(101), kEndedOnRequestExitCode);
    EXPECT_EQ(std::set<int>(os().nudges.begin(), os().nudges.end()), std::set<int>{9000});

    onProcessEnded(100);
    onProcessEnded(101);
    fake::runFor(1000);
    EXPECT_EQ(os().nudges.size(), 2 * c.limitMs / 100) << "no nudge for a worker that has gone";
    EXPECT_EQ(os().spawns.size(), spawns) << "their ends start nothing";
    EXPECT_EQ(os().held.count(100) + os().held.count(101), 0u);
    EXPECT_TRUE(records("draining").empty());
    EXPECT_EQ(Workers[0].processId != 0, c.slotsRefilled);
}

INSTANTIATE_TEST_SUITE_P(
    Values, DrainLimitTest,
    ::testing::Values(LimitCase{"replaced_by_a_restart", "restart", 1000, "replaced", 30000, true},
                      LimitCase{"stopping", "stop-workers", 0, "stopping", 10000, false}),
    CaseName{});

TEST_F(DrainingTest, WorkerThatLeavesIsLetGoAndItsEndStartsNothing) {
    start("2");
    ask("restart");
    fake::runFor(1000);  // 102 and 103 serve; 100 and 101 drain
    fake::runFor(250);

    endsWith(100, 0);  // it finished its request and left
    EXPECT_EQ(os().held.count(100), 0u);
    EXPECT_EQ(os().spawns.size(), 4u);
    EXPECT_EQ(Workers[0].processId, 102u);
    EXPECT_EQ(records("draining"), Lines{"101\tphp-8.3\t9000\t2\treplaced\t250\t29750"});
    // The slot tells how its last worker ended, and that it was asked to.
    const Lines slot = fields(records("slot").at(0));
    EXPECT_EQ(slot.at(3), "102");
    EXPECT_EQ(slot.at(7), "0x00000000");
    EXPECT_EQ(slot.at(8), "1");

    const std::size_t nudges = os().nudges.size();
    fake::runFor(1000);
    EXPECT_EQ(os().nudges.size(), nudges + 10) << "only 101 is still nudged";
    onProcessEnded(100);  // a notice twice over changes nothing
    EXPECT_EQ(os().spawns.size(), 4u);
}

TEST_F(DrainingTest, StopWorkersDrainsEveryWorkerStartsNothingAndClosesOnceTheLastHasGone) {
    start("2", "php-8.3,php-7.4");  // 100 and 101 on 9000, 102 and 103 on 9001

    const platform::RequestAnswer answer = ask("stop-workers");
    EXPECT_FALSE(answer.endSupervisor);
    // The asker takes hold of the workers named here while the supervisor still holds them.
    const Lines slots = records(answer.reply, "slot");
    ASSERT_EQ(slots.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NE(slots[i].find("\t" + std::to_string(100 + i) + "\trunning\t"), std::string::npos)
            << slots[i];
    }
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101, 102, 103}));
    fake::runFor(0);
    EXPECT_EQ(os().nudges.size(), 4u);
    EXPECT_EQ(std::set<int>(os().nudges.begin(), os().nudges.end()), (std::set<int>{9000, 9001}));

    endsWith(100, 0);
    fake::kill(101);
    onProcessEnded(101);
    fake::advance(kSupervisionPeriodMs);
    onSupervisionTick();
    EXPECT_EQ(os().spawns.size(), 4u) << "nothing is started any more";
    EXPECT_FALSE(os().closeAsked);

    fake::exitWith(102, 0);  // its notice never comes: the check finds it
    fake::advance(kSupervisionPeriodMs);
    onSupervisionTick();
    EXPECT_EQ(os().held.count(102), 0u);
    EXPECT_FALSE(os().closeAsked);

    endsWith(103, 0);
    EXPECT_TRUE(os().closeAsked);
    EXPECT_EQ(fake::callsStartingWith("closeMainWindow").size(), 1u);
    EXPECT_EQ(os().spawns.size(), 4u);
}

TEST_F(DrainingTest, StopWorkersWithNoWorkerEndsTheSupervisorAtOnce) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
    };
    const Case cases[] = {
        {"no_slots", [] { start("0"); }},
        {"every_slot_failing",
         [] {
             start("1");
             fake::advance(40);
             endsWith(100, 255);
         }},
        {"waiting_for_the_port",
         [] {
             os().takenPorts[9000] = {{0, ""}};
             start("2");
         }},
    };
    for (const Case& c : cases) {
        SetUp();
        c.arrange();
        EXPECT_TRUE(ask("stop-workers").endSupervisor) << c.name;
        EXPECT_TRUE(os().askedToLeave.empty()) << c.name;
        TearDown();
    }
}

// What stop-workers finds under way is drained too: the new workers of a restart on trial are not
// given their slots, and a replaced worker keeps the shorter of its two limits.
TEST_F(DrainingTest, StopWorkersGivesEveryDrainingWorkerTenSecondsAtMost) {
    start("2");           // 100 and 101
    ask("restart");       // 102 and 103
    fake::runFor(1000);   // 100 and 101 drain, with 30 s
    fake::runFor(25000);  // 5 s left for them
    ask("restart");       // 104 and 105 on trial
    fake::runFor(500);

    ask("stop-workers");
    EXPECT_EQ(sorted(records("draining")), (Lines{"100\tphp-8.3\t9000\t1\tstopping\t25500\t4500",
                                                  "101\tphp-8.3\t9000\t2\tstopping\t25500\t4500",
                                                  "102\tphp-8.3\t9000\t1\tstopping\t0\t10000",
                                                  "103\tphp-8.3\t9000\t2\tstopping\t0\t10000",
                                                  "104\tphp-8.3\t9000\t0\tstopping\t0\t10000",
                                                  "105\tphp-8.3\t9000\t0\tstopping\t0\t10000"}));
    EXPECT_EQ(records("restart"), Lines{"2\tfailed\t\tthe pool is being stopped"});
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101, 102, 103, 104, 105}));

    fake::runFor(4499);
    EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());
    fake::runFor(1);
    EXPECT_EQ(fake::callsStartingWith("endProcess"), (Lines{"endProcess 100", "endProcess 101"}));
    fake::runFor(5500);
    EXPECT_EQ(fake::callsStartingWith("endProcess").size(), 6u);
    EXPECT_EQ((std::vector<ProcessId>{Workers[0].processId, Workers[1].processId}),
              (std::vector<ProcessId>{0, 0}))
        << "no new worker took a slot";

    for (ProcessId id = 100; id <= 105; ++id) {
        EXPECT_FALSE(os().closeAsked) << "before " << id << " has gone";
        onProcessEnded(id);
    }
    EXPECT_TRUE(os().closeAsked);
    EXPECT_EQ(os().spawns.size(), 6u);
}

// A worker that binds its own socket has no shutdown event to set: ending it is all there is.
TEST_F(DrainingTest, WorkersOfTheOwnFormAreEndedAtOnce) {
    struct Case {
        const char* name;
        Text request;
        std::uint64_t askedAfterMs;
    };
    const Case cases[] = {{"replaced_by_a_restart", "restart", 1000},
                          {"stopping", "stop-workers", 0}};
    for (const Case& c : cases) {
        SetUp();
        fake::setSetting("phpFind", "phplisten", "own");
        start("2");
        ask(c.request);
        fake::runFor(c.askedAfterMs);
        EXPECT_EQ(fake::callsStartingWith("endProcess"),
                  (Lines{"endProcess 100", "endProcess 101"}))
            << c.name;
        EXPECT_TRUE(os().askedToLeave.empty()) << c.name;

        fake::runFor(5000);
        EXPECT_TRUE(os().nudges.empty()) << c.name << ": nothing is left to nudge";
        EXPECT_EQ(fake::callsStartingWith("endProcess").size(), 2u) << c.name;
        onProcessEnded(100);
        onProcessEnded(101);
        EXPECT_EQ(os().closeAsked, c.request == "stop-workers") << c.name;
        TearDown();
    }
}

// Windows may refuse to end a process; asking again at once, over and over, would keep the
// supervisor's thread busy until the worker went by itself.
TEST_F(DrainingTest, WorkerThatCannotBeEndedIsTriedAgainAtAPace) {
    start("1");
    ask("stop-workers");
    os().endProcessFails = true;
    fake::runFor(10000);
    fake::runFor(1000);
    const std::size_t tries = fake::callsStartingWith("endProcess").size();
    EXPECT_GE(tries, 2u) << "it is tried again";
    EXPECT_LE(tries, 12u) << "about once per nudge interval";

    os().endProcessFails = false;
    fake::runFor(100);
    EXPECT_EQ(os().exitCodes.count(100), 1u);
    onProcessEnded(100);
    EXPECT_TRUE(os().closeAsked);
}

}  // namespace
