// The sectioned ini format of the module and the dialog library's language files: "[name]"
// section lines, "key=value" lines with escapes undone in values, and ";"/"#" comments.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "runtime/IniSection.h"

namespace otrel {

class IniFile {
public:
    IniFile();
    ~IniFile();

    void ClearUp();
    // Replaces the content with the file's; false (content kept) when it cannot be opened,
    // false at the first rejected line (content read so far kept), else true.
    bool Load(const std::string& path);
    // The same over text in memory; an empty text returns false and keeps the content.
    bool Load(const char* text);
    IniSection* GetSection(const std::string& name) const;
    IniSection* CreateSection(const std::string& name);
    // Writes "[%s]\r\n" and the keys of every section; returns the byte count plus one for
    // the terminating NUL (0 without sections). A null buffer asks for the size.
    long Output(char* buffer) const;
    void Dump() const;

    bool _ProcessLine(std::string line, IniSection** pCurSection);
    // 1 section, 2 key/value, 3 comment, 4 any other line.
    static int _ParseLine(const std::string& line, std::string& first, std::string& second);

    size_t SectionCount() const { return m_sections.size(); }

    IniFile(const IniFile&) = delete;
    IniFile& operator=(const IniFile&) = delete;

private:
    std::map<std::string, std::unique_ptr<IniSection>> m_sections;
};

}  // namespace otrel
