// phpkeeperctl events: what each supervisor still holds, asked for in as many parts as it takes,
// then with --follow whatever comes after, until the supervisors end or the person stops it.
//
// --json without --follow writes one document:
//   {"version": 2,
//    "supervisors": [{"pid", "oldest", "newest", "dropped", "ended", "events": [EVENT, ...]}],
//    "unanswered": [{"pid", "problem"}]}
// oldest and newest: the sequence numbers the supervisor held at its last answer; dropped: how
// many events it no longer held when they were asked for; ended: it ended while it was asked. One
// that stopped answering midway is in both lists.
// --json with --follow writes one object per line, for as long as it runs: an EVENT with
// "supervisor" (the supervisor's process ID) at its head, or {"supervisor", "dropped"},
// {"supervisor", "ended": true} or {"supervisor", "problem"}.
// An EVENT: "seq"; "time", ISO 8601 in local time with its offset, null for a moment no calendar
// shows, and "timeMs", milliseconds since 1970 UTC; "kind", the protocol's event name; "slot",
// "version", "pid" (the worker's, or for a request the asking tool's), "exitCode" and its words
// "exitText", "lifeMs" (worker-ended: how long it ran; drain-ended: how long it took), null where
// the kind has none; "failedStart" (worker-ended), "endedAtLimit" (drain-ended), "onTrial"
// (worker-started, start-failed) and "configFound" (started), only on those kinds; "text", as
// the supervisor sent it; "message", the line a person reads, without its time.
#include <algorithm>

#include "ctl/client.h"
#include "ctl/commands.h"
#include "ctl/event_view.h"
#include "ctl/json.h"
#include "ctl/replies.h"
#include "ctl/times.h"

namespace ctl {

namespace {

constexpr char kEventsRequest[] = "events request";
// How a supervisor of this control version refuses it when it is from before events were kept.
constexpr char kNoEventsKept[] = "unknown request 'events'";

// One supervisor whose events are listed, and where its listing stands.
struct Journal {
    client::Supervisor supervisor;
    std::uint64_t last = 0;  // the sequence number of the last event received; 0 for none
    std::string changeSeen;  // the text of the last change-seen event received
    bool answered = false;   // it gave at least one part
    std::uint64_t oldest = 0;
    std::uint64_t newest = 0;
    std::uint64_t dropped = 0;
    std::vector<std::string> objects;  // its events in the JSON document
    bool ended = false;
    std::string problem;  // why its listing stopped short: no answer, or none that could be read
};

// Where the output stands, and in which form it goes.
struct Output {
    bool json = false;
    bool follow = false;
    bool several = false;        // more than one supervisor: each one's lines are headed
    std::uint32_t headedBy = 0;  // the supervisor whose header came last
    bool anyWritten = false;
};

bool isOver(const Journal& journal) {
    return journal.ended || !journal.problem.empty();
}

bool streamsJson(const Output& output) {
    return output.json && output.follow;
}

// Text for a person, headed by its supervisor's name when several supervisors' lines mix.
void writeUnder(const Journal& journal, const std::string& text, Output& output) {
    const std::uint32_t processId = journal.supervisor.processId;
    if (output.several && output.headedBy != processId) {
        client::writeOut((output.anyWritten ? "\n" : "") + supervisorName(processId) + ":\n");
        output.headedBy = processId;
    }
    client::writeOut(text);
    output.anyWritten = true;
}

std::string supervisorJsonHead(const Journal& journal) {
    return "{\"supervisor\": " + jsonNumber(journal.supervisor.processId) + ", ";
}

void showEvent(Journal& journal, const protocol::Event& event, std::uint64_t droppedBefore,
               Output& output) {
    const std::string message = eventMessage(event, journal.changeSeen);
    if (event.kind == protocol::EventKind::changeSeen) {
        journal.changeSeen = event.text;
    }
    journal.dropped += droppedBefore;
    if (!output.json) {
        writeUnder(journal,
                   (droppedBefore == 0 ? "" : droppedLine(droppedBefore)) +
                       localStamp(event.wallMs) + "  " + message + "\n",
                   output);
    } else if (streamsJson(output)) {
        client::writeOut((droppedBefore == 0 ? ""
                                             : supervisorJsonHead(journal) + "\"dropped\": " +
                                                   jsonNumber(droppedBefore) + "}\n") +
                         eventJson(event, message, journal.supervisor.processId) + "\n");
    } else {
        journal.objects.push_back(eventJson(event, message));
    }
}

// A part must go on from the last event received, in order, and reach the newest unless it
// is full; anything else would loop or leave a gap unsaid.
bool followsOn(const Journal& journal, const protocol::EventsReply& part) {
    std::uint64_t previous = journal.last;
    for (const protocol::Event& event : part.events) {
        if (event.sequence <= previous) {
            return false;
        }
        previous = event.sequence;
    }
    return !part.events.empty() || journal.last >= part.newest;
}

void takePart(Journal& journal, const protocol::EventsReply& part, Output& output) {
    journal.answered = true;
    journal.oldest = part.oldest;
    journal.newest = part.newest;
    for (const protocol::Event& event : part.events) {
        // Sequence numbers are consecutive: a gap is events the supervisor let go unasked.
        const std::uint64_t droppedBefore = event.sequence - journal.last - 1;
        journal.last = event.sequence;
        showEvent(journal, event, droppedBefore, output);
    }
}

// A supervisor that vanished between two looks has ended; one that still runs and does not
// answer is a problem.
void noteNoAnswer(Journal& journal, const Answered& answered) {
    const bool maybeGone = answered.heard == Heard::timedOut || answered.heard == Heard::noReply ||
                           answered.heard == Heard::notSent;
    if (maybeGone && client::waitForEnd(journal.supervisor, 0)) {
        journal.ended = true;
        return;
    }
    const std::uint32_t processId = journal.supervisor.processId;
    if (answered.heard == Heard::refused && answered.error == kNoEventsKept) {
        journal.problem = supervisorName(processId) +
                          " is older than this phpkeeperctl and keeps no events; use the "
                          "phpkeeperctl that came with it";
        return;
    }
    journal.problem = whatWasSeen(answered, processId, kEventsRequest);
}

// Every event after the last one received, in as many parts as the supervisor sends them in.
void askEvents(Journal& journal, Output& output) {
    for (;;) {
        const Answered answered =
            askSupervisor(journal.supervisor, {protocol::Verb::events, 0, 0, "", journal.last});
        if (answered.heard != Heard::ok) {
            noteNoAnswer(journal, answered);
            return;
        }
        const auto part = readEvents(answered.records);
        if (!part || !followsOn(journal, *part)) {
            journal.problem = "phpkeeperctl could not read the answer of " +
                              supervisorName(journal.supervisor.processId) +
                              " to the events request: its event records are damaged";
            return;
        }
        takePart(journal, *part, output);
        if (journal.last >= part->newest) {
            return;
        }
    }
}

// Says once why a supervisor's listing is over.
void showEnd(const Journal& journal, Output& output) {
    if (journal.ended) {
        if (streamsJson(output)) {
            client::writeOut(supervisorJsonHead(journal) + "\"ended\": true}\n");
        } else if (!output.json) {
            // The line names its supervisor: it needs no heading.
            client::writeOut(supervisorName(journal.supervisor.processId) + " has ended.\n");
            output.anyWritten = true;
        }
    }
    if (!journal.problem.empty()) {
        client::writeError(journal.problem + ".\n");
        if (streamsJson(output)) {
            client::writeOut(supervisorJsonHead(journal) +
                             "\"problem\": " + jsonText(journal.problem) + "}\n");
        }
    }
}

void look(Journal& journal, Output& output) {
    askEvents(journal, output);
    if (isOver(journal)) {
        showEnd(journal, output);
    }
}

std::string journalJson(const Journal& journal) {
    const std::string indent = "      ";
    return "{\n" + indent + "\"pid\": " + jsonNumber(journal.supervisor.processId) + ",\n" +
           indent + "\"oldest\": " + jsonNumber(journal.oldest) + ",\n" + indent +
           "\"newest\": " + jsonNumber(journal.newest) + ",\n" + indent +
           "\"dropped\": " + jsonNumber(journal.dropped) + ",\n" + indent +
           "\"ended\": " + jsonBool(journal.ended) + ",\n" + indent +
           "\"events\": " + jsonList(journal.objects, indent) + "\n    }";
}

std::string eventsDocument(const std::vector<Journal>& journals) {
    std::vector<std::string> answered;
    std::vector<std::string> unanswered;
    for (const Journal& journal : journals) {
        if (journal.answered || journal.ended) {
            answered.push_back(journalJson(journal));
        }
        if (!journal.problem.empty()) {
            unanswered.push_back("{\"pid\": " + jsonNumber(journal.supervisor.processId) +
                                 ", \"problem\": " + jsonText(journal.problem) + "}");
        }
    }
    return "{\n  \"version\": " + std::to_string(protocol::kVersion) +
           ",\n  \"supervisors\": " + jsonList(answered, "  ") +
           ",\n  \"unanswered\": " + jsonList(unanswered, "  ") + "\n}\n";
}

void follow(std::vector<Journal>& journals, Output& output) {
    const auto running = [&journals] {
        return std::any_of(journals.begin(), journals.end(),
                           [](const Journal& journal) { return !isOver(journal); });
    };
    while (running() && client::pauseBeforeNextLook(kFollowPollMs)) {
        for (Journal& journal : journals) {
            if (!isOver(journal)) {
                look(journal, output);
            }
        }
    }
}

}  // namespace

int runEvents(bool json, bool following) {
    const std::vector<client::Supervisor> supervisors = client::findSupervisors();
    Output output;
    output.json = json;
    output.follow = following;
    output.several = supervisors.size() > 1;
    std::vector<Journal> journals;
    for (const client::Supervisor& supervisor : supervisors) {
        journals.push_back({});
        journals.back().supervisor = supervisor;
    }
    for (Journal& journal : journals) {
        look(journal, output);
    }
    if (following) {
        follow(journals, output);
    } else if (json) {
        client::writeOut(eventsDocument(journals));
    }
    if (supervisors.empty()) {
        (json ? client::writeError : client::writeOut)(kNotRunning);
        return kExitNotRunning;
    }
    const bool anyProblem = std::any_of(journals.begin(), journals.end(),
                                        [](const Journal& j) { return !j.problem.empty(); });
    return anyProblem ? kExitFailed : kExitOk;
}

}  // namespace ctl
