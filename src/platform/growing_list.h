// Reading a list whose length Windows does not tell in advance, such as the process IDs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Asks `fill` for the list with room for `first` entries, and again with twice the room while its
// answer fills the room: a full answer may have been cut, and a busy machine must not make a
// worker look dead. `fill(data, room)` gives how many entries it wrote, or nothing on failure.
template <class Fill>
std::optional<std::vector<std::uint32_t>> listUntilItFits(std::size_t first, Fill fill) {
    std::vector<std::uint32_t> entries(first == 0 ? 1 : first);
    for (;;) {
        const std::optional<std::size_t> filled = fill(entries.data(), entries.size());
        if (!filled) {
            return std::nullopt;
        }
        if (*filled < entries.size()) {
            entries.resize(*filled);
            return entries;
        }
        entries.resize(entries.size() * 2);
    }
}

}  // namespace platform
