/*
 * Keeps an ini file in memory as two pairs of parallel vectors: m_keyNames and m_keys share an
 * index, and each KeyRecord holds valueNames and values under one shared index. Name lookups fold
 * case and scan linearly, so the first match wins. The name-based methods go through FindKeyIndex,
 * and the position-based ones through KeyAt, which checks bounds. LoadFile adds what it parses to
 * whatever the object already holds. SaveFile writes the whole content back as CRLF lines.
 */
#include "runtime/CIniFile.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace {
// Size of the scratch buffers for formatted numbers and StoreFormatted text; snprintf and
// vsnprintf cut longer output to 2047 characters plus the NUL.
constexpr size_t kFormatBuffer = 2048;
// An index past any key the vectors hold, so KeyAt returns null for it and the name-based
// overloads fail like a bad position.
constexpr uint32_t kNoKey = 0xFFFFFFFF;
}  // namespace

CIniFile::CIniFile(const std::string& path) : m_path(path) {}

CIniFile::~CIniFile() = default;

// Lowercases byte by byte with tolower, so "Main" and "MAIN" both become "main"; with m_foldCase
// off the text comes back unchanged.
std::string CIniFile::FoldCase(const std::string& text) const {
    std::string folded = text;
    if (m_foldCase) {
        for (char& c : folded) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    }
    return folded;
}

// Bounds-checked access: null for any index at or past the key count, which every caller tests
// before touching the record.
const CIniFile::KeyRecord* CIniFile::KeyAt(uint32_t keyIndex) const {
    return keyIndex < m_keys.size() ? &m_keys[keyIndex] : nullptr;
}

CIniFile::KeyRecord* CIniFile::KeyAt(uint32_t keyIndex) {
    return keyIndex < m_keys.size() ? &m_keys[keyIndex] : nullptr;
}

// Turns FindKeyIndex's -1 into the caller's chosen index; the callers pass kNoKey so the lookup
// misses.
uint32_t CIniFile::KeyIndexOr(const std::string& keyName, uint32_t missing) const {
    int64_t index = FindKeyIndex(keyName);
    return index < 0 ? missing : static_cast<uint32_t>(index);
}

// Drops keys, their values and comments, and the header comments, but keeps m_path, so a later
// LoadFile reads the same file.
void CIniFile::Clear() {
    m_keys.clear();
    m_keyNames.clear();
    m_headerComments.clear();
}

// Folds both sides on every comparison. With two keys whose names fold alike, the lower index is
// always returned.
int64_t CIniFile::FindKeyIndex(const std::string& keyName) const {
    std::string wanted = FoldCase(keyName);
    for (size_t i = 0; i < m_keyNames.size(); ++i) {
        if (FoldCase(m_keyNames[i]) == wanted) return static_cast<int64_t>(i);
    }
    return -1;
}

// -1 both for a key index out of range and for a value name not present under that key.
int64_t CIniFile::FindValueIndex(uint32_t keyIndex, const std::string& valueName) const {
    const KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr) return -1;
    std::string wanted = FoldCase(valueName);
    for (size_t i = 0; i < key->valueNames.size(); ++i) {
        if (FoldCase(key->valueNames[i]) == wanted) return static_cast<int64_t>(i);
    }
    return -1;
}

std::string CIniFile::KeyNameAt(uint32_t keyIndex) const {
    return keyIndex < m_keyNames.size() ? m_keyNames[keyIndex] : std::string();
}

uint32_t CIniFile::ValueCount(uint32_t keyIndex) const {
    const KeyRecord* key = KeyAt(keyIndex);
    return key != nullptr ? static_cast<uint32_t>(key->valueNames.size()) : 0;
}

uint32_t CIniFile::ValueCount(const std::string& keyName) const {
    return ValueCount(KeyIndexOr(keyName, kNoKey));
}

std::string CIniFile::ValueNameAt(uint32_t keyIndex, uint32_t valueIndex) const {
    const KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr || valueIndex >= key->valueNames.size()) return std::string();
    return key->valueNames[valueIndex];
}

std::string CIniFile::ValueNameAt(const std::string& keyName, uint32_t valueIndex) const {
    return ValueNameAt(KeyIndexOr(keyName, kNoKey), valueIndex);
}

// The fallback is returned only when the position is out of range; a stored empty string is
// returned as is.
std::string CIniFile::ValueAt(uint32_t keyIndex, uint32_t valueIndex,
                              const std::string& fallback) const {
    const KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr || valueIndex >= key->values.size()) return fallback;
    return key->values[valueIndex];
}

// The fallback is used when either the key or the value is missing. A value that exists but is
// empty is returned as an empty string.
std::string CIniFile::Lookup(const std::string& keyName, const std::string& valueName,
                             const std::string& fallback) const {
    int64_t key = FindKeyIndex(keyName);
    if (key < 0) return fallback;
    int64_t value = FindValueIndex(static_cast<uint32_t>(key), valueName);
    if (value < 0) return fallback;
    return m_keys[key].values[value];
}

// The fallback goes through text and atoi like a stored value. With fallback 5 and no entry, "5"
// gives 5; a stored "abc" gives 0.
int CIniFile::LookupInt(const std::string& keyName, const std::string& valueName,
                        int fallback) const {
    char text[kFormatBuffer];
    snprintf(text, sizeof(text), "%d", fallback);
    return atoi(Lookup(keyName, valueName, text).c_str());
}

// "%f" keeps six decimals, so a missing entry with fallback 0.1234567 comes back as 0.123457.
double CIniFile::LookupDouble(const std::string& keyName, const std::string& valueName,
                              double fallback) const {
    char text[kFormatBuffer];
    snprintf(text, sizeof(text), "%f", fallback);
    return atof(Lookup(keyName, valueName, text).c_str());
}

// Returns sscanf's count of filled targets. Targets past the format's conversions are passed along
// but never written.
int CIniFile::LookupScan(const std::string& keyName, const std::string& valueName,
                         const char* format, void* t0, void* t1, void* t2, void* t3, void* t4,
                         void* t5, void* t6, void* t7, void* t8, void* t9, void* t10, void* t11,
                         void* t12, void* t13, void* t14, void* t15) const {
    if (format == nullptr) return 0;
    std::string value = Lookup(keyName, valueName, "");
    if (value.empty()) return 0;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    return sscanf(value.c_str(), format, t0, t1, t2, t3, t4, t5, t6, t7, t8, t9, t10, t11, t12, t13,
                  t14, t15);
#pragma GCC diagnostic pop
}

// Never checks for an existing name, so a repeated name gets a second record. Both vectors grow
// together, and the returned index is the new last one.
uint32_t CIniFile::AppendKey(const std::string& keyName) {
    m_keyNames.push_back(keyName);
    m_keys.emplace_back();
    return static_cast<uint32_t>(m_keyNames.size() - 1);
}

// With create false only an existing value is overwritten; e.g. a missing key returns false and
// changes nothing. With create true a missing key and value are appended at the end.
bool CIniFile::Store(const std::string& keyName, const std::string& valueName,
                     const std::string& value, bool create) {
    int64_t key = FindKeyIndex(keyName);
    if (key < 0) {
        if (!create) return false;
        key = AppendKey(keyName);
    }
    int64_t index = FindValueIndex(static_cast<uint32_t>(key), valueName);
    KeyRecord& record = m_keys[key];
    if (index >= 0) {
        record.values[index] = value;
        return true;
    }
    if (!create) return false;
    record.valueNames.push_back(valueName);
    record.values.push_back(value);
    return true;
}

// Only overwrites; a position past the key's values returns false instead of appending.
bool CIniFile::StoreAt(uint32_t keyIndex, uint32_t valueIndex, const std::string& value) {
    KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr || valueIndex >= key->values.size()) return false;
    key->values[valueIndex] = value;
    return true;
}

bool CIniFile::StoreInt(const std::string& keyName, const std::string& valueName, int value,
                        bool create) {
    char text[kFormatBuffer];
    snprintf(text, sizeof(text), "%d", value);
    return Store(keyName, valueName, text, create);
}

bool CIniFile::StoreDouble(const std::string& keyName, const std::string& valueName, double value,
                           bool create) {
    char text[kFormatBuffer];
    snprintf(text, sizeof(text), "%f", value);
    return Store(keyName, valueName, text, create);
}

// A null format stores an empty value. Unlike the other Store helpers it always creates the key
// and value.
bool CIniFile::StoreFormatted(const std::string& keyName, const std::string& valueName,
                              const char* format, ...) {
    char text[kFormatBuffer] = {};
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
    }
    return Store(keyName, valueName, text, true);
}

// Erases from both value vectors at the same index to keep them aligned; later values of the key
// shift down by one.
bool CIniFile::RemoveValue(const std::string& keyName, const std::string& valueName) {
    int64_t key = FindKeyIndex(keyName);
    if (key < 0) return false;
    int64_t index = FindValueIndex(static_cast<uint32_t>(key), valueName);
    if (index < 0) return false;
    KeyRecord& record = m_keys[key];
    record.valueNames.erase(record.valueNames.begin() + index);
    record.values.erase(record.values.begin() + index);
    return true;
}

// Every later key shifts down one index, so a position held from before the call now names the
// next key.
bool CIniFile::RemoveKey(const std::string& keyName) {
    int64_t key = FindKeyIndex(keyName);
    if (key < 0) return false;
    m_keyNames.erase(m_keyNames.begin() + key);
    m_keys.erase(m_keys.begin() + key);
    return true;
}

void CIniFile::AddHeaderComment(const std::string& comment) { m_headerComments.push_back(comment); }

std::string CIniFile::HeaderCommentAt(uint32_t index) const {
    return index < m_headerComments.size() ? m_headerComments[index] : std::string();
}

bool CIniFile::RemoveHeaderComment(uint32_t index) {
    if (index >= m_headerComments.size()) return false;
    m_headerComments.erase(m_headerComments.begin() + index);
    return true;
}

// False for an index out of range; comments are kept in the order added.
bool CIniFile::AddKeyComment(uint32_t keyIndex, const std::string& comment) {
    KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr) return false;
    key->comments.push_back(comment);
    return true;
}

bool CIniFile::AddKeyComment(const std::string& keyName, const std::string& comment) {
    return AddKeyComment(KeyIndexOr(keyName, kNoKey), comment);
}

uint32_t CIniFile::KeyCommentCount(uint32_t keyIndex) const {
    const KeyRecord* key = KeyAt(keyIndex);
    return key != nullptr ? static_cast<uint32_t>(key->comments.size()) : 0;
}

uint32_t CIniFile::KeyCommentCount(const std::string& keyName) const {
    return KeyCommentCount(KeyIndexOr(keyName, kNoKey));
}

std::string CIniFile::KeyCommentAt(uint32_t keyIndex, uint32_t commentIndex) const {
    const KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr || commentIndex >= key->comments.size()) return std::string();
    return key->comments[commentIndex];
}

std::string CIniFile::KeyCommentAt(const std::string& keyName, uint32_t commentIndex) const {
    return KeyCommentAt(KeyIndexOr(keyName, kNoKey), commentIndex);
}

bool CIniFile::RemoveKeyComment(uint32_t keyIndex, uint32_t commentIndex) {
    KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr || commentIndex >= key->comments.size()) return false;
    key->comments.erase(key->comments.begin() + commentIndex);
    return true;
}

bool CIniFile::RemoveKeyComment(const std::string& keyName, uint32_t commentIndex) {
    return RemoveKeyComment(KeyIndexOr(keyName, kNoKey), commentIndex);
}

bool CIniFile::ClearKeyComments(uint32_t keyIndex) {
    KeyRecord* key = KeyAt(keyIndex);
    if (key == nullptr) return false;
    key->comments.clear();
    return true;
}

bool CIniFile::ClearKeyComments(const std::string& keyName) {
    return ClearKeyComments(KeyIndexOr(keyName, kNoKey));
}

// Appends to the current content without Clear. Value lines before any section are stored under
// the key named "", which Store creates at that point.
bool CIniFile::LoadFile() {
    std::ifstream in(m_path, std::ios::binary);
    if (!in.is_open()) return false;
    std::string currentKey;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        // getline splits on '\n' only; dropping a trailing '\r' lets CRLF and LF files read alike.
        if (line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        unsigned char first = static_cast<unsigned char>(line[0]);
        // A first byte outside printable ASCII stops the load with what was read so far kept; a
        // leading tab (0x09) stops it too, while a leading space does not.
        if (first < 0x20 || first > 0x7E) {
            // Standard output belongs to the host program: the complaint goes to stderr.
            fprintf(stderr, "Failing on char %d\n",
                    static_cast<int>(static_cast<signed char>(first)));
            return false;
        }
        // The first of these characters decides the line's kind. "path=C:;D:" is a value "C:;D:",
        // while "x;note" is the comment "note", and the text before ';' is dropped.
        size_t p = line.find_first_of(";#[=");
        if (p == std::string::npos) {
            Store(currentKey, line, "", true);
        } else if (line[p] == '[') {
            // The last ']' closes the name, so "[a]b]" names key "a]b". A '[' line with no ']'
            // after it is skipped.
            size_t close = line.rfind(']');
            if (close == std::string::npos || close <= p) continue;
            currentKey = line.substr(p + 1, close - p - 1);
            AppendKey(currentKey);
        } else if (line[p] == '=') {
            Store(currentKey, line.substr(0, p), line.substr(p + 1), true);
        } else if (m_keys.empty()) {
            AddHeaderComment(line.substr(p + 1));
        } else {
            AddKeyComment(currentKey, line.substr(p + 1));
        }
    }
    // True whenever any key is held afterward, including keys that were there before the call.
    return !m_keys.empty();
}

// Header comments come first, then a blank line, then each key with its comments and values and a
// blank line. Every comment is written after ';', so a "#" comment reloads as a ';' one.
bool CIniFile::SaveFile() const {
    std::ofstream out(m_path, std::ios::binary | std::ios::trunc);
    if (!out.is_open()) return false;
    // Each line is flushed as it is written, so what was written before a failed write is already
    // in the file.
    auto put = [&out](const std::string& text) { out << text << "\r\n" << std::flush; };
    for (const std::string& comment : m_headerComments) put(";" + comment);
    if (!m_headerComments.empty()) put("");
    for (size_t k = 0; k < m_keys.size(); ++k) {
        put("[" + m_keyNames[k] + "]");
        const KeyRecord& key = m_keys[k];
        for (const std::string& comment : key.comments) put(";" + comment);
        for (size_t v = 0; v < key.valueNames.size(); ++v) {
            // An empty value is written as a bare name, which LoadFile reads back as that name
            // with an empty value.
            put(key.values[v].empty() ? key.valueNames[v]
                                      : key.valueNames[v] + "=" + key.values[v]);
        }
        put("");
    }
    return true;
}
