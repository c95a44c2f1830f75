// phpkeeperctl events: the words and JSON of each event, local times, and the listing and
// following against scripted supervisors that keep their events as a ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ctl/commands.h"
#include "ctl/event_view.h"
#include "ctl/times.h"
#include "fake_client.h"

namespace {

using client::Answer;
using fake_client::replied;
using protocol::Event;
using protocol::EventKind;

const std::string kExe = "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe";
const std::string kPhpIni = "C:\\Lanterra\\php\\php-8.3\\php.ini";
// 2026-12-12 13:03:07.412 UTC, 14:03:07.412 in the tests' local time.
constexpr std::uint64_t kWallMs = 1797080587412;

Event event(EventKind kind, int slot = 0, std::uint32_t processId = 0) {
    Event made;
    made.kind = kind;
    made.slot = slot;
    made.version = slot == 0 ? "" : "php-8.3";
    made.processId = processId;
    made.wallMs = kWallMs;
    return made;
}

Event with(Event made, const std::string& text, std::optional<std::uint32_t> exitCode = {},
           std::uint64_t lifeMs = 0, bool flag = false) {
    made.text = text;
    made.exitCode = exitCode;
    made.lifeMs = lifeMs;
    made.flag = flag;
    return made;
}

Event withVersion(Event made, const std::string& version) {
    made.version = version;
    return made;
}

// ---- words -------------------------------------------------------------------------------------

TEST(EventWords, EachKindInAPersonsWords) {
    const std::string failure = kPhpIni + ": the new worker of php-8.3 failed to start";
    struct Case {
        const char* name;
        Event event;
        std::string changeSeen;  // the change-seen text before it
        std::string message;
    };
    const Case cases[] = {
        {"started", with(event(EventKind::started), "C:\\Lanterra", {}, 0, true), "",
         "phpkeeper started in C:\\Lanterra"},
        {"started_without_its_file", with(event(EventKind::started), "C:\\Lanterra"), "",
         "phpkeeper started in C:\\Lanterra; Lanterra.ini not found: every setting has its "
         "default"},
        {"worker_started", event(EventKind::workerStarted, 2, 5200), "",
         "slot 2 (php-8.3): worker 5200 started"},
        {"worker_on_trial", with(event(EventKind::workerStarted, 2, 5200), "", {}, 0, true), "",
         "slot 2 (php-8.3): worker 5200 started on trial"},
        {"start_failed", with(event(EventKind::startFailed, 3), kExe), "",
         "slot 3 (php-8.3): could not start " + kExe},
        {"failed_start", with(event(EventKind::workerEnded, 2, 5120), "", 255, 40, true), "",
         "slot 2 (php-8.3): worker 5120 ended 0x000000FF after 40 ms: failed to start"},
        {"recycled", with(event(EventKind::workerEnded, 1, 4800), "", 0, 7380000), "",
         "slot 1 (php-8.3): worker 4800 ended 0x00000000 recycled after 2h 03m"},
        {"crashed", with(event(EventKind::workerEnded, 1, 4800), "", 0xC0000005, 1500), "",
         "slot 1 (php-8.3): worker 4800 ended 0xC0000005 crashed: access violation after 1.5 s"},
        {"asked_to_leave", with(event(EventKind::drainBegan, 1, 4800), "replaced"), "",
         "worker 4800 of slot 1 (php-8.3) asked to leave (replaced)"},
        {"slot_retired", with(event(EventKind::drainBegan, 4, 4900), "retired"), "",
         "worker 4900 of slot 4 (php-8.3) asked to leave (its slot was taken away by a "
         "configuration change)"},
        {"new_worker_of_a_stopped_restart",
         withVersion(with(event(EventKind::drainBegan, 0, 5200), "stopping"), "php-8.3"), "",
         "worker 5200 (php-8.3) asked to leave (phpkeeper is stopping)"},
        {"left", with(event(EventKind::drainEnded, 1, 4800), "", 0, 120), "",
         "worker 4800 of slot 1 (php-8.3) left after 120 ms"},
        {"ended_at_the_limit", with(event(EventKind::drainEnded, 1, 4800), "", 1, 30004, true), "",
         "worker 4800 of slot 1 (php-8.3) was still busy after 30 s and was ended"},
        {"crashed_while_leaving", with(event(EventKind::drainEnded, 1, 4800), "", 0xC0000005, 2500),
         "",
         "worker 4800 of slot 1 (php-8.3) left after 2.5 s, exit 0xC0000005 crashed: access "
         "violation"},
        {"php_ini_seen", with(event(EventKind::changeSeen), kPhpIni), "",
         "php.ini change seen: " + kPhpIni},
        {"php_ini_of_a_pool_seen", with(event(EventKind::changeSeen), "php.ini of php-8.3"), "",
         "php.ini change seen: php.ini of php-8.3"},
        {"lanterra_ini_seen", with(event(EventKind::changeSeen), "C:\\Lanterra\\LANTERRA.INI"), "",
         "Lanterra.ini change seen: C:\\Lanterra\\LANTERRA.INI"},
        {"both_seen", with(event(EventKind::changeSeen), "C:\\Lanterra\\Lanterra.ini, " + kPhpIni),
         "", "configuration change seen: C:\\Lanterra\\Lanterra.ini, " + kPhpIni},
        {"scan_folder_seen", with(event(EventKind::changeSeen), "D:\\conf.d\\*.ini"), "",
         "configuration change seen: D:\\conf.d\\*.ini"},
        {"applied", with(event(EventKind::changeApplied), kPhpIni), kPhpIni,
         "change applied: " + kPhpIni},
        {"not_applied", with(event(EventKind::changeFailed), failure, 255), kPhpIni,
         "change not applied: the new worker of php-8.3 failed to start (0x000000FF)"},
        {"not_applied_with_an_exit_word", with(event(EventKind::changeFailed), failure, 0xC0000135),
         kPhpIni,
         "change not applied: the new worker of php-8.3 failed to start (0xC0000135 DLL not "
         "found)"},
        // The change-seen event was dropped from the ring: the files stay in the line.
        {"not_applied_files_unseen", with(event(EventKind::changeFailed), failure, 255), "",
         "change not applied: " + failure + " (0x000000FF)"},
        {"not_applied_without_a_worker",
         with(event(EventKind::changeFailed),
              "C:\\Lanterra\\Lanterra.ini: the executable does not exist: " + kExe),
         "C:\\Lanterra\\Lanterra.ini",
         "change not applied: the executable does not exist: " + kExe},
        {"port_held",
         withVersion(with(event(EventKind::portHeld),
                          "port 9000; process 4120 C:\\nginx\\nginx.exe; "
                          "a program Windows does not name"),
                     "php-8.3"),
         "",
         "php-8.3: port 9000 held by process 4120 C:\\nginx\\nginx.exe; a program Windows does not "
         "name"},
        {"port_held_by_no_one_named",
         withVersion(with(event(EventKind::portHeld), "port 9000"), "php-8.3"), "",
         "php-8.3: port 9000 held by a program Windows does not name"},
        {"port_taken", withVersion(with(event(EventKind::portTaken), "port 9000"), "php-8.3"), "",
         "php-8.3: listening on port 9000 again"},
        {"request", with(event(EventKind::request, 0, 744), "restart"), "",
         "phpkeeperctl (process 744) asked: restart"},
        {"ended_on_request",
         with(event(EventKind::workerEnded, 1, 5120), "ended on request", 1, 300), "",
         "slot 1 (php-8.3): worker 5120 ended 0x00000001 after 300 ms: ended on request"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ctl::eventMessage(c.event, c.changeSeen), c.message) << c.name;
    }
}

TEST(EventJson, FieldsWhereTheKindHasThem) {
    fake_client::reset();
    fake_client::world().utcOffsetMinutes = 60;
    Event ended = with(event(EventKind::workerEnded, 2, 5120), "", 255, 40, true);
    ended.sequence = 17;
    EXPECT_EQ(ctl::eventJson(ended, "the message"),
              "{\"seq\": 17, \"time\": \"2026-12-12T14:03:07.412+01:00\", \"timeMs\": "
              "1797080587412, \"kind\": \"worker-ended\", \"slot\": 2, \"version\": \"php-8.3\", "
              "\"pid\": 5120, \"exitCode\": 255, \"exitText\": \"0x000000FF\", \"lifeMs\": 40, "
              "\"failedStart\": true, \"text\": \"\", \"message\": \"the message\"}");
    Event asked = with(event(EventKind::request, 0, 744), "restart php-8.3");
    asked.sequence = 18;
    EXPECT_EQ(ctl::eventJson(asked, "m", 260),
              "{\"supervisor\": 260, \"seq\": 18, \"time\": \"2026-12-12T14:03:07.412+01:00\", "
              "\"timeMs\": 1797080587412, \"kind\": \"request\", \"slot\": null, \"version\": "
              "null, \"pid\": 744, \"exitCode\": null, \"exitText\": null, \"lifeMs\": null, "
              "\"text\": \"restart php-8.3\", \"message\": \"m\"}");
    struct Case {
        Event event;
        std::string piece;
    };
    const Case flags[] = {
        {with(event(EventKind::started), "C:\\Lanterra", {}, 0, true),
         "\"lifeMs\": null, \"configFound\": true,"},
        {with(event(EventKind::workerStarted, 1, 5200), "", {}, 0, true),
         "\"lifeMs\": null, \"onTrial\": true,"},
        {with(event(EventKind::startFailed, 1), kExe), "\"lifeMs\": null, \"onTrial\": false,"},
        {with(event(EventKind::drainEnded, 1, 4800), "", 1, 30004, true),
         "\"exitCode\": 1, \"exitText\": \"0x00000001 ended on request\", \"lifeMs\": 30004, "
         "\"endedAtLimit\": true,"},
        {with(event(EventKind::drainBegan, 1, 4800), "replaced"),
         "\"lifeMs\": null, \"text\": \"replaced\","},
    };
    for (const Case& c : flags) {
        const std::string json = ctl::eventJson(c.event, "");
        EXPECT_NE(json.find(c.piece), std::string::npos) << json;
    }
}

TEST(LocalTimes, StampsIsoTimesAndTheClockOfAChange) {
    struct Case {
        int offsetMinutes;
        std::uint64_t wallMs;
        std::string stamp;
        std::string iso;
        std::string clock;  // the fake's wall clock stands at 2026-12-12 13:00 UTC
    };
    const Case cases[] = {
        {60, kWallMs, "2026-12-12 14:03:07.412", "2026-12-12T14:03:07.412+01:00", "14:03:07"},
        {0, kWallMs, "2026-12-12 13:03:07.412", "2026-12-12T13:03:07.412+00:00", "13:03:07"},
        {-330, kWallMs, "2026-12-12 07:33:07.412", "2026-12-12T07:33:07.412-05:30", "07:33:07"},
        // 23:30 UTC is the next day an hour east, and today is the 12th there too.
        {60, 1797031800000, "2026-12-12 00:30:00.000", "2026-12-12T00:30:00.000+01:00", "00:30:00"},
        {0, 1797031800000, "2026-12-11 23:30:00.000", "2026-12-11T23:30:00.000+00:00",
         "2026-12-11 23:30:00"},
        {0, 0, "1970-01-01 00:00:00.000", "1970-01-01T00:00:00.000+00:00", "1970-01-01 00:00:00"},
        {0, 951782400000, "2000-02-29 00:00:00.000", "2000-02-29T00:00:00.000+00:00",
         "2000-02-29 00:00:00"},
        {0, ctl::kLatestShownMs, "9999-12-31 23:59:59.999", "9999-12-31T23:59:59.999+00:00",
         "9999-12-31 23:59:59"},
        // A supervisor's garbage keeps the width of a stamp and gives JSON a null.
        {0, ctl::kLatestShownMs + 1, "?\?\?\?-?\?-?\? ?\?:?\?:?\?.?\?\?", "",
         "?\?\?\?-?\?-?\? ?\?:?\?:?\?"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        fake_client::world().utcOffsetMinutes = c.offsetMinutes;
        EXPECT_EQ(ctl::localStamp(c.wallMs), c.stamp) << c.wallMs;
        EXPECT_EQ(ctl::isoLocalTime(c.wallMs), c.iso) << c.wallMs;
        EXPECT_EQ(ctl::clockTime(c.wallMs), c.clock) << c.wallMs;
    }
}

// ---- a scripted supervisor's ring of events
// ------------------------------------------------------

// Events 1..n as a supervisor keeps them: only the last `keep`, at most `perReply` an answer.
// Each event is there from its time on the fake clock, or, with `countsByAsk`, from the ask.
struct Ring {
    std::vector<Event> events;
    std::vector<std::uint64_t> fromMs;
    std::vector<std::size_t> countsByAsk;  // how many events exist at each ask; the last stays
    std::size_t keep = 500;
    std::size_t perReply = 100;
    std::size_t asks = 0;
};

void add(Ring& ring, Event made, std::uint64_t fromMs = 0) {
    made.sequence = ring.events.size() + 1;
    ring.events.push_back(made);
    ring.fromMs.push_back(fromMs);
}

std::size_t existing(const Ring& ring) {
    if (!ring.countsByAsk.empty()) {
        return ring.countsByAsk[std::min(ring.asks, ring.countsByAsk.size()) - 1];
    }
    return static_cast<std::size_t>(
        std::count_if(ring.fromMs.begin(), ring.fromMs.end(),
                      [](std::uint64_t from) { return from <= fake_client::world().now; }));
}

Answer answerFrom(Ring& ring, const std::string& request) {
    ++ring.asks;
    std::string error;
    const auto asked = protocol::parseRequest(request, error);
    if (!asked || asked->verb != protocol::Verb::events) {
        return replied(protocol::errorReply("not an events request"));
    }
    const std::size_t count = existing(ring);
    const std::size_t first = count > ring.keep ? count - ring.keep : 0;
    protocol::EventsReply reply;
    reply.oldest = count == 0 ? 0 : first + 1;
    reply.newest = count;
    for (std::size_t i = std::max<std::size_t>(first, asked->after);
         i < count && reply.events.size() < ring.perReply; ++i) {
        reply.events.push_back(ring.events[i]);
    }
    return replied(protocol::okReply(protocol::formatEvents(reply)));
}

fake_client::FakeSupervisor& addSupervisor(std::uint32_t processId,
                                           const std::shared_ptr<Ring>& ring) {
    fake_client::FakeSupervisor supervisor;
    supervisor.processId = processId;
    supervisor.answer = [ring](const std::string& request) { return answerFrom(*ring, request); };
    fake_client::world().supervisors.push_back(supervisor);
    return fake_client::world().supervisors.back();
}

void addAnswering(std::uint32_t processId, std::vector<Answer> answers) {
    fake_client::FakeSupervisor supervisor;
    supervisor.processId = processId;
    supervisor.answer = fake_client::inTurn(std::move(answers));
    fake_client::world().supervisors.push_back(supervisor);
}

// `count` events of workers starting, one a second from kWallMs on.
std::shared_ptr<Ring> ringOf(std::size_t count, std::size_t keep = 500,
                             std::size_t perReply = 100) {
    auto ring = std::make_shared<Ring>();
    ring->keep = keep;
    ring->perReply = perReply;
    for (std::size_t i = 0; i < count; ++i) {
        Event started = event(EventKind::workerStarted, 1, static_cast<std::uint32_t>(1000 + i));
        started.wallMs = kWallMs + i * 1000;
        add(*ring, started);
    }
    return ring;
}

int run(const std::vector<std::string>& args) {
    return ctl::runCommand(ctl::parseCtlArguments(args), "phpkeeperctl", ctl::ctlUsage());
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

struct EventsTest : ::testing::Test {
    void SetUp() override {
        fake_client::reset();
        fake_client::world().utcOffsetMinutes = 60;
    }
};

// ---- listing -----------------------------------------------------------------------------------

TEST_F(EventsTest, ListsEveryEventOldestFirstInLocalTime) {
    auto ring = std::make_shared<Ring>();
    const std::vector<Event> told = {
        with(event(EventKind::started), "C:\\Lanterra", {}, 0, true),
        event(EventKind::workerStarted, 1, 4800),
        with(event(EventKind::changeSeen), kPhpIni),
        with(event(EventKind::workerStarted, 1, 5200), "", {}, 0, true),
        with(event(EventKind::workerEnded, 1, 5200), "", 255, 40, true),
        with(event(EventKind::changeFailed),
             kPhpIni + ": the new worker of php-8.3 failed to start", 255),
        with(event(EventKind::request, 0, 744), "restart php-8.3"),
    };
    for (std::size_t i = 0; i < told.size(); ++i) {
        Event timed = told[i];
        timed.wallMs = kWallMs + i * 250;
        add(*ring, timed);
    }
    addSupervisor(260, ring);
    EXPECT_EQ(run({"events"}), 0);
    EXPECT_EQ(fake_client::world().out,
              "2026-12-12 14:03:07.412  phpkeeper started in C:\\Lanterra\n"
              "2026-12-12 14:03:07.662  slot 1 (php-8.3): worker 4800 started\n"
              "2026-12-12 14:03:07.912  php.ini change seen: " +
                  kPhpIni +
                  "\n"
                  "2026-12-12 14:03:08.162  slot 1 (php-8.3): worker 5200 started on trial\n"
                  "2026-12-12 14:03:08.412  slot 1 (php-8.3): worker 5200 ended 0x000000FF after "
                  "40 ms: failed to start\n"
                  "2026-12-12 14:03:08.662  change not applied: the new worker of php-8.3 failed "
                  "to start (0x000000FF)\n"
                  "2026-12-12 14:03:08.912  phpkeeperctl (process 744) asked: restart php-8.3\n");
    EXPECT_EQ(fake_client::world().err, "");
    EXPECT_EQ(fake_client::world().supervisors[0].requests,
              std::vector<std::string>{"phpkeeper 2 events 0"});
}

// The supervisor sends at most a hundred events an answer and keeps only its latest: the tool
// asks on from the last one it got, and says where events were gone before it could ask.
TEST_F(EventsTest, AsksInPartsAndSaysWhatWasDropped) {
    struct Case {
        const char* name;
        std::size_t count;
        std::size_t keep;
        std::vector<std::size_t> countsByAsk;
        std::vector<std::uint64_t> froms;                        // the requests' FROM, in order
        std::vector<std::pair<std::size_t, std::string>> notes;  // line index, note
        std::size_t eventLines;
    };
    const Case cases[] = {
        {"one_part", 40, 500, {}, {0}, {}, 40},
        {"exactly_one_full_part", 100, 500, {}, {0}, {}, 100},
        {"three_parts", 250, 500, {}, {0, 100, 200}, {}, 250},
        {"none_kept", 0, 500, {}, {0}, {}, 0},
        {"older_ones_dropped",
         700,
         500,
         {},
         {0, 300, 400, 500, 600},
         {{0, "(200 earlier events are no longer kept)"}},
         500},
        {"one_dropped",
         501,
         500,
         {},
         {0, 101, 201, 301, 401},
         {{0,
           "(1 earlier event is no "
           "longer kept)"}},
         500},
        // New events push out some not yet asked for while the parts come in.
        {"dropped_between_parts",
         600,
         200,
         {300, 600},
         {0, 200, 500},
         {{0, "(100 earlier events are no longer kept)"},
          {101, "(200 earlier events are no longer kept)"}},
         300},
        // New events that come while the parts are asked for are asked for too.
        {"grows_while_asked", 260, 500, {150, 260}, {0, 100, 200}, {}, 260},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        auto ring = ringOf(c.count, c.keep);
        ring->countsByAsk = c.countsByAsk;
        addSupervisor(260, ring);
        EXPECT_EQ(run({"events"}), 0) << c.name << fake_client::world().err;
        std::vector<std::string> expected;
        for (const std::uint64_t from : c.froms) {
            expected.push_back("phpkeeper 2 events " + std::to_string(from));
        }
        EXPECT_EQ(fake_client::world().supervisors[0].requests, expected) << c.name;
        const std::vector<std::string> lines = linesOf(fake_client::world().out);
        ASSERT_EQ(lines.size(), c.eventLines + c.notes.size()) << c.name;
        for (const auto& [index, note] : c.notes) {
            EXPECT_EQ(lines[index], note) << c.name;
        }
        // Each event once, oldest first: the worker IDs only grow.
        std::uint32_t previous = 0;
        for (const std::string& line : lines) {
            if (line[0] == '(') {
                continue;
            }
            const std::size_t at = line.find("worker ") + 7;
            const auto worker = static_cast<std::uint32_t>(std::stoul(line.substr(at)));
            EXPECT_GT(worker, previous) << c.name << ": " << line;
            previous = worker;
        }
    }
}

TEST_F(EventsTest, SupervisorsThatCannotListTheirEvents) {
    const std::string partOf2 = "phpkeeper 2 ok\nevents\t1\t2\nevent\t1\t" +
                                std::to_string(kWallMs) +
                                "\tworker-started\t1\tphp-8.3\t4800\t-\t0\t0\t\nend\n";
    const std::string backwards = "phpkeeper 2 ok\nevents\t1\t2\nevent\t1\t" +
                                  std::to_string(kWallMs) +
                                  "\tworker-started\t1\tphp-8.3\t4900\t-\t0\t0\t\nend\n";
    const std::string firstLine =
        "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 4800 started\n";
    struct Case {
        const char* name;
        std::vector<Answer> answers;
        int code;
        std::string out;
        std::string err;
    };
    const Case cases[] = {
        {"older_control_version",
         {replied("phpkeeper 1 error request version '2' is not spoken here; this supervisor "
                  "speaks version 1\n")},
         2,
         "",
         "phpkeeper (process 260) is older than this phpkeeperctl (control version 1, not 2), so "
         "it did not take the events request; use the phpkeeperctl that came with it.\n"},
        {"same_version_from_before_the_events",
         {replied("phpkeeper 2 error unknown request 'events'\n")},
         2,
         "",
         "phpkeeper (process 260) is older than this phpkeeperctl and keeps no events; use the "
         "phpkeeperctl that came with it.\n"},
        {"no_answer",
         {fake_client::timedOut()},
         2,
         "",
         "phpkeeper (process 260) did not answer the events request within 5 s.\n"},
        {"damaged",
         {replied("phpkeeper 2 ok\nevents\t1\nend\n")},
         2,
         "",
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the events "
         "request: its event records are damaged.\n"},
        {"unknown_kind",
         {replied("phpkeeper 2 ok\nevents\t1\t1\nevent\t1\t0\tnew-kind\t0\t\t0\t-\t0\t0\t\nend\n")},
         2,
         "",
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the events "
         "request: its event records are damaged.\n"},
        // What came before the damage is shown; nothing loops or is skipped unsaid.
        {"second_part_goes_back",
         {replied(partOf2), replied(backwards)},
         2,
         firstLine,
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the events "
         "request: its event records are damaged.\n"},
        {"part_stops_short_with_nothing",
         {replied(partOf2), replied("phpkeeper 2 ok\nevents\t1\t2\nend\n")},
         2,
         firstLine,
         "phpkeeperctl could not read the answer of phpkeeper (process 260) to the events "
         "request: its event records are damaged.\n"},
        {"stops_answering_midway",
         {replied(partOf2), fake_client::timedOut()},
         2,
         firstLine,
         "phpkeeper (process 260) did not answer the events request within 5 s.\n"},
    };
    for (const Case& c : cases) {
        fake_client::reset();
        fake_client::world().utcOffsetMinutes = 60;
        addAnswering(260, c.answers);
        EXPECT_EQ(run({"events"}), c.code) << c.name;
        EXPECT_EQ(fake_client::world().out, c.out) << c.name;
        EXPECT_EQ(fake_client::world().err, c.err) << c.name;
    }
    fake_client::reset();
    EXPECT_EQ(run({"events"}), 1);
    EXPECT_EQ(fake_client::world().out,
              "phpkeeper is not running: no supervisor window was found.\n");
}

TEST_F(EventsTest, EverySupervisorUnderItsNameAndOneThatIsSilentDoesNotHideTheOthers) {
    addSupervisor(260, ringOf(2));
    addAnswering(261, {fake_client::timedOut()});
    addSupervisor(262, ringOf(1));
    EXPECT_EQ(run({"events"}), 2);
    EXPECT_EQ(fake_client::world().out,
              "phpkeeper (process 260):\n"
              "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 1000 started\n"
              "2026-12-12 14:03:08.412  slot 1 (php-8.3): worker 1001 started\n"
              "\n"
              "phpkeeper (process 262):\n"
              "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 1000 started\n");
    EXPECT_EQ(fake_client::world().err,
              "phpkeeper (process 261) did not answer the events request within 5 s.\n");
}

// A supervisor's texts come in its ANSI code page, and a foreign window may send anything.
TEST_F(EventsTest, TextsAreShownInUtf8WithoutControlCharacters) {
    const std::string reply = "phpkeeper 2 ok\nevents\t1\t1\nevent\t1\t" + std::to_string(kWallMs) +
                              "\tstarted\t0\t\xD6\xD0\x1B[2J\t0\t-\t0\t1\tC:\\\xB0\xFC\x07\nend\n";
    addAnswering(260, {replied(reply)});
    EXPECT_EQ(run({"events", "--json"}), 0);
    EXPECT_NE(fake_client::world().out.find("\"version\": \"\xE4\xB8\xAD?[2J\", \"pid\": null"),
              std::string::npos)
        << fake_client::world().out;
    EXPECT_NE(fake_client::world().out.find(
                  "\"text\": \"C:\\\\\xE5\x8C\x85?\", \"message\": \"phpkeeper started in "
                  "C:\\\\\xE5\x8C\x85?\"}"),
              std::string::npos)
        << fake_client::world().out;
}

TEST_F(EventsTest, JsonIsOneDocument) {
    auto ring = ringOf(3, 2);
    addSupervisor(260, ring);
    addAnswering(261, {fake_client::timedOut()});
    EXPECT_EQ(run({"events", "--json"}), 2);
    const std::string event =
        "\"kind\": \"worker-started\", \"slot\": 1, \"version\": "
        "\"php-8.3\", ";
    EXPECT_EQ(fake_client::world().out,
              "{\n"
              "  \"version\": 2,\n"
              "  \"supervisors\": [\n"
              "    {\n"
              "      \"pid\": 260,\n"
              "      \"oldest\": 2,\n"
              "      \"newest\": 3,\n"
              "      \"dropped\": 1,\n"
              "      \"ended\": false,\n"
              "      \"events\": [\n"
              "        {\"seq\": 2, \"time\": \"2026-12-12T14:03:08.412+01:00\", \"timeMs\": "
              "1797080588412, " +
                  event +
                  "\"pid\": 1001, \"exitCode\": null, \"exitText\": null, \"lifeMs\": null, "
                  "\"onTrial\": false, \"text\": \"\", \"message\": \"slot 1 (php-8.3): worker "
                  "1001 started\"},\n"
                  "        {\"seq\": 3, \"time\": \"2026-12-12T14:03:09.412+01:00\", \"timeMs\": "
                  "1797080589412, " +
                  event +
                  "\"pid\": 1002, \"exitCode\": null, \"exitText\": null, \"lifeMs\": null, "
                  "\"onTrial\": false, \"text\": \"\", \"message\": \"slot 1 (php-8.3): worker "
                  "1002 started\"}\n"
                  "      ]\n"
                  "    }\n"
                  "  ],\n"
                  "  \"unanswered\": [\n"
                  "    {\"pid\": 261, \"problem\": \"phpkeeper (process 261) did not answer the "
                  "events request within 5 s\"}\n"
                  "  ]\n"
                  "}\n");
    EXPECT_EQ(fake_client::world().err,
              "phpkeeper (process 261) did not answer the events request within 5 s.\n");

    fake_client::reset();
    EXPECT_EQ(run({"events", "--json"}), 1);
    EXPECT_EQ(fake_client::world().out,
              "{\n  \"version\": 2,\n  \"supervisors\": [],\n  \"unanswered\": []\n}\n");
    EXPECT_EQ(fake_client::world().err,
              "phpkeeper is not running: no supervisor window was found.\n");
}

// ---- following ---------------------------------------------------------------------------------

// Events that come at `atMs` on the fake clock, from the start on.
std::shared_ptr<Ring> timedRing(const std::vector<std::pair<std::uint64_t, Event>>& timed) {
    auto ring = std::make_shared<Ring>();
    const std::uint64_t start = fake_client::world().now;
    for (const auto& [atMs, made] : timed) {
        Event stamped = made;
        stamped.wallMs = kWallMs + atMs;
        add(*ring, stamped, start + atMs);
    }
    return ring;
}

TEST_F(EventsTest, FollowPrintsNewEventsUntilTheSupervisorEnds) {
    const std::uint64_t start = fake_client::world().now;
    auto ring = timedRing({
        {0, event(EventKind::workerStarted, 1, 4800)},
        {1200, with(event(EventKind::drainBegan, 1, 4800), "replaced")},
        {1200, event(EventKind::workerStarted, 1, 5200)},
        {1300, with(event(EventKind::drainEnded, 1, 4800), "", 0, 100)},
    });
    addSupervisor(260, ring).endsAtMs = start + 2600;
    EXPECT_EQ(run({"events", "--follow"}), 0);
    EXPECT_EQ(fake_client::world().out,
              "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 4800 started\n"
              "2026-12-12 14:03:08.612  worker 4800 of slot 1 (php-8.3) asked to leave "
              "(replaced)\n"
              "2026-12-12 14:03:08.612  slot 1 (php-8.3): worker 5200 started\n"
              "2026-12-12 14:03:08.712  worker 4800 of slot 1 (php-8.3) left after 100 ms\n"
              "phpkeeper (process 260) has ended.\n");
    EXPECT_EQ(fake_client::world().err, "");
    // A look every half second, each from the last event seen.
    EXPECT_EQ(fake_client::world().supervisors[0].requests,
              (std::vector<std::string>{"phpkeeper 2 events 0", "phpkeeper 2 events 1",
                                        "phpkeeper 2 events 1", "phpkeeper 2 events 1",
                                        "phpkeeper 2 events 4", "phpkeeper 2 events 4"}));
    const auto& writes = fake_client::world().outWrites;
    ASSERT_EQ(writes.size(), 5u);
    EXPECT_EQ(writes[1].atMs - start, 1500u) << "seen at the first look after it came";
    EXPECT_EQ(writes[4].atMs - start, 3000u);
}

TEST_F(EventsTest, FollowingSeveralHeadsEachTurnAndEndsAtCtrlC) {
    const std::uint64_t start = fake_client::world().now;
    addSupervisor(260, timedRing({{0, event(EventKind::workerStarted, 1, 4800)},
                                  {400, event(EventKind::workerStarted, 2, 4810)},
                                  {1400, event(EventKind::workerStarted, 3, 4820)}}));
    addSupervisor(261, timedRing({{0, event(EventKind::workerStarted, 1, 6100)},
                                  {900, event(EventKind::workerStarted, 2, 6110)}}))
        .endsAtMs = start + 1200;
    fake_client::world().pausesBeforeCtrlC = 4;
    EXPECT_EQ(run({"events", "--follow"}), 0);
    EXPECT_EQ(fake_client::world().out,
              "phpkeeper (process 260):\n"
              "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 4800 started\n"
              "\n"
              "phpkeeper (process 261):\n"
              "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 6100 started\n"
              "\n"
              "phpkeeper (process 260):\n"
              "2026-12-12 14:03:07.812  slot 2 (php-8.3): worker 4810 started\n"
              "\n"
              "phpkeeper (process 261):\n"
              "2026-12-12 14:03:08.312  slot 2 (php-8.3): worker 6110 started\n"
              "\n"
              "phpkeeper (process 260):\n"
              "2026-12-12 14:03:08.812  slot 3 (php-8.3): worker 4820 started\n"
              "phpkeeper (process 261) has ended.\n");
    EXPECT_EQ(fake_client::world().now - start, 4 * ctl::kFollowPollMs);
    EXPECT_EQ(fake_client::world().supervisors[0].requests.size(), 5u);
}

TEST_F(EventsTest, FollowOfASupervisorThatStopsAnsweringFails) {
    addAnswering(260,
                 {replied("phpkeeper 2 ok\nevents\t1\t1\nevent\t1\t" + std::to_string(kWallMs) +
                          "\tworker-started\t1\tphp-8.3\t4800\t-\t0\t0\t\nend\n"),
                  fake_client::timedOut()});
    EXPECT_EQ(run({"events", "--follow"}), 2);
    EXPECT_EQ(fake_client::world().out,
              "2026-12-12 14:03:07.412  slot 1 (php-8.3): worker 4800 started\n");
    EXPECT_EQ(fake_client::world().err,
              "phpkeeper (process 260) did not answer the events request within 5 s.\n");

    // An older supervisor is told at once, and nothing is followed.
    fake_client::reset();
    addAnswering(260, {replied("phpkeeper 1 error request version '2' is not spoken here\n")});
    EXPECT_EQ(run({"events", "--follow"}), 2);
    EXPECT_EQ(fake_client::world().supervisors[0].requests.size(), 1u);
    EXPECT_EQ(fake_client::world().pauses, 0u);
}

TEST_F(EventsTest, JsonWhileFollowingIsOneObjectALine) {
    const std::uint64_t start = fake_client::world().now;
    auto ring = timedRing({{0, event(EventKind::workerStarted, 1, 4800)},
                           {0, event(EventKind::workerStarted, 2, 4810)},
                           {700, with(event(EventKind::workerEnded, 1, 4800), "", 0, 60000)}});
    ring->keep = 1;
    addSupervisor(260, ring).endsAtMs = start + 1200;
    addAnswering(261, {replied("phpkeeper 2 error unknown request 'events'\n")});
    EXPECT_EQ(run({"events", "--json", "--follow"}), 2);
    const std::vector<std::string> lines = linesOf(fake_client::world().out);
    ASSERT_EQ(lines.size(), 5u) << fake_client::world().out;
    EXPECT_EQ(lines[0], "{\"supervisor\": 260, \"dropped\": 1}");
    EXPECT_EQ(lines[1].rfind("{\"supervisor\": 260, \"seq\": 2, ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2],
              "{\"supervisor\": 261, \"problem\": \"phpkeeper (process 261) is older than this "
              "phpkeeperctl and keeps no events; use the phpkeeperctl that came with it\"}");
    EXPECT_EQ(lines[3].rfind("{\"supervisor\": 260, \"seq\": 3, ", 0), 0u) << lines[3];
    EXPECT_NE(lines[3].find("\"lifeMs\": 60000, \"failedStart\": false,"), std::string::npos);
    EXPECT_EQ(lines[4], "{\"supervisor\": 260, \"ended\": true}");
}

}  // namespace
