// The package configuration file: where it is, and how its values are read.
#pragma once

#include <vector>

#include "shared.h"

// RunDirectory followed by "\Lanterra.ini".
Text configFilePath(const Text& runDirectory);

// The configuration as Lanterra.ini gives it, each value as written.
struct SettingsRead {
    bool fileFound = false;
    Text path;
    Text phpver;
    Text phpnum;         // as written; "3" when the key is missing
    int phpnumRead = 0;  // the number it reads as, before the cap
    Text phpvers;
    Text phplisten;  // as written
    Text phpwatch;   // as written
};

// Reads every setting of `file`, with its default where the file, section or key is missing.
SettingsRead readSettings(const Text& file);

// Watching the configuration files is on unless "phpwatch" is 0 (or off, no, false).
bool watchingOn(const Text& phpwatch);

// Reads a "phpnum" value: GBK full-width forms count as their ASCII twins, then leading white
// space, one optional sign and decimal digits up to the first non-digit, accumulated in 32-bit
// arithmetic that wraps. No digits give 0.
int textToInteger(const Text& text);

inline constexpr int kMaxWorkersPerVersion = protocol::kMaxWorkersPerVersion;
// How many workers each version gets for a "phpnum" that reads as `phpnumRead`: none for 0 or
// less, and at most kMaxWorkersPerVersion.
int workerCountOf(int phpnumRead);

// Splits a "phpvers" value on commas, dropping ASCII blanks around each name and empty names.
std::vector<Text> splitVersionList(const Text& text);

// "own", in any case, makes every worker bind its own socket with -b; anything else, or nothing,
// gives the shared listener.
ListenForm listenFormOf(const Text& phplisten);
