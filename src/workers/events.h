// What the supervisor did, kept in memory for the tools: the last kEventCapacity events, oldest
// first, each with a sequence number that only grows. Nothing is written anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/protocol.h"
#include "shared.h"

inline constexpr std::size_t kEventCapacity = 500;
// A reply carries at most this many; the asker asks again from the last it got.
inline constexpr std::size_t kEventsPerReply = 100;

// Keeps `event` with the next sequence number and the wall-clock time; when the ring is full,
// the oldest event goes.
void recordEvent(protocol::Event event);
// The events after sequence number `after`, at most kEventsPerReply of them, with the range of
// sequence numbers still kept.
protocol::EventsReply eventsAfter(std::uint64_t after);
void forgetEvents();

// The record of a pool's worker: the slot and version it serves.
protocol::Event workerEvent(protocol::EventKind kind, int slot, ProcessId processId);
// A worker of `slot` started as `processId`, or none could be started (0) from `exePath`. One on
// trial is a restart's new worker, which serves beside the slot's own until it has proved itself.
void noteWorkerStarted(int slot, ProcessId processId, const Text& exePath, bool onTrial);
// The worker `processId` of `slot` ended; `text` says what a tool had to do with it, if anything.
void noteWorkerEnded(int slot, ProcessId processId, std::uint32_t exitCode, std::uint64_t lifeMs,
                     bool failedStart, const Text& text = Text());
