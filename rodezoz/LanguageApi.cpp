/*
 * Forwards the otrel language functions to one function-local MultiLanguage, created on first use,
 * and converts between wide and multibyte text in chunks with the C library's restartable
 * converters. The global wrappers at the end rebuild each string from its c_str(), so only the
 * text before any embedded NUL is passed on or returned.
 */
#include "rodezoz/LanguageApi.h"

#include <cwchar>
#include <vector>

namespace otrel {

MultiLanguage& ml_getInstance() {
    static MultiLanguage instance;
    return instance;
}

void ml_setPath(const std::string& path) { ml_getInstance().SetPath(path); }

void ml_setPrefix(const std::string& prefix) { ml_getInstance().SetPrefix(prefix); }

bool ml_setCodePage(unsigned long id) { return ml_getInstance().SetCodePage(id); }

unsigned long ml_getCodePage() { return ml_getInstance().CodePage(); }

std::string ml_getLanguageName() { return ml_getInstance().LanguageName(); }

std::string ml_getFontFaceName() { return ml_getInstance().FontFaceName(); }

unsigned long ml_getFontHeight() { return ml_getInstance().FontHeight(); }

bool ml_load(const std::string& path) { return ml_getInstance().Load(path); }

bool ml_loadData(const char* text) { return ml_getInstance().LoadData(text); }

std::string __(unsigned long id, const char* def) { return ml_getInstance().Lookup(id, def); }

std::string ___(const std::string& name, const char* def) {
    return ml_getInstance().Lookup(name, def);
}

namespace {

// Each conversion writes at most kChunk - 1 units into a zero-filled buffer. A 5000-character
// ASCII string goes through in chunks of 2047, 2047 and 906.
constexpr size_t kChunk = 2048;

// Converts chunk by chunk while at least one character of the rest converts.
template <typename To, typename From, typename Convert>
std::basic_string<To> ConvertChunks(const std::basic_string<From>& text, unsigned reset,
                                    Convert convert) {
    // The conversion state persists per thread across chunks and calls, so a stateful encoding
    // carries on where it stopped unless reset is non-zero.
    static thread_local std::mbstate_t persistent{};
    std::basic_string<To> result;
    const From* rest = text.c_str();
    std::vector<To> buffer(kChunk);
    // The converter sets rest to null once it reaches the terminator, which ends the loop.
    while (rest && *rest) {
        std::fill(buffer.begin(), buffer.end(), To());
        if (reset) persistent = std::mbstate_t{};
        const size_t done = convert(buffer.data(), &rest, kChunk - 1, &persistent);
        // An invalid sequence discards everything converted so far.
        if (done == static_cast<size_t>(-1)) return {};
        // Nothing of the rest converted, so the text gathered so far is returned.
        if (done == 0) break;
        result.append(buffer.data(), done);
    }
    return result;
}

}  // namespace

std::string ToStringA(const std::wstring& text, unsigned reset) {
    return ConvertChunks<char>(text, reset, std::wcsrtombs);
}

std::wstring ToStringW(const std::string& text, unsigned reset) {
    return ConvertChunks<wchar_t>(text, reset, std::mbsrtowcs);
}

}  // namespace otrel

void wx_ml_setPath(const std::string& path) { otrel::ml_setPath(std::string(path.c_str())); }

void wx_ml_setPrefix(const std::string& prefix) {
    otrel::ml_setPrefix(std::string(prefix.c_str()));
}

void wx_ml_setCodePage(unsigned long id) { otrel::ml_setCodePage(id); }

std::string __(unsigned long id, const char* def) {
    return std::string(otrel::__(id, def).c_str());
}

std::string ___(const std::string& name, const char* def) {
    return std::string(otrel::___(name, def).c_str());
}
