// The listening socket of each pool that shares one: opened before its first worker, kept for the
// supervisor's life, and while another program has the port, who that is.
#pragma once

#include "shared.h"

// Opens the listener of every pool that shares one and has none yet. A port that is taken
// records its holders and watches them, so that the port is tried again the moment one ends.
// True when some pool got its port.
bool openWaitingListeners();
// Told that a process ended: true when it held a port we wait for, which is then tried again.
bool onPortHolderEnded(ProcessId processId);
// Opens the listener of the pool `versionIndex`, unless it has one or its port was found taken
// (the check tries that again). True when the pool can start a worker.
bool listenFor(int versionIndex);
// Closes the listener of each port that no pool still running needs; the workers that drain
// there keep their own copies.
void closeUnneededListeners();
// Closes every listener and lets go of the holders; the workers keep their own copies.
void closeListeners();
