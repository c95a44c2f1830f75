// What the supervisor answers control requests with, and what those requests may change.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fixture.h"
#include "shared.h"
#include "supervisor/requests.h"
#include "workers/supervision.h"

namespace {

const Text kExe83 = "D:\\pkg\\php\\php-8.3\\php-cgi.exe";
const Text kExe74 = "D:\\pkg\\php\\php-7.4\\php-cgi.exe";

// Two versions of two workers each: php-8.3 is installed, php-7.4 is not.
class ControlTest : public FakePlatformTest {
  protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        fake::setSetting("Lanterra", "path", "D:\\pkg");
        fake::setSetting("phpFind", "phpver", "php-8.3");
        fake::setSetting("phpFind", "phpnum", "2");
        fake::setSetting("phpFind", "phpvers", "php-8.3,php-7.4");
        os().existingPaths.insert(kExe83);
    }

    // Runs the supervisor through `events`, then a close request; returns the replies.
    static std::vector<Text> run(std::vector<fake::LoopEvent> events) {
        events.push_back(fake::closeRequest());
        os().loop = events;
        EXPECT_EQ(runSupervisor(), 0);
        return os().replies;
    }

    static fake::LoopEvent status() { return fake::controlRequest("phpkeeper 2 status"); }
};

TEST_F(ControlTest, StatusShowsRunningFailingAndNotStartedSlotsAndTheSettingsAsRead) {
    const std::vector<Text> replies = run({
        fake::step([] {
            fake::advance(50);  // slot 2's worker dies at once: a failed start
            fake::exitWith(101, 255);
        }),
        fake::endNotice(101),
        fake::step([] { fake::advance(4000); }),
        status(),
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0],
              "phpkeeper 2 ok\n"
              "supervisor\t4050\tC:\\pkg\n"
              "config\tfound\tC:\\pkg\\Lanterra.ini\n"
              "setting\tpath\tD:\\pkg\n"
              "setting\tphpver\tphp-8.3\n"
              "setting\tphpnum\t2\t2\t2\n"
              "setting\tphpvers\tphp-8.3,php-7.4\n"
              "setting\tphplisten\t\tshared\n"
              "setting\tphpwatch\t1\ton\n"
              "pool\tphp-8.3\t9000\tshared\tlistening\tfound\tD:\\pkg\\php\\php-8.3\\php-cgi.exe\n"
              "pool\tphp-7.4\t9001\tshared\tlistening\tmissing\t"
              "D:\\pkg\\php\\php-7.4\\php-cgi.exe\n"
              "watch\twatched\tC:\\pkg\n"
              "watch\twatched\tD:\\pkg\\php\\php-8.3\n"
              "watch\twatched\tD:\\pkg\\php\\php-7.4\n"
              "slot\t1\tphp-8.3\t9000\t100\trunning\t4050\t1\t-\t0\t0\t"
              "D:\\pkg\\php\\php-8.3\\php-cgi.exe\n"
              "slot\t2\tphp-8.3\t9000\t0\tfailing\t0\t1\t0x000000FF\t0\t5950\t"
              "D:\\pkg\\php\\php-8.3\\php-cgi.exe\n"
              "slot\t3\tphp-7.4\t9001\t0\tnot started\t0\t0\t-\t0\t5950\t"
              "D:\\pkg\\php\\php-7.4\\php-cgi.exe\n"
              "slot\t4\tphp-7.4\t9001\t0\tnot started\t0\t0\t-\t0\t5950\t"
              "D:\\pkg\\php\\php-7.4\\php-cgi.exe\n"
              "end\n");
}

// phpnum is shown as written, as the number it reads as, and as the count of workers it gives,
// so that a slip (a missing file, a word, a number past the cap) is plain to see.
TEST_F(ControlTest, SettingsShowWhatWasReadEvenWhenItStartsNothing) {
    struct Case {
        const char* name;
        bool fileExists;
        const char* phpnum;  // nullptr: no such key
        std::vector<std::string> expectedLines;
        std::size_t slots;
    };
    const Case cases[] = {
        {"no_configuration_file",
         false,
         "2",
         {"config\tmissing\tC:\\pkg\\Lanterra.ini", "setting\tpath\t", "setting\tphpnum\t3\t3\t3",
          "pool\t\t9000\tshared\tlistening\tmissing\t\\php-cgi.exe"},
         3},
        {"phpnum_not_a_number",
         true,
         "abc",
         {"config\tfound\tC:\\pkg\\Lanterra.ini", "setting\tphpnum\tabc\t0\t0"},
         0},
        {"phpnum_missing", true, nullptr, {"setting\tphpnum\t3\t3\t3"}, 6},
        {"phpnum_negative", true, "-3", {"setting\tphpnum\t-3\t-3\t0"}, 0},
        {"phpnum_past_the_cap", true, "100", {"setting\tphpnum\t100\t100\t64"}, 128},
        {"phpnum_wrapped_past_the_cap",
         true,
         "4294967395",
         {"setting\tphpnum\t4294967395\t99\t64"},
         128},
        {"phpnum_wrapped_negative",
         true,
         "2147483648",
         {"setting\tphpnum\t2147483648\t-2147483648\t0"},
         0},
    };
    for (const Case& c : cases) {
        SetUp();
        os().settingsFileExists = c.fileExists;
        if (c.phpnum == nullptr) {
            os().settings.erase({"phpFind", "phpnum"});
        } else {
            fake::setSetting("phpFind", "phpnum", c.phpnum);
        }
        const std::vector<Text> replies = run({status()});
        ASSERT_EQ(replies.size(), 1u);
        for (const std::string& line : c.expectedLines) {
            EXPECT_NE(replies[0].find("\n" + line + "\n"), Text::npos)
                << c.name << ": no line '" << line << "' in\n"
                << replies[0];
        }
        std::size_t slots = 0;
        for (std::size_t at = replies[0].find("\nslot\t"); at != Text::npos;
             at = replies[0].find("\nslot\t", at + 1)) {
            ++slots;
        }
        EXPECT_EQ(slots, c.slots) << c.name;
    }
}

TEST_F(ControlTest, EndedOnRequestTheWorkerIsReplacedAtOnceHoweverYoung) {
    const std::vector<Text> replies = run({
        fake::step([] { fake::advance(10); }),
        fake::controlRequest("phpkeeper 2 end-worker 1 100"),
        fake::endNotice(100),
        status(),
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0], "phpkeeper 2 ok\nended\t1\t100\nend\n");
    EXPECT_EQ(fake::callsStartingWith("endProcess"), std::vector<std::string>{"endProcess 100"});
    ASSERT_EQ(os().spawns.size(), 5u) << "two of php-8.3, two failed of php-7.4, one more";
    EXPECT_EQ(os().spawns[4].exePath, kExe83);
    EXPECT_NE(replies[1].find("slot\t1\tphp-8.3\t9000\t102\trunning\t0\t2\t0x00000001\t1\t0\t"),
              Text::npos)
        << "a second start, last exit ended on request\n"
        << replies[1];
}

// Ended on request, a worker is replaced at once however young; its replacement is a worker like
// any other, and one that cannot start waits for the check.
TEST_F(ControlTest, ReplacementOfAWorkerEndedOnRequestObeysTheFailedStartRule) {
    const std::vector<Text> replies = run({
        fake::step([] { fake::advance(2000); }),
        fake::controlRequest("phpkeeper 2 end-worker 1 100"),
        fake::endNotice(100),
        fake::step([] {
            fake::advance(40);
            fake::exitWith(102, 255);
        }),
        fake::endNotice(102),
        status(),
    });
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(os().spawns.size(), 5u) << "no start at once after the replacement's failed start";
    EXPECT_NE(replies[1].find("slot\t1\tphp-8.3\t9000\t0\tfailing\t0\t2\t0x000000FF\t0\t"),
              Text::npos)
        << replies[1];
}

// The time to the next try follows the check: a check that did not move it on would promise a try
// that never comes.
TEST_F(ControlTest, NextTryOfAFailingSlotFollowsEachCheck) {
    const std::vector<Text> replies = run({
        fake::step([] {
            fake::advance(40);
            fake::exitWith(101, 255);
        }),
        fake::endNotice(101),
        fake::step([] { fake::advance(kSupervisionPeriodMs); }),
        fake::tick(),
        fake::step([] {
            ASSERT_EQ(Workers[1].processId, 102u) << "the check started slot 2 again";
            fake::advance(40);
            fake::exitWith(102, 255);
        }),
        fake::endNotice(102),
        fake::step([] { fake::advance(3000); }),
        status(),
    });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_NE(replies[0].find("slot\t2\tphp-8.3\t9000\t0\tfailing\t0\t2\t0x000000FF\t0\t6960\t"),
              Text::npos)
        << replies[0];
}

TEST_F(ControlTest, EndWorkerThatCannotBeDoneChangesNothing) {
    struct Case {
        const char* request;
        const char* reply;
    };
    const Case cases[] = {
        {"phpkeeper 2 end-worker 9 100",
         "phpkeeper 2 error there is no slot 9; this supervisor has 4\n"},
        {"phpkeeper 2 end-worker 5 100",
         "phpkeeper 2 error there is no slot 5; this supervisor has 4\n"},
        {"phpkeeper 2 end-worker 1 101", "phpkeeper 2 error slot 1 runs process 100, not 101\n"},
        {"phpkeeper 2 end-worker 3 100", "phpkeeper 2 error slot 3 has no running worker\n"},
    };
    for (const Case& c : cases) {
        SetUp();
        const std::vector<Text> replies = run({fake::controlRequest(c.request)});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], c.reply);
        EXPECT_TRUE(fake::callsStartingWith("endProcess").empty()) << c.request;
    }

    SetUp();
    os().endProcessFails = true;
    const std::vector<Text> replies =
        run({fake::controlRequest("phpkeeper 2 end-worker 1 100"), status()});
    EXPECT_EQ(replies.at(0), "phpkeeper 2 error Windows did not end process 100\n");
    EXPECT_NE(replies.at(1).find("slot\t1\tphp-8.3\t9000\t100\trunning"), Text::npos);
}

// An older phpkeeperctl is answered in its own version, so that it can say what is wrong; it must
// never stop the supervisor or end a worker with a request it meant otherwise.
TEST_F(ControlTest, RequestsNotSpokenHereGetAnErrorAndLeaveThePoolAsItWas) {
    const std::string oldVersion =
        " error request version '1' is not spoken here; this supervisor speaks version 2: use the "
        "phpkeeperctl that came with it\n";
    const std::pair<Text, Text> cases[] = {
        {"phpkeeper 2 end-worker 1 100 extra",
         "phpkeeper 2 error 'end-worker' takes a slot number (from 1) and a process ID\n"},
        {std::string(100000, '\xFF'), "phpkeeper 2 error not a phpkeeper request\n"},
        {"phpkeeper 1 stop", "phpkeeper 1" + oldVersion},
        {"phpkeeper 1 end-worker 1 100", "phpkeeper 1" + oldVersion},
    };
    for (const auto& [request, reply] : cases) {
        SetUp();
        bool goesOn = false;
        const std::vector<Text> replies =
            run({fake::controlRequest(request), fake::step([&] { goesOn = true; })});
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0], reply);
        EXPECT_TRUE(goesOn) << "the supervisor runs on: " << request.substr(0, 40);
        EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());
        EXPECT_TRUE(fake::callsStartingWith("askToLeave").empty());
        EXPECT_EQ(os().spawns.size(), 4u) << "only the first launch";
        EXPECT_EQ(os().running, (std::set<ProcessId>{100, 101}));
    }
}

TEST_F(ControlTest, StopAnswersWithTheWorkersThenEndsLeavingThemRunning) {
    os().loop = {fake::controlRequest("phpkeeper 2 stop"), fake::tick(), fake::closeRequest()};
    EXPECT_EQ(runSupervisor(), 0);
    ASSERT_EQ(os().replies.size(), 1u);
    EXPECT_NE(os().replies[0].find("slot\t1\tphp-8.3\t9000\t100\trunning"), Text::npos);
    EXPECT_NE(os().replies[0].find("slot\t2\tphp-8.3\t9000\t101\trunning"), Text::npos);
    EXPECT_TRUE(fake::callsStartingWith("tick").empty()) << "nothing runs after the answer";
    EXPECT_TRUE(fake::callsStartingWith("endProcess").empty());
    EXPECT_EQ(os().running, (std::set<ProcessId>{100, 101})) << "the asker ends the workers";
}

}  // namespace
