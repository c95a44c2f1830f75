// The fixtures the unit tests run in: a fresh fake platform, and at the end a check that the
// program let go of every process handle and listener it took; and a supervisor driven through its
// window's handlers one call at a time.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fake_platform.h"
#include "protocol/protocol.h"
#include "supervisor/requests.h"
#include "supervisor/startup.h"
#include "supervisor/watching.h"
#include "workers/supervision.h"

// Names each case of a table after its `name` field.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& testCase) const {
        return testCase.param.name;
    }
};

class FakePlatformTest : public ::testing::Test {
  protected:
    void SetUp() override { fake::reset(); }

    void TearDown() override {
        releaseAll();
        EXPECT_TRUE(fake::state().held.empty()) << "a process handle outlived its record";
        EXPECT_TRUE(fake::state().listeners.empty()) << "a listener outlived its pool";
        EXPECT_TRUE(fake::state().watchedFolders.empty()) << "a folder watch outlived its run";
    }

    static fake::Platform& os() { return fake::state(); }
};

// A package in D:\pkg with php-8.3 and php-7.4 installed the nested way, its supervisor started
// as the window starts it; the test then plays the window's part, handler by handler.
class SupervisorTest : public FakePlatformTest {
  protected:
    inline static const Text kExe83 = "D:\\pkg\\php\\php-8.3\\php-cgi.exe";
    inline static const Text kExe74 = "D:\\pkg\\php\\php-7.4\\php-cgi.exe";

    void SetUp() override {
        FakePlatformTest::SetUp();
        fake::setSetting("Lanterra", "path", "D:\\pkg");
        fake::setSetting("phpFind", "phpver", "php-8.3");
        os().existingPaths.insert(kExe83);
        os().existingPaths.insert(kExe74);
    }

    // What runSupervisor does before its message loop. The first worker gets ID 100.
    static void start(const Text& phpnum, const Text& phpvers = "") {
        fake::setSetting("phpFind", "phpnum", phpnum);
        fake::setSetting("phpFind", "phpvers", phpvers);
        RunDirectory = "C:\\pkg";
        StartedAtMs = platform::nowMs();
        NextCheckAtMs = StartedAtMs + kSupervisionPeriodMs;
        // Without it the quiet second after an edit would never end.
        setWakeHook({&nextQuietEndMs, &applyChangesWhenQuiet});
        onMainWindowCreated();
    }

    // A control request of this protocol version, without its "phpkeeper 2 " header.
    static platform::RequestAnswer ask(const Text& request) {
        return answerControlRequest("phpkeeper 2 " + request, 0);
    }

    // The records of one type in `reply`, each without its type and its line end.
    static std::vector<std::string> records(const Text& reply, const std::string& type) {
        std::vector<std::string> found;
        std::size_t start = 0;
        while (start < reply.size()) {
            std::size_t end = reply.find('\n', start);
            end = end == Text::npos ? reply.size() : end;
            const std::string line = reply.substr(start, end - start);
            if (line.rfind(type + "\t", 0) == 0) {
                found.push_back(line.substr(type.size() + 1));
            }
            start = end + 1;
        }
        return found;
    }

    // The records of one type in the status as it stands.
    static std::vector<std::string> records(const std::string& type) {
        return records(ask("status").reply, type);
    }

    // A worker ends by itself and its end notice arrives.
    static void endsWith(ProcessId id, std::uint32_t exitCode) {
        fake::exitWith(id, exitCode);
        onProcessEnded(id);
    }
};
