// What phpkeeperctl makes of the supervisors' status replies: the table a person reads, the JSON
// a script reads, and the few judgements both rest on.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace ctl {

// One running supervisor, as it answered; its texts are UTF-8 by now.
struct SupervisorStatus {
    std::uint32_t processId = 0;
    protocol::StatusReport report;
};

// One that gave no status, and what the tool saw instead.
struct Unanswered {
    std::uint32_t processId = 0;
    std::string problem;
};

std::string statusTable(const std::vector<SupervisorStatus>& supervisors);
std::string statusJson(const std::vector<SupervisorStatus>& supervisors,
                       const std::vector<Unanswered>& unanswered);

// Every slot runs a worker, and there is at least one slot.
bool healthy(const protocol::StatusReport& report);

// "2h 03m", "45s": a duration as the table shows it.
std::string duration(std::uint64_t ms);
// "0xC0000135 DLL not found": an exit code with a word where Windows has one.
std::string exitText(std::uint32_t code, bool endedOnRequest);
// "30000 (64 workers per version: at most 64)": phpnum as written and what it gave.
std::string phpnumText(const protocol::SettingsStatus& settings);
// True when some program was named as the holder of the pool's port, and every one named runs
// the pool's own executable: workers of an earlier run, which finish on their own.
bool heldByEarlierWorkers(const protocol::PoolStatus& pool,
                          const std::vector<protocol::PortHolder>& holders);
// Equal but for the case of ASCII letters, as Windows compares the paths a pool names.
bool sameTextIgnoringCase(const std::string& a, const std::string& b);
// The file name of a UTF-8 path: no byte of a multi-byte character is a separator there.
std::string fileNameOf(const std::string& path);
// The files a configuration change names. The supervisor joins them with ", ", which a path may
// hold too: such a path comes apart here, and its pieces name no file the tool knows.
std::vector<std::string> changedFiles(const std::string& what);

}  // namespace ctl
