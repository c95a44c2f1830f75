// phpkeeperctl's arguments, its status table and its JSON.
#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "ctl/cli.h"
#include "ctl/view.h"
#include "fake_client.h"

namespace {

using ctl::Action;

TEST(CtlArguments, VerbsAndOptions) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        bool json;
        std::string version;
        bool workers;
        std::string error;
    };
    const Case cases[] = {
        {{}, Action::help, false, "", false, ""},
        {{"--help"}, Action::help, false, "", false, ""},
        {{"/?"}, Action::help, false, "", false, ""},
        {{"help"}, Action::help, false, "", false, ""},
        {{"status"}, Action::status, false, "", false, ""},
        {{"status", "--json"}, Action::status, true, "", false, ""},
        {{"status", "-h"}, Action::help, false, "", false, ""},
        {{"restart"}, Action::restart, false, "", false, ""},
        {{"restart", "php-8.3"}, Action::restart, false, "php-8.3", false, ""},
        {{"stop"}, Action::stop, false, "", false, ""},
        {{"stop", "--workers"}, Action::stop, false, "", true, ""},
        {{"stat"}, Action::help, false, "", false, "unknown command 'stat'"},
        {{"status", "--yaml"}, Action::help, false, "", false, "status: unknown option '--yaml'"},
        {{"restart", "--all"}, Action::help, false, "", false, "restart: unknown option '--all'"},
        {{"restart", "a", "b"},
         Action::help,
         false,
         "",
         false,
         "restart: takes at most one version folder name"},
        {{"stop", "/?x"}, Action::help, false, "", false, "stop: unknown option '/?x'"},
        // Windows programs take their verbs and switches in any case.
        {{"STATUS"}, Action::status, false, "", false, ""},
        {{"Status", "--JSON"}, Action::status, true, "", false, ""},
        {{"HELP"}, Action::help, false, "", false, ""},
        {{"Stop", "--Workers"}, Action::stop, false, "", true, ""},
        {{"stop", "--help"}, Action::help, false, "", false, ""},
        {{"stop", "--workers", "/?"}, Action::help, false, "", false, ""},
        {{"restart", "--HELP"}, Action::help, false, "", false, ""},
        // A version folder's name is passed on as typed.
        {{"RESTART", "PHP-8.3"}, Action::restart, false, "PHP-8.3", false, ""},
        {{"--version"}, Action::version, false, "", false, ""},
        {{"--Version"}, Action::version, false, "", false, ""},
        {{"--version", "status"},
         Action::help,
         false,
         "",
         false,
         "--version: takes nothing after it"},
    };
    for (const Case& c : cases) {
        const ctl::Command command = ctl::parseCtlArguments(c.args);
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.json, c.json) << shown;
        EXPECT_EQ(command.version, c.version) << shown;
        EXPECT_EQ(command.workers, c.workers) << shown;
        EXPECT_EQ(command.error, c.error) << shown;
    }
}

TEST(CtlArguments, EventsTakesJsonAndFollowInAnyOrder) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        bool json;
        bool follow;
        std::string error;
    };
    const Case cases[] = {
        {{"events"}, Action::events, false, false, ""},
        {{"events", "--json"}, Action::events, true, false, ""},
        {{"events", "--follow"}, Action::events, false, true, ""},
        {{"EVENTS", "--Follow", "--JSON"}, Action::events, true, true, ""},
        {{"events", "--follow", "/?"}, Action::help, false, false, ""},
        {{"events", "-f"}, Action::help, false, false, "events: unknown option '-f'"},
        {{"events", "42"}, Action::help, false, false, "events: unknown option '42'"},
    };
    for (const Case& c : cases) {
        const ctl::Command command = ctl::parseCtlArguments(c.args);
        const std::string shown = c.args.size() > 1 ? c.args[1] : c.args[0];
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.json, c.json) << shown;
        EXPECT_EQ(command.follow, c.follow) << shown;
        EXPECT_EQ(command.error, c.error) << shown;
    }
}

// A control panel may call phpkeeper-stop.exe with anything; only a clean call stops.
TEST(StopArguments, OnlyACleanCallStops) {
    struct Case {
        std::vector<std::string> args;
        Action action;
        bool workers;
        std::string error;
    };
    const Case cases[] = {
        {{}, Action::stop, false, ""},
        {{"--workers"}, Action::stop, true, ""},
        {{"/?"}, Action::help, false, ""},
        {{"--help"}, Action::help, false, ""},
        {{"/force"}, Action::help, false, "unknown option '/force'"},
        {{"stop"}, Action::help, false, "unknown option 'stop'"},
        {{"--WORKERS"}, Action::stop, true, ""},
        {{"--version"}, Action::help, false, "unknown option '--version'"},
        {{"events"}, Action::help, false, "unknown option 'events'"},
    };
    for (const Case& c : cases) {
        const ctl::Command command = ctl::parseStopArguments(c.args);
        const std::string shown = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(command.action, c.action) << shown;
        EXPECT_EQ(command.workers, c.workers) << shown;
        EXPECT_EQ(command.error, c.error) << shown;
    }
}

protocol::SlotStatus slot(int number, protocol::SlotState state, std::uint32_t processId) {
    protocol::SlotStatus status;
    status.slot = number;
    status.version = "php-8.3";
    status.port = 9000;
    status.processId = processId;
    status.state = state;
    status.exePath = "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe";
    return status;
}

ctl::SupervisorStatus samplePool() {
    protocol::StatusReport report;
    report.folder = "C:\\Lanterra";
    report.uptimeMs = 7380000;
    report.settings = {"C:\\Lanterra\\Lanterra.ini",
                       true,
                       "C:\\Lanterra",
                       "php-8.3",
                       "3",
                       3,
                       3,
                       "",
                       "",
                       protocol::ListenForm::shared,
                       "1",
                       true};
    report.pools = {{"php-8.3", 9000, protocol::ListenForm::shared, protocol::PortState::listening,
                     true, "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe"}};
    protocol::SlotStatus running = slot(1, protocol::SlotState::running, 5120);
    running.uptimeMs = 7379000;
    running.starts = 1;
    protocol::SlotStatus recycled = slot(2, protocol::SlotState::running, 6100);
    recycled.uptimeMs = 12000;
    recycled.starts = 2;
    recycled.lastExitCode = 0;
    protocol::SlotStatus failing = slot(3, protocol::SlotState::failing, 0);
    failing.starts = 7;
    failing.lastExitCode = 0xC0000135;
    failing.nextTryMs = 6200;
    protocol::SlotStatus notStarted = slot(4, protocol::SlotState::notStarted, 0);
    notStarted.nextTryMs = 6200;
    notStarted.exePath = "C:\\Lanterra\\php\\php-9\\php-cgi.exe";
    report.slots = {running, recycled, failing, notStarted};
    return {4812, report};
}

TEST(StatusTable, OneAlignedLinePerSlotUnderTheSettingsAsRead) {
    EXPECT_EQ(ctl::statusTable({samplePool()}),
              "phpkeeper (process 4812) in C:\\Lanterra, up 2h 03m\n"
              "  Lanterra.ini  C:\\Lanterra\\Lanterra.ini\n"
              "  path          C:\\Lanterra\n"
              "  phpver        php-8.3\n"
              "  phpnum        3 (3 workers per version)\n"
              "  phpvers       (empty)\n"
              "  phplisten     (empty): one listener per pool, shared by its workers\n"
              "  phpwatch      1: edits of Lanterra.ini and php.ini are applied once saved\n"
              "  pool          php-8.3 on port 9000: C:\\Lanterra\\php\\php-8.3\\php-cgi.exe\n"
              "                shared listener, listening\n"
              "\n"
              "  SLOT  VERSION  PORT  PID   STATE        UPTIME  STARTS  LAST EXIT\n"
              "  1     php-8.3  9000  5120  running      2h 02m  1       -\n"
              "  2     php-8.3  9000  6100  running      12s     2       0x00000000 recycled\n"
              "  3     php-8.3  9000  -     failing      -       7       0xC0000135 DLL not found  "
              "failed to start; next try in 6s\n"
              "  4     php-8.3  9000  -     not started  -       0       -                         "
              "could not start C:\\Lanterra\\php\\php-9\\php-cgi.exe; next try in 6s\n");
}

TEST(StatusTable, MissingConfigurationAndAnEmptyPoolAreSaidPlainly) {
    ctl::SupervisorStatus empty = samplePool();
    empty.report.settings.fileFound = false;
    empty.report.settings.phpnum = "abc";
    empty.report.settings.phpnumRead = 0;
    empty.report.settings.workersPerVersion = 0;
    empty.report.slots.clear();
    const std::string table = ctl::statusTable({empty});
    EXPECT_NE(table.find("Lanterra.ini  C:\\Lanterra\\Lanterra.ini (not found: every setting has "
                         "its default)\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("phpnum        abc (no workers)\n"), std::string::npos) << table;
    EXPECT_NE(table.find("no worker slots: phpnum gives no workers\n"), std::string::npos);
    EXPECT_FALSE(ctl::healthy(empty.report)) << "a pool that serves nothing is not healthy";
}

TEST(StatusTable, PhpnumShowsWhatItGaveAndTheCap) {
    struct Case {
        std::string written;
        int read;
        int count;
        std::string shown;
    };
    const Case cases[] = {
        {"3", 3, 3, "3 (3 workers per version)"},
        {"1", 1, 1, "1 (1 worker per version)"},
        {"64", 64, 64, "64 (64 workers per version)"},
        {"30000", 30000, 64, "30000 (64 workers per version: at most 64)"},
        {"4294967295", -1, 0, "4294967295 (no workers)"},
        {"-5", -5, 0, "-5 (no workers)"},
        {"-2147483648", INT_MIN, 0, "-2147483648 (no workers)"},
        {"2147483647", INT_MAX, 64, "2147483647 (64 workers per version: at most 64)"},
        {"", 0, 0, "(empty) (no workers)"},
    };
    for (const Case& c : cases) {
        protocol::SettingsStatus settings;
        settings.phpnum = c.written;
        settings.phpnumRead = c.read;
        settings.workersPerVersion = c.count;
        EXPECT_EQ(ctl::phpnumText(settings), c.shown) << c.written;
    }
}

// The lines under a pool's own line, for each way its port can stand.
TEST(StatusTable, EachPoolSaysHowItListensAndWhoHasItsPort) {
    const std::string indent(16, ' ');
    const std::string exe = "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe";
    struct Case {
        const char* name;
        protocol::ListenForm form;
        protocol::PortState state;
        std::vector<protocol::PortHolder> holders;
        std::string lines;
    };
    const Case cases[] = {
        {"listening",
         protocol::ListenForm::shared,
         protocol::PortState::listening,
         {},
         indent + "shared listener, listening\n"},
        {"own_sockets",
         protocol::ListenForm::own,
         protocol::PortState::own,
         {},
         indent + "each worker binds port 9000 itself\n"},
        {"held_by_another_program",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {{9000, 4120, "C:\\nginx\\nginx.exe"}},
         indent + "shared listener, waiting for port 9000: held by 4120 C:\\nginx\\nginx.exe\n"},
        {"held_unnamed_as_under_wine",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {{9000, 0, ""}},
         indent + "shared listener, waiting for port 9000: held by a program Windows does not "
                  "name\n"},
        {"held_without_a_holder_record",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {},
         indent + "shared listener, waiting for port 9000: held by a program Windows does not "
                  "name\n"},
        {"held_by_a_number_without_a_program",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {{9000, 4120, ""}},
         indent + "shared listener, waiting for port 9000: held by process 4120, whose program "
                  "Windows does not name\n"},
        {"held_by_earlier_workers",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {{9000, 4120, exe}, {9000, 4188, "c:\\lanterra\\PHP\\php-8.3\\PHP-CGI.EXE"}},
         indent + "shared listener, waiting for port 9000: held by 4120 " + exe +
             " and 4188 c:\\lanterra\\PHP\\php-8.3\\PHP-CGI.EXE\n" + indent +
             "these are workers of an earlier run: they finish on their own; to end them now, "
             "run taskkill /pid 4120 /pid 4188 or use Task Manager\n"},
        {"earlier_worker_beside_an_unnamed_one",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {{9000, 4120, exe}, {9000, 0, ""}},
         indent + "shared listener, waiting for port 9000: held by 4120 " + exe +
             " and a program Windows does not name\n" + indent +
             "these are workers of an earlier run: they finish on their own; to end them now, "
             "run taskkill /pid 4120 or use Task Manager\n"},
        {"php_cgi_of_another_folder_is_no_earlier_worker",
         protocol::ListenForm::shared,
         protocol::PortState::held,
         {{9000, 4120, exe}, {9000, 4188, "C:\\other\\php-cgi.exe"}},
         indent + "shared listener, waiting for port 9000: held by 4120 " + exe +
             " and 4188 C:\\other\\php-cgi.exe\n"},
        {"holders_of_another_port_are_not_this_pools",
         protocol::ListenForm::shared,
         protocol::PortState::listening,
         {{9001, 4120, exe}},
         indent + "shared listener, listening\n"},
    };
    for (const Case& c : cases) {
        ctl::SupervisorStatus supervisor = samplePool();
        supervisor.report.pools[0].form = c.form;
        supervisor.report.pools[0].portState = c.state;
        supervisor.report.holders = c.holders;
        const std::string poolLine = "  pool          php-8.3 on port 9000: " + exe + "\n";
        const std::string expected = poolLine + c.lines + "\n  SLOT";
        const std::string table = ctl::statusTable({supervisor});
        EXPECT_NE(table.find(expected), std::string::npos) << c.name << "\n" << table;
    }
    ctl::SupervisorStatus waiting = samplePool();
    waiting.report.slots[3].state = protocol::SlotState::waitingForPort;
    EXPECT_NE(ctl::statusTable({waiting}).find(" waits for port 9000; see its pool above\n"),
              std::string::npos)
        << ctl::statusTable({waiting});
}

TEST(StatusTable, DrainingWorkersAndARunningRestartAreShown) {
    ctl::SupervisorStatus supervisor = samplePool();
    supervisor.report.slots.resize(1);
    supervisor.report.draining = {
        {4800, "php-8.3", 9000, 1, protocol::DrainReason::replaced, 1500, 28500},
        {5200, "php-8.3", 9000, 0, protocol::DrainReason::stopping, 61000, 0}};
    supervisor.report.restart.id = 4;
    supervisor.report.restart.state = protocol::RestartState::running;
    supervisor.report.restart.slots = {
        {1, 4800, 5120, protocol::RestartOutcome::replaced, std::nullopt, 0},
        {2, 4900, 5300, protocol::RestartOutcome::pending, std::nullopt, 0},
        {3, 5000, 5400, protocol::RestartOutcome::pending, std::nullopt, 0}};
    const std::string table = ctl::statusTable({supervisor});
    EXPECT_NE(table.find("                shared listener, listening\n"
                         "  restart       running (restart 4, every slot): 1 replaced, 2 pending\n"
                         "\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find("  1     php-8.3  9000  5120  running  2h 02m  1       -\n"
                         "\n"
                         "  DRAINING  VERSION  PORT  SLOT  WHY       ASKED       ENDED IN\n"
                         "  4800      php-8.3  9000  1     replaced  1s ago      28s\n"
                         "  5200      php-8.3  9000  -     stopping  1m 01s ago  0s\n"),
              std::string::npos)
        << table;

    supervisor.report.restart.state = protocol::RestartState::done;
    supervisor.report.restart.version = "php-8.3";
    EXPECT_EQ(ctl::statusTable({supervisor}).find("restart"), std::string::npos)
        << "only a restart under way is shown";
}

TEST(StatusTable, WideCharactersKeepTheColumnsAligned) {
    ctl::SupervisorStatus supervisor = samplePool();
    supervisor.report.slots.resize(2);
    supervisor.report.slots[1].version = "\xE4\xB8\xAD\xE6\x96\x87";  // 中文, four columns wide
    const std::string table = ctl::statusTable({supervisor});
    EXPECT_NE(table.find("  SLOT  VERSION  PORT  PID   STATE    UPTIME  STARTS  LAST EXIT\n"
                         "  1     php-8.3  9000  5120  running  2h 02m  1       -\n"
                         "  2     \xE4\xB8\xAD\xE6\x96\x87     9000  6100  running  12s     2 "
                         "      0x00000000 recycled\n"),
              std::string::npos)
        << table;
}

// The fake's wall clock stands at 2026-12-12 13:00 UTC; its local time here is an hour ahead.
constexpr std::uint64_t kSeenTodayMs = 1797076987412;      // 2026-12-12 12:03:07.412 UTC
constexpr std::uint64_t kSeenYesterdayMs = 1796983200000;  // 2026-12-11 10:00:00 UTC

ctl::SupervisorStatus withChange(protocol::ChangeState state, const std::string& what,
                                 const std::string& failure, std::optional<std::uint32_t> exitCode,
                                 std::uint64_t seenAtMs = kSeenTodayMs) {
    ctl::SupervisorStatus supervisor = samplePool();
    supervisor.report.slots.resize(2);  // both running
    supervisor.report.change = {3, state, seenAtMs, exitCode, what, failure};
    return supervisor;
}

std::string lineOf(const std::string& text, const std::string& start) {
    const std::size_t at = text.find(start);
    return at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at);
}

TEST(StatusTable, TheLastChangeInOneLineWithItsLocalTime) {
    fake_client::reset();
    fake_client::world().utcOffsetMinutes = 60;
    const std::string phpIni = "C:\\Lanterra\\php\\php-8.3\\php.ini";
    const std::string kept = " (the old workers keep serving; the next save tries again)";
    using protocol::ChangeState;
    struct Case {
        const char* name;
        ctl::SupervisorStatus supervisor;
        std::string line;
    };
    const Case cases[] = {
        {"applied", withChange(ChangeState::applied, phpIni, "", std::nullopt),
         "last change   13:03:07: php.ini of php-8.3 applied"},
        {"being_applied", withChange(ChangeState::applying, phpIni, "", std::nullopt),
         "last change   13:03:07: php.ini of php-8.3 being applied"},
        {"new_worker_failed",
         withChange(ChangeState::failed, phpIni, "the new worker of php-8.3 failed to start", 255),
         "last change   13:03:07: php.ini of php-8.3 NOT applied: the new worker of php-8.3 failed "
         "to start, exit 0x000000FF" +
             kept},
        {"exit_code_with_its_word",
         withChange(ChangeState::failed, phpIni, "the new worker of php-8.3 failed to start",
                    0xC0000135),
         "last change   13:03:07: php.ini of php-8.3 NOT applied: the new worker of php-8.3 failed "
         "to start, exit 0xC0000135 DLL not found" +
             kept},
        {"no_worker_ran",
         withChange(ChangeState::failed, "C:\\Lanterra\\Lanterra.ini",
                    "the executable does not exist: C:\\Lanterra\\php\\php-9\\php-cgi.exe",
                    std::nullopt),
         "last change   13:03:07: Lanterra.ini NOT applied: the executable does not exist: "
         "C:\\Lanterra\\php\\php-9\\php-cgi.exe" +
             kept},
        {"several_files_and_one_of_no_pool",
         withChange(ChangeState::applied,
                    "c:\\lanterra\\LANTERRA.INI, " + phpIni + ", D:\\conf.d\\*.ini", "",
                    std::nullopt),
         "last change   13:03:07: Lanterra.ini, php.ini of php-8.3, D:\\conf.d\\*.ini applied"},
        {"a_path_holding_the_separator_is_shown_whole",
         withChange(ChangeState::applied, "C:\\a, b\\php.ini", "", std::nullopt),
         "last change   13:03:07: C:\\a, b\\php.ini applied"},
        {"seen_on_another_day",
         withChange(ChangeState::applied, phpIni, "", std::nullopt, kSeenYesterdayMs),
         "last change   2026-12-11 11:00:00: php.ini of php-8.3 applied"},
    };
    for (const Case& c : cases) {
        const std::string table = ctl::statusTable({c.supervisor});
        EXPECT_EQ(lineOf(table, "last change"), c.line) << c.name << "\n" << table;
        EXPECT_LT(table.find("  pool "), table.find("  last change")) << c.name;
        EXPECT_TRUE(ctl::healthy(c.supervisor.report)) << "the old workers serve: " << c.name;
    }
    EXPECT_EQ(lineOf(ctl::statusTable({samplePool()}), "last change"), "")
        << "no change seen yet, no line";
}

TEST(StatusTable, WatchingAndTheFoldersWindowsWouldNotWatch) {
    ctl::SupervisorStatus supervisor = samplePool();
    supervisor.report.watches = {{"C:\\Lanterra", true},
                                 {"\\\\nas\\conf.d", false},
                                 {"C:\\Lanterra\\php\\php-8.3", true},
                                 {"Z:\\gone", false}};
    const std::string table = ctl::statusTable({supervisor});
    EXPECT_NE(table.find("  phpwatch      1: edits of Lanterra.ini and php.ini are applied once "
                         "saved\n"
                         "  not watched   \\\\nas\\conf.d: Windows would not watch it, so edits "
                         "there are not seen\n"
                         "  not watched   Z:\\gone: Windows would not watch it, so edits there are "
                         "not seen\n"
                         "  pool "),
              std::string::npos)
        << table;

    supervisor.report.settings.phpwatch = " Off";
    supervisor.report.settings.watching = false;
    supervisor.report.watches.clear();
    EXPECT_EQ(lineOf(ctl::statusTable({supervisor}), "phpwatch"),
              "phpwatch       Off: off; a php.ini edit waits for phpkeeperctl restart, a "
              "Lanterra.ini edit for a new start");
}

TEST(StatusTable, AMissingExecutableIsSaidSoWhereItsSlotsCouldNotStart) {
    ctl::SupervisorStatus supervisor = samplePool();
    const std::string missing = "C:\\Lanterra\\php\\php-9\\php-cgi.exe";
    supervisor.report.pools.push_back({"php-9", 9001, protocol::ListenForm::shared,
                                       protocol::PortState::listening, false, missing});
    supervisor.report.slots[3].version = "php-9";
    supervisor.report.slots[3].port = 9001;
    const std::string table = ctl::statusTable({supervisor});
    EXPECT_NE(table.find("  pool          php-9 on port 9001: " + missing +
                         "\n"
                         "                the executable does not exist; each check looks for it "
                         "again\n"
                         "                shared listener, listening\n"),
              std::string::npos)
        << table;
    EXPECT_NE(table.find(" the executable does not exist: " + missing + "; next try in 6s\n"),
              std::string::npos)
        << table;
    EXPECT_EQ(table.find("could not start"), std::string::npos) << table;
    EXPECT_EQ(table.find("php-8.3 on port 9000: C:\\Lanterra\\php\\php-8.3\\php-cgi.exe\n"
                         "                the executable"),
              std::string::npos)
        << "a pool whose executable exists says nothing of it";

    // A slot of a pool whose executable exists could not start for another reason.
    supervisor.report.pools[1].exeFound = true;
    EXPECT_NE(ctl::statusTable({supervisor}).find(" could not start " + missing),
              std::string::npos);
}

TEST(StatusJson, WatchingTheExecutablesAndTheLastChange) {
    fake_client::reset();
    fake_client::world().utcOffsetMinutes = -330;
    ctl::SupervisorStatus supervisor =
        withChange(protocol::ChangeState::failed, "C:\\Lanterra\\php\\php-8.3\\php.ini",
                   "the new worker of php-8.3 failed to start", 0xC0000135);
    supervisor.report.pools[0].exeFound = false;
    supervisor.report.watches = {{"C:\\Lanterra", true}, {"Z:\\gone", false}};
    const std::string json = ctl::statusJson({supervisor}, {});
    for (const char* piece : {
             "\"healthy\": true,",
             "\"phplisten\": \"\", \"phpwatch\": \"1\", \"watching\": true},",
             "\"exeFound\": false,",
             "\"watches\": [\n        {\"folder\": \"C:\\\\Lanterra\", \"watched\": true},\n       "
             " "
             "{\"folder\": \"Z:\\\\gone\", \"watched\": false}\n      ],",
             "\"change\": {\"id\": 3, \"state\": \"failed\", \"seenAt\": "
             "\"2026-12-12T06:33:07.412-05:30\", \"seenAtMs\": 1797076987412, \"exitCode\": "
             "3221225781, \"exitText\": \"0xC0000135 DLL not found\", \"what\": "
             "\"C:\\\\Lanterra\\\\php\\\\php-8.3\\\\php.ini\", \"failure\": \"the new worker of "
             "php-8.3 failed to start\"}\n    }",
         }) {
        EXPECT_NE(json.find(piece), std::string::npos) << "no " << piece << " in\n" << json;
    }
    supervisor.report.change = {
        4, protocol::ChangeState::applied, kSeenTodayMs, std::nullopt, "C:\\Lanterra\\Lanterra.ini",
        ""};
    EXPECT_NE(ctl::statusJson({supervisor}, {})
                  .find("\"exitCode\": null, \"exitText\": null, \"what\": "
                        "\"C:\\\\Lanterra\\\\Lanterra.ini\", \"failure\": null}"),
              std::string::npos);
}

TEST(StatusJson, SameFactsForScripts) {
    ctl::SupervisorStatus pool = samplePool();
    pool.report.settings.phpvers = "a \"quoted\"\\name\x01";
    pool.report.settings.phplisten = "shared";
    const std::string json = ctl::statusJson({pool}, {});
    for (const char* piece : {
             "\"version\": 2,\n  \"healthy\": false,",
             "\"pid\": 4812,",
             "\"folder\": \"C:\\\\Lanterra\",",
             "\"config\": {\"file\": \"C:\\\\Lanterra\\\\Lanterra.ini\", \"found\": true},",
             "\"phpnum\": \"3\", \"phpnumRead\": 3, \"workersPerVersion\": 3, \"phpvers\": \"a "
             "\\\"quoted\\\"\\\\name\\u0001\", \"phplisten\": \"shared\", \"phpwatch\": \"1\", "
             "\"watching\": true},",
             "{\"version\": \"php-8.3\", \"port\": 9000, \"exe\": "
             "\"C:\\\\Lanterra\\\\php\\\\php-8.3\\\\php-cgi.exe\", \"exeFound\": true, \"form\": "
             "\"shared\", "
             "\"portState\": \"listening\", \"holders\": []}",
             "{\"slot\": 1, \"version\": \"php-8.3\", \"port\": 9000, \"pid\": 5120, \"state\": "
             "\"running\", \"uptimeMs\": 7379000, \"starts\": 1, \"lastExitCode\": null, "
             "\"lastExit\": null, \"endedOnRequest\": false, \"nextTryMs\": null,",
             "{\"slot\": 3, \"version\": \"php-8.3\", \"port\": 9000, \"pid\": null, \"state\": "
             "\"failing\", \"uptimeMs\": null, \"starts\": 7, \"lastExitCode\": 3221225781, "
             "\"lastExit\": \"0xC0000135 DLL not found\", \"endedOnRequest\": false, "
             "\"nextTryMs\": 6200,",
             "\"state\": \"not started\"",
             "\"draining\": [],\n      \"restart\": null,\n      \"watches\": [],\n      "
             "\"change\": null\n    }",
             "\"unanswered\": []\n}\n",
         }) {
        EXPECT_NE(json.find(piece), std::string::npos) << "no " << piece << " in\n" << json;
    }
    EXPECT_EQ(ctl::statusJson({}, {}),
              "{\n  \"version\": 2,\n  \"healthy\": false,\n"
              "  \"supervisors\": [],\n  \"unanswered\": []\n}\n");
}

TEST(StatusJson, PortsDrainingWorkersAndTheRestart) {
    ctl::SupervisorStatus pool = samplePool();
    pool.report.pools[0].portState = protocol::PortState::held;
    pool.report.holders = {{9000, 4120, "C:\\old\\php-cgi.exe"}, {9000, 0, ""}};
    pool.report.slots[2].state = protocol::SlotState::waitingForPort;
    pool.report.draining = {
        {4800, "php-8.3", 9000, 0, protocol::DrainReason::stopping, 1500, 8500}};
    pool.report.restart.id = 4;
    pool.report.restart.state = protocol::RestartState::failed;
    pool.report.restart.failure = "the new worker of slot 2 failed to start";
    pool.report.restart.slots = {{1, 4800, 5120, protocol::RestartOutcome::kept, std::nullopt, 0},
                                 {2, 0, 5200, protocol::RestartOutcome::failed, 255, 40}};
    const std::string json = ctl::statusJson({pool}, {});
    for (const char* piece : {
             "\"portState\": \"held\", \"holders\": [{\"pid\": 4120, \"image\": "
             "\"C:\\\\old\\\\php-cgi.exe\"}, {\"pid\": 0, \"image\": \"\"}]}",
             "\"state\": \"waiting for port\"",
             "\"draining\": [\n        {\"pid\": 4800, \"version\": \"php-8.3\", \"port\": 9000, "
             "\"slot\": null, \"reason\": \"stopping\", \"forMs\": 1500, \"leftMs\": 8500}\n      "
             "],",
             "\"restart\": {\"id\": 4, \"state\": \"failed\", \"version\": null, \"failure\": "
             "\"the new worker of slot 2 failed to start\", \"slots\": [",
             "{\"slot\": 1, \"before\": 4800, \"after\": 5120, \"outcome\": \"kept\", "
             "\"exitCode\": null, \"lifeMs\": null}",
             "{\"slot\": 2, \"before\": null, \"after\": 5200, \"outcome\": \"failed\", "
             "\"exitCode\": 255, \"lifeMs\": 40}",
         }) {
        EXPECT_NE(json.find(piece), std::string::npos) << "no " << piece << " in\n" << json;
    }
}

// "healthy" is false whenever status would not exit with 0.
TEST(StatusJson, HealthyOnlyWhenEverySupervisorAnsweredAndEverySlotServes) {
    ctl::SupervisorStatus serving = samplePool();
    serving.report.slots.resize(2);
    ctl::SupervisorStatus failing = samplePool();
    const ctl::Unanswered silent{261, "phpkeeper (process 261) did not answer"};
    struct Case {
        const char* name;
        std::vector<ctl::SupervisorStatus> answered;
        std::vector<ctl::Unanswered> unanswered;
        bool healthy;
    };
    const Case cases[] = {
        {"one_serving", {serving}, {}, true},
        {"two_serving", {serving, serving}, {}, true},
        {"one_of_two_failing", {serving, failing}, {}, false},
        {"one_did_not_answer", {serving}, {silent}, false},
        {"none_answered", {}, {silent}, false},
        {"none_running", {}, {}, false},
    };
    for (const Case& c : cases) {
        const std::string json = ctl::statusJson(c.answered, c.unanswered);
        const std::string expected = std::string("\"healthy\": ") + (c.healthy ? "true" : "false");
        EXPECT_EQ(json.substr(json.find("\"healthy\"")).rfind(expected, 0), 0u) << c.name << json;
    }
    EXPECT_NE(ctl::statusJson({serving}, {silent})
                  .find("\"unanswered\": [\n    {\"pid\": 261, \"problem\": \"phpkeeper (process "
                        "261) did not answer\"}\n  ]\n}\n"),
              std::string::npos);
}

TEST(StatusWords, DurationsAndExitCodes) {
    const std::pair<std::uint64_t, std::string> durations[] = {
        {0, "0s"},           {59999, "59s"},        {60000, "1m 00s"},    {3599000, "59m 59s"},
        {3600000, "1h 00m"}, {86399000, "23h 59m"}, {90061000, "1d 01h"},
    };
    for (const auto& [ms, text] : durations) {
        EXPECT_EQ(ctl::duration(ms), text) << ms;
    }
    EXPECT_EQ(ctl::exitText(0, false), "0x00000000 recycled");
    EXPECT_EQ(ctl::exitText(0xC0000005, false), "0xC0000005 crashed: access violation");
    EXPECT_EQ(ctl::exitText(0xC0000135, false), "0xC0000135 DLL not found");
    EXPECT_EQ(ctl::exitText(255, false), "0x000000FF");
    EXPECT_EQ(ctl::exitText(1, true), "0x00000001 ended on request");
}

}  // namespace
