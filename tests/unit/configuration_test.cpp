// Moving the running pools to an edited Lanterra.ini: the plan, growing and shrinking, new pools
// on trial before the old ones go, a new configuration that cannot serve, and PHP put in place
// after the start.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "supervisor/configuration.h"
#include "workers/draining.h"
#include "workers/reconfigure.h"
#include "workers/restart.h"

namespace {

using Lines = std::vector<std::string>;

const Text kConfig = "C:\\pkg\\Lanterra.ini";

SettingsRead settingsOf(const Text& phpver, int phpnum, const Text& phpvers = "",
                        const Text& phplisten = "", const Text& path = "D:\\pkg") {
    SettingsRead settings;
    settings.fileFound = true;
    settings.path = path;
    settings.phpver = phpver;
    settings.phpnum = std::to_string(phpnum);
    settings.phpnumRead = phpnum;
    settings.phpvers = phpvers;
    settings.phplisten = phplisten;
    settings.phpwatch = "1";
    return settings;
}

// The plan in one line: "start php-7.4@9001 x3; retire 1; resize 2->5", or "nothing".
std::string describe(const ChangePlan& plan) {
    std::vector<std::string> parts;
    for (const Pool& pool : plan.start) {
        parts.push_back("start " + pool.version + "@" + std::to_string(pool.port) +
                        (pool.form == ListenForm::own ? "/own" : "") + " x" +
                        std::to_string(plan.workersPerVersion));
    }
    for (const int versionIndex : plan.retire) {
        parts.push_back("retire " + std::to_string(versionIndex));
    }
    for (const PoolResize& resize : plan.resize) {
        parts.push_back("resize " + std::to_string(resize.versionIndex) + "->" +
                        std::to_string(resize.slots));
    }
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : "; ") + part;
    }
    return text.empty() ? "nothing" : text;
}

struct PlanCase {
    const char* name;
    SettingsRead before;
    SettingsRead after;
    std::string plan;
};

void PrintTo(const PlanCase& c, std::ostream* out) {
    *out << c.name;
}

class PlanTest : public SupervisorTest, public ::testing::WithParamInterface<PlanCase> {};

// The running pools are the old configuration's, each with its full number of slots.
TEST_P(PlanTest, TakesTheRunningPoolsToTheNewConfiguration) {
    const PlanCase& c = GetParam();
    os().existingPaths.insert("E:\\php\\php-8.3\\php-cgi.exe");
    const Configuration before = configurationOf(c.before);
    std::vector<RunningPool> running;
    for (std::size_t i = 0; i < before.pools.size(); ++i) {
        running.push_back({static_cast<int>(i) + 1, before.pools[i], before.workersPerVersion});
    }
    EXPECT_EQ(describe(planChange(running, configurationOf(c.after))), c.plan);
}

const Text kTwo = "php-8.3,php-7.4";

INSTANTIATE_TEST_SUITE_P(
    Values, PlanTest,
    ::testing::Values(
        PlanCase{"no_change", settingsOf("php-8.3", 3), settingsOf("php-8.3", 3), "nothing"},
        PlanCase{"list_of_one_name_is_not_a_list", settingsOf("php-8.3", 3),
                 settingsOf("php-8.3", 3, "php-7.4"), "nothing"},
        PlanCase{"grow", settingsOf("php-8.3", 3), settingsOf("php-8.3", 5), "resize 1->5"},
        PlanCase{"shrink", settingsOf("php-8.3", 5), settingsOf("php-8.3", 2), "resize 1->2"},
        PlanCase{"version_switch", settingsOf("php-8.3", 3), settingsOf("php-7.4", 3),
                 "start php-7.4@9000 x3; retire 1"},
        PlanCase{"version_added", settingsOf("php-8.3", 3), settingsOf("php-8.3", 3, kTwo),
                 "start php-7.4@9001 x3"},
        PlanCase{"version_added_and_grown", settingsOf("php-8.3", 3),
                 settingsOf("php-8.3", 5, kTwo), "start php-7.4@9001 x5; resize 1->5"},
        PlanCase{"version_removed", settingsOf("php-8.3", 3, kTwo), settingsOf("php-8.3", 3),
                 "retire 2"},
        PlanCase{"first_version_removed", settingsOf("php-8.3", 3, kTwo), settingsOf("php-7.4", 3),
                 "start php-7.4@9000 x3; retire 1; retire 2"},
        PlanCase{"versions_reordered", settingsOf("php-8.3", 3, kTwo),
                 settingsOf("php-8.3", 3, "php-7.4,php-8.3"),
                 "start php-7.4@9000 x3; start php-8.3@9001 x3; retire 1; retire 2"},
        PlanCase{"middle_version_replaced", settingsOf("php-8.3", 2, "php-8.3,php-7.4,php-8.1"),
                 settingsOf("php-8.3", 2, "php-8.3,php-8.0,php-8.1"),
                 "start php-8.0@9001 x2; retire 2"},
        PlanCase{"path_change", settingsOf("php-8.3", 3),
                 settingsOf("php-8.3", 3, "", "", "E:\\php"), "start php-8.3@9000 x3; retire 1"},
        PlanCase{"path_written_another_way_to_the_same_executable", settingsOf("php-8.3", 3),
                 settingsOf("php-8.3", 3, "", "", "D:\\pkg\\php\\"), "nothing"},
        PlanCase{"to_own_sockets", settingsOf("php-8.3", 3), settingsOf("php-8.3", 3, "", "own"),
                 "start php-8.3@9000/own x3; retire 1"},
        PlanCase{"to_the_shared_listener", settingsOf("php-8.3", 3, kTwo, "own"),
                 settingsOf("php-8.3", 3, kTwo, "bogus"),
                 "start php-8.3@9000 x3; start php-7.4@9001 x3; retire 1; retire 2"},
        PlanCase{"own_written_another_way", settingsOf("php-8.3", 3, "", "own"),
                 settingsOf("php-8.3", 3, "", "OWN"), "nothing"},
        PlanCase{"cap", settingsOf("php-8.3", 3), settingsOf("php-8.3", 1000), "resize 1->64"},
        PlanCase{"cap_on_a_new_pool", settingsOf("php-8.3", 64), settingsOf("php-8.3", 65, kTwo),
                 "start php-7.4@9001 x64"},
        PlanCase{"phpnum_to_0", settingsOf("php-8.3", 3, kTwo), settingsOf("php-8.3", 0, kTwo),
                 "resize 1->0; resize 2->0"},
        PlanCase{"phpnum_negative", settingsOf("php-8.3", 3), settingsOf("php-8.3", -5),
                 "resize 1->0"},
        PlanCase{"phpnum_0_and_a_new_version", settingsOf("php-8.3", 3), settingsOf("php-7.4", 0),
                 "retire 1"},
        PlanCase{"phpnum_from_0", settingsOf("php-8.3", 0), settingsOf("php-8.3", 2),
                 "resize 1->2"}),
    CaseName{});

class ChangeTest : public SupervisorTest {
  protected:
    // Lanterra.ini saved with `key` set to `value`, and the quiet second let pass.
    static void save(const Text& key, const Text& value) {
        fake::setSetting("phpFind", key, value);
        fake::touch(kConfig);
        fake::runFor(kQuietMs);
    }

    static std::vector<ProcessId> slotWorkers() {
        std::vector<ProcessId> ids;
        for (const WorkerRecord& record : Workers) {
            ids.push_back(record.retired ? 0 : record.processId);
        }
        return ids;
    }

    // The slot numbers status lists.
    static std::vector<int> listedSlots() {
        std::vector<int> slots;
        for (const std::string& record : records("slot")) {
            slots.push_back(std::stoi(record));
        }
        return slots;
    }

    static std::vector<std::string> spawned(std::size_t from) {
        std::vector<std::string> started;
        for (std::size_t i = from; i < os().spawns.size(); ++i) {
            const fake::Spawn& spawn = os().spawns[i];
            started.push_back(std::to_string(spawn.id) + " " + spawn.exePath + " " +
                              std::to_string(spawn.sharedPort));
        }
        return started;
    }

    // "applied", "failed: WHY (EXIT)": the state of the last change and what it says.
    static std::string changeState() {
        const Lines change = records("change");
        if (change.empty()) {
            return "none";
        }
        std::vector<std::string> f;
        std::size_t start = 0;
        for (std::size_t tab = change[0].find('\t'); tab != std::string::npos;
             tab = change[0].find('\t', start)) {
            f.push_back(change[0].substr(start, tab - start));
            start = tab + 1;
        }
        f.push_back(change[0].substr(start));
        return f.at(1) + (f.at(5).empty() ? "" : ": " + f.at(5) + " (" + f.at(3) + ")");
    }
};

TEST_F(ChangeTest, PhpnumGrowsAtOnceAndShrinksByRetiringTheNewestSlots) {
    start("3");  // 100, 101, 102
    save("phpnum", "5");
    EXPECT_EQ(spawned(3), (Lines{"103 " + kExe83 + " 9000", "104 " + kExe83 + " 9000"}));
    EXPECT_EQ(listedSlots(), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(changeState(), "applied") << "the new slots of a kept pool are not on trial";

    save("phpnum", "2");
    EXPECT_EQ(os().spawns.size(), 5u);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101, 0, 0, 0}));
    EXPECT_EQ(listedSlots(), (std::vector<int>{1, 2}));
    EXPECT_EQ(records("slot").at(1).rfind("2\tphp-8.3\t9000\t101\trunning\t", 0), 0u);
    EXPECT_EQ(records("draining"), (Lines{"104\tphp-8.3\t9000\t5\tretired\t0\t30000",
                                          "103\tphp-8.3\t9000\t4\tretired\t0\t30000",
                                          "102\tphp-8.3\t9000\t3\tretired\t0\t30000"}));
    EXPECT_EQ(changeState(), "applied");
    EXPECT_EQ(records("setting").at(2), "phpnum\t2\t2\t2");

    // A retired slot is neither started again nor checked nor restarted nor ended on request.
    endsWith(103, 0);
    fake::kill(104);
    fake::advance(kSupervisionPeriodMs);
    onCheck();
    EXPECT_EQ(os().spawns.size(), 5u);
    EXPECT_EQ(ask("end-worker 3 102").reply,
              "phpkeeper 2 error slot 3 was retired by a change of the configuration\n");
    ask("restart");
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t1\t100\t105\tpending\t-\t0", "1\t2\t101\t106\tpending\t-\t0"}));
    fake::runFor(1000);

    // Slot numbers are never given out twice.
    save("phpnum", "3");
    EXPECT_EQ(listedSlots(), (std::vector<int>{1, 2, 6}));
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{105, 106, 0, 0, 0, 107}));
}

TEST_F(ChangeTest, NewVersionServesBesideTheOldForASecondBeforeTheOldIsRetired) {
    start("2");  // php-8.3: 100 and 101
    save("phpver", "php-7.4");
    EXPECT_EQ(spawned(2), (Lines{"102 " + kExe74 + " 9000", "103 " + kExe74 + " 9000"}));
    EXPECT_EQ(fake::callsStartingWith("openListener").size(), 1u) << "it took over the listener";
    EXPECT_TRUE(os().askedToLeave.empty());
    EXPECT_EQ(changeState(), "applying");
    EXPECT_EQ(listedSlots(), (std::vector<int>{1, 2, 3, 4}));

    fake::runFor(999);
    EXPECT_TRUE(os().askedToLeave.empty());
    fake::runFor(1);
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101}));
    EXPECT_EQ(records("draining"), (Lines{"100\tphp-8.3\t9000\t1\tretired\t0\t30000",
                                          "101\tphp-8.3\t9000\t2\tretired\t0\t30000"}));
    EXPECT_EQ(changeState(), "applied");
    EXPECT_EQ(records("pool"), Lines{"php-7.4\t9000\tshared\tlistening\tfound\t" + kExe74});
    EXPECT_EQ(listedSlots(), (std::vector<int>{3, 4}));
    EXPECT_EQ(os().listeners, std::set<int>{9000});
    EXPECT_EQ(records("setting").at(1), "phpver\tphp-7.4");

    // The new version's php.ini is followed from now on.
    fake::touch("D:\\pkg\\php\\php-7.4\\php.ini");
    fake::runFor(kQuietMs);
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-7.4\t"});
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t3\t102\t104\tpending\t-\t0", "1\t4\t103\t105\tpending\t-\t0"}));
}

// A new worker that recycles on trial is replaced by one that has its own second to prove
// itself, and an edit seen meanwhile waits for the change to be through.
TEST_F(ChangeTest, EditDuringAChangeWaitsUntilTheChangeIsThrough) {
    start("1");                 // 100
    save("phpver", "php-7.4");  // 101 on trial
    fake::touch("D:\\pkg\\php\\php-7.4\\php.ini");
    fake::runFor(900);
    endsWith(101, 0);  // served its requests: 102 takes its place, on trial until 1.9 s

    fake::runFor(999);
    EXPECT_EQ(changeState(), "applying");
    EXPECT_TRUE(os().askedToLeave.empty());
    fake::runFor(1);
    EXPECT_EQ(changeState(), "applied");
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{100});
    EXPECT_TRUE(records("restart").empty()) << "the quiet second came while the change was on";

    fake::runFor(99);
    EXPECT_TRUE(records("restart").empty());
    fake::runFor(1);
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-7.4\t"});
    EXPECT_EQ(records("restarted"), Lines{"1\t2\t102\t103\tpending\t-\t0"});
}

struct CannotServeCase {
    const char* name;
    bool installed;  // php-9.9's php-cgi.exe is there
    // Its first new worker ends with 255 this long after its start; 0: never.
    std::uint64_t endsAtMs;
    std::string change;
};

void PrintTo(const CannotServeCase& c, std::ostream* out) {
    *out << c.name;
}

class CannotServeTest : public ChangeTest, public ::testing::WithParamInterface<CannotServeCase> {
  protected:
    inline static const Text kExe99 = "D:\\pkg\\php\\php-9.9\\php-cgi.exe";
};

// The old pool serves on as if nothing had happened; the next save tries again.
TEST_P(CannotServeTest, NewConfigurationFailsAndTheOldPoolServesOn) {
    const CannotServeCase& c = GetParam();
    fake::setSetting("Lanterra", "path", "D:\\pkg\\php\\");  // the version folders are there
    start("2");                                              // 100 and 101
    if (c.installed) {
        os().existingPaths.insert(kExe99);
    }
    save("phpver", "php-9.9");
    if (c.endsAtMs != 0) {
        fake::runFor(c.endsAtMs);
        endsWith(102, 255);  // as with a broken php.ini
    }

    EXPECT_EQ(changeState(), c.change);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101, 0, 0}));
    EXPECT_EQ(listedSlots(), (std::vector<int>{1, 2}));
    EXPECT_EQ(records("pool"), Lines{"php-8.3\t9000\tshared\tlistening\tfound\t" + kExe83});
    EXPECT_EQ(os().listeners, std::set<int>{9000});
    fake::runFor(5000);
    EXPECT_EQ(os().askedToLeave.count(100) + os().askedToLeave.count(101), 0u);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101, 0, 0}));

    os().existingPaths.insert(kExe99);
    fake::touch(kConfig);
    fake::runFor(kQuietMs + kFailedStartWindowMs);
    EXPECT_EQ(records("change").at(0).substr(0, 10), "2\tapplied\t");
    EXPECT_EQ(os().askedToLeave.count(100) + os().askedToLeave.count(101), 2u);
    EXPECT_EQ(records("pool"), Lines{"php-9.9\t9000\tshared\tlistening\tfound\t" + kExe99});
}

INSTANTIATE_TEST_SUITE_P(
    Values, CannotServeTest,
    ::testing::Values(
        CannotServeCase{
            "php_cgi_exe_missing", false, 0,
            "failed: the executable does not exist: D:\\pkg\\php\\php-9.9\\php-cgi.exe (-)"},
        CannotServeCase{"new_worker_ends_at_once", true, 40,
                        "failed: the new worker of php-9.9 failed to start (0x000000FF)"},
        CannotServeCase{"new_worker_ends_late_in_its_trial", true, 900,
                        "failed: the new worker of php-9.9 failed to start (0x000000FF)"}),
    CaseName{});

TEST_F(ChangeTest, CapHoldsForPoolsKeptAndPoolsAdded) {
    start("3");
    fake::setSetting("phpFind", "phpvers", "php-8.3,php-7.4");
    save("phpnum", "1000");
    fake::runFor(kFailedStartWindowMs);
    EXPECT_EQ(slotsOf(1), 64);
    EXPECT_EQ(slotsOf(2), 64);
    EXPECT_EQ(os().spawns.size(), 128u);
    EXPECT_EQ(changeState(), "applied");
    EXPECT_EQ(records("setting").at(2), "phpnum\t1000\t1000\t64");
}

// A listener we own and sockets the workers bind themselves cannot share a port: the old pool
// goes at once, and the new one is not judged by the failed-start window, since its workers
// may have to wait for the old ones to leave the port.
struct FormChangeCase {
    const char* name;
    Text before;
    Text after;
    std::vector<std::string> oldWorkersEnded;  // at once, since they cannot be asked
    std::set<ProcessId> askedToLeave;
    std::set<int> listeners;
    Lines spawnedAfter;
    Text arguments;  // of each new worker
    std::string pool;
};

TEST_F(ChangeTest, ListenFormChangeRetiresTheOldPoolAtOnce) {
    const FormChangeCase cases[] = {
        {"to_own_sockets",
         "",
         "own",
         {},
         {100, 101},
         {},
         {"102 " + kExe83 + " 0", "103 " + kExe83 + " 0"},
         " -b 127.0.0.1:9000",
         "php-8.3\t9000\town\town\tfound\t" + kExe83},
        {"to_the_shared_listener",
         "own",
         "",
         {"endProcess 100", "endProcess 101"},
         {},
         {9000},
         {"102 " + kExe83 + " 9000", "103 " + kExe83 + " 9000"},
         "\"" + kExe83 + "\"",
         "php-8.3\t9000\tshared\tlistening\tfound\t" + kExe83},
    };
    for (const FormChangeCase& c : cases) {
        SetUp();
        fake::setSetting("phpFind", "phplisten", c.before);
        start("2");
        save("phplisten", c.after);
        EXPECT_EQ(fake::callsStartingWith("endProcess"), c.oldWorkersEnded) << c.name;
        EXPECT_EQ(os().askedToLeave, c.askedToLeave) << c.name;
        EXPECT_EQ(os().listeners, c.listeners) << c.name;
        EXPECT_EQ(spawned(2), c.spawnedAfter) << c.name;
        for (std::size_t i = 2; i < os().spawns.size(); ++i) {
            EXPECT_EQ(os().spawns[i].arguments, c.arguments) << c.name;
        }
        EXPECT_EQ(changeState(), "applied") << c.name;
        EXPECT_EQ(records("pool"), Lines{c.pool}) << c.name;
        EXPECT_EQ(listedSlots(), (std::vector<int>{3, 4})) << c.name;
        TearDown();
    }
}

TEST_F(ChangeTest, ReorderedVersionsTakeOverTheListenersOfTheirPorts) {
    start("1", "php-8.3,php-7.4");  // 100 on 9000, 101 on 9001
    save("phpvers", "php-7.4,php-8.3");
    EXPECT_EQ(spawned(2), (Lines{"102 " + kExe74 + " 9000", "103 " + kExe83 + " 9001"}));
    EXPECT_EQ(fake::callsStartingWith("openListener").size(), 2u);
    EXPECT_TRUE(os().askedToLeave.empty());

    fake::runFor(kFailedStartWindowMs);
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{100, 101}));
    EXPECT_EQ(os().listeners, (std::set<int>{9000, 9001}));
    EXPECT_EQ(records("pool"), (Lines{"php-7.4\t9000\tshared\tlistening\tfound\t" + kExe74,
                                      "php-8.3\t9001\tshared\tlistening\tfound\t" + kExe83}));
    EXPECT_EQ(changeState(), "applied");
}

// Nothing new has to prove itself, so the removed pool goes at once, and with it its port.
TEST_F(ChangeTest, RemovedVersionIsRetiredAtOnceAndItsPortClosed) {
    start("1", "php-8.3,php-7.4");
    save("phpvers", "");
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{101});
    EXPECT_EQ(os().listeners, std::set<int>{9000});
    EXPECT_EQ(records("pool"), Lines{"php-8.3\t9000\tshared\tlistening\tfound\t" + kExe83});
    EXPECT_EQ(changeState(), "applied");
    endsWith(101, 0);
    EXPECT_EQ(os().spawns.size(), 2u);
}

// Applying Lanterra.ini first may move pools; a php.ini edit of a pool that stays follows it.
TEST_F(ChangeTest, PhpIniSavedWithLanterraIniIsAppliedOnceTheChangeIsThrough) {
    start("1", "php-8.3,php-7.4");  // 100 on 9000, 101 on 9001
    fake::touch("D:\\pkg\\php\\php-7.4\\php.ini");
    save("phpnum", "2");
    EXPECT_EQ(spawned(2), (Lines{"102 " + kExe83 + " 9000", "103 " + kExe74 + " 9001"}));
    EXPECT_EQ(records("change").at(0), "1\tapplied\t" + std::to_string(platform::wallClockMs()) +
                                           "\t-\tD:\\pkg\\php\\php-7.4\\php.ini, " + kConfig +
                                           "\t");
    EXPECT_TRUE(records("restart").empty());

    fake::runFor(kQuietMs);
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-7.4\t"});
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t2\t101\t104\tpending\t-\t0", "1\t4\t103\t105\tpending\t-\t0"}));
    EXPECT_EQ(records("change").at(0).substr(0, 11), "2\tapplying\t");
}

// While the pool is being stopped with its workers, nothing may start: the supervisor ends once
// the last has left, and a worker started meanwhile would run on with nobody to watch it.
TEST_F(ChangeTest, EditWhileTheWorkersAreStoppedStartsNothing) {
    start("2");
    ask("stop-workers");
    fake::touch("D:\\pkg\\php\\php-8.3\\php.ini");
    save("phpnum", "4");
    fake::runFor(5000);
    EXPECT_EQ(os().spawns.size(), 2u);
    endsWith(100, 0);
    endsWith(101, 0);
    EXPECT_TRUE(os().closeAsked);
}

// PHP put in place after the start is found at the next check, by either folder layout, and the
// slots that could not start run it from then on.
struct LateInstallCase {
    const char* name;
    Text path;
    Text exeBefore;  // where start-up looked, with nothing installed
    Text installed;
};

void PrintTo(const LateInstallCase& c, std::ostream* out) {
    *out << c.name;
}

class LateInstallTest : public ChangeTest, public ::testing::WithParamInterface<LateInstallCase> {};

TEST_P(LateInstallTest, IsFoundAtTheNextCheckAndItsWorkersStart) {
    const LateInstallCase& c = GetParam();
    const auto folderOf = [](const Text& exe) { return exe.substr(0, exe.rfind('\\')); };
    os().existingPaths.clear();
    // Windows cannot watch a folder that is not there.
    os().unwatchable = {folderOf(c.exeBefore), folderOf(c.installed)};
    fake::setSetting("Lanterra", "path", c.path);
    start("2");
    EXPECT_EQ(records("pool"), Lines{"php-8.3\t9000\tshared\tlistening\tmissing\t" + c.exeBefore});
    EXPECT_EQ(records("slot").at(0).rfind("1\tphp-8.3\t9000\t0\tnot started\t", 0), 0u);
    EXPECT_EQ(records("watch").at(1), "unwatched\t" + folderOf(c.exeBefore));

    os().existingPaths.insert(c.installed);
    os().unwatchable.erase(folderOf(c.installed));
    os().files[folderOf(c.installed) + "\\php.ini"] = {true, 100, 7};
    fake::runFor(kSupervisionPeriodMs - 1);
    EXPECT_EQ(std::count_if(os().spawns.begin(), os().spawns.end(),
                            [](const fake::Spawn& s) { return s.id != 0; }),
              0);

    fake::advance(1);
    onCheck();
    const std::size_t tries = 2;  // at start-up, which started nothing
    ASSERT_EQ(os().spawns.size(), tries + 2);
    for (std::size_t i = tries; i < os().spawns.size(); ++i) {
        EXPECT_EQ(os().spawns[i].exePath, c.installed);
        EXPECT_EQ(os().spawns[i].arguments, "\"" + c.installed + "\"");
        EXPECT_EQ(os().spawns[i].sharedPort, 9000);
    }
    EXPECT_EQ(records("pool"), Lines{"php-8.3\t9000\tshared\tlistening\tfound\t" + c.installed});
    EXPECT_EQ(records("slot").at(1).rfind("2\tphp-8.3\t9000\t101\trunning\t", 0), 0u);

    EXPECT_EQ(records("watch").at(1), "watched\t" + folderOf(c.installed));

    // Its php.ini is followed from now on; as installed, it is what the new workers read.
    fake::runFor(kQuietMs);
    EXPECT_TRUE(records("restart").empty());
    fake::touch(folderOf(c.installed) + "\\php.ini");
    fake::runFor(kQuietMs);
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-8.3\t"});
}

INSTANTIATE_TEST_SUITE_P(
    Values, LateInstallTest,
    ::testing::Values(LateInstallCase{"nested_layout", "D:\\pkg", "D:\\pkgphp-8.3\\php-cgi.exe",
                                      "D:\\pkg\\php\\php-8.3\\php-cgi.exe"},
                      LateInstallCase{"version_folders_in_the_path", "D:\\pkg\\",
                                      "D:\\pkg\\php-8.3\\php-cgi.exe",
                                      "D:\\pkg\\php-8.3\\php-cgi.exe"}),
    CaseName{});

}  // namespace

namespace {

// A pool with no slot left gives up its port, so that a connection there is refused at once
// instead of waiting for nobody; and one that gets slots again listens again first.
TEST_F(ChangeTest, PhpnumToZeroGivesUpThePortAndBackTakesItAgain) {
    start("2");
    ASSERT_EQ(os().listeners, std::set<int>{9000});
    save("phpnum", "0");
    fake::runFor(kReplacedDrainLimitMs + 1000);
    EXPECT_TRUE(os().listeners.empty());
    EXPECT_TRUE(fake::callsStartingWith("refuseWaitingConnections").empty());
    fake::advance(kSupervisionPeriodMs);
    onCheck();
    EXPECT_TRUE(os().listeners.empty()) << "the check opens no port for a pool of no slots";

    save("phpnum", "1");
    EXPECT_EQ(os().listeners, std::set<int>{9000});
    EXPECT_EQ(os().spawns.back().sharedPort, 9000);
}

}  // namespace
