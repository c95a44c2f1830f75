// phpkeeper-stop: the stop verb of phpkeeperctl under the name that control panels call.
#include "ctl/commands.h"

int main(int argc, char** argv) {
    return ctl::runCommand(ctl::parseStopArguments(ctl::argumentsOf(argc, argv)), "phpkeeper-stop",
                           ctl::stopUsage());
}
