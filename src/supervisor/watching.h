// Notices edits of the configuration files and applies them by themselves: a php.ini edit by a
// rolling restart of the pools that read it, a Lanterra.ini edit by moving the pools to the new
// configuration. Editors save in several steps, so a change waits for a quiet second first.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/protocol.h"

inline constexpr std::uint64_t kQuietMs = 1000;

// Watches the folders of the files the running pools and Lanterra.ini depend on, unless
// "phpwatch" is off; again after each change, since the pools may have moved.
void watchConfiguration();
// Tries again the folders Windows would not watch: one that did not exist yet (PHP installed
// after the start in the very folder that was looked in, a scan folder made later) can be now.
void watchFoldersNotYetWatched();
// Stops watching and forgets every edit not yet applied.
void stopWatchingConfiguration();

// A watched folder changed: a file that matters and whose size or time differs from before starts
// (or restarts) the quiet second.
void onFolderChanged(int id);

// The quiet second is over: applies what changed, unless a restart or change is still under
// way, in which case it waits another second.
void applyChangesWhenQuiet(std::uint64_t now);
std::optional<std::uint64_t> nextQuietEndMs();

std::vector<protocol::WatchStatus> watchStatus();
