// The ring of events, kept on the GUI thread.
#include "workers/events.h"

#include <vector>

namespace {

// A fixed ring: `next` is where the next event goes once the ring is full.
struct EventRing {
    std::vector<protocol::Event> slots;
    std::size_t next = 0;
    std::uint64_t lastSequence = 0;
};

EventRing& ring() {
    static EventRing events;
    return events;
}

// The kept events in order, oldest first.
const protocol::Event& eventAt(std::size_t position) {
    const EventRing& events = ring();
    const std::size_t start = events.slots.size() < kEventCapacity ? 0 : events.next;
    return events.slots[(start + position) % events.slots.size()];
}

}  // namespace

void recordEvent(protocol::Event event) {
    EventRing& events = ring();
    event.sequence = ++events.lastSequence;
    event.wallMs = platform::wallClockMs();
    if (events.slots.size() < kEventCapacity) {
        events.slots.push_back(std::move(event));
        return;
    }
    events.slots[events.next] = std::move(event);
    events.next = (events.next + 1) % kEventCapacity;
}

protocol::EventsReply eventsAfter(std::uint64_t after) {
    const EventRing& events = ring();
    protocol::EventsReply reply;
    if (events.slots.empty()) {
        return reply;
    }
    reply.oldest = eventAt(0).sequence;
    reply.newest = events.lastSequence;
    // Also keeps `after + 1` from wrapping round to 0 for the largest number a tool may send.
    if (after >= reply.newest) {
        return reply;
    }
    // Sequence numbers are consecutive, so the first one wanted is found by arithmetic.
    const std::uint64_t first = after < reply.oldest ? reply.oldest : after + 1;
    for (std::uint64_t sequence = first;
         sequence <= reply.newest && reply.events.size() < kEventsPerReply; ++sequence) {
        reply.events.push_back(eventAt(static_cast<std::size_t>(sequence - reply.oldest)));
    }
    return reply;
}

void forgetEvents() {
    ring() = EventRing();
}

void noteWorkerStarted(int slot, ProcessId processId, const Text& exePath, bool onTrial) {
    protocol::Event event = workerEvent(
        processId != 0 ? protocol::EventKind::workerStarted : protocol::EventKind::startFailed,
        slot, processId);
    event.flag = onTrial;
    event.text = processId != 0 ? Text() : exePath;
    recordEvent(event);
}

void noteWorkerEnded(int slot, ProcessId processId, std::uint32_t exitCode, std::uint64_t lifeMs,
                     bool failedStart, const Text& text) {
    protocol::Event event = workerEvent(protocol::EventKind::workerEnded, slot, processId);
    event.exitCode = exitCode;
    event.lifeMs = lifeMs;
    event.flag = failedStart;
    event.text = text;
    recordEvent(event);
}

protocol::Event workerEvent(protocol::EventKind kind, int slot, ProcessId processId) {
    protocol::Event event;
    event.kind = kind;
    event.slot = slot;
    event.processId = processId;
    if (slot >= 1 && static_cast<std::size_t>(slot) <= Workers.size()) {
        event.version = poolVersion(Workers[static_cast<std::size_t>(slot) - 1].versionIndex);
    }
    return event;
}
