/*
 * Reads a language file (an ini text with a settings section and a strings section) and answers
 * texts and numbers from it, with the caller's value as the fallback. Load by name and id builds
 * the file path and calls Load by path. That, like LoadData, parses the ini, and then _PostLoad
 * checks the settings and points the current section at strings. The public getters and Lookup
 * first run InitializeOnce, which derives any unset path or prefix from the working directory and
 * tries one load. Until a load succeeds, m_bUseDefault stays true and Lookup returns the caller's
 * default.
 */
#include "rodezoz/MultiLanguage.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace otrel {

namespace {

// What the ini reader answers for a key that the section does not hold.
constexpr char kMissingKey[] = "DEFAULT_F94174A7C1D94A0E9D57739193CF18CC";
// Sentinel default for GetNumber, so a missing number can be told apart from any value the file
// gives; _PostLoad compares against it.
constexpr unsigned long kNoNumber = 4294967295UL;

// A value equal to the reader's missing-key answer counts as absent, whatever default the caller
// gave.
bool IsMissing(const std::string& value) { return value == kMissingKey; }

}  // namespace

// Returns to the built-in English state with no current section, so readers return defaults and
// Lookup its fallback until a load completes.
void MultiLanguage::Reset() {
    m_bLoaded = false;
    m_pCurSection = nullptr;
    m_nCodePage = kEnglish;
    m_strLanguage = "English";
    m_bUseDefault = true;
}

bool MultiLanguage::SetCodePage(unsigned long id) {
    m_nCodePage = id;
    return Load(m_strPrefix, id);
}

// Example: path "/opt/lang", name "app" and id 1049 give "/opt/lang/app_1049.lng". An empty path
// fails right after Reset, leaving the English defaults.
bool MultiLanguage::Load(const std::string& name, unsigned long id) {
    Reset();
    if (m_strPath.empty()) return false;
    std::string path = m_strPath;
    if (path.back() != '\\') path += '/';
    path += name + "_" + std::to_string(id) + ".lng";
    return Load(path);
}

// Reset comes first, so a failed load never leaves the previous file's strings reachable; a parsed
// file whose settings fail is reset again.
bool MultiLanguage::Load(const std::string& path) {
    Reset();
    if (!m_iniFile.Load(path)) return false;
    if (!_PostLoad()) {
        Reset();
        return false;
    }
    m_bUseDefault = false;
    m_bLoaded = true;
    return true;
}

// Like Load by path but from text in memory; it also marks the object initialised, so
// InitializeOnce will not replace this data from disk.
bool MultiLanguage::LoadData(const char* text) {
    Reset();
    if (!text || !m_iniFile.Load(text)) return false;
    if (!_PostLoad()) {
        Reset();
        return false;
    }
    m_bUseDefault = false;
    m_bLoaded = true;
    m_bInitialized = true;
    return true;
}

bool MultiLanguage::_PostLoad() {
    // Set before the checks because _UseSection and ReadString answer nothing while m_bLoaded is
    // false.
    m_bLoaded = true;
    const bool ok = [this] {
        if (!_UseSection("settings")) return false;
        // A missing CodePage yields kNoNumber and rejects the file; Language below is required the
        // same way.
        m_nCodePage = GetNumber("CodePage", kNoNumber);
        if (m_nCodePage == kNoNumber) return false;
        const std::string language = GetString("Language", kMissingKey);
        if (IsMissing(language)) return false;
        m_strLanguage = language;
        // FontFace and FontHeight are optional; missing ones become Tahoma and 8.
        m_strFontFace = GetString("FontFace", "Tahoma");
        m_nFontHeight = GetNumber("FontHeight", kNoNumber);
        if (m_nFontHeight == kNoNumber) m_nFontHeight = 8;
        // Later lookups read from the strings section, so a file without it fails.
        return _UseSection("strings");
    }();
    // The caller resets on failure; clearing m_bLoaded here keeps readers on defaults until then.
    if (!ok) m_bLoaded = false;
    return ok;
}

bool MultiLanguage::_UseSection(const std::string& name) {
    if (!m_bLoaded) return false;
    IniSection* section = m_iniFile.GetSection(name);
    if (!section) return false;
    m_pCurSection = section;
    return true;
}

void MultiLanguage::Initialize() {
    m_pCurSection = nullptr;
    m_bUseDefault = true;
    // Set before any work, so InitializeOnce never retries, even when the directory lookup or the
    // load fails.
    m_bInitialized = true;
    if (m_strPath.empty() || m_strPrefix.empty()) {
        // Derive what is missing from the working directory, as "<folder>\<prefix>.<ext>".
        char cwd[4096];
        if (!getcwd(cwd, sizeof cwd)) return;
        const std::string dir = cwd;
        // Example: working directory C:\apps\tool.d gives path C:\apps and prefix tool. Without a
        // dot the whole last part is the prefix; without a backslash nothing is derived or loaded.
        const size_t slash = dir.rfind('\\');
        if (slash == std::string::npos) return;
        if (m_strPath.empty()) m_strPath = dir.substr(0, slash);
        if (m_strPrefix.empty()) {
            const std::string rest = dir.substr(slash + 1);
            m_strPrefix = rest.substr(0, rest.rfind('.'));
        }
    }
    // Loads only once a language id is chosen; with kCodePageNotSet the object stays on defaults.
    if (!m_strPath.empty() && !m_strPrefix.empty() && m_nCodePage != kCodePageNotSet)
        Load(m_strPrefix, m_nCodePage);
}

void MultiLanguage::InitializeOnce() {
    // Runs Initialize at most once, and not at all after a successful Load or LoadData.
    if (!m_bInitialized && !m_bLoaded) Initialize();
}

template <typename Key>
std::string MultiLanguage::ReadString(const Key& key, const std::string& def) {
    // Returns defaults until a file is loaded and a section chosen. The same template serves
    // numeric ids and string keys through the section's matching GetString overload.
    if (!m_bLoaded || !m_pCurSection) return def;
    std::string value = m_pCurSection->GetString(key);
    return IsMissing(value) ? def : value;
}

std::string MultiLanguage::GetString(unsigned long id, const std::string& def) {
    return ReadString(id, def);
}

std::string MultiLanguage::GetString(const std::string& key, const std::string& def) {
    return ReadString(key, def);
}

unsigned long MultiLanguage::GetNumber(const std::string& key, unsigned long def) {
    const std::string value = ReadString(key, kMissingKey);
    // Reads with the sentinel as default so absence is told from a value. Present text goes
    // through atol, so "12" gives 12 and non-numeric text gives 0.
    return IsMissing(value) ? def : static_cast<unsigned long>(std::atol(value.c_str()));
}

unsigned long MultiLanguage::GetNumber(unsigned long id, unsigned long def) {
    const std::string value = ReadString(id, kMissingKey);
    return IsMissing(value) ? def : static_cast<unsigned long>(std::atol(value.c_str()));
}

std::string MultiLanguage::Lookup(unsigned long id, const char* def) {
    InitializeOnce();
    // A null default becomes the empty string.
    const std::string fallback = def ? def : "";
    // While no file has loaded, the caller's text is returned without touching the ini data.
    return m_bUseDefault ? fallback : GetString(id, fallback);
}

std::string MultiLanguage::Lookup(const std::string& key, const char* def) {
    InitializeOnce();
    const std::string fallback = def ? def : "";
    return m_bUseDefault ? fallback : GetString(key, fallback);
}

unsigned long MultiLanguage::CodePage() {
    InitializeOnce();
    return m_nCodePage;
}

std::string MultiLanguage::LanguageName() {
    InitializeOnce();
    return m_strLanguage;
}

std::string MultiLanguage::FontFaceName() {
    InitializeOnce();
    return m_strFontFace;
}

unsigned long MultiLanguage::FontHeight() {
    InitializeOnce();
    return m_nFontHeight;
}

}  // namespace otrel
