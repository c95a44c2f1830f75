// phpkeeperctl status and restart against scripted supervisors: what they print, and exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ctl/commands.h"
#include "ctl_reports.h"
#include "fake_client.h"

namespace {

using client::Answer;
using fake_client::replied;
using fake_client::timedOut;
using protocol::RestartOutcome;
using protocol::RestartState;

const std::string kNotRunning = "phpkeeper is not running: no supervisor window was found.\n";

struct CtlTest : ::testing::Test {
    void SetUp() override { fake_client::reset(); }
};

void addSupervisor(std::uint32_t processId, std::vector<Answer> answers) {
    fake_client::FakeSupervisor supervisor;
    supervisor.processId = processId;
    supervisor.answer = fake_client::inTurn(std::move(answers));
    fake_client::world().supervisors.push_back(supervisor);
}

int run(const std::vector<std::string>& args) {
    return ctl::runCommand(ctl::parseCtlArguments(args), "phpkeeperctl", ctl::ctlUsage());
}

// ---- status ------------------------------------------------------------------------------------

protocol::StatusReport withSlotState(protocol::StatusReport report, protocol::SlotState state) {
    report.slots.back().state = state;
    report.slots.back().processId = 0;
    return report;
}

TEST_F(CtlTest, StatusExitCodeAndMessageForEachAnswer) {
    using ctl_reports::okStatus;
    using ctl_reports::pool;
    const std::string serving = okStatus(pool({276, 292}));
    struct Case {
        const char* name;
        std::vector<std::vector<Answer>> supervisors;  // each one's answers
        int code;
        std::string err;
    };
    const Case cases[] = {
        {"not_running", {}, 1, ""},
        {"serving", {{replied(serving)}}, 0, ""},
        {"a_slot_failing",
         {{replied(okStatus(withSlotState(pool({276, 292}), protocol::SlotState::failing)))}},
         3,
         ""},
        {"a_slot_not_started",
         {{replied(okStatus(withSlotState(pool({276, 292}), protocol::SlotState::notStarted)))}},
         3,
         ""},
        {"a_slot_waiting_for_its_port",
         {{replied(
             okStatus(withSlotState(pool({276, 292}), protocol::SlotState::waitingForPort)))}},
         3,
         ""},
        {"phpnum_gives_no_workers", {{replied(okStatus(pool({})))}}, 3, ""},
        {"no_answer",
         {{timedOut()}},
         2,
         "phpkeeper (process 260) did not answer the status request within 5 s.\n"},
        {"took_it_and_said_nothing",
         {{Answer{client::AnswerKind::noReply, "", ""}}},
         2,
         "phpkeeper (process 260) took the status request but sent no answer.\n"},
        {"reply_window_failed",
         {{Answer{client::AnswerKind::notSent, "",
                  "CreateWindowEx of the reply window failed (error 1400)"}}},
         2,
         "phpkeeperctl could not send the status request to phpkeeper (process 260): "
         "CreateWindowEx of the reply window failed (error 1400).\n"},
        {"garbage",
         {{replied("HTTP/1.1 400 Bad Request\r\n\r\n")}},
         2,
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the status "
         "request: it began \"HTTP/1.1 400 Bad Request?\".\n"},
        {"long_garbage_is_cut",
         {{replied(std::string(100, 'x'))}},
         2,
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the status "
         "request: it began \"" +
             std::string(40, 'x') + "...\".\n"},
        {"our_version_but_no_reply",
         {{replied("phpkeeper 2 maybe\n")}},
         2,
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the status "
         "request: it began \"phpkeeper 2 maybe\".\n"},
        {"damaged_records",
         {{replied("phpkeeper 2 ok\nslot\tone\nend\n")}},
         2,
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the status "
         "request: its status records are damaged.\n"},
        {"refused",
         {{replied("phpkeeper 2 error busy\n")}},
         2,
         "phpkeeper (process 260) refused the status request: busy.\n"},
        {"older_supervisor",
         {{replied("phpkeeper 1 error request version '2' is not spoken here; this supervisor "
                   "speaks version 1\n")}},
         2,
         "phpkeeper (process 260) is older than this phpkeeperctl (control version 1, not 2), so "
         "it did not take the status request; use the phpkeeperctl that came with it.\n"},
        {"newer_supervisor",
         {{replied("phpkeeper 3 error request version '2' is not spoken here\n")}},
         2,
         "phpkeeper (process 260) is newer than this phpkeeperctl (control version 3, not 2), so "
         "it did not take the status request; use the phpkeeperctl that came with it.\n"},
        {"one_serving_one_silent",
         {{replied(serving)}, {timedOut()}},
         2,
         "phpkeeper (process 261) did not answer the status request within 5 s.\n"},
        {"one_serving_one_failing",
         {{replied(serving)},
          {replied(okStatus(withSlotState(pool({300}), protocol::SlotState::failing)))}},
         3,
         ""},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        for (std::size_t i = 0; i < c.supervisors.size(); ++i) {
            addSupervisor(260 + static_cast<std::uint32_t>(i), c.supervisors[i]);
        }
        EXPECT_EQ(run({"status"}), c.code) << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
        const std::string& out = fake_client::world().out;
        if (c.supervisors.empty()) {
            EXPECT_EQ(out, kNotRunning) << c.name;
        } else if (c.err.empty() || c.supervisors.size() > 1) {
            EXPECT_EQ(out.rfind("phpkeeper (process 260) in C:\\Lanterra, up 1m 07s\n", 0), 0u)
                << c.name << "\n"
                << out;
        }
        for (const fake_client::FakeSupervisor& supervisor : fake_client::world().supervisors) {
            EXPECT_EQ(supervisor.requests, std::vector<std::string>{"phpkeeper 2 status"})
                << c.name;
        }
    }
}

TEST_F(CtlTest, StatusJsonIsUnhealthyWhenASupervisorDidNotAnswer) {
    addSupervisor(260, {replied(ctl_reports::okStatus(ctl_reports::pool({276})))});
    addSupervisor(261, {replied("garbage")});
    EXPECT_EQ(run({"status", "--json"}), 2);
    const std::string& json = fake_client::world().out;
    EXPECT_NE(json.find("\"healthy\": false,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"pid\": 260,"), std::string::npos) << json;
    EXPECT_NE(json.find("\"unanswered\": [\n    {\"pid\": 261, \"problem\": \"phpkeeperctl could "
                        "not read the answer of phpkeeper (process 261) to the status request: "
                        "it began \\\"garbage\\\"\"}"),
              std::string::npos)
        << json;
}

TEST_F(CtlTest, StatusJsonWithoutSupervisorsSaysSoOnTheSide) {
    EXPECT_EQ(run({"status", "--json"}), 1);
    EXPECT_EQ(fake_client::world().err, kNotRunning);
    EXPECT_NE(fake_client::world().out.find("\"supervisors\": [],"), std::string::npos);
}

// Windows' GBK: "包乗" is B0 FC 81 5C, and a value cut at its byte limit can end in a lone lead
// byte. The reply is split on its bytes first, so that byte cannot take the tab after it.
TEST_F(CtlTest, RepliesAreSplitBeforeTheirTextsAreConverted) {
    const std::string folder = "C:\\\xB0\xFC\x81\x5C";
    protocol::StatusReport report = ctl_reports::pool({276});
    report.folder = folder;
    report.settings.phpver = "php-8.3\x81";
    report.slots[0].exePath = folder + "\\php\\php-8.3\\php-cgi.exe";
    report.pools[0].exePath = report.slots[0].exePath;
    addSupervisor(260, {replied(ctl_reports::okStatus(report))});
    EXPECT_EQ(run({"status"}), 0) << fake_client::world().err;
    const std::string shownFolder = "C:\\\xE5\x8C\x85\xE4\xB9\x97";  // C:\包乗
    const std::string& table = fake_client::world().out;
    EXPECT_EQ(table.rfind("phpkeeper (process 260) in " + shownFolder + ", up", 0), 0u) << table;
    EXPECT_NE(table.find("  phpver        php-8.3?\n"), std::string::npos) << table;
    EXPECT_NE(table.find("  pool          php-8.3 on port 9000: " + shownFolder +
                         "\\php\\php-8.3\\php-cgi.exe\n"),
              std::string::npos)
        << table;
}

TEST_F(CtlTest, JsonKeepsUtf8AsItIs) {
    protocol::StatusReport report = ctl_reports::pool({276});
    report.folder = "C:\\\xD6\xD0\xCE\xC4";  // C:\中文 in GBK
    addSupervisor(260, {replied(ctl_reports::okStatus(report))});
    EXPECT_EQ(run({"status", "--json"}), 0);
    EXPECT_NE(fake_client::world().out.find("\"folder\": \"C:\\\\\xE4\xB8\xAD\xE6\x96\x87\","),
              std::string::npos)
        << fake_client::world().out;
}

// A foreign window can take the supervisor's class name and answer anything; nothing it sends
// may steer the terminal.
TEST_F(CtlTest, ControlCharactersOfAReplyAreNotPassedOn) {
    struct Case {
        const char* name;
        std::string folder;
        std::function<std::string(const std::string&)> codePage;
        std::string shown;
    };
    const Case cases[] = {
        {"escape_sequence", "C:\\\x1B[2J\x07x", fake_client::gbkToUtf8, "C:\\?[2J?x"},
        {"delete", "C:\\a\x7F", fake_client::gbkToUtf8, "C:\\a?"},
        // Code page 1252 turns 0x9D into U+009D, and 0x9B would be a C1 escape in Latin-1.
        {"c1_control_after_conversion", "C:\\a\x9D\x9B", fake_client::latin1ToUtf8, "C:\\a??"},
        {"latin_letters_stay", "C:\\caf\xE9", fake_client::latin1ToUtf8, "C:\\caf\xC3\xA9"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        fake_client::world().ansiToUtf8 = c.codePage;
        // Written by hand: the supervisor's own formatter would have cleaned the field already.
        const std::string reply = "phpkeeper 2 ok\nsupervisor\t1000\t" + c.folder + "\nend\n";
        addSupervisor(260, {replied(reply)});
        run({"status"});
        EXPECT_EQ(
            fake_client::world().out.rfind("phpkeeper (process 260) in " + c.shown + ", up", 0), 0u)
            << c.name << "\n"
            << fake_client::world().out;
    }
    fake_client::reset();
    addSupervisor(260, {replied("phpkeeper 2 error no\x1B]0;pwned\x07 way\n")});
    run({"status"});
    EXPECT_EQ(fake_client::world().err,
              "phpkeeper (process 260) refused the status request: no?]0;pwned? way.\n");
}

// ---- restart -----------------------------------------------------------------------------------

protocol::RestartSlotStatus restarted(int slot, std::uint32_t before, std::uint32_t after,
                                      RestartOutcome outcome) {
    return {slot, before, after, outcome, std::nullopt, 0};
}

std::string restartReply(RestartState state, const std::vector<protocol::RestartSlotStatus>& slots,
                         const std::string& failure = "", std::uint32_t id = 4) {
    return ctl_reports::okStatus(
        ctl_reports::withRestart(ctl_reports::pool({268, 324, 292}), id, state, slots, failure));
}

TEST_F(CtlTest, RestartFollowsTheSupervisorsRestartToItsEnd) {
    const auto pending = RestartOutcome::pending;
    const auto replaced = RestartOutcome::replaced;
    protocol::RestartSlotStatus failedSlot = restarted(1, 268, 356, RestartOutcome::failed);
    failedSlot.exitCode = 255;
    failedSlot.lifeMs = 40;
    protocol::RestartSlotStatus dllSlot = failedSlot;
    dllSlot.exitCode = 0xC0000135;
    struct Case {
        const char* name;
        std::vector<Answer> answers;  // to the restart request, then to each look at the status
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"every_slot_replaced",
         {replied(restartReply(RestartState::running,
                               {restarted(1, 268, 356, pending), restarted(2, 324, 364, pending),
                                restarted(3, 292, 372, pending)})),
          replied(restartReply(RestartState::running,
                               {restarted(1, 268, 356, pending), restarted(2, 324, 364, replaced),
                                restarted(3, 292, 372, pending)})),
          replied(restartReply(RestartState::done,
                               {restarted(1, 268, 356, replaced), restarted(2, 324, 364, replaced),
                                restarted(3, 292, 372, replaced)}))},
         0,
         "slot 1 (php-8.3, port 9000): 268 -> 356\n"
         "slot 2 (php-8.3, port 9000): 324 -> 364\n"
         "slot 3 (php-8.3, port 9000): 292 -> 372\n",
         ""},
        {"a_new_worker_failed_to_start",
         {replied(restartReply(RestartState::running,
                               {restarted(1, 268, 356, pending), restarted(2, 324, 364, pending)})),
          replied(restartReply(RestartState::failed,
                               {failedSlot, restarted(2, 324, 364, RestartOutcome::kept)},
                               "the new worker of slot 1 failed to start"))},
         2,
         "slot 2 (php-8.3, port 9000): keeps 324\n",
         "slot 1 (php-8.3, port 9000): its new worker failed to start (exit 0x000000FF after 40 "
         "ms). Every slot keeps the worker it had.\n"},
        {"a_new_worker_failed_after_another_was_replaced",
         {replied(restartReply(RestartState::failed, {dllSlot, restarted(2, 324, 364, replaced)},
                               "the new worker of slot 1 failed to start"))},
         2,
         "slot 2 (php-8.3, port 9000): 324 -> 364\n",
         "slot 1 (php-8.3, port 9000): its new worker failed to start (exit 0xC0000135 DLL not "
         "found, after 40 ms). Every slot not yet replaced keeps the worker it had.\n"},
        {"php_cgi_could_not_be_started_at_all",
         {replied(restartReply(RestartState::failed, {restarted(1, 268, 0, RestartOutcome::failed)},
                               "could not start C:\\Lanterra\\php\\php-8.3\\php-cgi.exe"))},
         2,
         "",
         "slot 1 (php-8.3, port 9000): its new worker could not be started: could not start "
         "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe. Every slot keeps the worker it had.\n"},
        {"stopped_by_a_stop_in_between",
         {replied(restartReply(RestartState::running, {restarted(1, 268, 356, pending)})),
          replied(restartReply(RestartState::failed, {restarted(1, 268, 356, RestartOutcome::kept)},
                               "the pool is being stopped"))},
         2,
         "slot 1 (php-8.3, port 9000): keeps 268\n",
         "phpkeeper (process 260) stopped the restart: the pool is being stopped. Every slot keeps "
         "the worker it had.\n"},
        {"a_pool_waiting_for_its_port_is_skipped",
         {replied(restartReply(
              RestartState::running,
              {restarted(1, 268, 356, pending), restarted(3, 0, 0, RestartOutcome::skipped)})),
          replied(restartReply(RestartState::done, {restarted(1, 268, 356, replaced),
                                                    restarted(3, 0, 0, RestartOutcome::skipped)}))},
         0,
         "slot 1 (php-8.3, port 9000): 268 -> 356\n"
         "slot 3 (php-8.3, port 9000): waiting for its port; left as it is\n",
         ""},
        {"a_slot_without_a_worker_gets_one",
         {replied(restartReply(RestartState::done, {restarted(1, 0, 356, replaced)}))},
         0,
         "slot 1 (php-8.3, port 9000): none -> 356\n",
         ""},
        {"refused_while_another_runs",
         {replied("phpkeeper 2 error a restart is already under way; phpkeeperctl status shows "
                  "it\n")},
         2,
         "",
         "phpkeeper (process 260) refused the restart request: a restart is already under way; "
         "phpkeeperctl status shows it.\n"},
        {"no_slot_of_that_version",
         {replied("phpkeeper 2 error no slot runs version 'php-8.3'\n")},
         2,
         "",
         "No slot runs version 'php-8.3'; phpkeeperctl status lists the versions.\n"},
        {"not_finished_in_time",
         {replied(restartReply(RestartState::running, {restarted(1, 268, 356, pending)}))},
         2,
         "",
         "phpkeeper (process 260) did not finish the restart within 45 s; phpkeeperctl status "
         "shows where it stands.\n"},
        {"stops_answering_midway",
         {replied(restartReply(RestartState::running, {restarted(1, 268, 356, pending)})),
          timedOut()},
         2,
         "",
         "phpkeeper (process 260) did not answer the status request within 5 s, so the restart "
         "could not be followed; phpkeeperctl status shows where it stands.\n"},
        {"another_restart_began_meanwhile",
         {replied(restartReply(RestartState::running, {restarted(1, 268, 356, pending)})),
          replied(restartReply(RestartState::running, {restarted(1, 356, 380, pending)}, "", 5))},
         2,
         "",
         "phpkeeper (process 260) began another restart before the end of this one was seen; "
         "phpkeeperctl status shows where it stands.\n"},
        {"restart_reply_damaged",
         {replied("phpkeeper 2 ok\nrestart\tx\nend\n")},
         2,
         "",
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the restart "
         "request: its status records are damaged; phpkeeperctl status shows whether the restart "
         "began.\n"},
        {"older_supervisor",
         {replied("phpkeeper 1 error request version '2' is not spoken here; this supervisor "
                  "speaks version 1\n")},
         2,
         "",
         "phpkeeper (process 260) is older than this phpkeeperctl (control version 1, not 2), so "
         "it did not take the restart request; use the phpkeeperctl that came with it.\n"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        addSupervisor(260, c.answers);
        EXPECT_EQ(run({"restart", "php-8.3"}), c.code) << c.name;
        EXPECT_EQ(fake_client::world().out, c.out) << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
        const auto& requests = fake_client::world().supervisors[0].requests;
        ASSERT_FALSE(requests.empty()) << c.name;
        EXPECT_EQ(requests[0], "phpkeeper 2 restart php-8.3") << c.name;
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i], "phpkeeper 2 status") << c.name;
        }
    }
}

TEST_F(CtlTest, RestartWritesEachSlotDownOnceItIsFinalAndPollsOftenButNotForever) {
    const auto pending = RestartOutcome::pending;
    const auto replaced = RestartOutcome::replaced;
    addSupervisor(
        260,
        {replied(restartReply(RestartState::running,
                              {restarted(1, 268, 356, pending), restarted(2, 324, 364, pending)})),
         replied(restartReply(RestartState::running,
                              {restarted(1, 268, 356, replaced), restarted(2, 324, 364, pending)})),
         replied(restartReply(RestartState::running,
                              {restarted(1, 268, 356, replaced), restarted(2, 324, 364, pending)})),
         replied(restartReply(RestartState::done, {restarted(1, 268, 356, replaced),
                                                   restarted(2, 324, 364, replaced)}))});
    const std::uint64_t began = fake_client::world().now;
    EXPECT_EQ(run({"restart"}), 0);
    const auto& writes = fake_client::world().outWrites;
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_LT(writes[0].atMs, writes[1].atMs) << "slot 1 waited for slot 2";
    EXPECT_EQ(writes[0].text, "slot 1 (php-8.3, port 9000): 268 -> 356\n");
    // Three looks at the status, each after a pause of 50 to 100 ms.
    EXPECT_GE(fake_client::world().now - began, 3 * 50u);
    EXPECT_LE(fake_client::world().now - began, 3 * 100u);
    EXPECT_EQ(fake_client::world().supervisors[0].requests[0], "phpkeeper 2 restart");

    // One that never finishes is looked at until the deadline, and no longer.
    fake_client::reset();
    addSupervisor(
        260, {replied(restartReply(RestartState::running, {restarted(1, 268, 356, pending)}))});
    EXPECT_EQ(run({"restart"}), 2);
    const std::size_t looks = fake_client::world().supervisors[0].requests.size() - 1;
    EXPECT_GE(looks, ctl::kRestartDeadlineMs / 100);
    EXPECT_LE(looks, ctl::kRestartDeadlineMs / 50 + 1);
}

TEST_F(CtlTest, RestartGoesToEverySupervisorAndOnlyAllOfThemLackingTheVersionIsAnError) {
    const std::string noSlot = "phpkeeper 2 error no slot runs version 'php-7.4'\n";
    const std::string done =
        restartReply(RestartState::done, {restarted(1, 268, 356, RestartOutcome::replaced)});
    struct Case {
        const char* name;
        std::vector<std::string> replies;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"one_has_it",
         {noSlot, done},
         0,
         "phpkeeper (process 261):\nslot 1 (php-8.3, port "
         "9000): 268 -> 356\n",
         ""},
        {"none_has_it",
         {noSlot, noSlot},
         2,
         "",
         "No slot runs version 'php-7.4'; phpkeeperctl status lists the versions.\n"},
        {"one_fails_the_other_is_still_asked",
         {"phpkeeper 2 error busy\n", done},
         2,
         "phpkeeper (process 261):\nslot 1 (php-8.3, port 9000): 268 -> 356\n",
         "phpkeeper (process 260) refused the restart request: busy.\n"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        addSupervisor(260, {replied(c.replies[0])});
        addSupervisor(261, {replied(c.replies[1])});
        EXPECT_EQ(run({"restart", "php-7.4"}), c.code) << c.name;
        EXPECT_EQ(fake_client::world().out, c.out) << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
    }
    fake_client::reset();
    addSupervisor(260, {replied("phpkeeper 2 error this supervisor runs no worker slots\n")});
    EXPECT_EQ(run({"restart"}), 2);
    EXPECT_EQ(fake_client::world().err, "phpkeeper runs no worker slots.\n");
    fake_client::reset();
    EXPECT_EQ(run({"restart"}), 1);
    EXPECT_EQ(fake_client::world().out, kNotRunning);
}

// ---- arguments ---------------------------------------------------------------------------------

TEST_F(CtlTest, UsageVersionAndBadArgumentsAskNoSupervisor) {
    addSupervisor(260, {replied(ctl_reports::okStatus(ctl_reports::pool({276})))});
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out;
        std::string errStart;
    };
    const Case cases[] = {
        {{}, 0, ctl::ctlUsage(), ""},
        {{"/?"}, 0, ctl::ctlUsage(), ""},
        {{"--version"}, 0, "phpkeeperctl " PHPKEEPER_VERSION "\n", ""},
        {{"frobnicate"}, 64, "", "phpkeeperctl: unknown command 'frobnicate'\nusage: phpkeeperctl"},
        {{"status", "--yaml"}, 64, "", "phpkeeperctl: status: unknown option '--yaml'\nusage:"},
        {{"stop", "\x1B[2J"}, 64, "", "phpkeeperctl: stop: unknown option '?[2J'\nusage:"},
        {{"events", "--tail"}, 64, "", "phpkeeperctl: events: unknown option '--tail'\nusage:"},
    };
    for (const Case& c : cases) {
        fake_client::world().out.clear();
        fake_client::world().err.clear();
        EXPECT_EQ(run(c.args), c.code) << (c.args.empty() ? "" : c.args[0]);
        EXPECT_EQ(fake_client::world().out, c.out);
        EXPECT_EQ(fake_client::world().err.rfind(c.errStart, 0), 0u) << fake_client::world().err;
    }
    EXPECT_TRUE(fake_client::world().supervisors[0].requests.empty());
    EXPECT_NE(std::string(PHPKEEPER_VERSION).find('.'), std::string::npos);
}

}  // namespace
