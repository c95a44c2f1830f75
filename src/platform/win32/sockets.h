// The pools' listening sockets, kept here for the worker starts to hand on.
#pragma once

#include <windows.h>

// The open listener of `port` as a handle a child can inherit; null when there is none.
HANDLE listenerHandle(int port);
