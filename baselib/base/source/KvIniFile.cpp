/*
 * Holds an INI file in memory as an ordered list of sections, each with its key/value entries and
 * the comment lines seen under it. Load parses once per object. Getters look up values by exact,
 * case-sensitive name. Setters mark the object dirty, and Save writes sections and entries back
 * only when something changed, leaving out comments. The program-INI helpers derive "<program path
 * without extension>.ini" and do a whole load, change and save on each call.
 */
#include "KvIniFile.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KvLog.h"
#include "KvProcess.h"

namespace {

// Reads one line (without its LF) into `line`. False at end of file, or when
// the line is longer than KV_INI_LINE_MAX (`tooLong` set).
bool ReadLine(FILE* f, std::string& line, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c = getc(f);
    if (c == EOF) return false;
    while (c != EOF && c != '\n') {
        // A line that is too long stops reading for good, so Load treats the rest of the file as
        // absent. A last line without LF is still returned, and any CR is kept for TrimLine.
        if (line.size() >= KV_INI_LINE_MAX) {
            tooLong = true;
            return false;
        }
        line.push_back(static_cast<char>(c));
        c = getc(f);
    }
    return true;
}

// Trims only spaces and tabs at the front but also CR and LF at the end: "  a=1 \r" gives "a=1". A
// blank line gives empty.
std::string_view TrimLine(std::string_view s) {
    const size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

}  // namespace

int KvIniFile::Load(const char* fileName) {
    if (!fileName) {
        KVLOG_ERROR("Point is NULL!");
        return 1;
    }
    // Only one Load per object is allowed: once a file is loaded, later calls return 1 until
    // Clear. Returns 0 on success and 1 otherwise.
    if (!m_fileName.empty()) return 1;
    FILE* f = fopen(fileName, "rb");
    if (!f) return 1;

    Section* current = nullptr;
    std::string raw;
    bool tooLong = false;
    while (ReadLine(f, raw, tooLong)) {
        // Headers are tested on the untrimmed line, so "[" must be in the first column. The name
        // is the untrimmed text up to the first ']', so "[ a ]" gives " a ". Duplicate sections
        // are all kept, and lookups find the first.
        if (!raw.empty() && raw[0] == '[') {
            std::string_view header(raw);
            const size_t semi = header.find(';');
            if (semi != std::string_view::npos) header = header.substr(0, semi);
            const size_t close = header.find(']');
            if (close == std::string_view::npos) continue;
            m_sections.push_back(Section{std::string(header.substr(1, close - 1)), {}, {}});
            current = &m_sections.back();
            continue;
        }
        const std::string_view line = TrimLine(raw);
        if (line.empty()) continue;
        if (line[0] == ';') {
            // Comments before the first section are dropped. Only the text after ';' is kept.
            if (current) current->comments.emplace_back(line.substr(1));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            const std::string text(line);
            KVLOG_WARN("entry is invalid:%s", text.c_str());
            continue;
        }
        // Key and value are not trimmed around '=': "a = 1" gives key "a " and value " 1". Entries
        // before any section are dropped, and duplicate keys are kept with the first one found.
        if (current) current->entries.push_back(Entry{std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
    }
    fclose(f);
    m_fileName = fileName;
    m_dirty = false;
    return 0;
}

int KvIniFile::Save(const char* fileName) {
    // Nothing is written while the object is unchanged, even to a different fileName. Returns 1
    // when opening, writing or closing fails.
    if (!m_dirty) return 0;
    const std::string target = fileName ? std::string(fileName) : m_fileName;
    if (target.empty()) return 1;
    FILE* f = fopen(target.c_str(), "wb");
    if (!f) {
        KVLOG_ERROR("fIniFile:%s open failed!", target.c_str());
        return 1;
    }
    bool ok = true;
    for (const Section& s : m_sections) {
        ok = ok && fprintf(f, "[%s]\n", s.name.c_str()) >= 0;
        for (const Entry& e : s.entries) ok = ok && fprintf(f, "%s=%s\n", e.key.c_str(), e.value.c_str()) >= 0;
    }
    // fclose runs even after a failed write, so the file is always closed.
    ok = (fclose(f) == 0) && ok;
    if (!ok) {
        KVLOG_ERROR("fIniFile:%s open failed!", target.c_str());
        return 1;
    }
    m_dirty = false;
    return 0;
}

const KvIniFile::Section* KvIniFile::FindSection(const char* name) const {
    if (!name) return nullptr;
    for (const Section& s : m_sections)
        if (s.name == name) return &s;
    return nullptr;
}

KvIniFile::Section* KvIniFile::FindSection(const char* name) {
    return const_cast<Section*>(static_cast<const KvIniFile*>(this)->FindSection(name));
}

const KvIniFile::Entry* KvIniFile::FindEntry(const char* section, const char* key) const {
    const Section* s = FindSection(section);
    if (!s || !key) return nullptr;
    for (const Entry& e : s->entries)
        if (e.key == key) return &e;
    return nullptr;
}

// A missing entry leaves out untouched and returns 0. An empty stored value also leaves out as it
// was and returns the length of what it already holds, so text the caller put there beforehand
// serves as a default. Longer values are cut to out.size()-1 characters.
int KvIniFile::KvGetProfileString(const char* section, const char* key,
                                  std::span<char, KV_INI_VALUE_SIZE> out) const {
    const Entry* e = FindEntry(section, key);
    if (!e) return 0;
    if (e->value.empty()) return static_cast<int>(strnlen(out.data(), out.size()));
    if (e->value.size() >= out.size()) {
        KVLOG_ERROR("buff is not long enough when call KvGetProfileString:%s!", e->value.c_str());
        memcpy(out.data(), e->value.data(), out.size() - 1);
        out[out.size() - 1] = '\0';
        return static_cast<int>(out.size() - 1);
    }
    memcpy(out.data(), e->value.data(), e->value.size());
    out[e->value.size()] = '\0';
    return static_cast<int>(e->value.size());
}

// def is returned when the entry is missing or empty. Otherwise atoi applies, so "12ab" gives 12
// and "x" gives 0.
int KvIniFile::GetInt(const char* section, const char* key, int def) const {
    char buf[KV_INI_VALUE_SIZE] = {};
    KvGetProfileString(section, key, buf);
    if (buf[0] == '\0') {
        KVLOG_ERROR("value of:%s is NULL!", key ? key : "");
        return def;
    }
    return atoi(buf);
}

double KvIniFile::GetFloat(const char* section, const char* key, double def) const {
    char buf[KV_INI_VALUE_SIZE] = {};
    KvGetProfileString(section, key, buf);
    if (buf[0] == '\0') {
        KVLOG_ERROR("value of:%s is NULL!", key ? key : "");
        return def;
    }
    return atof(buf);
}

// Null arguments are ignored, and a new section goes at the end. m_dirty is set only on a real
// change, so setting the same value again does not make Save write.
void KvIniFile::SetString(const char* section, const char* key, const char* value) {
    if (!section || !key || !value) return;
    Section* s = FindSection(section);
    if (!s) {
        m_sections.push_back(Section{section, {Entry{key, value}}, {}});
        m_dirty = true;
        return;
    }
    for (Entry& e : s->entries) {
        if (e.key == key) {
            if (e.value != value) {
                e.value = value;
                m_dirty = true;
            }
            return;
        }
    }
    s->entries.push_back(Entry{key, value});
    m_dirty = true;
}

void KvIniFile::SetInt(const char* section, const char* key, int value) {
    char buf[32];
    snprintf(buf, sizeof(buf), "%d", value);
    SetString(section, key, buf);
}

void KvIniFile::SetFloat(const char* section, const char* key, double value) {
    char buf[512];
    // %f writes six decimals: 1.5 becomes "1.500000".
    snprintf(buf, sizeof(buf), "%f", value);
    SetString(section, key, buf);
}

// Removes only the first section with that name.
void KvIniFile::RemoveSection(const char* section) {
    if (!section) return;
    for (auto it = m_sections.begin(); it != m_sections.end(); ++it) {
        if (it->name == section) {
            m_sections.erase(it);
            m_dirty = true;
            return;
        }
    }
}

void KvIniFile::RemoveKey(const char* section, const char* key) {
    Section* s = FindSection(section);
    if (!s || !key) return;
    for (auto it = s->entries.begin(); it != s->entries.end(); ++it) {
        if (it->key == key) {
            s->entries.erase(it);
            m_dirty = true;
            return;
        }
    }
}

// Clearing m_fileName lets Load be called again.
void KvIniFile::Clear() {
    m_sections.clear();
    m_fileName.clear();
    m_dirty = false;
}

// ---------------------------------------------------------------------------
// The program's own INI file.

std::string Kv_GetIniPathOf(std::string_view programPath) {
    // "/opt/app/run.bin" gives "/opt/app/run.ini". A dot only in a directory, as in
    // "/opt/a.d/run", is kept and gives "/opt/a.d/run.ini".
    std::string path(programPath);
    const size_t sep = path.find_last_of("/\\");
    const size_t dot = path.rfind('.');
    // Only a dot in the file name itself starts the extension.
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep)) path.erase(dot);
    path += ".ini";
    return path;
}

std::string Kv_GetProgramIniPath() { return Kv_GetIniPathOf(kv::ProgramPath()); }

std::string Kv_GetProgramDirOf(std::string_view programPath) {
    // The trailing separator is kept: "/opt/app/run" gives "/opt/app/". A bare name gives "".
    const size_t sep = programPath.find_last_of("/\\");
    if (sep == std::string_view::npos) return {};
    return std::string(programPath.substr(0, sep + 1));
}

std::string Kv_GetProgramDir() { return Kv_GetProgramDirOf(kv::ProgramPath()); }

int Kv_WriteProgramIniString(const char* section, const char* key, const char* value) {
    const std::string path = Kv_GetProgramIniPath();
    KvIniFile ini;
    // A failed Load is ignored. A missing file starts empty, and Save then creates it holding only
    // this key. The call returns Save's 0 or 1.
    ini.Load(path.c_str());
    ini.SetString(section, key, value);
    return ini.Save(path.c_str());
}

int Kv_WriteProgramIniInt(const char* section, const char* key, int value) {
    const std::string path = Kv_GetProgramIniPath();
    KvIniFile ini;
    ini.Load(path.c_str());
    ini.SetInt(section, key, value);
    return ini.Save(path.c_str());
}

int Kv_ReadProgramIniString(const char* section, const char* key, std::span<char, KV_INI_VALUE_SIZE> out,
                            const char* def) {
    const std::string path = Kv_GetProgramIniPath();
    KvIniFile ini;
    ini.Load(path.c_str());
    // out is cleared first, because an empty stored value leaves out unchanged and would otherwise
    // pass for found. Returns 1 only for a non-empty value. Otherwise it returns 0 with def copied
    // in (cut to fit), or with out left empty when def is null.
    out[0] = '\0';
    ini.KvGetProfileString(section, key, out);
    if (out[0] != '\0') return 1;
    if (def) {
        strncpy(out.data(), def, out.size() - 1);
        out[out.size() - 1] = '\0';
    }
    return 0;
}
