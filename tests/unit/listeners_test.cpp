// A pool whose port another program holds: it starts no worker, shows who has the port, and
// starts the moment the port is free, found at a check or when a watched holder ends.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"

namespace {

using Lines = std::vector<std::string>;

const Text kOldExe = "C:\\old\\php-cgi.exe";

// php-8.3 on 9000 runs; php-7.4 on 9001 finds its port held by 4120, which Windows names, and by
// a program it does not name.
class PortHeldTest : public SupervisorTest {
  protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        os().takenPorts[9001] = {{4120, kOldExe}, {0, ""}};
        os().running.insert(4120);
    }

    static std::vector<int> spawnedPorts() {
        std::vector<int> ports;
        for (const fake::Spawn& spawn : os().spawns) {
            ports.push_back(spawn.sharedPort);
        }
        return ports;
    }
};

TEST_F(PortHeldTest, PoolStartsNoWorkerAndShowsWhoHasItsPort) {
    start("2", "php-8.3,php-7.4");

    EXPECT_EQ(spawnedPorts(), (std::vector<int>{9000, 9000})) << "nothing of php-7.4";
    EXPECT_EQ(os().listeners, std::set<int>{9000});
    EXPECT_EQ(fake::callsStartingWith("watchProcess"), Lines{"watchProcess 4120"});
    EXPECT_EQ(os().held, (std::set<ProcessId>{100, 101, 4120}));

    const Text status = ask("status").reply;
    EXPECT_EQ(records(status, "pool"), (Lines{"php-8.3\t9000\tshared\tlistening\tfound\t" + kExe83,
                                              "php-7.4\t9001\tshared\theld\tfound\t" + kExe74}));
    EXPECT_EQ(records(status, "holder"), (Lines{"9001\t4120\t" + kOldExe, "9001\t0\t"}));
    const Lines slots = records(status, "slot");
    ASSERT_EQ(slots.size(), 4u);
    EXPECT_EQ(slots[2], "3\tphp-7.4\t9001\t0\twaiting for port\t0\t0\t-\t0\t10000\t" + kExe74);
    EXPECT_EQ(slots[3], "4\tphp-7.4\t9001\t0\twaiting for port\t0\t0\t-\t0\t10000\t" + kExe74);
    EXPECT_EQ(ask("end-worker 3 4120").reply, "phpkeeper 2 error slot 3 has no running worker\n");
}

TEST_F(PortHeldTest, PortIsTriedAgainAtEachCheckAndHoldersNoLongerInTheWayAreLetGo) {
    start("2", "php-8.3,php-7.4");

    // The old program handed the port to another one.
    os().takenPorts[9001] = {{4130, kOldExe}};
    os().running.insert(4130);
    fake::advance(kSupervisionPeriodMs);
    onSupervisionTick();
    EXPECT_EQ(fake::callsStartingWith("openListener 9001").size(), 2u);
    EXPECT_EQ(os().spawns.size(), 2u);
    EXPECT_EQ(records("holder"), Lines{"9001\t4130\t" + kOldExe});
    EXPECT_EQ(os().held, (std::set<ProcessId>{100, 101, 4130})) << "4120 runs on, but elsewhere";

    os().takenPorts.erase(9001);
    fake::advance(kSupervisionPeriodMs);
    onSupervisionTick();
    EXPECT_EQ(os().listeners, (std::set<int>{9000, 9001}));
    EXPECT_EQ(spawnedPorts(), (std::vector<int>{9000, 9000, 9001, 9001}));
    EXPECT_EQ(os().spawns[2].exePath, kExe74);
    EXPECT_EQ(Workers[2].processId, os().spawns[2].id);
    EXPECT_EQ(Workers[3].processId, os().spawns[3].id);
    EXPECT_EQ(os().held.count(4130), 0u) << "no longer in the way, though it still runs";
    EXPECT_TRUE(records("holder").empty());

    fake::kill(4130);
    onProcessEnded(4130);
    EXPECT_EQ(os().spawns.size(), 4u);
    EXPECT_EQ(fake::callsStartingWith("openListener").size(), 4u);
}

struct HolderEndCase {
    const char* name;
    std::vector<platform::PortHolder> holdersAfter;  // empty: the port is free
    std::vector<int> newStarts;
};

void PrintTo(const HolderEndCase& c, std::ostream* out) {
    *out << c.name;
}

class HolderEndTest : public PortHeldTest, public ::testing::WithParamInterface<HolderEndCase> {};

// No check is waited for: the port is tried the moment a watched holder is gone.
TEST_P(HolderEndTest, PortIsTriedAgainAtOnce) {
    const HolderEndCase& c = GetParam();
    start("2", "php-8.3,php-7.4");
    fake::advance(40);
    endsWith(101, 255);  // slot 2 fails; it waits for the check whatever happens to the port
    const std::size_t spawns = os().spawns.size();

    fake::kill(4120);
    if (c.holdersAfter.empty()) {
        os().takenPorts.erase(9001);
    } else {
        os().takenPorts[9001] = c.holdersAfter;
    }
    onProcessEnded(4120);

    EXPECT_EQ(fake::callsStartingWith("openListener 9001").size(), 2u);
    const std::vector<int> ports = spawnedPorts();
    EXPECT_EQ(std::vector<int>(ports.begin() + static_cast<long>(spawns), ports.end()),
              c.newStarts);
    EXPECT_EQ(Workers[1].processId, 0u);
    EXPECT_TRUE(Workers[1].failing);
    EXPECT_EQ(os().held.count(4120), 0u);
    EXPECT_TRUE(fake::callsStartingWith("tick").empty());
}

INSTANTIATE_TEST_SUITE_P(Values, HolderEndTest,
                         ::testing::Values(HolderEndCase{"port_free", {}, {9001, 9001}},
                                           HolderEndCase{
                                               "port_still_held_by_an_unnamed_one", {{0, ""}}, {}}),
                         CaseName{});

TEST_F(PortHeldTest, HolderOfBothPortsIsWatchedOnceAndItsEndStartsBothPools) {
    os().takenPorts = {{9000, {{4120, kOldExe}}}, {9001, {{4120, kOldExe}}}};
    start("1", "php-8.3,php-7.4");
    EXPECT_TRUE(os().spawns.empty());
    EXPECT_EQ(fake::callsStartingWith("watchProcess"), Lines{"watchProcess 4120"});

    fake::kill(4120);
    os().takenPorts.clear();
    onProcessEnded(4120);
    EXPECT_EQ(spawnedPorts(), (std::vector<int>{9000, 9001}));
    EXPECT_EQ(os().held, (std::set<ProcessId>{100, 101}));
}

TEST_F(PortHeldTest, HolderEndingWhileWorkersAreStoppedStartsNothing) {
    start("1", "php-8.3,php-7.4");  // 100 on 9000
    ask("stop-workers");
    const std::size_t opens = fake::callsStartingWith("openListener").size();

    fake::kill(4120);
    os().takenPorts.erase(9001);
    onProcessEnded(4120);
    EXPECT_EQ(fake::callsStartingWith("openListener").size(), opens);
    EXPECT_EQ(os().spawns.size(), 1u);
    EXPECT_EQ(os().held.count(4120), 0u);

    endsWith(100, 0);
    EXPECT_TRUE(os().closeAsked);
}

// Workers that bind their own socket find out about a taken port for themselves.
TEST_F(PortHeldTest, OwnFormNeverWaitsForThePort) {
    fake::setSetting("phpFind", "phplisten", "own");
    start("2", "php-8.3,php-7.4");
    EXPECT_EQ(os().spawns.size(), 4u);
    EXPECT_TRUE(fake::callsStartingWith("openListener").empty());
    EXPECT_TRUE(fake::callsStartingWith("watchProcess").empty());
    EXPECT_EQ(records("pool").at(1), "php-7.4\t9001\town\town\tfound\t" + kExe74);
}

}  // namespace

namespace {

// While no worker of a pool lives (php.ini broken, php-cgi.exe missing), a connection queued on
// its listener would wait for the web server's read timeout; it is refused instead, and never
// while a worker could take it.
TEST_F(SupervisorTest, ConnectionsAreRefusedOnlyWhileNoWorkerOfThePortLives) {
    start("2");
    const auto refusals = [] { return fake::callsStartingWith("refuseWaitingConnections").size(); };
    // As with a broken php.ini: every worker exits with 255 at once.
    fake::advance(40);
    endsWith(100, 255);
    fake::wake();
    EXPECT_EQ(refusals(), 0u) << "one worker still runs";

    endsWith(101, 255);
    fake::runFor(1000);
    EXPECT_GE(refusals(), 3u) << "no worker runs: every quarter second";
    EXPECT_LE(refusals(), 5u);
    EXPECT_EQ(os().listeners, std::set<int>{9000}) << "the listener itself stays";

    // The check starts a worker in each failing slot; from then on, nothing is refused.
    fake::advance(kSupervisionPeriodMs);
    onSupervisionTick();
    ASSERT_EQ(os().spawns.size(), 4u);
    const std::size_t before = refusals();
    fake::runFor(5000);
    EXPECT_EQ(refusals(), before);
}

TEST_F(SupervisorTest, PoolOfNoWorkersKeepsNoPort) {
    start("0");
    EXPECT_TRUE(os().listeners.empty());
    EXPECT_TRUE(fake::callsStartingWith("openListener").empty());
}

}  // namespace
