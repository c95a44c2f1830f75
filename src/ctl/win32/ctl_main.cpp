// phpkeeperctl: shows the running supervisors' pools, restarts their workers, stops them.
#include "ctl/commands.h"

int main(int argc, char** argv) {
    return ctl::runCommand(ctl::parseCtlArguments(ctl::argumentsOf(argc, argv)), "phpkeeperctl",
                           ctl::ctlUsage());
}
