/*
 * Parses sectioned ini text from a file or from memory line by line. _ParseLine classifies each
 * line, and _ProcessLine opens sections and adds keys to the current one. Sections sit in a
 * std::map keyed by name, so Output and Dump list them in name order rather than file order. Both
 * Load forms clear the content first.
 */
#include "runtime/IniFile.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "runtime/IniText.h"

namespace otrel {

namespace {

enum LineKind { kSectionLine = 1, kKeyLine = 2, kCommentLine = 3, kOtherLine = 4 };

// For each of r, n and t, a backslash before the letter becomes the control character. A doubled
// backslash before the letter is parked under "\x01" and restored afterward, so `a\nb` gets a
// newline, while `a\\nb` ends as the text `a\nb`.
void UnescapeValue(std::string& value) {
    static const struct {
        char letter;
        char control;
    } kEscapes[] = {{'r', '\r'}, {'n', '\n'}, {'t', '\t'}};
    for (const auto& e : kEscapes) {
        const std::string doubled = std::string("\\\\") + e.letter;
        // A doubled backslash before the letter is kept apart while the single form is
        // turned into its control character.
        ReplaceString(value, doubled, "\x01");
        ReplaceString(value, std::string("\\") + e.letter, std::string(1, e.control));
        ReplaceString(value, "\x01", doubled);
    }
    // Collapsing the doubled backslashes last turns the restored "\\n" into a literal backslash
    // followed by n.
    ReplaceString(value, "\\\\", "\\");
}

}  // namespace

IniFile::IniFile() = default;

IniFile::~IniFile() { ClearUp(); }

void IniFile::ClearUp() { m_sections.clear(); }

int IniFile::_ParseLine(const std::string& line, std::string& first, std::string& second) {
    std::string text = line;
    RemoveSpaceChar(text, 1);
    if (!text.empty() && (text[0] == ';' || text[0] == '#')) return kCommentLine;
    if (!text.empty() && text[0] == '[') {
        size_t close = text.rfind(']');
        // Without a closing bracket the line names nothing: it is ignored.
        if (close == std::string::npos) return kOtherLine;
        // Takes the text between '[' and the last ']'. "[]" gives an empty name, which
        // CreateSection refuses, so the load fails.
        first = text.substr(1, close - 1);
        return kSectionLine;
    }
    size_t eq = text.find('=');
    // A line that is neither a section, a comment nor a key line is kind 4 and is passed over.
    if (eq == std::string::npos) return kOtherLine;
    first = text.substr(0, eq);
    RemoveSpaceChar(first, 3);
    // Splits at the first '=', so "k=a=b" gives key "k" and value "a=b".
    second = text.substr(eq + 1);
    UnescapeValue(second);
    return kKeyLine;
}

bool IniFile::_ProcessLine(std::string line, IniSection** pCurSection) {
    if (line.empty()) return true;
    std::string first, second;
    switch (_ParseLine(line, first, second)) {
        case kSectionLine: {
            // A repeated name returns the existing section, so keys of a later "[x]" join the
            // earlier one.
            IniSection* section = CreateSection(first);
            if (section == nullptr) return false;
            *pCurSection = section;
            return true;
        }
        case kKeyLine:
            // A key must belong to a section: a key line before the first section is refused.
            if (pCurSection == nullptr || *pCurSection == nullptr) return false;
            // A key that AddKeyValue rejects ends the load with false.
            return (*pCurSection)->AddKeyValue(first, second);
        default:
            return true;
    }
}

bool IniFile::Load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return false;
    ClearUp();
    IniSection* current = nullptr;
    std::string line;
    while (std::getline(in, line)) {
        // A CRLF blank line is left as "\r", not empty, and goes on to _ProcessLine.
        if (line.empty()) continue;
        if (!_ProcessLine(line, &current)) return false;
    }
    return true;
}

// Splits on '\n'; empty segments are skipped, and a last segment without a newline is still
// processed.
bool IniFile::Load(const char* text) {
    if (text == nullptr || text[0] == '\0') return false;
    ClearUp();
    IniSection* current = nullptr;
    const char* at = text;
    while (*at != '\0') {
        const char* end = strchr(at, '\n');
        size_t length = end != nullptr ? static_cast<size_t>(end - at) : strlen(at);
        if (length > 0 && !_ProcessLine(std::string(at, length), &current)) return false;
        if (end == nullptr) break;
        at = end + 1;
    }
    return true;
}

IniSection* IniFile::GetSection(const std::string& name) const {
    auto it = m_sections.find(name);
    return it != m_sections.end() ? it->second.get() : nullptr;
}

IniSection* IniFile::CreateSection(const std::string& name) {
    if (name.empty()) return nullptr;
    // operator[] inserts an empty slot for a new name, and it is filled just below.
    auto& slot = m_sections[name];
    if (!slot) slot = std::make_unique<IniSection>(name);
    return slot.get();
}

// Meant for two passes: first with null to get the size, then with a buffer of that size. Each
// section header takes name.size()+4 bytes ('[', the name, "]\r\n"); "ab" takes 6. Its keys follow
// at once, and the +1 covers the NUL.
long IniFile::Output(char* buffer) const {
    if (m_sections.empty()) return 0;
    long count = 0;
    for (const auto& [name, section] : m_sections) {
        if (buffer != nullptr) {
            char* at = buffer + count;
            at[0] = '[';
            memcpy(at + 1, name.data(), name.size());
            memcpy(at + 1 + name.size(), "]\r\n", 3);
        }
        count += static_cast<long>(name.size() + 4);
        count += section->Output(buffer != nullptr ? buffer + count : nullptr);
    }
    if (buffer != nullptr) buffer[count] = '\0';
    return count + 1;
}

// Prints to stdout: each section's name, then whatever that section's Dump prints.
void IniFile::Dump() const {
    printf("\n\n========= DUMP IniFile =========\n");
    if (m_sections.empty()) {
        printf(".... Nothing to dump ....\n========= End of DUMP =========\n");
        return;
    }
    for (const auto& [name, section] : m_sections) {
        printf("[%s]\n", name.c_str());
        if (section) section->Dump();
    }
    printf("========= End of DUMP =========\n");
}

}  // namespace otrel
