#pragma once
// INI files: an ordered list of sections, each with ordered key/value entries
// and its comment lines, loaded from and saved to plain text files.
//
// Read format: a line starting with "[" is a section header (text from the
// first ";" cut off, name up to the first "]"); other lines are trimmed; ";"
// starts a comment; everything else is key "=" value taken exactly as written
// around the first "=" (no spaces removed). Lines hold at most 259
// characters. Written format: "[name]" and "key=value" lines ending in LF,
// without comments.
//
// Lookups compare names exactly (with case) and take the first match.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Size of the value buffer of KvGetProfileString and the program INI reader.
constexpr size_t KV_INI_VALUE_SIZE = 64;
// Longest line read from an INI file.
constexpr size_t KV_INI_LINE_MAX = 259;

class KvIniFile {
public:
    KvIniFile() = default;
    virtual ~KvIniFile() = default;
    KvIniFile(const KvIniFile&) = delete;
    KvIniFile& operator=(const KvIniFile&) = delete;

    // 0, or 1 when the name is missing, the file cannot be opened or this
    // object already holds a file. On success the object remembers the name
    // and is clean.
    int Load(const char* fileName);
    // Writes the sections when something changed, to `fileName` or else to the
    // loaded file's name. 0, or 1 when there is nowhere to write or the file
    // cannot be created. Nothing changed: nothing is written, 0.
    int Save(const char* fileName = nullptr);

    // Value of `key` in the first section named `section`:
    //  not found: `out` unchanged, 0 (callers fill `out` with their default first);
    //  1..63 characters: copied into `out`, its length;
    //  empty value: `out` unchanged, the length of `out`;
    //  64 or more: the first 63 characters (logged), 63.
    int KvGetProfileString(const char* section, const char* key, std::span<char, KV_INI_VALUE_SIZE> out) const;
    // Value read as a decimal integer (atoi) / floating-point number, or `def`
    // when the key or its value is missing (logged).
    int GetInt(const char* section, const char* key, int def) const;
    double GetFloat(const char* section, const char* key, double def) const;

    // Replace the value of the first matching entry, else append the entry to
    // the first section of that name, else append a new section.
    void SetString(const char* section, const char* key, const char* value);
    void SetInt(const char* section, const char* key, int value);       // "%d"
    void SetFloat(const char* section, const char* key, double value);  // "%f"

    // Remove the first section of that name with its entries / the first
    // matching entry.
    void RemoveSection(const char* section);
    void RemoveKey(const char* section, const char* key);
    // Drops all sections, forgets the file name, clears the dirty flag.
    void Clear();

    bool IsDirty() const { return m_dirty; }
    const std::string& FileName() const { return m_fileName; }

private:
    struct Entry {
        std::string key;
        std::string value;
    };
    struct Section {
        std::string name;
        std::vector<Entry> entries;
        std::vector<std::string> comments;
    };

    const Section* FindSection(const char* name) const;
    Section* FindSection(const char* name);
    const Entry* FindEntry(const char* section, const char* key) const;

    std::vector<Section> m_sections;
    std::string m_fileName;  // empty until a file was loaded
    bool m_dirty = false;
};

// The running program's INI file: its full path with the extension of the
// file name (from the last "." on) replaced by ".ini", or ".ini" appended.
std::string Kv_GetIniPathOf(std::string_view programPath);
std::string Kv_GetProgramIniPath();
// Directory of the running program, ending with its separator.
std::string Kv_GetProgramDirOf(std::string_view programPath);
std::string Kv_GetProgramDir();

// Load the program's INI file, set the value, save it back. 0, or 1 when the
// file cannot be written.
int Kv_WriteProgramIniString(const char* section, const char* key, const char* value);
int Kv_WriteProgramIniInt(const char* section, const char* key, int value);
// 1 when a non-empty value was read into `out`; otherwise `def` (when given)
// is copied into `out` and the result is 0.
int Kv_ReadProgramIniString(const char* section, const char* key, std::span<char, KV_INI_VALUE_SIZE> out,
                            const char* def);
