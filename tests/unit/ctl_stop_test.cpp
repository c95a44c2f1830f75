// phpkeeperctl stop and phpkeeper-stop against scripted supervisors and workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "ctl_reports.h"
#include "fake_client.h"
#include "workers/draining.h"
#include "workers/supervision.h"

namespace {

using client::Answer;
using fake_client::replied;

const std::string kNotRunning = "phpkeeper is not running: no supervisor window was found.\n";
const std::string kStopWorkers = "phpkeeper 2 stop-workers";

struct StopTest : ::testing::Test {
    void SetUp() override { fake_client::reset(); }
};

fake_client::FakeSupervisor& addSupervisor(std::uint32_t processId) {
    fake_client::FakeSupervisor supervisor;
    supervisor.processId = processId;
    supervisor.answer = [](const std::string&) { return fake_client::timedOut(); };
    fake_client::world().supervisors.push_back(supervisor);
    return fake_client::world().supervisors.back();
}

// A php-cgi.exe of the sample pool that leaves `leavesAfterMs` after the stop request, or never.
fake_client::FakeProcess worker(std::uint32_t processId, std::optional<std::uint64_t> leavesAfterMs,
                                std::uint32_t exitCode = 0) {
    fake_client::FakeProcess process;
    process.processId = processId;
    process.image = ctl_reports::kExe;
    if (leavesAfterMs) {
        process.endsAtMs = fake_client::world().now + *leavesAfterMs;
    }
    process.exitCode = exitCode;
    return process;
}

// The supervisor answers stop-workers with `reply` and ends `endsAfterMs` later.
void answersStopWorkers(std::size_t index, const std::string& reply,
                        std::optional<std::uint64_t> endsAfterMs) {
    fake_client::world().supervisors[index].answer = [index, reply,
                                                      endsAfterMs](const std::string& request) {
        fake_client::FakeSupervisor& self = fake_client::world().supervisors[index];
        if (request == kStopWorkers && endsAfterMs) {
            self.endsAtMs = fake_client::world().now + *endsAfterMs;
        }
        return replied(reply);
    };
}

int run(const std::vector<std::string>& args) {
    return ctl::runCommand(ctl::parseCtlArguments(args), "phpkeeperctl", ctl::ctlUsage());
}

TEST_F(StopTest, PlainStopAsksEachToCloseAndWaitsForItsEnd) {
    struct Case {
        const char* name;
        std::string closeFailure;
        std::optional<std::uint64_t> endsAfterCloseMs;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"ends", "", 300, 0, "Stopped phpkeeper (process 444); its workers keep running.\n", ""},
        {"ends_just_in_time", "", 5000, 0,
         "Stopped phpkeeper (process 444); its workers keep running.\n", ""},
        {"does_not_end", "", std::nullopt, 2, "",
         "phpkeeper (process 444) did not end within 5 s of the close request; end it in Task "
         "Manager.\n"},
        {"close_not_taken", "PostMessage failed (error 5)", std::nullopt, 2, "",
         "phpkeeper (process 444) did not take the close request (PostMessage failed (error 5)); "
         "end it in Task Manager.\n"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        fake_client::FakeSupervisor& supervisor = addSupervisor(444);
        supervisor.closeFailure = c.closeFailure;
        supervisor.endsAfterCloseMs = c.endsAfterCloseMs;
        EXPECT_EQ(run({"stop"}), c.code) << c.name;
        EXPECT_EQ(fake_client::world().out, c.out) << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
        EXPECT_EQ(fake_client::world().supervisors[0].requests, std::vector<std::string>{"close"})
            << c.name;
    }
}

TEST_F(StopTest, PlainStopOfSeveralWaitsForThemSideBySide) {
    addSupervisor(444).endsAfterCloseMs = 4000;
    addSupervisor(445).endsAfterCloseMs = 4500;
    const std::uint64_t began = fake_client::world().now;
    EXPECT_EQ(run({"stop"}), 0);
    EXPECT_EQ(fake_client::world().out,
              "Stopped phpkeeper (process 444); its workers keep running.\n"
              "Stopped phpkeeper (process 445); its workers keep running.\n");
    EXPECT_LT(fake_client::world().now - began, ctl::kCloseWaitMs);
}

TEST_F(StopTest, NothingRunningIsSaidAndExitsWithOne) {
    for (const auto& args : {std::vector<std::string>{"stop"}, {"stop", "--workers"}}) {
        fake_client::reset();
        EXPECT_EQ(run(args), 1);
        EXPECT_EQ(fake_client::world().out, kNotRunning);
    }
}

TEST_F(StopTest, StopWorkersHoldsEveryWorkerAndSaysHowEachEnded) {
    const std::string threeWorkers = ctl_reports::okStatus(ctl_reports::pool({276, 292, 300}));
    protocol::StatusReport ownSockets = ctl_reports::pool({276, 292});
    ownSockets.pools[0].form = protocol::ListenForm::own;
    ownSockets.pools[0].portState = protocol::PortState::own;
    struct Case {
        const char* name;
        std::string reply;
        std::vector<fake_client::FakeProcess> processes;
        std::optional<std::uint64_t> supervisorEndsAfterMs;
        int code;
        std::string out;
        std::string err;
        std::vector<std::uint32_t> endedByTheTool;
    };
    const Case cases[] = {
        {"all_leave_in_time",
         threeWorkers,
         {worker(276, 200), worker(292, 300), worker(300, 150)},
         400,
         0,
         "Stopped phpkeeper (process 260) and its 3 workers (276, 292, 300).\n",
         "",
         {}},
        {"one_busy_until_the_limit",
         threeWorkers,
         {worker(276, 200), worker(292, 10000, 1), worker(300, 150)},
         10100,
         0,
         "Stopped phpkeeper (process 260) and its 3 workers (276, 292, 300).\n"
         "1 of them was still busy after 10 s, so phpkeeper ended it.\n",
         "",
         {}},
        {"two_busy_until_the_limit",
         threeWorkers,
         {worker(276, 10000, 1), worker(292, 10000, 1), worker(300, 150)},
         10100,
         0,
         "Stopped phpkeeper (process 260) and its 3 workers (276, 292, 300).\n"
         "2 of them were still busy after 10 s, so phpkeeper ended them.\n",
         "",
         {}},
        {"own_sockets_are_ended_at_once_and_are_not_busy",
         ctl_reports::okStatus(ownSockets),
         {worker(276, 0, 1), worker(292, 0, 1)},
         50,
         0,
         "Stopped phpkeeper (process 260) and its 2 workers (276, 292).\n",
         "",
         {}},
        {"one_already_gone_when_held",
         ctl_reports::okStatus(ctl_reports::pool({276})),
         {worker(276, 0)},
         50,
         0,
         "Stopped phpkeeper (process 260) and its 1 worker (276).\n",
         "",
         {}},
        {"no_workers",
         ctl_reports::okStatus(ctl_reports::pool({})),
         {},
         0,
         0,
         "Stopped phpkeeper (process 260); it ran no workers.\n",
         "",
         {}},
        {"one_outlives_the_supervisor",
         threeWorkers,
         {worker(276, 200), worker(292, std::nullopt), worker(300, 150)},
         10100,
         0,
         "Stopped phpkeeper (process 260) and its 3 workers (276, 292, 300).\n"
         "1 worker still ran after phpkeeper (process 260) had ended, so phpkeeperctl ended it: "
         "292.\n",
         "",
         {292}},
        {"one_cannot_be_ended",
         threeWorkers,
         {worker(276, 200),
          [] {
              fake_client::FakeProcess stuck = worker(292, std::nullopt);
              stuck.resistsEnd = true;
              return stuck;
          }(),
          worker(300, 150)},
         10100,
         2,
         "Stopped phpkeeper (process 260) and its 3 workers (276, 292, 300).\n",
         "1 worker did not end: 292. End it in Task Manager.\n",
         {}},
        {"the_supervisor_does_not_end",
         threeWorkers,
         {worker(276, 200), worker(292, std::nullopt), worker(300, 150)},
         std::nullopt,
         2,
         "1 worker still ran 15 s after the stop request, so phpkeeperctl ended it: 292.\n",
         "phpkeeper (process 260) did not end within 15 s of the stop request; end it in Task "
         "Manager.\n",
         {292}},
        {"one_runs_another_program",
         threeWorkers,
         {worker(276, 200), worker(292, 300),
          [] {
              fake_client::FakeProcess stranger = worker(300, std::nullopt);
              stranger.image = "C:\\Windows\\notepad.exe";
              return stranger;
          }()},
         400,
         2,
         "Stopped phpkeeper (process 260) and its 2 workers (276, 292).\n",
         "Worker 300 runs C:\\Windows\\notepad.exe, not php-cgi.exe, so phpkeeperctl left it "
         "alone. phpkeeper (process 260) asked it to leave like the others.\n",
         {}},
        {"one_whose_program_windows_does_not_name",
         ctl_reports::okStatus(ctl_reports::pool({276})),
         {[] {
             fake_client::FakeProcess unnamed = worker(276, std::nullopt);
             unnamed.image.clear();
             return unnamed;
         }()},
         400,
         2,
         "Stopped phpkeeper (process 260).\n",
         "Worker 276: Windows does not say which program it runs, so phpkeeperctl left it alone. "
         "phpkeeper (process 260) asked it to leave like the others.\n",
         {}},
        {"one_cannot_be_opened",
         ctl_reports::okStatus(ctl_reports::pool({276, 292})),
         {worker(276, 200),
          [] {
              fake_client::FakeProcess closed = worker(292, 300);
              closed.opens = false;
              return closed;
          }()},
         400,
         2,
         "Stopped phpkeeper (process 260) and its 1 worker (276).\n",
         "Worker 292 could not be opened, so phpkeeperctl left it alone. phpkeeper (process 260) "
         "asked it to leave like the others.\n",
         {}},
        {"case_of_the_image_name_does_not_matter",
         ctl_reports::okStatus(ctl_reports::pool({276})),
         {[] {
             fake_client::FakeProcess upper = worker(276, 200);
             upper.image = "C:\\LANTERRA\\PHP\\PHP-8.3\\PHP-CGI.EXE";
             return upper;
         }()},
         400,
         0,
         "Stopped phpkeeper (process 260) and its 1 worker (276).\n",
         "",
         {}},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        addSupervisor(260);
        fake_client::world().processes = c.processes;
        answersStopWorkers(0, c.reply, c.supervisorEndsAfterMs);
        EXPECT_EQ(run({"stop", "--workers"}), c.code) << c.name;
        EXPECT_EQ(fake_client::world().out, c.out) << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
        EXPECT_EQ(fake_client::world().supervisors[0].requests,
                  std::vector<std::string>{kStopWorkers})
            << c.name;
        for (const fake_client::FakeProcess& process : fake_client::world().processes) {
            const bool endedByTheTool = std::find(c.endedByTheTool.begin(), c.endedByTheTool.end(),
                                                  process.processId) != c.endedByTheTool.end();
            EXPECT_EQ(process.endedByTool, endedByTheTool) << c.name << " " << process.processId;
            EXPECT_FALSE(process.held) << c.name << " " << process.processId << " still held";
        }
    }
}

// The draining workers and the new workers of a restart on trial are the supervisor's too; their
// IDs are only safe while it is inside its answer.
TEST_F(StopTest, StopWorkersHoldsDrainingAndRestartWorkersInsideTheAnswer) {
    protocol::StatusReport report = ctl_reports::pool({276, 292});
    report.draining = {{4800, "php-8.3", 9000, 1, protocol::DrainReason::replaced, 900, 29100}};
    report = ctl_reports::withRestart(
        report, 4, protocol::RestartState::running,
        {{1, 4800, 276, protocol::RestartOutcome::replaced, std::nullopt, 0},
         {2, 292, 5200, protocol::RestartOutcome::pending, std::nullopt, 0}});
    addSupervisor(260);
    for (const std::uint32_t processId : {276u, 292u, 4800u, 5200u}) {
        fake_client::FakeProcess process = worker(processId, 300);
        process.goneAfterAnswer = true;
        fake_client::world().processes.push_back(process);
    }
    answersStopWorkers(0, ctl_reports::okStatus(report), 400);
    EXPECT_EQ(run({"stop", "--workers"}), 0) << fake_client::world().err;
    EXPECT_EQ(fake_client::world().out,
              "Stopped phpkeeper (process 260) and its 4 workers (276, 292, 4800, 5200).\n");
}

TEST_F(StopTest, StopWorkersNeverReportsSuccessOnAnAnswerItCouldNotRead) {
    struct Case {
        const char* name;
        Answer answer;
        std::string err;
    };
    const Case cases[] = {
        {"damaged_records", replied("phpkeeper 2 ok\nslot\t1\nend\n"),
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the stop request: "
         "its status records are damaged, so phpkeeperctl cannot say what was stopped; "
         "phpkeeperctl status shows whether it still runs.\n"},
        {"garbage", replied("\xFF\xFE"),
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the stop request: "
         "it began \"??\", so phpkeeperctl cannot say what was stopped; phpkeeperctl status shows "
         "whether it still runs.\n"},
        {"no_answer", fake_client::timedOut(),
         "phpkeeper (process 260) did not answer the stop request within 5 s; phpkeeperctl status "
         "shows whether it still runs.\n"},
        {"older_supervisor",
         replied("phpkeeper 1 error request version '2' is not spoken here; this supervisor "
                 "speaks version 1\n"),
         "phpkeeper (process 260) is older than this phpkeeperctl (control version 1, not 2), so "
         "it did not take the stop request; use the phpkeeperctl that came with it; nothing was "
         "stopped.\n"},
        {"refused", replied("phpkeeper 2 error the pool is being stopped\n"),
         "phpkeeper (process 260) refused the stop request: the pool is being stopped; nothing "
         "was stopped.\n"},
        {"reply_window_failed",
         Answer{client::AnswerKind::notSent, "",
                "RegisterClassEx of the reply window failed (error 8)"},
         "phpkeeperctl could not send the stop request to phpkeeper (process 260): "
         "RegisterClassEx of the reply window failed (error 8); nothing was stopped.\n"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        addSupervisor(260).answer = [answer = c.answer](const std::string&) { return answer; };
        fake_client::world().processes.push_back(worker(276, std::nullopt));
        EXPECT_EQ(run({"stop", "--workers"}), 2) << c.name;
        EXPECT_EQ(fake_client::world().out, "") << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
        EXPECT_FALSE(fake_client::world().processes[0].held) << c.name;
        EXPECT_FALSE(fake_client::world().processes[0].endedByTool) << c.name;
    }
}

TEST_F(StopTest, StopWorkersOfSeveralDrainsThemSideBySide) {
    addSupervisor(260);
    addSupervisor(261);
    fake_client::world().processes = {worker(276, 10000, 1), worker(300, 10000, 1)};
    answersStopWorkers(0, ctl_reports::okStatus(ctl_reports::pool({276})), 10100);
    answersStopWorkers(1, ctl_reports::okStatus(ctl_reports::pool({300})), 10100);
    const std::uint64_t began = fake_client::world().now;
    EXPECT_EQ(run({"stop", "--workers"}), 0);
    EXPECT_LT(fake_client::world().now - began, ctl::kStopDrainLimitMs + ctl::kStopMarginMs);
    EXPECT_EQ(fake_client::world().out,
              "Stopped phpkeeper (process 260) and its 1 worker (276).\n"
              "1 of them was still busy after 10 s, so phpkeeper ended it.\n"
              "Stopped phpkeeper (process 261) and its 1 worker (300).\n"
              "1 of them was still busy after 10 s, so phpkeeper ended it.\n");
}

// A control panel may call phpkeeper-stop.exe with anything; only a clean call stops.
TEST_F(StopTest, StopToolStopsOnlyOnACleanCall) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::vector<std::string> requests;
    };
    const Case cases[] = {
        {{}, 0, {"close"}},
        {{"--workers"}, 0, {kStopWorkers}},
        {{"--Workers"}, 0, {kStopWorkers}},
        {{"/?"}, 0, {}},
        {{"--help"}, 0, {}},
        {{"/force"}, 64, {}},
        {{"--version"}, 64, {}},
        {{"stop"}, 64, {}},
        {{"--workers", "now"}, 64, {}},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        addSupervisor(260);
        answersStopWorkers(0, ctl_reports::okStatus(ctl_reports::pool({})), 0);
        const int code =
            ctl::runCommand(ctl::parseStopArguments(c.args), "phpkeeper-stop", ctl::stopUsage());
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(code, c.code) << shown;
        EXPECT_EQ(fake_client::world().supervisors[0].requests, c.requests) << shown;
        if (c.requests.empty()) {
            const std::string& usageText =
                c.code == 0 ? fake_client::world().out : fake_client::world().err;
            EXPECT_NE(usageText.find("usage: phpkeeper-stop [--workers]"), std::string::npos)
                << shown;
        }
    }
}

}  // namespace
