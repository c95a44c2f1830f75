// The process list is read into a buffer that grows until the whole list fits.
#include <gtest/gtest.h>

#include <numeric>

#include "platform/growing_list.h"

namespace {

// A machine with `count` processes, answering as EnumProcesses does: as many as fit.
struct Machine {
    std::size_t count;
    std::vector<std::size_t> asked;

    std::optional<std::size_t> operator()(std::uint32_t* ids, std::size_t room) {
        asked.push_back(room);
        const std::size_t written = std::min(count, room);
        std::iota(ids, ids + written, 1u);
        return written;
    }
};

TEST(GrowingList, GrowsUntilTheWholeListFits) {
    struct Case {
        std::size_t processes;
        std::vector<std::size_t> asked;
    };
    const Case cases[] = {
        {5, {1024}},          {1023, {1024}},
        {1024, {1024, 2048}},  // a full answer may have been cut: ask again with more room
        {1025, {1024, 2048}}, {5000, {1024, 2048, 4096, 8192}},
    };
    for (const Case& c : cases) {
        Machine machine{c.processes, {}};
        const auto list = platform::listUntilItFits(1024, std::ref(machine));
        ASSERT_TRUE(list) << c.processes;
        EXPECT_EQ(list->size(), c.processes);
        EXPECT_EQ(list->back(), c.processes) << "the last process is in the list";
        EXPECT_EQ(machine.asked, c.asked) << c.processes;
    }
}

TEST(GrowingList, FailureGivesNoListAtAll) {
    const auto list = platform::listUntilItFits(
        1024, [](std::uint32_t*, std::size_t) { return std::optional<std::size_t>(); });
    EXPECT_FALSE(list) << "an empty list would make every worker look dead";
}

}  // namespace
