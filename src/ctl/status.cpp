// phpkeeperctl status: every supervisor's answer as a table or JSON, and the exit code.
#include <optional>

#include "ctl/client.h"
#include "ctl/commands.h"
#include "ctl/replies.h"
#include "ctl/view.h"

namespace ctl {

int runStatus(bool json) {
    const std::vector<client::Supervisor> supervisors = client::findSupervisors();
    std::vector<SupervisorStatus> answered;
    std::vector<Unanswered> unanswered;
    for (const client::Supervisor& supervisor : supervisors) {
        std::string problem;
        if (auto report = askStatus(supervisor, problem)) {
            answered.push_back({supervisor.processId, std::move(*report)});
        } else {
            client::writeError(problem + ".\n");
            unanswered.push_back({supervisor.processId, problem});
        }
    }
    client::writeOut(json ? statusJson(answered, unanswered) : statusTable(answered));
    if (supervisors.empty()) {
        (json ? client::writeError : client::writeOut)(kNotRunning);
        return kExitNotRunning;
    }
    if (!unanswered.empty()) {
        return kExitFailed;
    }
    for (const SupervisorStatus& supervisor : answered) {
        if (!healthy(supervisor.report)) {
            return kExitUnhealthy;
        }
    }
    return kExitOk;
}

}  // namespace ctl
