// The pieces of the tool's JSON documents; the texts given are UTF-8 already.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ctl {

std::string jsonText(const std::string& text);
std::string jsonBool(bool value);
// A number that 0 means "none" for.
std::string jsonIdOrNull(std::uint64_t value);
std::string jsonTextOrNull(const std::string& text);
// Each item on a line of its own under `indent`.
std::string jsonList(const std::vector<std::string>& items, const std::string& indent);

template <class Number>
std::string jsonNumber(Number value) {
    return std::to_string(value);
}

}  // namespace ctl
