// JSON texts, lists and the values that stand for "none".
#include "ctl/json.h"

namespace ctl {

// JSON needs only quotes, backslashes and control bytes escaped; UTF-8 passes as it is.
std::string jsonText(const std::string& text) {
    std::string quoted = "\"";
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (byte < 0x20) {
            quoted += "\\u00";
            quoted += "0123456789abcdef"[byte >> 4];
            quoted += "0123456789abcdef"[byte & 0xF];
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string jsonBool(bool value) {
    return value ? "true" : "false";
}

std::string jsonIdOrNull(std::uint64_t value) {
    return value == 0 ? "null" : std::to_string(value);
}

std::string jsonTextOrNull(const std::string& text) {
    return text.empty() ? "null" : jsonText(text);
}

std::string jsonList(const std::vector<std::string>& items, const std::string& indent) {
    if (items.empty()) {
        return "[]";
    }
    std::string list = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        list += (i == 0 ? "\n" : ",\n") + indent + "  " + items[i];
    }
    return list + "\n" + indent + "]";
}

}  // namespace ctl
