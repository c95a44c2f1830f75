// Moments of the supervisors' wall clock as the tool writes them: in this machine's local time.
#pragma once

#include <cstdint>
#include <string>

namespace ctl {

// Later moments are no calendar date a four-digit year can write; a supervisor never sends them.
inline constexpr std::uint64_t kLatestShownMs = 253402300799999;  // 9999-12-31 23:59:59.999 UTC

// "2026-12-12 14:03:07.412"; question marks for a moment beyond kLatestShownMs.
std::string localStamp(std::uint64_t wallMs);
// "2026-12-12T14:03:07.412+01:00", ISO 8601 with the offset of that moment; empty beyond
// kLatestShownMs.
std::string isoLocalTime(std::uint64_t wallMs);
// "14:03:07" when the moment falls on today's date, else "2026-12-11 14:03:07".
std::string clockTime(std::uint64_t wallMs);

}  // namespace ctl
