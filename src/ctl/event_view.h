// What a supervisor's events say: a line a person reads, and an object a script reads.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/protocol.h"

namespace ctl {

// "slot 2 (php-8.3): worker 5120 ended 0x000000FF after 40 ms: failed to start": the event in a
// person's words, without its time. `changeSeen` is the text of the change-seen event before it,
// which a change-failed event repeats ahead of its reason.
std::string eventMessage(const protocol::Event& event, const std::string& changeSeen);
// "(211 earlier events are no longer kept)": the supervisor let them go before they were asked
// for.
std::string droppedLine(std::uint64_t count);

// The event's fields for a control panel, with its message; `supervisor` leads the object when
// it is not 0, for a stream of objects from several supervisors.
std::string eventJson(const protocol::Event& event, const std::string& message,
                      std::uint32_t supervisor = 0);

// "1.5 s", "40 ms", "2h 03m": how long something took, as the events give it.
std::string elapsedText(std::uint64_t ms);

}  // namespace ctl
