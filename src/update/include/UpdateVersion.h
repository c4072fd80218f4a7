#pragma once
// Version texts of the update check: up to four numbers separated by dots,
// the first the most significant ("1.0.1.4"; "1.0.2" is 1.0.2.0).
#include <array>
#include <string_view>

// Reads `text` into four numbers. Each part is read as atoi reads it
// (leading white space, an optional sign, then digits); empty or blank parts
// (two dots in a row, a leading or trailing dot, a trailing line break) are
// skipped; missing parts are 0. false when no part is a number, when a part
// holds no number ("abc") or when there are more than four parts.
bool KvParseVersion(std::string_view text, std::array<int, 4>* out);

// 1 when `newer` is greater than `current`, -1 when smaller, 0 when equal;
// -21 when `newer` is not a version, -22 when `current` is not.
int KvCompareVersion(std::string_view newer, std::string_view current);
