// Asking one supervisor and reading its answer: split on bytes, then each text made UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "ctl/client.h"
#include "protocol/protocol.h"

namespace ctl {

enum class Heard {
    ok,            // `records` holds what followed "ok"
    refused,       // `error` holds the supervisor's sentence
    timedOut,      // no answer within client::kAnswerTimeoutMs
    noReply,       // it took the request and sent nothing back
    notSent,       // phpkeeperctl could not ask; `error` says what failed
    unreadable,    // an answer that is no reply of any version; `error` shows how it began
    otherVersion,  // a reply of another control version; `version` is that one
};

struct Answered {
    Heard heard = Heard::timedOut;
    std::string records;  // ok: in the supervisor's ANSI code page, as sent
    std::string error;    // UTF-8, without control characters
    int version = 0;
};

Answered askSupervisor(const client::Supervisor& supervisor, const protocol::Request& request,
                       const std::function<void(const std::string&)>& whileInside = {});
// The status of one supervisor, its texts shown; nothing, with `problem` set, when it gave none.
std::optional<protocol::StatusReport> askStatus(const client::Supervisor& supervisor,
                                                std::string& problem);
// What the answer was, from the reply's bytes alone.
Answered readAnswer(const client::Answer& answer);

// The status records with every text in UTF-8 and without control characters; nothing when they
// cannot be read.
std::optional<protocol::StatusReport> readStatus(const std::string& records);
// The same for the events records.
std::optional<protocol::EventsReply> readEvents(const std::string& records);

// "phpkeeper (process 260) did not answer the stop request within 5 s": what was seen, as a
// sentence without its full stop, for every answer but ok.
std::string whatWasSeen(const Answered& answered, std::uint32_t processId,
                        const std::string& requestName);
std::string unreadableRecords(std::uint32_t processId, const std::string& requestName);

// "phpkeeper (process 260)"
std::string supervisorName(std::uint32_t processId);
// "5 s", "45 s", "1.5 s": a time limit as messages give it.
std::string secondsText(std::uint64_t ms);
// A supervisor's text as UTF-8, fit to be shown: no control characters, C0 or C1.
std::string shownText(const std::string& ansi);

}  // namespace ctl
