// Start-up, the first launch from the configuration, and the orderly end.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "shared.h"
#include "supervisor/startup.h"

namespace {

const Text kConfig = "C:\\pkg\\Lanterra.ini";
const Text kNestedExe = "D:\\pkg\\php\\php-8.3\\php-cgi.exe";

class StartupTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        freshStart();
    }

    // A new fake whose message loop ends at once on a close request.
    static void freshStart() {
        fake::reset();
        os().loop = {fake::closeRequest()};
    }

    // A package laid out the nested way: D:\pkg\php\php-8.3\php-cgi.exe.
    static void configureNestedPackage(const Text& workers) {
        fake::setSetting("Lanterra", "path", "D:\\pkg");
        fake::setSetting("phpFind", "phpver", "php-8.3");
        fake::setSetting("phpFind", "phpnum", workers);
        os().existingPaths.insert(kNestedExe);
    }

    static std::vector<Text> spawnedExes() {
        std::vector<Text> exes;
        for (const fake::Spawn& spawn : os().spawns) {
            exes.push_back(spawn.exePath);
        }
        return exes;
    }
};

// The order of the reads is free; what matters is what is read, that no worker can raise an
// error dialog, that each worker has its port to serve, and that the workers outlive us.
TEST_F(StartupTest, StartsTheConfiguredWorkersAndEndsWithoutStoppingThem) {
    configureNestedPackage("2");
    WorkerRecord leftover;
    leftover.exePath = "stale";
    Workers.push_back(leftover);

    EXPECT_EQ(runSupervisor(), 0);

    std::vector<std::string> reads = fake::callsStartingWith("readSetting");
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, (std::vector<std::string>{"readSetting " + kConfig + " Lanterra path",
                                               "readSetting " + kConfig + " phpFind phplisten",
                                               "readSetting " + kConfig + " phpFind phpnum",
                                               "readSetting " + kConfig + " phpFind phpver",
                                               "readSetting " + kConfig + " phpFind phpvers",
                                               "readSetting " + kConfig + " phpFind phpwatch"}));
    EXPECT_EQ(spawnedExes(), std::vector<Text>(2, kNestedExe)) << "the leftover record is gone";
    for (const fake::Spawn& spawn : os().spawns) {
        EXPECT_EQ(spawn.sharedPort, 9000);
        EXPECT_EQ(spawn.workingDirectory, "C:\\Windows\\system32\\");
    }
    const auto& calls = os().calls;
    const auto firstStart = std::find(calls.begin(), calls.end(), "spawnWorker " + kNestedExe);
    EXPECT_LT(std::find(calls.begin(), calls.end(), "disableErrorDialogs"), firstStart);
    EXPECT_LT(std::find(calls.begin(), calls.end(), "openListener 9000"), firstStart);

    EXPECT_TRUE(Workers.empty() && Pools.empty());
    EXPECT_TRUE(RunDirectory.empty() && SystemDirectory.empty() && InstallPath.empty() &&
                PhpVersion.empty());
    EXPECT_EQ(fake::callsStartingWith("closeListener"),
              std::vector<std::string>{"closeListener 9000"});
    EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());
    EXPECT_TRUE(fake::callsStartingWith("askToLeave").empty());
    EXPECT_EQ(os().running, (std::set<ProcessId>{100, 101})) << "the workers outlive us";
}

TEST_F(StartupTest, ExitCodeIsZeroAfterACloseRequestAndTheQuitValueOtherwise) {
    struct Case {
        std::vector<fake::LoopEvent> loop;
        int exitCode;
    };
    const Case cases[] = {
        {{fake::closeRequest()}, 0}, {{fake::tick(), fake::tick(), fake::closeRequest()}, 0},
        {{fake::quitMessage(7)}, 7}, {{fake::tick(), fake::quitMessage(-3)}, -3},
        {{fake::quitMessage(0)}, 0},
    };
    for (const Case& c : cases) {
        freshStart();
        configureNestedPackage("1");
        os().loop = c.loop;
        EXPECT_EQ(runSupervisor(), c.exitCode);
        EXPECT_TRUE(os().held.empty());
        EXPECT_TRUE(os().listeners.empty());
    }
}

TEST_F(StartupTest, WithoutAWindowNothingStartsAndTheExitCodeSaysSo) {
    configureNestedPackage("3");
    os().windowFails = true;
    EXPECT_EQ(runSupervisor(), kNoWindowExitCode);
    EXPECT_TRUE(os().spawns.empty());
    EXPECT_TRUE(fake::callsStartingWith("openListener").empty());
    EXPECT_TRUE(fake::callsStartingWith("runMessageLoop").empty());
}

TEST_F(StartupTest, TicksOfTheLoopRestartDeadWorkers) {
    configureNestedPackage("2");
    os().loop = {fake::tick(), fake::step([] { fake::kill(100); }), fake::tick(),
                 fake::closeRequest()};
    EXPECT_EQ(runSupervisor(), 0);
    ASSERT_EQ(os().spawns.size(), 3u);
    EXPECT_EQ(os().spawns[2].exePath, kNestedExe);
    EXPECT_EQ(os().spawns[2].arguments, "\"" + kNestedExe + "\"");
    EXPECT_EQ(os().spawns[2].sharedPort, 9000);
}

TEST_F(StartupTest, EndNoticesOfTheLoopRestartAWorkerBeforeAnyCheck) {
    configureNestedPackage("2");
    os().loop = {fake::step([] {
                     fake::advance(3000);
                     fake::exitWith(101, 0);
                 }),
                 fake::endNotice(101), fake::closeRequest()};
    EXPECT_EQ(runSupervisor(), 0);
    EXPECT_TRUE(fake::callsStartingWith("tick").empty());
    ASSERT_EQ(os().spawns.size(), 3u);
    EXPECT_EQ(os().spawns[2].exePath, kNestedExe);
    EXPECT_EQ(os().running, (std::set<ProcessId>{100, 102}));
}

TEST_F(StartupTest, WithoutAConfigurationFileThreeStartsAreTriedFromTheDriveRoot) {
    os().settingsFileExists = false;
    runSupervisor();
    EXPECT_EQ(spawnedExes(), std::vector<Text>(3, "\\php-cgi.exe"));
}

TEST_F(StartupTest, WorkerCountComesFromPhpnumAndIsCapped) {
    struct Case {
        const char* value;  // nullptr: no such key
        std::size_t workers;
    };
    const Case cases[] = {
        {nullptr, 3},      {"", 0},    {"0", 0},           {"-2", 0},
        {"abc", 0},        {"5", 5},   {"\xA3\xB2", 2},    {" 4 workers", 4},
        {"64", 64},        {"65", 64}, {"2147483647", 64}, {"4294967395", 64},  // wraps to 99
        {"2147483648", 0},  // wraps to the most negative number
    };
    for (const Case& c : cases) {
        freshStart();
        configureNestedPackage("");
        if (c.value == nullptr) {
            os().settings.erase({"phpFind", "phpnum"});
        } else {
            fake::setSetting("phpFind", "phpnum", c.value);
        }
        os().loop = {fake::tick(), fake::closeRequest()};
        runSupervisor();
        EXPECT_EQ(os().spawns.size(), c.workers) << "phpnum " << (c.value ? c.value : "missing");
    }
}

TEST_F(StartupTest, RelativeInstallPathIsLeftForTheProgramsFolderToResolve) {
    fake::setSetting("Lanterra", "path", "pkg\\");
    fake::setSetting("phpFind", "phpver", "php-8.3");
    fake::setSetting("phpFind", "phpnum", "1");
    runSupervisor();
    EXPECT_EQ(spawnedExes(), std::vector<Text>{"pkg\\php-8.3\\php-cgi.exe"});
    EXPECT_EQ(os().currentDirectory, "C:\\pkg");
}

TEST_F(StartupTest, FailingSystemFolderLeavesWorkersInTheProgramsFolder) {
    configureNestedPackage("1");
    os().systemDirectory = "";
    runSupervisor();
    EXPECT_EQ(os().spawns.at(0).workingDirectory, "");
}

struct PoolsCase {
    const char* name;
    Text phpvers;
    std::vector<std::pair<Text, int>> started;  // executable and port of each worker, in order
};

void PrintTo(const PoolsCase& c, std::ostream* out) {
    *out << c.name;
}

class PoolsTest : public StartupTest, public ::testing::WithParamInterface<PoolsCase> {};

TEST_P(PoolsTest, OnePoolPerListedVersionOnConsecutivePorts) {
    configureNestedPackage("1");
    fake::setSetting("phpFind", "phpvers", GetParam().phpvers);
    os().existingPaths.insert("D:\\pkg\\php\\php-7.4\\php-cgi.exe");
    os().existingPaths.insert("D:\\pkg\\php\\php-8.4\\php-cgi.exe");
    std::set<int> listening;
    os().loop = {fake::step([&] { listening = os().listeners; }), fake::closeRequest()};
    runSupervisor();

    std::vector<std::pair<Text, int>> started;
    std::set<int> ports;
    for (const fake::Spawn& spawn : os().spawns) {
        started.emplace_back(spawn.exePath, spawn.sharedPort);
        ports.insert(spawn.sharedPort);
    }
    EXPECT_EQ(started, GetParam().started);
    EXPECT_EQ(listening, ports) << "one listener per pool";
}

const Text k74 = "D:\\pkg\\php\\php-7.4\\php-cgi.exe";
const Text k84 = "D:\\pkg\\php\\php-8.4\\php-cgi.exe";

INSTANTIATE_TEST_SUITE_P(
    Values, PoolsTest,
    ::testing::Values(
        PoolsCase{"three_names_among_blanks",
                  " php-7.4, php-8.3 ,php-8.4",
                  {{k74, 9000}, {kNestedExe, 9001}, {k84, 9002}}},
        PoolsCase{"two_names_are_enough", "php-7.4,php-8.3", {{k74, 9000}, {kNestedExe, 9001}}},
        // php-9.0 is not installed, so the nested layout is not recognised for any name.
        PoolsCase{"the_first_name_picks_the_folder_layout",
                  "php-9.0,php-8.3",
                  {{"D:\\pkgphp-9.0\\php-cgi.exe", 9000}, {"D:\\pkgphp-8.3\\php-cgi.exe", 9001}}},
        PoolsCase{"one_name_leaves_phpver", "php-7.4", {{kNestedExe, 9000}}},
        PoolsCase{"only_separators_leave_phpver", " , ", {{kNestedExe, 9000}}},
        PoolsCase{"empty_leaves_phpver", "", {{kNestedExe, 9000}}}),
    CaseName{});

// Whatever is under way when the supervisor ends, nothing is held afterwards and no worker is
// ended: not a draining one, not one on trial, not another program's.
TEST_F(SupervisorTest, ReleaseAllLetsGoOfEverythingAndEndsNoWorker) {
    os().takenPorts[9001] = {{4120, "C:\\old\\php-cgi.exe"}};
    os().running.insert(4120);
    start("2", "php-8.3,php-7.4");
    ASSERT_TRUE(ask("restart").reply.rfind("phpkeeper 2 ok", 0) == 0);
    fake::runFor(1000);  // 100 and 101 drain, 102 and 103 serve
    ASSERT_TRUE(ask("restart").reply.rfind("phpkeeper 2 ok", 0) == 0);  // 104 and 105 on trial
    fake::runFor(500);
    ASSERT_EQ(os().held, (std::set<ProcessId>{100, 101, 102, 103, 104, 105, 4120}));
    ASSERT_EQ(os().listeners, std::set<int>{9000});
    os().calls.clear();

    releaseAll();

    EXPECT_TRUE(os().held.empty());
    EXPECT_TRUE(os().listeners.empty());
    EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());
    EXPECT_TRUE(fake::callsStartingWith("askToLeave").empty());
    EXPECT_TRUE(fake::callsStartingWith("nudge").empty());
    EXPECT_EQ(os().running, (std::set<ProcessId>{100, 101, 102, 103, 104, 105, 4120}));
    EXPECT_TRUE(Workers.empty() && Pools.empty());

    // What a late wake-up or notice finds is nothing to act on.
    fake::runFor(60000);
    fake::kill(104);
    onProcessEnded(104);
    onSupervisionTick();
    EXPECT_EQ(os().spawns.size(), 6u);
}

}  // namespace
