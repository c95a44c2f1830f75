// Runs what the arguments asked for and gives the process exit code.
#include "ctl/commands.h"

#include "ctl/client.h"
#include "ctl/replies.h"

namespace ctl {

int runCommand(const Command& command, const std::string& program, const std::string& usage) {
    if (!command.error.empty()) {
        client::writeError(program + ": " + shownText(command.error) + "\n" + usage);
        return kExitUsage;
    }
    switch (command.action) {
        case Action::help:
            client::writeOut(usage);
            return kExitOk;
        case Action::version:
            client::writeOut(versionLine(program));
            return kExitOk;
        case Action::status:
            return runStatus(command.json);
        case Action::restart:
            return runRestart(command.version);
        case Action::stop:
            return runStop(command.workers);
        case Action::events:
            return runEvents(command.json, command.follow);
    }
    return kExitUsage;
}

}  // namespace ctl
