#include "UpdateVersion.h"

#include <cstdlib>
#include <string>

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// One part as atoi reads it; false when it holds no digit where atoi looks.
bool ReadPart(std::string_view part, int* value) {
    size_t i = 0;
    while (i < part.size() && IsBlank(part[i])) ++i;
    if (i < part.size() && (part[i] == '+' || part[i] == '-')) ++i;
    // A part needs a digit after optional blanks and one sign; atoi then ignores whatever follows
    // the digits, so "3rc" reads as 3.
    if (i >= part.size() || part[i] < '0' || part[i] > '9') return false;
    *value = std::atoi(std::string(part).c_str());
    return true;
}

}  // namespace

bool KvParseVersion(std::string_view text, std::array<int, 4>* out) {
    std::array<int, 4> numbers{};
    size_t count = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        if (dot == std::string_view::npos) dot = text.size();
        const std::string_view part = text.substr(start, dot - start);
        bool blank = true;
        for (char c : part) blank = blank && IsBlank(c);
        // Empty or all-blank parts are skipped, so "1..2" gives 1,2,0,0 and a trailing dot adds
        // nothing.
        if (!blank) {
            if (count == numbers.size()) return false;  // a fifth part
            if (!ReadPart(part, &numbers[count])) return false;
            ++count;
        }
        start = dot + 1;
    }
    if (count == 0) return false;
    *out = numbers;
    return true;
}

int KvCompareVersion(std::string_view newer, std::string_view current) {
    std::array<int, 4> a{};
    std::array<int, 4> b{};
    if (!KvParseVersion(newer, &a)) return -21;
    if (!KvParseVersion(current, &b)) return -22;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] > b[i]) return 1;
        if (a[i] < b[i]) return -1;
    }
    return 0;
}
