// The only place where worker processes are started and recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "shared.h"

inline constexpr char kWorkerAddress[] = "127.0.0.1";
// What PHP recycles a worker after when PHP_FCGI_MAX_REQUESTS is not set.
inline constexpr std::uint32_t kPhpDefaultMaxRequests = 500;

// 9000 for version index 1 or less; 8999 + index for the further versions.
int portOf(int versionIndex);
Text portText(int versionIndex);
// " -b 127.0.0.1:" and the port: the command line of a worker that binds its own socket.
Text ownSocketCommandLine(int port);
// The executable's path in quotes: a worker that serves the shared listener is told nothing else.
Text sharedListenerCommandLine(const Text& exePath);

// A worker's PHP_FCGI_MAX_REQUESTS: `base` moved by up to a tenth either way, chosen by `draw`,
// so that the workers of an evenly loaded pool do not all recycle at once. 0 (never) stays 0.
std::uint32_t spreadMaxRequests(std::uint32_t base, std::uint32_t draw);
// The limit the workers are spread around: PHP_FCGI_MAX_REQUESTS as PHP reads it from our own
// environment, or PHP's default when it is not set. Nothing when it is not 1 or more: 0 (never)
// and values PHP refuses are passed on to the workers unchanged.
std::optional<std::uint32_t> inheritedMaxRequests();
// What a worker of the shared listener gets on top of our environment: its own spread request
// limit, and no PHP_FCGI_CHILDREN, which would make php-cgi.exe start children that nobody
// supervises.
std::vector<std::pair<Text, std::optional<Text>>> sharedWorkerEnvironment();

// Starts one worker of the pool `versionIndex` with this executable and command line, or none
// (returning 0) when that pool is waiting for its port: a worker that cannot serve is not started.
ProcessId startWorker(int versionIndex, const Text& exePath, const Text& arguments);

// Starts `count` hidden copies of `exePath` one after another. `slot` 0 appends one record per
// start; slot k (from 1) overwrites record k after each start, for the pool that record belongs
// to. An empty `arguments` is filled with the command line of the pool's form first, so the
// caller holds that text afterwards.
void launchWorkers(int versionIndex, int count, const Text& exePath, int slot, Text& arguments);
