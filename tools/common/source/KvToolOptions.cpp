/*
 * Registers named command-line options, each with a handler that stores or checks its value, then
 * walks argv once and applies the handlers in order. ParseLong, ParseDouble and ParseLogLevel do
 * the strict number and level checks those handlers use. Parse returns an empty string on success,
 * kHelp or kVersion when asked for them, and otherwise the first problem found. Options applied
 * before a problem keep the values they wrote.
 */
#include "KvToolOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace kvtool {

// Accepts only a whole base-10 number in [lo, hi]: text with trailing characters, no digits, or a
// value that overflows long is refused. *out is written only on success.
bool ParseLong(const char* text, long lo, long hi, long* out) {
    if (!text) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // errno is cleared first so that ERANGE from strtol is the only way it can be set here.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool ParseDouble(const char* text, double lo, double hi, double* out) {
    if (!text) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // The negated test also refuses NaN, for which both comparisons are false.
    if (errno != 0 || end == text || *end != '\0' || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

// A name maps to its position, so "warn" gives 3; otherwise a number 0..6 is taken as it stands.
bool ParseLogLevel(const char* text, long* out) {
    if (!text) return false;
    static constexpr std::string_view kNames[] = {"trace", "debug", "info", "warn", "error", "alarm", "fatal"};
    for (size_t i = 0; i < std::size(kNames); ++i) {
        if (kNames[i] == text) {
            *out = static_cast<long>(i);
            return true;
        }
    }
    return ParseLong(text, 0, static_cast<long>(std::size(kNames)) - 1, out);
}

namespace {

// A caller-given problem text replaces the generic message entirely.
std::string InvalidValue(std::string_view name, const char* value, const std::string& problem) {
    if (!problem.empty()) return problem;
    return "invalid value '" + std::string(value) + "' for " + std::string(name);
}

}  // namespace

// A flag takes no value: the handler stores the registered value and ignores its argument.
void OptionParser::Flag(std::string_view name, bool* out, bool value) {
    m_options.push_back({std::string(name), false, [out, value](const char*) {
                             *out = value;
                             return std::string();
                         }});
}

void OptionParser::Text(std::string_view name, std::string* out) {
    m_options.push_back({std::string(name), true, [out](const char* v) {
                             *out = v;
                             return std::string();
                         }});
}

void OptionParser::Integer(std::string_view name, long lo, long hi, long* out, std::string problem) {
    // The name is copied into the lambda because the handler runs later, in Parse, when the
    // caller's view may no longer be valid.
    m_options.push_back({std::string(name), true, [name = std::string(name), lo, hi, out, problem](const char* v) {
                             return ParseLong(v, lo, hi, out) ? std::string() : InvalidValue(name, v, problem);
                         }});
}

void OptionParser::Number(std::string_view name, double lo, double hi, double* out, std::string problem) {
    m_options.push_back({std::string(name), true, [name = std::string(name), lo, hi, out, problem](const char* v) {
                             return ParseDouble(v, lo, hi, out) ? std::string() : InvalidValue(name, v, problem);
                         }});
}

void OptionParser::Value(std::string_view name, Custom parse) {
    m_options.push_back({std::string(name), true, std::move(parse)});
}

// argv[0] is skipped. When an option appears twice, the later occurrence overwrites the value.
// When a name is registered twice, the first registration wins.
std::string OptionParser::Parse(int argc, const char* const* argv) const {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i] ? argv[i] : "";
        // Help and version stop parsing at once. The caller tells them from errors by comparing
        // the result with kHelp and kVersion.
        if (arg == "-h" || arg == "--help") return std::string(kHelp);
        if (arg == "--version") return std::string(kVersion);
        // "--name=value" is the same as "--name value".
        const size_t equals = arg.substr(0, 2) == "--" ? arg.find('=') : std::string_view::npos;
        // Only arguments that start with "--" are split, so "--port=80" gives the name "--port"
        // and the value "80". A null argv entry becomes "" and is reported as unknown.
        const std::string_view name = arg.substr(0, equals);
        const Option* found = nullptr;
        for (const Option& o : m_options) {
            if (o.name == name) {
                found = &o;
                break;
            }
        }
        if (!found) return "unknown option " + std::string(name);
        const char* value = nullptr;
        if (found->takesValue) {
            if (equals != std::string_view::npos) {
                // The value points into argv itself, just past the '='.
                value = argv[i] + equals + 1;
            } else {
                // The next argument is taken as the value even when it starts with "--".
                if (i + 1 >= argc || !argv[i + 1]) return "option " + found->name + " needs a value";
                value = argv[++i];
            }
        } else if (equals != std::string_view::npos) {
            return "option " + found->name + " takes no value";
        }
        // The first handler that reports a problem ends parsing.
        std::string problem = found->apply(value);
        if (!problem.empty()) return problem;
    }
    return {};
}

}  // namespace kvtool
