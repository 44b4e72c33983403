/*
 * Keeps one section's keys in a byte-ordered map. Adding never overwrites, and SetString erases
 * first so that it replaces. Numeric ids become text keys through IdKey, so id and text lookups
 * share one map. Output is called once with a null buffer to size the text, then again to fill it.
 */
#include "runtime/IniSection.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace otrel {

const char* const kIniMissingKey = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";

IniSection::IniSection(const std::string& name) : m_name(name) {}

IniSection::~IniSection() = default;

std::string IniSection::IdKey(unsigned long id) {
    char key[20];
    // Keeps the low 32 bits and prints them as signed, so id 4294967295 becomes the key "-1"; the
    // longest result, "-2147483648", fits in 20 bytes.
    snprintf(key, sizeof(key), "%d", static_cast<int>(static_cast<uint32_t>(id)));
    return key;
}

bool IniSection::AddKeyValue(const std::string& key, const std::string& value) {
    return m_keys.emplace(key, value).second;
}

bool IniSection::AddKeyValue(unsigned long id, const std::string& value) {
    return AddKeyValue(IdKey(id), value);
}

std::string IniSection::GetString(const std::string& key) const {
    auto it = m_keys.find(key);
    return it != m_keys.end() ? it->second : std::string(kIniMissingKey);
}

std::string IniSection::GetString(unsigned long id) const { return GetString(IdKey(id)); }

bool IniSection::SetString(const std::string& key, const std::string& value) {
    // Erasing first makes the emplace always insert, so the call always returns true.
    m_keys.erase(key);
    return AddKeyValue(key, value);
}

// Writes no terminating NUL, so the buffer needs exactly the count a null call returns; key "a"
// with value "bc" adds "a=bc\r\n", 1 + 2 + 3 = 6 bytes.
long IniSection::Output(char* buffer) const {
    long count = 0;
    for (const auto& [key, value] : m_keys) {
        if (buffer != nullptr) {
            char* at = buffer + count;
            memcpy(at, key.data(), key.size());
            at[key.size()] = '=';
            memcpy(at + key.size() + 1, value.data(), value.size());
            memcpy(at + key.size() + 1 + value.size(), "\r\n", 2);
        }
        count += static_cast<long>(key.size() + value.size() + 3);
    }
    return count;
}

void IniSection::Dump() const {
    for (const auto& [key, value] : m_keys) printf("   [%s]=[%s]\n", key.c_str(), value.c_str());
}

}  // namespace otrel
