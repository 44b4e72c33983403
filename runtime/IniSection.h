// One section of a sectioned ini file: a name and its keys, ordered byte by byte.
#pragma once

#include <map>
#include <string>

namespace otrel {

// The text that GetString returns for a key the section lacks.
extern const char* const kIniMissingKey;  // "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC"

class IniSection {
public:
    explicit IniSection(const std::string& name);
    ~IniSection();

    // Inserts when the key is absent (true); an existing key keeps its value (false).
    bool AddKeyValue(const std::string& key, const std::string& value);
    // The key is the low 32 bits of `id` printed as a signed int.
    bool AddKeyValue(unsigned long id, const std::string& value);
    std::string GetString(const std::string& key) const;
    std::string GetString(unsigned long id) const;
    bool SetString(const std::string& key, const std::string& value);
    // Writes "%s=%s\r\n" for every key when `buffer` is not null; returns the byte count.
    long Output(char* buffer) const;
    void Dump() const;

    const std::string& GetName() const { return m_name; }
    const std::map<std::string, std::string>& GetKeys() const { return m_keys; }

    static std::string IdKey(unsigned long id);

private:
    std::string m_name;
    std::map<std::string, std::string> m_keys;
};

}  // namespace otrel
