// Local dates and times, written by hand: the printf family would pull MinGW's own formatter in.
#include "ctl/times.h"

#include <algorithm>

#include "ctl/client.h"

namespace ctl {

namespace {

// A moment no calendar shows keeps the width of a stamp, so that the lines stay aligned.
std::string unknownStamp(std::size_t length) {
    std::string stamp = std::string("0000-00-00 00:00:00.000").substr(0, length);
    std::replace(stamp.begin(), stamp.end(), '0', '?');
    return stamp;
}

std::string digits(int value, std::size_t width) {
    const std::string text = std::to_string(value < 0 ? -value : value);
    return text.size() >= width ? text : std::string(width - text.size(), '0') + text;
}

std::string dateText(const client::LocalTime& time) {
    return digits(time.year, 4) + "-" + digits(time.month, 2) + "-" + digits(time.day, 2);
}

std::string secondsOfDay(const client::LocalTime& time) {
    return digits(time.hour, 2) + ":" + digits(time.minute, 2) + ":" + digits(time.second, 2);
}

std::string offsetText(int minutes) {
    return std::string(minutes < 0 ? "-" : "+") + digits(minutes / 60, 2) + ":" +
           digits(minutes % 60, 2);
}

bool sameDate(const client::LocalTime& a, const client::LocalTime& b) {
    return a.year == b.year && a.month == b.month && a.day == b.day;
}

}  // namespace

std::string localStamp(std::uint64_t wallMs) {
    if (wallMs > kLatestShownMs) {
        return unknownStamp(23);
    }
    const client::LocalTime time = client::localTime(wallMs);
    return dateText(time) + " " + secondsOfDay(time) + "." + digits(time.millisecond, 3);
}

std::string isoLocalTime(std::uint64_t wallMs) {
    if (wallMs > kLatestShownMs) {
        return "";
    }
    const client::LocalTime time = client::localTime(wallMs);
    return dateText(time) + "T" + secondsOfDay(time) + "." + digits(time.millisecond, 3) +
           offsetText(time.offsetMinutes);
}

std::string clockTime(std::uint64_t wallMs) {
    if (wallMs > kLatestShownMs) {
        return unknownStamp(19);
    }
    const client::LocalTime time = client::localTime(wallMs);
    const client::LocalTime today = client::localTime(client::wallClockMs());
    return (sameDate(time, today) ? "" : dateText(time) + " ") + secondsOfDay(time);
}

}  // namespace ctl
