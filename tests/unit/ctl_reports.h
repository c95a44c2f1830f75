// Small status reports for the tool's tests, and the replies that carry them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"

namespace ctl_reports {

inline const std::string kExe = "C:\\Lanterra\\php\\php-8.3\\php-cgi.exe";

// One pool of php-8.3 on port 9000, sharing its listener, with a running worker in each slot.
inline protocol::StatusReport pool(const std::vector<std::uint32_t>& workers) {
    protocol::StatusReport report;
    report.folder = "C:\\Lanterra";
    report.uptimeMs = 67000;
    report.settings.file = "C:\\Lanterra\\Lanterra.ini";
    report.settings.fileFound = true;
    report.settings.path = "C:\\Lanterra";
    report.settings.phpver = "php-8.3";
    report.settings.phpnum = std::to_string(workers.size());
    report.settings.phpnumRead = static_cast<int>(workers.size());
    report.settings.workersPerVersion = static_cast<int>(workers.size());
    report.pools = {{"php-8.3", 9000, protocol::ListenForm::shared, protocol::PortState::listening,
                     true, kExe}};
    for (std::size_t i = 0; i < workers.size(); ++i) {
        protocol::SlotStatus slot;
        slot.slot = static_cast<int>(i) + 1;
        slot.version = "php-8.3";
        slot.port = 9000;
        slot.processId = workers[i];
        slot.uptimeMs = 60000;
        slot.starts = 1;
        slot.exePath = kExe;
        report.slots.push_back(slot);
    }
    return report;
}

inline protocol::StatusReport withRestart(protocol::StatusReport report, std::uint32_t id,
                                          protocol::RestartState state,
                                          const std::vector<protocol::RestartSlotStatus>& slots,
                                          const std::string& failure = "") {
    report.restart.id = id;
    report.restart.state = state;
    report.restart.failure = failure;
    report.restart.slots = slots;
    return report;
}

inline std::string okStatus(const protocol::StatusReport& report) {
    return protocol::okReply(protocol::formatStatus(report));
}

}  // namespace ctl_reports
