// Reading the tools' arguments.
#include "ctl/cli.h"

#include <algorithm>
#include <initializer_list>

#include "ctl/commands.h"
#include "ctl/replies.h"

namespace ctl {

namespace {

// Windows programs take their switches in any case; ASCII is all they are spelt in.
std::string lowered(const std::string& text) {
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
    return lower;
}

bool isHelp(const std::string& arg) {
    const std::string lower = lowered(arg);
    return lower == "--help" || lower == "-h" || lower == "-?" || lower == "/?" || lower == "help";
}

Command failed(std::string error) {
    Command command;
    command.error = std::move(error);
    return command;
}

struct Flag {
    const char* name;
    bool Command::*member;
};

// A verb whose options are flags, from args[first] on; help anywhere among them means help.
Command withFlags(Action action, const std::string& verb, const std::vector<std::string>& args,
                  std::size_t first, std::initializer_list<Flag> flags) {
    Command command;
    command.action = action;
    for (std::size_t i = first; i < args.size(); ++i) {
        if (isHelp(args[i])) {
            return Command();
        }
        const std::string option = lowered(args[i]);
        const auto flag = std::find_if(flags.begin(), flags.end(),
                                       [&](const Flag& f) { return option == f.name; });
        if (flag == flags.end()) {
            return failed(verb + ": unknown option '" + args[i] + "'");
        }
        command.*(flag->member) = true;
    }
    return command;
}

Command stopCommand(const std::vector<std::string>& args, std::size_t first) {
    return withFlags(Action::stop, "stop", args, first, {{"--workers", &Command::workers}});
}

Command restartCommand(const std::vector<std::string>& args) {
    Command command;
    command.action = Action::restart;
    if (args.size() > 2) {
        return failed("restart: takes at most one version folder name");
    }
    if (args.size() == 2) {
        if (isHelp(args[1])) {
            return Command();
        }
        if (args[1].empty() || args[1][0] == '-') {
            return failed("restart: unknown option '" + args[1] + "'");
        }
        command.version = args[1];
    }
    return command;
}

}  // namespace

Command parseCtlArguments(const std::vector<std::string>& args) {
    if (args.empty() || isHelp(args[0])) {
        return Command();
    }
    const std::string verb = lowered(args[0]);
    if (verb == "--version") {
        if (args.size() > 1) {
            return failed("--version: takes nothing after it");
        }
        Command command;
        command.action = Action::version;
        return command;
    }
    if (verb == "status") {
        return withFlags(Action::status, "status", args, 1, {{"--json", &Command::json}});
    }
    if (verb == "restart") {
        return restartCommand(args);
    }
    if (verb == "events") {
        return withFlags(Action::events, "events", args, 1,
                         {{"--json", &Command::json}, {"--follow", &Command::follow}});
    }
    if (verb == "stop") {
        return stopCommand(args, 1);
    }
    return failed("unknown command '" + args[0] + "'");
}

Command parseStopArguments(const std::vector<std::string>& args) {
    if (!args.empty() && isHelp(args[0])) {
        return Command();
    }
    Command command = stopCommand(args, 0);
    if (!command.error.empty()) {
        command.error = command.error.substr(6);  // without "stop: "
    }
    return command;
}

std::vector<std::string> argumentsOf(int argc, char** argv) {
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

std::string ctlUsage() {
    const std::string drain = secondsText(kStopDrainLimitMs);
    return "usage: phpkeeperctl COMMAND\n"
           "  status [--json]    every running phpkeeper: its settings, pools, workers, any\n"
           "                     restart under way and its last configuration change\n"
           "  restart [VERSION]  give every worker, or VERSION's, a successor; each old worker\n"
           "                     leaves once its successor runs (after a php.ini edit)\n"
           "  stop [--workers]   end every phpkeeper; with --workers, its workers too: each\n"
           "                     finishes its request, within " +
           drain +
           "\n"
           "  events [--json] [--follow]\n"
           "                     what each running phpkeeper did lately, oldest first, in local\n"
           "                     time; --follow goes on with new ones until Ctrl+C or until\n"
           "                     phpkeeper ends\n"
           "  --version          this phpkeeperctl's version\n"
           "exit codes: 0 done, 1 phpkeeper is not running, 2 something did not work or a\n"
           "            phpkeeper did not answer, 3 (status) a worker is failing, not started or\n"
           "            waiting for its port, 64 bad arguments\n";
}

std::string stopUsage() {
    return "usage: phpkeeper-stop [--workers]\n"
           "  ends every running phpkeeper; its workers keep running, unless --workers is\n"
           "  given: then each finishes its request and ends, within " +
           secondsText(kStopDrainLimitMs) +
           "\n"
           "exit codes: 0 stopped, 1 phpkeeper is not running, 2 one did not stop, 64 bad "
           "arguments\n";
}

std::string versionLine(const std::string& program) {
    return program + " " + PHPKEEPER_VERSION + "\n";
}

}  // namespace ctl
