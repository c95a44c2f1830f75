// The rolling restart: new workers first, the old ones asked to leave only once the new have
// proved themselves, and a failed new worker that leaves every old one serving.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "workers/restart.h"

namespace {

using Lines = std::vector<std::string>;

class RestartTest : public SupervisorTest {
  protected:
    // The slot record of a running worker, up to its uptime.
    static std::string running(int slot, ProcessId id, const Text& version = "php-8.3",
                               int port = 9000) {
        return std::to_string(slot) + "\t" + version + "\t" + std::to_string(port) + "\t" +
               std::to_string(id) + "\trunning\t";
    }

    static std::vector<ProcessId> slotWorkers() {
        std::vector<ProcessId> ids;
        for (const WorkerRecord& record : Workers) {
            ids.push_back(record.processId);
        }
        return ids;
    }
};

TEST_F(RestartTest, NewWorkersServeFirstAndTheOldAreAskedToLeaveOnlyAfterASecond) {
    start("2");  // 100 and 101
    fake::advance(5000);

    const Text reply = ask("restart").reply;
    ASSERT_EQ(reply.rfind("phpkeeper 2 ok\n", 0), 0u) << reply;
    EXPECT_EQ(records(reply, "restart"), Lines{"1\trunning\t\t"});
    EXPECT_EQ(records(reply, "restarted"),
              (Lines{"1\t1\t100\t102\tpending\t-\t0", "1\t2\t101\t103\tpending\t-\t0"}));
    ASSERT_EQ(os().spawns.size(), 4u) << "every new worker starts at once";
    for (const std::size_t i : {2u, 3u}) {
        EXPECT_EQ(os().spawns[i].exePath, kExe83);
        EXPECT_EQ(os().spawns[i].sharedPort, 9000);
    }
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101})) << "the old workers serve on";
    EXPECT_EQ(records(reply, "slot").at(0).rfind(running(1, 100), 0), 0u);

    fake::runFor(999);
    EXPECT_TRUE(os().askedToLeave.empty());
    EXPECT_TRUE(os().nudges.empty());
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101}));

    fake::runFor(1);
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101}));
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 103}));
    EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());
    EXPECT_EQ(os().spawns.size(), 4u);
    EXPECT_EQ(records("restart"), Lines{"1\tdone\t\t"});
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t1\t100\t102\treplaced\t-\t0", "1\t2\t101\t103\treplaced\t-\t0"}));
    EXPECT_EQ(records("slot"), (Lines{running(1, 102) + "1000\t2\t-\t0\t0\t" + kExe83,
                                      running(2, 103) + "1000\t2\t-\t0\t0\t" + kExe83}));
    EXPECT_EQ(records("draining"), (Lines{"100\tphp-8.3\t9000\t1\treplaced\t0\t30000",
                                          "101\tphp-8.3\t9000\t2\treplaced\t0\t30000"}));
}

TEST_F(RestartTest, FailedNewWorkerStopsTheRestartAndEveryOldWorkerServesOn) {
    start("3");      // 100, 101 and 102
    ask("restart");  // 103, 104 and 105 on trial
    fake::advance(40);
    endsWith(104, 255);  // php.ini is broken

    EXPECT_EQ(records("restart"), Lines{"1\tfailed\t\tthe new worker of slot 2 failed to start"});
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t1\t100\t103\tkept\t-\t0", "1\t2\t101\t104\tfailed\t0x000000FF\t40",
                     "1\t3\t102\t105\tkept\t-\t0"}));
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{103, 105})) << "only the other new ones";
    EXPECT_EQ(records("draining"), (Lines{"103\tphp-8.3\t9000\t0\treplaced\t0\t30000",
                                          "105\tphp-8.3\t9000\t0\treplaced\t0\t30000"}));

    fake::runFor(2000);
    endsWith(103, 0);
    endsWith(105, 0);
    EXPECT_EQ(os().spawns.size(), 6u) << "no start came of any of it";
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{103, 105}));
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101, 102}));
    for (const WorkerRecord& record : Workers) {
        EXPECT_EQ(record.starts, 1u);
        EXPECT_EQ(record.lastExitCode, std::nullopt) << "the new workers' ends are not the slot's";
    }
    EXPECT_EQ(os().held, (std::set<ProcessId>{100, 101, 102}));
    EXPECT_TRUE(records("draining").empty());
}

TEST_F(RestartTest, NewWorkerThatCannotBeStartedStopsTheRestartAtOnce) {
    start("1", "php-8.3,php-7.4");  // 100 on 9000, 101 on 9001
    os().existingPaths.erase(kExe74);

    const Text reply = ask("restart").reply;
    EXPECT_EQ(records(reply, "restart"), Lines{"1\tfailed\t\tcould not start " + kExe74});
    EXPECT_EQ(records(reply, "restarted"),
              (Lines{"1\t1\t100\t102\tkept\t-\t0", "1\t2\t101\t0\tfailed\t-\t0"}));
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{102});
    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101}));
}

// A new worker may die just before its second is up, with its end notice still on its way; it
// must not take the slot and send the old worker away.
TEST_F(RestartTest, NewWorkerFoundEndedWhenItsSecondIsUpDoesNotTakeTheSlot) {
    start("2");
    ask("restart");  // 102 and 103
    fake::runFor(999);
    fake::exitWith(103, 255);

    fake::runFor(1);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 101}));
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{100}) << "101 serves on";
    onProcessEnded(103);  // the late notice
    EXPECT_EQ(os().spawns.size(), 5u) << "slot 2 has one successor on trial, 104";
    EXPECT_EQ(os().held.count(103), 0u);

    // The successor is as broken as its predecessor, and the restart stops with 101 still there.
    fake::advance(40);
    endsWith(104, 255);
    EXPECT_EQ(records("restart"), Lines{"1\tfailed\t\tthe new worker of slot 2 failed to start"});
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 101}));
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{100});
}

// PHP ends a worker after its requests even on trial; what replaces it runs the new php.ini too.
TEST_F(RestartTest, NewWorkerThatRecyclesOnTrialGetsASuccessorOnTrial) {
    start("2");
    ask("restart");  // 102 and 103
    fake::runFor(500);
    endsWith(102, 0);
    ASSERT_EQ(os().spawns.size(), 5u);
    EXPECT_EQ(os().held.count(102), 0u);
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t1\t100\t104\tpending\t-\t0", "1\t2\t101\t103\tpending\t-\t0"}));

    fake::runFor(500);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 103}));
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{101});
    fake::runFor(499);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 103})) << "104 has its own second";
    fake::runFor(1);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{104, 103}));
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101}));
    EXPECT_EQ(records("restart"), Lines{"1\tdone\t\t"});
}

// The slot is refilled at once as always, and the restart's new worker still takes it.
TEST_F(RestartTest, SlotWorkerThatRecyclesDuringARestartIsReplacedAndThenHandedOver) {
    start("2");
    ask("restart");  // 102 and 103
    fake::runFor(300);
    endsWith(100, 0);
    ASSERT_EQ(os().spawns.size(), 5u);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{104, 101}));

    fake::runFor(700);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 103}));
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{101, 104}));
    EXPECT_EQ(os().held, (std::set<ProcessId>{101, 102, 103, 104}));
    EXPECT_EQ(records("restart"), Lines{"1\tdone\t\t"});
}

class FailingSlotTest : public RestartTest {
  protected:
    void SetUp() override {
        RestartTest::SetUp();
        start("2");
        fake::advance(40);
        endsWith(101, 255);  // slot 2 fails and waits for the check
        ASSERT_TRUE(Workers[1].failing);
    }
};

TEST_F(FailingSlotTest, RestartGivesItTheNewWorkerOnceThatLasts) {
    ask("restart");  // 102 for slot 1, 103 for slot 2
    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 103}));
    EXPECT_FALSE(Workers[1].failing);
    EXPECT_EQ(Workers[1].starts, 2u);
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{100}) << "slot 2 had nothing to send away";
    EXPECT_EQ(records("restarted").at(1), "1\t2\t0\t103\treplaced\t-\t0");
    EXPECT_EQ(records("slot").at(1).rfind(running(2, 103), 0), 0u);
}

TEST_F(FailingSlotTest, RestartThatFailsAgainLeavesItFailing) {
    ask("restart");
    fake::advance(40);
    endsWith(103, 255);
    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 0}));
    EXPECT_TRUE(Workers[1].failing);
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{102});
    EXPECT_EQ(records("restart"), Lines{"1\tfailed\t\tthe new worker of slot 2 failed to start"});
}

struct RefusalCase {
    const char* name;
    std::function<void()> arrange;
    Text request;
    Text error;
};

TEST_F(RestartTest, RefusedRestartChangesNothing) {
    const RefusalCase cases[] = {
        {"one_under_way",
         [] {
             start("2");
             ask("restart");
         },
         "restart", "a restart is already under way; phpkeeperctl status shows it"},
        {"unknown_version", [] { start("2"); }, "restart php-9.9",
         "no slot runs version 'php-9.9'"},
        {"no_slots", [] { start("0"); }, "restart", "this supervisor runs no worker slots"},
        {"stopping",
         [] {
             start("2");
             ask("stop-workers");
         },
         "restart", "the pool is being stopped"},
    };
    for (const RefusalCase& c : cases) {
        SetUp();
        c.arrange();
        const std::size_t spawns = os().spawns.size();
        const Lines restartBefore = records("restart");

        EXPECT_EQ(ask(c.request).reply, "phpkeeper 2 error " + c.error + "\n") << c.name;
        EXPECT_EQ(os().spawns.size(), spawns) << c.name;
        EXPECT_EQ(records("restart"), restartBefore) << c.name;
        TearDown();
    }
}

TEST_F(RestartTest, NextRestartIsTakenOnceTheLastHasFinished) {
    start("1");
    ask("restart");
    fake::runFor(1000);
    EXPECT_EQ(ask("restart").reply.rfind("phpkeeper 2 ok\n", 0), 0u);
    EXPECT_EQ(records("restart"), Lines{"2\trunning\t\t"});
    EXPECT_EQ(records("restarted"), Lines{"2\t1\t101\t102\tpending\t-\t0"});
}

TEST_F(RestartTest, RestartOfOneVersionTouchesOnlyItsSlots) {
    start("1", "php-8.3,php-7.4");  // 100 on 9000, 101 on 9001

    const Text reply = ask("restart php-7.4").reply;
    EXPECT_EQ(records(reply, "restart"), Lines{"1\trunning\tphp-7.4\t"});
    EXPECT_EQ(records(reply, "restarted"), Lines{"1\t2\t101\t102\tpending\t-\t0"});
    ASSERT_EQ(os().spawns.size(), 3u);
    EXPECT_EQ(os().spawns[2].exePath, kExe74);
    EXPECT_EQ(os().spawns[2].sharedPort, 9001);

    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 102}));
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{101});
    EXPECT_EQ(std::set<int>(os().nudges.begin(), os().nudges.end()), std::set<int>{9001});
}

TEST_F(RestartTest, SlotsOfAPoolWaitingForItsPortAreSkipped) {
    os().takenPorts[9001] = {{0, ""}};
    start("1", "php-8.3,php-7.4");  // 100 on 9000; slot 2 waits

    const Text reply = ask("restart").reply;
    EXPECT_EQ(records(reply, "restarted"),
              (Lines{"1\t1\t100\t101\tpending\t-\t0", "1\t2\t0\t0\tskipped\t-\t0"}));
    fake::runFor(1000);
    EXPECT_EQ(records("restart"), Lines{"1\tdone\t\t"});
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{101, 0}));

    // With nothing it could start, a restart of the waiting version alone is done at once.
    const Text alone = ask("restart php-7.4").reply;
    EXPECT_EQ(records(alone, "restart"), Lines{"2\tdone\tphp-7.4\t"});
    EXPECT_EQ(records(alone, "restarted"), Lines{"2\t2\t0\t0\tskipped\t-\t0"});
    EXPECT_EQ(os().spawns.size(), 2u);
}

}  // namespace
