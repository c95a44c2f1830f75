// Starting workers and writing their records, and the form and environment each worker gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "fixture.h"
#include "workers/launcher.h"
#include "workers/listeners.h"

namespace {

const Text kExe = "C:\\php\\php-8.3\\php-cgi.exe";
const Text kQuotedExe = "\"C:\\php\\php-8.3\\php-cgi.exe\"";

// The changes a worker was started with, by variable: a value sets it, nothing removes it.
std::map<Text, std::optional<Text>> changesOf(const fake::Spawn& spawn) {
    return {spawn.environment.begin(), spawn.environment.end()};
}

class LauncherTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        os().existingPaths.insert(kExe);
        SystemDirectory = "C:\\Windows\\system32\\";
    }

    // The next pool, on the next port, with its listener open when it shares one.
    static void addPool(ListenForm form, const Text& exePath = kExe) {
        Pool pool;
        pool.version = "php-" + std::to_string(Pools.size() + 1);
        pool.exePath = exePath;
        pool.port = portOf(static_cast<int>(Pools.size()) + 1);
        pool.form = form;
        Pools.push_back(pool);
        openWaitingListeners();
    }
};

TEST_F(LauncherTest, FirstLaunchAppendsOneRecordPerStartWithOneCommandLine) {
    addPool(ListenForm::shared);
    Text arguments;
    launchWorkers(1, 3, kExe, 0, arguments);

    EXPECT_EQ(arguments, kQuotedExe);
    ASSERT_EQ(os().spawns.size(), 3u);
    ASSERT_EQ(Workers.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(os().spawns[i].exePath, kExe);
        EXPECT_EQ(os().spawns[i].arguments, kQuotedExe);
        EXPECT_EQ(os().spawns[i].sharedPort, 9000);
        EXPECT_EQ(os().spawns[i].workingDirectory, "C:\\Windows\\system32\\");
        EXPECT_EQ(Workers[i].exePath, kExe);
        EXPECT_EQ(Workers[i].arguments, kQuotedExe);
        EXPECT_EQ(Workers[i].processId, os().spawns[i].id) << "records follow the start order";
        EXPECT_NE(Workers[i].processId, 0u);
        EXPECT_EQ(Workers[i].starts, 1u);
    }
}

TEST_F(LauncherTest, GivenCommandLineIsUsedAsItIs) {
    addPool(ListenForm::shared);
    Text arguments = "\"C:\\elsewhere\\php-cgi.exe\" -c C:\\php.ini";
    launchWorkers(1, 2, kExe, 0, arguments);
    EXPECT_EQ(arguments, "\"C:\\elsewhere\\php-cgi.exe\" -c C:\\php.ini");
    EXPECT_EQ(os().spawns.at(1).arguments, "\"C:\\elsewhere\\php-cgi.exe\" -c C:\\php.ini");
}

TEST_F(LauncherTest, NoStartForACountBelowOne) {
    addPool(ListenForm::shared);
    for (const int count : {0, -1, -2147483647 - 1}) {
        Text arguments;
        launchWorkers(1, count, kExe, 0, arguments);
        EXPECT_EQ(arguments, "") << "count " << count;
    }
    EXPECT_TRUE(os().spawns.empty());
    EXPECT_TRUE(Workers.empty());
}

TEST_F(LauncherTest, FailedStartsAreRecordedWithIdZero) {
    addPool(ListenForm::shared, "C:\\nowhere\\php-cgi.exe");
    Text arguments;
    launchWorkers(1, 3, "C:\\nowhere\\php-cgi.exe", 0, arguments);
    ASSERT_EQ(Workers.size(), 3u);
    for (const WorkerRecord& record : Workers) {
        EXPECT_EQ(record.processId, 0u);
        EXPECT_EQ(record.starts, 0u);
        EXPECT_EQ(record.arguments, "\"C:\\nowhere\\php-cgi.exe\"");
    }
}

TEST_F(LauncherTest, RestartOverwritesOnlyItsOwnRecordForItsOwnPool) {
    const Text otherExe = "C:\\php\\php-7.4\\php-cgi.exe";
    os().existingPaths.insert(otherExe);
    addPool(ListenForm::shared);
    addPool(ListenForm::shared, otherExe);
    Text arguments;
    launchWorkers(1, 1, kExe, 0, arguments);
    Text otherArguments;
    launchWorkers(2, 1, otherExe, 0, otherArguments);
    launchWorkers(1, 1, kExe, 0, arguments);
    const WorkerTable before = Workers;

    launchWorkers(0, 1, Workers[1].exePath, 2, Workers[1].arguments);

    ASSERT_EQ(Workers.size(), 3u);
    EXPECT_EQ(os().spawns.back().exePath, otherExe);
    EXPECT_EQ(os().spawns.back().arguments, "\"" + otherExe + "\"");
    EXPECT_EQ(os().spawns.back().sharedPort, 9001) << "the record's own pool";
    EXPECT_EQ(Workers[1].exePath, otherExe);
    EXPECT_EQ(Workers[1].arguments, "\"" + otherExe + "\"");
    EXPECT_EQ(Workers[1].versionIndex, 2);
    EXPECT_EQ(Workers[1].processId, os().spawns.back().id);
    EXPECT_EQ(Workers[1].starts, 2u);
    EXPECT_NE(Workers[1].processId, before[1].processId);
    for (const std::size_t untouched : {0u, 2u}) {
        EXPECT_EQ(Workers[untouched].exePath, before[untouched].exePath);
        EXPECT_EQ(Workers[untouched].arguments, before[untouched].arguments);
        EXPECT_EQ(Workers[untouched].processId, before[untouched].processId);
    }
    EXPECT_EQ(os().held.count(before[1].processId), 0u) << "the overwritten worker's handle";
}

TEST_F(LauncherTest, SeveralStartsIntoOneSlotKeepOnlyTheLastHandle) {
    addPool(ListenForm::shared);
    Text arguments;
    launchWorkers(1, 1, kExe, 0, arguments);
    launchWorkers(0, 3, kExe, 1, arguments);
    EXPECT_EQ(Workers.size(), 1u);
    EXPECT_EQ(os().spawns.size(), 4u);
    EXPECT_EQ(os().held, std::set<ProcessId>{Workers[0].processId});
    EXPECT_EQ(os().running.size(), 4u) << "no start stops an earlier worker";
}

TEST_F(LauncherTest, EmptySystemDirectoryPassesNoWorkingDirectory) {
    addPool(ListenForm::shared);
    SystemDirectory.clear();
    Text arguments;
    launchWorkers(1, 1, kExe, 0, arguments);
    EXPECT_EQ(os().spawns.at(0).workingDirectory, "");
}

TEST(PortText, FollowsTheVersionIndex) {
    const std::pair<int, Text> cases[] = {{-1, "9000"}, {0, "9000"}, {1, "9000"},
                                          {2, "9001"},  {3, "9002"}, {10, "9009"}};
    for (const auto& [index, port] : cases) {
        EXPECT_EQ(portText(index), port) << "version index " << index;
        EXPECT_EQ(ownSocketCommandLine(portOf(index)), " -b 127.0.0.1:" + port);
    }
}

struct FormCase {
    const char* name;
    std::optional<Text> phplisten;  // nothing: no such key
    bool shared;
};

void PrintTo(const FormCase& c, std::ostream* out) {
    *out << c.name;
}

class LaunchFormTest : public SupervisorTest, public ::testing::WithParamInterface<FormCase> {};

// The shared form hands every worker the pool's one listener and its own request limit; the own
// form leaves each worker to bind the port itself, exactly as before the listener existed.
TEST_P(LaunchFormTest, FollowsPhplisten) {
    const FormCase& c = GetParam();
    if (c.phplisten) {
        fake::setSetting("phpFind", "phplisten", *c.phplisten);
    }
    os().environment["PHP_FCGI_CHILDREN"] = "8";
    start("2");

    ASSERT_EQ(os().spawns.size(), 2u);
    for (const fake::Spawn& spawn : os().spawns) {
        EXPECT_EQ(spawn.exePath, kExe83);
        EXPECT_EQ(spawn.workingDirectory, "C:\\Windows\\system32\\");
        if (c.shared) {
            EXPECT_EQ(spawn.arguments, "\"" + kExe83 + "\"");
            EXPECT_EQ(spawn.sharedPort, 9000);
            const auto changes = changesOf(spawn);
            EXPECT_EQ(changes.size(), 2u);
            ASSERT_EQ(changes.count("PHP_FCGI_CHILDREN"), 1u);
            EXPECT_EQ(changes.at("PHP_FCGI_CHILDREN"), std::nullopt) << "removed";
            ASSERT_EQ(changes.count("PHP_FCGI_MAX_REQUESTS"), 1u);
            ASSERT_TRUE(changes.at("PHP_FCGI_MAX_REQUESTS"));
            const int limit = std::stoi(*changes.at("PHP_FCGI_MAX_REQUESTS"));
            EXPECT_GE(limit, 450);
            EXPECT_LE(limit, 550);
        } else {
            EXPECT_EQ(spawn.arguments, " -b 127.0.0.1:9000");
            EXPECT_EQ(spawn.sharedPort, 0);
            EXPECT_TRUE(spawn.environment.empty());
        }
    }
    EXPECT_EQ(os().listeners, c.shared ? std::set<int>{9000} : std::set<int>{});
    EXPECT_EQ(fake::callsStartingWith("openListener").size(), c.shared ? 1u : 0u);
    const std::string form = c.shared ? "shared" : "own";
    EXPECT_EQ(records("setting").at(4), "phplisten\t" + c.phplisten.value_or("") + "\t" + form);
    EXPECT_EQ(records("pool").at(0).substr(0, 13 + form.size()), "php-8.3\t9000\t" + form);
}

INSTANTIATE_TEST_SUITE_P(Values, LaunchFormTest,
                         ::testing::Values(FormCase{"missing", std::nullopt, true},
                                           FormCase{"shared", "shared", true},
                                           FormCase{"own", "own", false},
                                           FormCase{"empty", "", true},
                                           FormCase{"own_in_capitals", "OWN", false},
                                           FormCase{"another_word", "bind", true}),
                         CaseName{});

TEST(SpreadMaxRequests, StaysWithinATenthOfTheLimitEitherWay) {
    struct Case {
        std::uint32_t base;
        std::uint32_t draw;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {500, 0, 450},                          // the lowest draw
        {500, 50, 500},                         // the middle
        {500, 100, 550},                        // the highest
        {500, 101, 450},                        // draws go round
        {500, UINT32_MAX, 450 + 67},            // UINT32_MAX % 101 == 67
        {0, 0, 0},                              // 0 is "never": it stays never
        {0, UINT32_MAX, 0},                     //
        {1, 7, 1},                              // too small to move
        {9, UINT32_MAX, 9},                     //
        {10, 0, 9},                             // the first that moves
        {10, 2, 11},                            //
        {10, 3, 9},                             //
        {INT32_MAX, 0, INT32_MAX - 214748364},  // the largest limit moves down ...
        {INT32_MAX, 429496728, INT32_MAX},      // ... but never past what PHP can count
        {2000000000u, 400000000, INT32_MAX},    //
    };
    for (const Case& c : cases) {
        EXPECT_EQ(spreadMaxRequests(c.base, c.draw), c.expected)
            << "base " << c.base << ", draw " << c.draw;
    }
}

struct InheritedCase {
    const char* name;
    std::optional<Text> value;           // nothing: not set
    std::optional<std::uint32_t> limit;  // nothing: passed on to the workers as it is
};

void PrintTo(const InheritedCase& c, std::ostream* out) {
    *out << c.name;
}

class InheritedLimitTest : public LauncherTest,
                           public ::testing::WithParamInterface<InheritedCase> {};

// php-cgi.exe reads PHP_FCGI_MAX_REQUESTS with atoi; each worker gets that number, spread. What is
// not a limit of 1 or more is PHP's to judge: 0 means never, and PHP refuses to start on a
// negative one, which must show as a failing start rather than be hidden.
TEST_P(InheritedLimitTest, IsReadAsPhpReadsItAndSpreadPerWorker) {
    const InheritedCase& c = GetParam();
    if (c.value) {
        os().environment["PHP_FCGI_MAX_REQUESTS"] = *c.value;
    }
    EXPECT_EQ(inheritedMaxRequests(), c.limit);

    addPool(ListenForm::shared);
    Text arguments;
    launchWorkers(1, 10, kExe, 0, arguments);
    for (const fake::Spawn& spawn : os().spawns) {
        const auto changes = changesOf(spawn);
        EXPECT_EQ(changes.count("PHP_FCGI_MAX_REQUESTS"), c.limit ? 1u : 0u);
        if (!c.limit) {
            continue;
        }
        const std::uint64_t limit = std::stoull(*changes.at("PHP_FCGI_MAX_REQUESTS"));
        EXPECT_GE(limit, *c.limit - *c.limit / 10) << limit;
        EXPECT_LE(limit, *c.limit + *c.limit / 10) << limit;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, InheritedLimitTest,
    ::testing::Values(InheritedCase{"unset_is_phps_default", std::nullopt, 500},
                      InheritedCase{"plain", "1000", 1000},
                      InheritedCase{"blanks_then_digits_then_words", " \t250 requests", 250},
                      InheritedCase{"plus_sign", "+300", 300},
                      InheritedCase{"largest_php_counts", "2147483647", INT32_MAX},
                      InheritedCase{"zero_stays_never", "0", std::nullopt},
                      InheritedCase{"negative_is_left_to_php", "-5", std::nullopt},
                      InheritedCase{"no_digits", "many", std::nullopt},
                      InheritedCase{"empty", "", std::nullopt},
                      InheritedCase{"beyond_what_php_counts", "99999999999", std::nullopt}),
    CaseName{});

// Workers started together under even load would otherwise all recycle in the same second.
TEST_F(LauncherTest, WorkersOfOnePoolGetDifferentLimits) {
    addPool(ListenForm::shared);
    Text arguments;
    launchWorkers(1, 20, kExe, 0, arguments);
    std::set<Text> limits;
    for (const fake::Spawn& spawn : os().spawns) {
        limits.insert(*changesOf(spawn).at("PHP_FCGI_MAX_REQUESTS"));
    }
    EXPECT_GT(limits.size(), 1u);
}

}  // namespace
