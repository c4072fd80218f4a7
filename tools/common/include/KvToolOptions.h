#pragma once
// One command-line parser for the tools. Each option is declared with where
// its value goes and what it accepts; Parse walks argv once and returns the
// first problem as a one-line reason, so every tool refuses bad options the
// same way.
//
//   kvtool::OptionParser p;
//   p.Integer("--port", 1, 65532, &port);
//   p.Text("--ip", &ip);
//   p.Flag("--no-audio", &noAudio);
//   const std::string problem = p.Parse(argc, argv);  // empty: all good
//
// Options take their value from the next argument ("--port 5000") or after
// an equals sign ("--port=5000"). "-h" and "--help" make Parse return
// kvtool::kHelp, "--version" kvtool::kVersion.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kvtool {

inline constexpr std::string_view kHelp = "help";
inline constexpr std::string_view kVersion = "version";

class OptionParser {
public:
    // A value parser: returns an empty string when it took the value, or the
    // reason it did not.
    using Custom = std::function<std::string(const char* value)>;

    // A switch without value: sets *out to `value` when present.
    void Flag(std::string_view name, bool* out, bool value = true);
    void Text(std::string_view name, std::string* out);
    // Whole numbers in lo..hi; `problem` replaces the default reason
    // "invalid value 'V' for NAME".
    void Integer(std::string_view name, long lo, long hi, long* out, std::string problem = {});
    void Number(std::string_view name, double lo, double hi, double* out, std::string problem = {});
    void Value(std::string_view name, Custom parse);

    // Empty when every argument was taken; kHelp for -h/--help, kVersion for
    // --version; otherwise "unknown option NAME", "option NAME needs a
    // value", "option NAME takes no value" or the value's reason.
    std::string Parse(int argc, const char* const* argv) const;

private:
    struct Option {
        std::string name;
        bool takesValue = true;
        Custom apply;  // for a flag: called with nullptr
    };
    std::vector<Option> m_options;
};

// A log level by name (trace, debug, info, warn, error, alarm, fatal) or by
// number 0..6; false for anything else.
bool ParseLogLevel(const char* text, long* out);

// Strict parsing of a whole text (no trailing characters, within lo..hi).
bool ParseLong(const char* text, long lo, long hi, long* out);
bool ParseDouble(const char* text, double lo, double hi, double* out);

}  // namespace kvtool
