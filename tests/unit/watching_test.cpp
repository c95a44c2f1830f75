// Following the configuration files: which folders are watched, the quiet second an edit waits
// for, and a php.ini edit applied by a rolling restart of the pools that read it.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fixture.h"
#include "workers/events.h"
#include "workers/reconfigure.h"
#include "workers/restart.h"

namespace {

using Lines = std::vector<std::string>;

const Text kConfig = "C:\\pkg\\Lanterra.ini";
const Text kIni83 = "D:\\pkg\\php\\php-8.3\\php.ini";
const Text kIni74 = "D:\\pkg\\php\\php-7.4\\php.ini";

class WatchingTest : public SupervisorTest {
  protected:
    static std::set<Text> watched() {
        std::set<Text> folders;
        for (const auto& [id, folder] : os().watchedFolders) {
            folders.insert(folder);
        }
        return folders;
    }

    static std::vector<ProcessId> slotWorkers() {
        std::vector<ProcessId> ids;
        for (const WorkerRecord& record : Workers) {
            ids.push_back(record.processId);
        }
        return ids;
    }

    static std::vector<Text> spawnedExes(std::size_t from) {
        std::vector<Text> exes;
        for (std::size_t i = from; i < os().spawns.size(); ++i) {
            exes.push_back(os().spawns[i].exePath);
        }
        return exes;
    }

    // The status record of a change seen at `seenAtMs` on the wall clock.
    static std::string change(std::uint32_t id, const std::string& state, std::uint64_t seenAtMs,
                              const Text& what, const std::string& exitCode = "-",
                              const Text& failure = "") {
        return std::to_string(id) + "\t" + state + "\t" + std::to_string(seenAtMs) + "\t" +
               exitCode + "\t" + what + "\t" + failure;
    }
};

// Lanterra.ini, the php.ini files and the scan folders may share folders; each is watched once.
TEST_F(WatchingTest, EachFolderIsWatchedOnce) {
    os().environment = {{"PHPRC", "C:\\pkg"},
                        {"PHP_INI_SCAN_DIR", "D:\\pkg\\php\\php-8.3;D:\\conf;D:\\conf"}};
    start("1", "php-8.3,php-7.4");
    EXPECT_EQ(fake::callsStartingWith("watchFolder").size(), 4u);
    EXPECT_EQ(records("watch"), (Lines{"watched\tC:\\pkg", "watched\tD:\\pkg\\php\\php-8.3",
                                       "watched\tD:\\pkg\\php\\php-7.4", "watched\tD:\\conf"}));
}

TEST_F(WatchingTest, OneSaveIsAppliedOneSecondAfterIt) {
    start("2");  // 100 and 101
    fake::advance(5000);
    fake::touch(kIni83);

    fake::runFor(999);
    EXPECT_EQ(os().spawns.size(), 2u);
    EXPECT_TRUE(records("change").empty());
    EXPECT_TRUE(records("restart").empty());

    fake::runFor(1);
    EXPECT_EQ(spawnedExes(2), (std::vector<Text>{kExe83, kExe83})) << "the restart's new workers";
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-8.3\t"});
    EXPECT_EQ(records("change"), Lines{change(1, "applying", platform::wallClockMs(), kIni83)});
}

// Editors write a file in several steps: the second starts again with each of them.
TEST_F(WatchingTest, SaveInSeveralStepsIsAppliedOnceASecondAfterTheLast) {
    start("1");
    fake::touch(kIni83);
    fake::runFor(200);
    fake::touch(kIni83);
    fake::runFor(200);
    fake::touch(kIni83);

    fake::runFor(999);
    EXPECT_EQ(os().spawns.size(), 1u) << "1.4 s after the first step, 1 s after the last";
    fake::runFor(1);
    EXPECT_EQ(Restart.id, 1u);
    EXPECT_EQ(os().spawns.size(), 2u);

    fake::runFor(5000);
    EXPECT_EQ(Restart.id, 1u) << "one edit, one restart";
    EXPECT_EQ(records("restart"), Lines{"1\tdone\tphp-8.3\t"});
    EXPECT_EQ(records("change").at(0).substr(0, 10), "1\tapplied\t");
}

// A folder holds other files too; only those whose state the pools depend on count.
TEST_F(WatchingTest, OtherFilesOfAWatchedFolderChangeNothing) {
    start("1");
    fake::touch("D:\\pkg\\php\\php-8.3\\php.ini-development");
    fake::touch("C:\\pkg\\phpkeeper.log");
    fake::folderChanged("D:\\pkg\\php\\php-8.3");
    EXPECT_FALSE(os().wakeAt) << "no quiet second began";
    fake::runFor(3000);
    EXPECT_EQ(os().spawns.size(), 1u);
    EXPECT_TRUE(records("change").empty());
}

TEST_F(WatchingTest, EditDuringARestartWaitsUntilTheRestartIsThrough) {
    start("2");
    fake::touch(kIni83);
    fake::runFor(500);
    ask("restart");     // its new workers are on trial until 1.5 s
    fake::runFor(500);  // the quiet second is over, but the restart runs
    EXPECT_EQ(Restart.id, 1u);
    EXPECT_TRUE(records("change").empty());

    fake::runFor(999);
    EXPECT_EQ(records("restart"), Lines{"1\tdone\t\t"});
    EXPECT_TRUE(records("change").empty()) << "it waits a whole second more";
    fake::runFor(1);
    EXPECT_EQ(records("restart"), Lines{"2\trunning\tphp-8.3\t"});
    EXPECT_EQ(records("change"), Lines{change(1, "applying", platform::wallClockMs(), kIni83)});
}

TEST_F(WatchingTest, WatchingOffWatchesNothingAndFollowsNoEdit) {
    for (const char* off : {"0", "off", " No ", "FALSE"}) {
        SetUp();
        fake::setSetting("phpFind", "phpwatch", off);
        start("1");
        EXPECT_TRUE(fake::callsStartingWith("watchFolder").empty()) << off;
        EXPECT_TRUE(records("watch").empty()) << off;
        EXPECT_EQ(records("setting").back(), Text("phpwatch\t") + off + "\toff");

        fake::touch(kIni83);
        fake::setSetting("phpFind", "phpnum", "3");
        fake::touch(kConfig);
        fake::runFor(5000);
        EXPECT_EQ(os().spawns.size(), 1u) << off;
        EXPECT_TRUE(records("change").empty()) << off;
        TearDown();
    }
}

TEST_F(WatchingTest, UnwatchableFolderShowsInStatusAndTheOthersStillWork) {
    os().unwatchable.insert("D:\\pkg\\php\\php-7.4");
    start("1", "php-8.3,php-7.4");  // 100 on 9000, 101 on 9001
    EXPECT_EQ(records("watch"), (Lines{"watched\tC:\\pkg", "watched\tD:\\pkg\\php\\php-8.3",
                                       "unwatched\tD:\\pkg\\php\\php-7.4"}));

    fake::touch(kIni83);
    fake::runFor(2000);
    EXPECT_EQ(spawnedExes(2), std::vector<Text>{kExe83});
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 101}));
    EXPECT_EQ(records("change").at(0).substr(0, 10), "1\tapplied\t");
}

// A folder that is not there yet (a scan folder made later, say) is tried again at each check;
// the folders already watched keep their watches.
TEST_F(WatchingTest, UnwatchedFolderIsTriedAgainAtEachCheck) {
    os().environment["PHP_INI_SCAN_DIR"] = "D:\\conf";
    os().unwatchable.insert("D:\\conf");
    start("1");
    const std::size_t watches = fake::callsStartingWith("watchFolder").size();
    fake::advance(kSupervisionPeriodMs);
    onCheck();
    EXPECT_EQ(fake::callsStartingWith("watchFolder").size(), watches + 1);
    EXPECT_TRUE(fake::callsStartingWith("unwatchFolder").empty());
    EXPECT_EQ(records("watch").back(), "unwatched\tD:\\conf");

    os().unwatchable.clear();
    os().files["D:\\conf\\10-opcache.ini"] = {true, 120, 7};  // made with the folder
    fake::advance(kSupervisionPeriodMs);
    onCheck();
    EXPECT_EQ(records("watch").back(), "watched\tD:\\conf");
    fake::runFor(kQuietMs);
    EXPECT_TRUE(records("change").empty()) << "what was there when the watch began is no edit";

    fake::touch("D:\\conf\\10-opcache.ini");
    fake::runFor(kQuietMs);
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-8.3\t"});
}

// php-cgi.exe also reads the php.ini that PHPRC names and every .ini file of the folders in
// PHP_INI_SCAN_DIR; those are read by every pool.
struct IniFileCase {
    const char* name;
    std::map<Text, Text> environment;
    std::function<void()> edit;
    bool restarts;
};

void PrintTo(const IniFileCase& c, std::ostream* out) {
    *out << c.name;
}

class IniFileTest : public WatchingTest, public ::testing::WithParamInterface<IniFileCase> {};

TEST_P(IniFileTest, OnlyAnEditOfAFileEveryPoolReadsRestartsEveryPool) {
    const IniFileCase& c = GetParam();
    os().environment = c.environment;
    os().files["D:\\conf\\10-opcache.ini"] = {true, 120, 7};
    os().files["D:\\conf\\notes.txt"] = {true, 40, 7};
    os().files["D:\\phpconf\\php.ini"] = {true, 300, 7};
    start("1", "php-8.3,php-7.4");  // 100 and 101

    c.edit();
    fake::runFor(1000);
    if (!c.restarts) {
        EXPECT_EQ(os().spawns.size(), 2u);
        EXPECT_TRUE(records("change").empty());
        return;
    }
    EXPECT_EQ(spawnedExes(2), (std::vector<Text>{kExe83, kExe74}));
    EXPECT_EQ(records("restart"), Lines{"1\trunning\tphp-8.3,php-7.4\t"});
    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{102, 103}));
}

INSTANTIATE_TEST_SUITE_P(
    Values, IniFileTest,
    ::testing::Values(IniFileCase{"scan_folder_file_edited",
                                  {{"PHP_INI_SCAN_DIR", "D:\\conf"}},
                                  [] { fake::touch("D:\\conf\\10-opcache.ini"); },
                                  true},
                      IniFileCase{"scan_folder_file_added",
                                  {{"PHP_INI_SCAN_DIR", "D:\\conf"}},
                                  [] { fake::touch("D:\\conf\\20-xdebug.ini"); },
                                  true},
                      IniFileCase{"scan_folder_file_deleted",
                                  {{"PHP_INI_SCAN_DIR", "D:\\conf"}},
                                  [] { fake::remove("D:\\conf\\10-opcache.ini"); },
                                  true},
                      IniFileCase{"second_scan_folder",
                                  {{"PHP_INI_SCAN_DIR", "D:\\conf;;E:\\more"}},
                                  [] { fake::touch("E:\\more\\x.ini"); },
                                  true},
                      IniFileCase{"scan_folder_other_file",
                                  {{"PHP_INI_SCAN_DIR", "D:\\conf"}},
                                  [] { fake::touch("D:\\conf\\notes.txt"); },
                                  false},
                      IniFileCase{"phprc_folder",
                                  {{"PHPRC", "D:\\phpconf"}},
                                  [] { fake::touch("D:\\phpconf\\php.ini"); },
                                  true},
                      IniFileCase{"phprc_file",
                                  {{"PHPRC", "D:\\phpconf\\site.ini"}},
                                  [] { fake::touch("D:\\phpconf\\site.ini"); },
                                  true},
                      IniFileCase{"phprc_file_other_ini_beside_it",
                                  {{"PHPRC", "D:\\phpconf\\site.ini"}},
                                  [] { fake::touch("D:\\phpconf\\php.ini"); },
                                  false}),
    CaseName{});

TEST_F(WatchingTest, PhpIniEditRestartsOnlyThePoolsThatReadItAndRecordsTheChange) {
    start("2", "php-8.3,php-7.4");  // 100, 101 on 9000; 102, 103 on 9001
    fake::advance(3000);
    fake::touch(kIni74);
    fake::runFor(1000);
    const std::uint64_t seen = platform::wallClockMs();
    EXPECT_EQ(records("change"), Lines{change(1, "applying", seen, kIni74)});
    EXPECT_EQ(records("restarted"),
              (Lines{"1\t3\t102\t104\tpending\t-\t0", "1\t4\t103\t105\tpending\t-\t0"}));
    EXPECT_EQ(spawnedExes(4), (std::vector<Text>{kExe74, kExe74}));
    EXPECT_TRUE(os().askedToLeave.empty()) << "the old workers serve through the trial";

    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101, 104, 105}));
    EXPECT_EQ(os().askedToLeave, (std::set<ProcessId>{102, 103}));
    EXPECT_EQ(records("draining"), (Lines{"102\tphp-7.4\t9001\t3\treplaced\t0\t30000",
                                          "103\tphp-7.4\t9001\t4\treplaced\t0\t30000"}));
    EXPECT_EQ(records("change"), Lines{change(1, "applied", seen, kIni74)});
}

TEST_F(WatchingTest, BrokenNewWorkerKeepsTheOldPoolAndTheNextSaveTriesAgain) {
    start("2");  // 100 and 101
    fake::touch(kIni83);
    fake::runFor(1000);  // 102 and 103 on trial
    const std::uint64_t seen = platform::wallClockMs();
    fake::advance(40);
    endsWith(102, 255);  // the edit broke php.ini

    EXPECT_EQ(records("change"), Lines{change(1, "failed", seen, kIni83, "0x000000FF",
                                              "the new worker of slot 1 failed to start")});
    fake::runFor(2000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{100, 101}));
    EXPECT_EQ(os().askedToLeave, std::set<ProcessId>{103});

    // Fixed: the next save is tried as the first was.
    endsWith(103, 0);
    fake::touch(kIni83);
    fake::runFor(1000);
    EXPECT_EQ(records("restart"), Lines{"2\trunning\tphp-8.3\t"});
    fake::runFor(1000);
    EXPECT_EQ(slotWorkers(), (std::vector<ProcessId>{104, 105}));
    EXPECT_EQ(records("change").at(0).substr(0, 10), "2\tapplied\t");
}

// A restart that ends as it begins leaves nothing on trial and nothing to wake for: the change
// must be settled there and then, or it would show as applying until something else woke the
// supervisor.
struct SettledAtOnceCase {
    const char* name;
    Text phpnum;
    std::function<void()> beforeStart;
    std::function<void()> beforeEdit;
    std::string state;
    Text failure;
};

TEST_F(WatchingTest, RestartThatEndsAtOnceSettlesTheChangeAtOnce) {
    const SettledAtOnceCase cases[] = {
        {"php_cgi_exe_gone", "1", [] {}, [] { os().existingPaths.erase(kExe83); }, "failed",
         "could not start " + kExe83},
        {"pool_waits_for_its_port", "1",
         [] {
             os().takenPorts[9000] = {{0, ""}};
         },
         [] {}, "applied", ""},
        {"no_slots", "0", [] {}, [] {}, "applied", ""},
    };
    for (const SettledAtOnceCase& c : cases) {
        SetUp();
        c.beforeStart();
        start(c.phpnum);
        c.beforeEdit();
        fake::touch(kIni83);
        fake::runFor(1000);
        EXPECT_EQ(records("change"),
                  Lines{change(1, c.state, platform::wallClockMs(), kIni83, "-", c.failure)})
            << c.name;
        const protocol::EventsReply journal = eventsAfter(0);
        EXPECT_EQ(protocol::eventName(journal.events.back().kind), "change-" + c.state) << c.name;
        TearDown();
    }
}

}  // namespace
