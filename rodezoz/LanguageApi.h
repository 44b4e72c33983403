// The language-table functions: the process-wide MultiLanguage object and the functions the
// dialogs (and hosts) call on it, plus the global wrappers the dialog classes use.
#pragma once

#include <string>

#include "rodezoz/MultiLanguage.h"

#define RODEZOZ_EXPORT __attribute__((visibility("default")))

namespace otrel {

RODEZOZ_EXPORT MultiLanguage& ml_getInstance();
RODEZOZ_EXPORT void ml_setPath(const std::string& path);
RODEZOZ_EXPORT void ml_setPrefix(const std::string& prefix);
RODEZOZ_EXPORT bool ml_setCodePage(unsigned long id);
RODEZOZ_EXPORT unsigned long ml_getCodePage();
RODEZOZ_EXPORT std::string ml_getLanguageName();
RODEZOZ_EXPORT std::string ml_getFontFaceName();
RODEZOZ_EXPORT unsigned long ml_getFontHeight();
RODEZOZ_EXPORT bool ml_load(const std::string& path);
RODEZOZ_EXPORT bool ml_loadData(const char* text);

// Text by id, or by key name; the default when there is no such text.
RODEZOZ_EXPORT std::string __(unsigned long id, const char* def);
RODEZOZ_EXPORT std::string ___(const std::string& name, const char* def);

// Wide and multibyte text in the current C locale's encoding; empty on a conversion error.
// A non-zero reset starts every chunk from the initial conversion state.
RODEZOZ_EXPORT std::string ToStringA(const std::wstring& text, unsigned reset);
RODEZOZ_EXPORT std::wstring ToStringW(const std::string& text, unsigned reset);

}  // namespace otrel

RODEZOZ_EXPORT void wx_ml_setPath(const std::string& path);
RODEZOZ_EXPORT void wx_ml_setPrefix(const std::string& prefix);
RODEZOZ_EXPORT void wx_ml_setCodePage(unsigned long id);
RODEZOZ_EXPORT std::string __(unsigned long id, const char* def);
RODEZOZ_EXPORT std::string ___(const std::string& name, const char* def);
