// Key/value ini file kept in memory as ordered lists: key lines "[name]", value lines
// "name=value" (or a bare name), comments after ";" or "#". Names compare after case folding;
// every operation addresses a key and a value by name or by position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CIniFile {
public:
    explicit CIniFile(const std::string& path = "");
    virtual ~CIniFile();

    void SetPath(const std::string& path) { m_path = path; }
    const std::string& GetPath() const { return m_path; }
    // Adds the file's content to what the object holds; true when it then holds a key.
    bool LoadFile();
    bool SaveFile() const;
    void Clear();

    int64_t FindKeyIndex(const std::string& keyName) const;
    int64_t FindValueIndex(uint32_t keyIndex, const std::string& valueName) const;
    std::string KeyNameAt(uint32_t keyIndex) const;
    uint32_t ValueCount(uint32_t keyIndex) const;
    uint32_t ValueCount(const std::string& keyName) const;
    std::string ValueNameAt(uint32_t keyIndex, uint32_t valueIndex) const;
    std::string ValueNameAt(const std::string& keyName, uint32_t valueIndex) const;
    std::string ValueAt(uint32_t keyIndex, uint32_t valueIndex, const std::string& fallback) const;
    std::string Lookup(const std::string& keyName, const std::string& valueName,
                       const std::string& fallback) const;
    int LookupInt(const std::string& keyName, const std::string& valueName, int fallback) const;
    double LookupDouble(const std::string& keyName, const std::string& valueName,
                        double fallback) const;
    // sscanf of the value with the caller's format into up to sixteen targets (null where the
    // format has fewer conversions); 0 for a missing or empty value.
    int LookupScan(const std::string& keyName, const std::string& valueName, const char* format,
                   void* t0 = nullptr, void* t1 = nullptr, void* t2 = nullptr, void* t3 = nullptr,
                   void* t4 = nullptr, void* t5 = nullptr, void* t6 = nullptr, void* t7 = nullptr,
                   void* t8 = nullptr, void* t9 = nullptr, void* t10 = nullptr, void* t11 = nullptr,
                   void* t12 = nullptr, void* t13 = nullptr, void* t14 = nullptr,
                   void* t15 = nullptr) const;

    uint32_t AppendKey(const std::string& keyName);
    bool Store(const std::string& keyName, const std::string& valueName, const std::string& value,
               bool create = true);
    bool StoreAt(uint32_t keyIndex, uint32_t valueIndex, const std::string& value);
    bool StoreInt(const std::string& keyName, const std::string& valueName, int value,
                  bool create = true);
    bool StoreDouble(const std::string& keyName, const std::string& valueName, double value,
                     bool create = true);
    // The formatted text is cut to 2047 characters.
    bool StoreFormatted(const std::string& keyName, const std::string& valueName,
                        const char* format, ...) __attribute__((format(printf, 4, 5)));
    bool RemoveValue(const std::string& keyName, const std::string& valueName);
    bool RemoveKey(const std::string& keyName);

    void AddHeaderComment(const std::string& comment);
    uint32_t HeaderCommentCount() const { return static_cast<uint32_t>(m_headerComments.size()); }
    std::string HeaderCommentAt(uint32_t index) const;
    bool RemoveHeaderComment(uint32_t index);
    bool AddKeyComment(uint32_t keyIndex, const std::string& comment);
    bool AddKeyComment(const std::string& keyName, const std::string& comment);
    uint32_t KeyCommentCount(uint32_t keyIndex) const;
    uint32_t KeyCommentCount(const std::string& keyName) const;
    std::string KeyCommentAt(uint32_t keyIndex, uint32_t commentIndex) const;
    std::string KeyCommentAt(const std::string& keyName, uint32_t commentIndex) const;
    bool RemoveKeyComment(uint32_t keyIndex, uint32_t commentIndex);
    bool RemoveKeyComment(const std::string& keyName, uint32_t commentIndex);
    bool ClearKeyComments(uint32_t keyIndex);
    bool ClearKeyComments(const std::string& keyName);

    uint32_t KeyCount() const { return static_cast<uint32_t>(m_keyNames.size()); }
    std::string FoldCase(const std::string& text) const;

private:
    struct KeyRecord {
        std::vector<std::string> valueNames;
        std::vector<std::string> values;
        std::vector<std::string> comments;
    };
    const KeyRecord* KeyAt(uint32_t keyIndex) const;
    KeyRecord* KeyAt(uint32_t keyIndex);
    uint32_t KeyIndexOr(const std::string& keyName, uint32_t missing) const;

    bool m_foldCase = true;
    std::string m_path;
    std::vector<KeyRecord> m_keys;
    std::vector<std::string> m_keyNames;
    std::vector<std::string> m_headerComments;
};
