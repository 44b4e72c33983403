// Texts of the dialogs by numeric id, from the language file of the chosen language
// ("<folder>/<prefix>_<id>.lng"), with the caller's built-in English text as the fallback
// for a missing file, a file that is not valid, or a missing id.
#pragma once

#include <string>

#include "runtime/IniFile.h"

namespace otrel {

class MultiLanguage {
public:
    // "Not set": no language id has been chosen yet.
    static constexpr unsigned long kCodePageNotSet = 0x1FFFFFFF;
    static constexpr unsigned long kEnglish = 1033;

    MultiLanguage() = default;
    virtual ~MultiLanguage() = default;
    MultiLanguage(const MultiLanguage&) = delete;
    MultiLanguage& operator=(const MultiLanguage&) = delete;

    void SetPath(const std::string& path) { m_strPath = path; }
    void SetPrefix(const std::string& prefix) { m_strPrefix = prefix; }
    // Chooses the language and loads its file.
    bool SetCodePage(unsigned long id);

    void Initialize();
    bool Load(const std::string& path);
    bool Load(const std::string& name, unsigned long id);
    bool LoadData(const char* text);

    std::string GetString(unsigned long id, const std::string& def);
    std::string GetString(const std::string& key, const std::string& def);
    unsigned long GetNumber(const std::string& key, unsigned long def);
    unsigned long GetNumber(unsigned long id, unsigned long def);

    // A text for the dialogs: the default while no valid file is loaded or the id is missing.
    std::string Lookup(unsigned long id, const char* def);
    std::string Lookup(const std::string& key, const char* def);

    // Running the lazy initialisation first, as every getter of the language does.
    unsigned long CodePage();
    std::string LanguageName();
    std::string FontFaceName();
    unsigned long FontHeight();

    bool _PostLoad();
    bool _UseSection(const std::string& name);

private:
    void Reset();
    void InitializeOnce();
    template <typename Key>
    std::string ReadString(const Key& key, const std::string& def);

    IniFile m_iniFile;
    IniSection* m_pCurSection = nullptr;
    bool m_bUseDefault = true;
    bool m_bInitialized = false;
    bool m_bLoaded = false;
    std::string m_strPath;
    std::string m_strPrefix;
    unsigned long m_nCodePage = kCodePageNotSet;
    std::string m_strLanguage = "English";
    unsigned long m_nFontHeight = 8;
    std::string m_strFontFace = "Tahoma";
};

}  // namespace otrel
