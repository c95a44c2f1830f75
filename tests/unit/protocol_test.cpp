// The control requests and replies, as both the supervisor and the tool read and write them.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>

#include "protocol/protocol.h"

namespace {

using protocol::Request;
using protocol::Verb;

TEST(ControlRequest, GoodRequestsAreReadAndWrittenAlike) {
    struct Case {
        std::string text;
        Request request;
    };
    const Case cases[] = {
        {"phpkeeper 2 status", {Verb::status, 0, 0, ""}},
        {"phpkeeper 2 stop", {Verb::stop, 0, 0, ""}},
        {"phpkeeper 2 stop-workers", {Verb::stopWorkers, 0, 0, ""}},
        {"phpkeeper 2 restart", {Verb::restart, 0, 0, ""}},
        {"phpkeeper 2 restart php-8.3", {Verb::restart, 0, 0, "php-8.3"}},
        {"phpkeeper 2 restart php 8.3 (old)", {Verb::restart, 0, 0, "php 8.3 (old)"}},
        {"phpkeeper 2 end-worker 2 5120", {Verb::endWorker, 2, 5120, ""}},
        {"phpkeeper 2 end-worker 2147483647 4294967295",
         {Verb::endWorker, 2147483647, 4294967295u, ""}},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto parsed = protocol::parseRequest(c.text, error);
        ASSERT_TRUE(parsed) << c.text << ": " << error;
        EXPECT_EQ(parsed->verb, c.request.verb) << c.text;
        EXPECT_EQ(parsed->slot, c.request.slot) << c.text;
        EXPECT_EQ(parsed->processId, c.request.processId) << c.text;
        EXPECT_EQ(parsed->version, c.request.version) << c.text;
        EXPECT_EQ(protocol::formatRequest(c.request), c.text);
    }
}

TEST(ControlRequest, BadRequestsAreRefusedWithAReason) {
    const std::string endWorkerUsage = "'end-worker' takes a slot number (from 1) and a process ID";
    struct Case {
        std::string text;
        std::string error;
    };
    const Case cases[] = {
        {"", "not a phpkeeper request"},
        {"status", "not a phpkeeper request"},
        {"PHPKEEPER 2 status", "not a phpkeeper request"},
        {std::string("\xFF\xFE\x00\x01", 4), "not a phpkeeper request"},
        {"phpkeeper", "a request needs a version and a verb"},
        {"phpkeeper 2", "a request needs a version and a verb"},
        {"phpkeeper 1 status",
         "request version '1' is not spoken here; this supervisor speaks version 2: use the "
         "phpkeeperctl that came with it"},
        {"phpkeeper 02 status",
         "request version '02' is not spoken here; this supervisor speaks version 2: use the "
         "phpkeeperctl that came with it"},
        {"phpkeeper 2 status now", "'status' takes no arguments"},
        {"phpkeeper 2 stop --workers", "'stop' takes no arguments"},
        {"phpkeeper 2 restart ", "'restart' takes a version folder name, or nothing"},
        {"phpkeeper 2  status", "unknown request ''"},
        {"phpkeeper 2 status\n", "unknown request 'status?'"},
        {std::string("phpkeeper 2 status\0", 19), "unknown request 'status?'"},
        {"phpkeeper 2 reboot\x7F", "unknown request 'reboot?'"},
        {"phpkeeper 2 " + std::string(32, 'x'), "unknown request '" + std::string(32, 'x') + "'"},
        {"phpkeeper 2 " + std::string(300, 'x'),
         "unknown request '" + std::string(32, 'x') + "...'"},
        {"phpkeeper 2 end-worker", endWorkerUsage},
        {"phpkeeper 2 end-worker 2", endWorkerUsage},
        {"phpkeeper 2 end-worker 0 5120", endWorkerUsage},
        {"phpkeeper 2 end-worker -1 5120", endWorkerUsage},
        {"phpkeeper 2 end-worker 2 0", endWorkerUsage},
        {"phpkeeper 2 end-worker 2147483648 5120", endWorkerUsage},
        {"phpkeeper 2 end-worker 2 4294967296", endWorkerUsage},
        {"phpkeeper 2 end-worker +2 5120", endWorkerUsage},
        {"phpkeeper 2 end-worker 2 0x10", endWorkerUsage},
        {"phpkeeper 2 end-worker 2 5120 9", endWorkerUsage},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(protocol::parseRequest(c.text, error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
    }
}

// An older or newer peer is answered in its own version, so that it can show the reason.
TEST(ControlRequest, VersionOfAnyHeaderIsRead) {
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"phpkeeper 1 status", 1},
        {"phpkeeper 7 error request version '2' is not spoken here\n", 7},
        {"phpkeeper 2 ok\nend\n", 2},
        {"phpkeeper x status", std::nullopt},
        {"phpkeeper", std::nullopt},
        {"apache 2 status", std::nullopt},
    };
    for (const auto& [text, version] : cases) {
        EXPECT_EQ(protocol::versionOf(text), version) << text;
    }
    EXPECT_EQ(protocol::errorReply("speaks version 2", 1), "phpkeeper 1 error speaks version 2\n");
}

protocol::SlotStatus slot(int number, protocol::SlotState state, std::uint32_t processId) {
    protocol::SlotStatus status;
    status.slot = number;
    status.version = number <= 2 ? "php-7.4" : "php-8.3";
    status.port = number <= 2 ? 9000 : 9001;
    status.processId = processId;
    status.state = state;
    status.exePath = "C:\\Lanterra\\php\\" + status.version + "\\php-cgi.exe";
    return status;
}

protocol::StatusReport sampleReport() {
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
                       "php-7.4, php-8.3",
                       "",
                       protocol::ListenForm::shared,
                       "",
                       true};
    report.pools = {{"php-7.4", 9000, protocol::ListenForm::shared, protocol::PortState::listening,
                     true, "C:\\Lanterra\\php\\php-7.4\\php-cgi.exe"},
                    {"php-8.3", 9001, protocol::ListenForm::shared, protocol::PortState::held,
                     false, "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe"}};
    report.holders = {{9001, 4120, "C:\\old\\php-cgi.exe"}, {9001, 0, ""}};
    protocol::SlotStatus running = slot(1, protocol::SlotState::running, 5120);
    running.uptimeMs = 61000;
    running.starts = 2;
    running.lastExitCode = 0xC0000005;
    protocol::SlotStatus failing = slot(2, protocol::SlotState::failing, 0);
    failing.starts = 2;
    failing.lastExitCode = 255;
    failing.lastEndRequested = true;
    failing.nextTryMs = 6500;
    protocol::SlotStatus waiting = slot(3, protocol::SlotState::waitingForPort, 0);
    waiting.nextTryMs = 6500;
    report.slots = {running, failing, waiting};
    report.draining = {{4800, "php-7.4", 9000, 1, protocol::DrainReason::replaced, 1500, 28500}};
    report.restart.id = 4;
    report.restart.state = protocol::RestartState::failed;
    report.restart.failure = "the new worker of slot 2 failed to start";
    report.watches = {{"C:\\Lanterra", true}, {"Z:\\gone", false}};
    report.change = {
        2,   protocol::ChangeState::failed,         1797000000000,
        255, "C:\\Lanterra\\php\\php-7.4\\php.ini", "the new worker of slot 2 failed to start"};
    report.restart.slots = {{1, 4800, 5120, protocol::RestartOutcome::replaced, std::nullopt, 0},
                            {2, 0, 5200, protocol::RestartOutcome::failed, 255, 40},
                            {3, 0, 0, protocol::RestartOutcome::skipped, std::nullopt, 0}};
    return report;
}

TEST(ControlReply, StatusRecordsAreTabSeparatedLinesThatEndWithEnd) {
    const std::string expected =
        "phpkeeper 2 ok\n"
        "supervisor\t7380000\tC:\\Lanterra\n"
        "config\tfound\tC:\\Lanterra\\Lanterra.ini\n"
        "setting\tpath\tC:\\Lanterra\n"
        "setting\tphpver\tphp-8.3\n"
        "setting\tphpnum\t3\t3\t3\n"
        "setting\tphpvers\tphp-7.4, php-8.3\n"
        "setting\tphplisten\t\tshared\n"
        "setting\tphpwatch\t\ton\n"
        "pool\tphp-7.4\t9000\tshared\tlistening\tfound\tC:\\Lanterra\\php\\php-7.4\\php-cgi.exe\n"
        "pool\tphp-8.3\t9001\tshared\theld\tmissing\tC:\\Lanterra\\php\\php-8.3\\php-cgi.exe\n"
        "watch\twatched\tC:\\Lanterra\n"
        "watch\tunwatched\tZ:\\gone\n"
        "holder\t9001\t4120\tC:\\old\\php-cgi.exe\n"
        "holder\t9001\t0\t\n"
        "slot\t1\tphp-7.4\t9000\t5120\trunning\t61000\t2\t0xC0000005\t0\t0\t"
        "C:\\Lanterra\\php\\php-7.4\\php-cgi.exe\n"
        "slot\t2\tphp-7.4\t9000\t0\tfailing\t0\t2\t0x000000FF\t1\t6500\t"
        "C:\\Lanterra\\php\\php-7.4\\php-cgi.exe\n"
        "slot\t3\tphp-8.3\t9001\t0\twaiting for port\t0\t0\t-\t0\t6500\t"
        "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe\n"
        "draining\t4800\tphp-7.4\t9000\t1\treplaced\t1500\t28500\n"
        "restart\t4\tfailed\t\tthe new worker of slot 2 failed to start\n"
        "restarted\t4\t1\t4800\t5120\treplaced\t-\t0\n"
        "restarted\t4\t2\t0\t5200\tfailed\t0x000000FF\t40\n"
        "restarted\t4\t3\t0\t0\tskipped\t-\t0\n"
        "change\t2\tfailed\t1797000000000\t0x000000FF\tC:\\Lanterra\\php\\php-7.4\\php.ini\t"
        "the new worker of slot 2 failed to start\n"
        "end\n";
    EXPECT_EQ(protocol::okReply(protocol::formatStatus(sampleReport())), expected);
}

TEST(ControlReply, StatusReadsBackAsItWasWritten) {
    const protocol::StatusReport sent = sampleReport();
    const auto reply = protocol::parseReply(protocol::okReply(protocol::formatStatus(sent)));
    ASSERT_TRUE(reply && reply->ok);
    const auto read = protocol::parseStatus(reply->records);
    ASSERT_TRUE(read);
    // Written again, it gives the same text: every field came back.
    EXPECT_EQ(protocol::formatStatus(*read), protocol::formatStatus(sent));
    EXPECT_EQ(read->slots.at(2).state, protocol::SlotState::waitingForPort);
    EXPECT_EQ(read->holders.at(0).processId, 4120u);
    EXPECT_EQ(read->restart.slots.at(1).exitCode, 255u);
}

// Each number a reply carries comes back over its whole range: a "phpnum" that wraps to INT_MIN
// must not make the whole status unreadable.
TEST(ControlReply, NumbersRoundTripOverTheirWholeRange) {
    struct Case {
        const char* name;
        void (*set)(protocol::StatusReport&, bool largest);
    };
    const Case cases[] = {
        {"phpnum_read", [](auto& r, bool big) { r.settings.phpnumRead = big ? INT_MAX : INT_MIN; }},
        {"workers_per_version",
         [](auto& r, bool big) { r.settings.workersPerVersion = big ? INT_MAX : 0; }},
        {"uptime", [](auto& r, bool big) { r.uptimeMs = big ? UINT64_MAX : 0; }},
        {"pool_port", [](auto& r, bool big) { r.pools[0].port = big ? INT_MAX : 0; }},
        {"holder_pid", [](auto& r, bool big) { r.holders[0].processId = big ? UINT32_MAX : 0; }},
        {"slot_pid", [](auto& r, bool big) { r.slots[0].processId = big ? UINT32_MAX : 0; }},
        {"slot_uptime", [](auto& r, bool big) { r.slots[0].uptimeMs = big ? UINT64_MAX : 0; }},
        {"slot_starts", [](auto& r, bool big) { r.slots[0].starts = big ? UINT32_MAX : 0; }},
        {"slot_exit", [](auto& r, bool big) { r.slots[0].lastExitCode = big ? UINT32_MAX : 0; }},
        {"slot_next_try", [](auto& r, bool big) { r.slots[1].nextTryMs = big ? UINT64_MAX : 0; }},
        {"draining_left", [](auto& r, bool big) { r.draining[0].leftMs = big ? UINT64_MAX : 0; }},
        {"restart_id", [](auto& r, bool big) { r.restart.id = big ? UINT32_MAX : 0; }},
        {"restarted_life",
         [](auto& r, bool big) { r.restart.slots[1].lifeMs = big ? UINT64_MAX : 0; }},
    };
    for (const Case& c : cases) {
        for (const bool largest : {false, true}) {
            protocol::StatusReport report = sampleReport();
            c.set(report, largest);
            const std::string text = protocol::formatStatus(report);
            const auto read = protocol::parseStatus(text);
            ASSERT_TRUE(read) << c.name << (largest ? " largest" : " smallest") << "\n" << text;
            EXPECT_EQ(protocol::formatStatus(*read), text) << c.name;
        }
    }
}

TEST(ControlReply, SettingsWithLineBreaksCannotForgeRecords) {
    protocol::StatusReport report = sampleReport();
    report.settings.phpver = "php\tx\nslot\t9\x7F";
    const auto read = protocol::parseStatus(protocol::formatStatus(report));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->settings.phpver, "php?x?slot?9?");
    EXPECT_EQ(read->slots.size(), 3u);
}

TEST(ControlReply, DamagedStatusIsRefusedAndUnknownRecordsAreSkipped) {
    const std::string good = protocol::formatStatus(sampleReport());
    EXPECT_TRUE(protocol::parseStatus(good));
    const auto newer = protocol::parseStatus("memory\t4096\n" + good);
    ASSERT_TRUE(newer) << "a record of a later version is skipped";
    EXPECT_EQ(newer->slots.size(), 3u);

    const std::string slotLine = "slot\t1\tphp\t9000\t12\trunning\t0\t1\t-\t0\t0\tC:\\php-cgi.exe";
    ASSERT_TRUE(protocol::parseStatus(slotLine + "\nend\n"));
    const std::pair<const char*, std::string> damaged[] = {
        {"cut before its end", good.substr(0, good.size() - 4)},
        {"a record after the end", good + "slot\t4\n"},
        {"a good record after the end", good + "setting\tpath\tC:\\\n"},
        {"nothing at all", ""},
        {"an empty line", "\n" + good},
        {"a slot with too few fields", "slot\t1\tphp\t9000\nend\n"},
        {"a slot with a 13th field", slotLine + "\tx\nend\n"},
        {"a slot in no known state", "slot\t1\tphp\t9000\t12\tasleep\t0\t1\t-\t0\t0\tx\nend\n"},
        {"an uptime that is no number", "supervisor\tlong\tC:\\\nend\n"},
        {"a config with too few fields", "config\tfound\nend\n"},
        {"a config that is neither found nor missing", "config\tlost\tC:\\x\nend\n"},
        {"a setting with too few fields", "setting\tpath\nend\n"},
        {"a setting with no name", "setting\nend\n"},
        {"phpnum with no count", "setting\tphpnum\t3\t3\nend\n"},
        {"phplisten in no known form", "setting\tphplisten\tx\tboth\nend\n"},
        {"a pool in no known port state", "pool\tphp\t9000\tshared\tasleep\tx\nend\n"},
        {"a restarted slot of another restart",
         "restart\t4\tdone\t\t\nrestarted\t5\t1\t0\t0\treplaced\t-\t0\nend\n"},
        {"a draining worker with a negative slot",
         "draining\t1\tphp\t9000\t-1\treplaced\t0\t0\nend\n"},
    };
    for (const auto& [what, text] : damaged) {
        EXPECT_FALSE(protocol::parseStatus(text)) << what;
    }
}

TEST(ControlReply, ErrorsReadBackAndOtherVersionsAreNotOurs) {
    const auto error = protocol::parseReply(protocol::errorReply("there is no slot 9\nend"));
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->ok);
    EXPECT_EQ(error->error, "there is no slot 9?end");
    const auto ended = protocol::parseReply(protocol::okReply(protocol::formatEnded({2, 5120})));
    ASSERT_TRUE(ended && ended->ok);
    EXPECT_EQ(ended->records, "ended\t2\t5120\nend\n");

    for (const char* text : {"", "phpkeeper 2 ok", "phpkeeper 1 ok\n", "hello\n",
                             "phpkeeper 1 error request version '2' is not spoken here\n"}) {
        EXPECT_FALSE(protocol::parseReply(text)) << text;
    }
}

}  // namespace
