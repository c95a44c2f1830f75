// Answers the control requests that reach the hidden window: the pool's status, a rolling
// restart, ending one worker so that its slot starts afresh, and stopping.
#pragma once

#include "platform/platform.h"
#include "protocol/protocol.h"

// The pool as it stands, with the settings as they were read at start.
protocol::StatusReport currentStatus();

// Bad input gets an error reply and changes nothing.
platform::RequestAnswer answerControlRequest(const Text& request, ProcessId asker);
