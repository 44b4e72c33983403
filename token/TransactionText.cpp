#include "token/TransactionText.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/MessageLogger.h"

namespace {

// The value of a node's first child when that is a text node with a non-empty value.
const char* FirstText(const TiXmlNode* node) {
    const TiXmlNode* child = node->FirstChild();
    if (!child || !child->ToText()) return nullptr;
    const char* value = child->Value();
    return value && *value ? value : nullptr;
}

// The XML parser recurses once per nesting level (and so does freeing its tree): data nested
// deeper than any transaction is refused before it is parsed, so that it cannot exhaust the
// caller's stack.
constexpr size_t kMaxNesting = 256;

size_t SkipPast(const std::string& s, size_t from, const char* end) {
    const size_t at = s.find(end, from);
    return at == std::string::npos ? s.size() : at + std::strlen(end);
}

// The parser decodes multi-byte characters by their lead byte and steps over what it takes for
// continuation bytes, while the nesting guard reads byte by byte: both see the same characters
// only in well-formed UTF-8, so nothing else reaches the parser.
bool IsWellFormedUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t lead = static_cast<uint8_t>(s[i]);
        if (lead == 0) return false;
        size_t follow = 0;
        if (lead < 0x80) {
            follow = 0;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
        } else {
            return false;
        }
        if (follow > s.size() - i - 1) return false;
        for (size_t k = 1; k <= follow; ++k) {
            if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

bool NestingWithinBound(const std::string& s) {
    size_t depth = 0;
    for (size_t i = s.find('<'); i < s.size(); i = s.find('<', i)) {
        if (s.compare(i, 4, "<!--") == 0) {
            i = SkipPast(s, i + 4, "-->");
        } else if (s.compare(i, 9, "<![CDATA[") == 0) {
            i = SkipPast(s, i + 9, "]]>");
        } else if (s.compare(i, 2, "</") == 0) {
            if (depth > 0) --depth;
            i = SkipPast(s, i + 2, ">");
        } else if (s.compare(i, 2, "<?") == 0 || s.compare(i, 2, "<!") == 0) {
            i = SkipPast(s, i + 2, ">");
        } else {
            // A start tag: its end is the first '>' outside a quoted attribute value.
            char quote = 0;
            size_t j = i + 1;
            for (; j < s.size(); ++j) {
                const char c = s[j];
                if (quote) {
                    if (c == quote) quote = 0;
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '>') {
                    break;
                }
            }
            if (j >= s.size()) return true;  // never closed: the parser stops there too
            if (s[j - 1] != '/' && ++depth > kMaxNesting) return false;
            i = j + 1;
        }
    }
    return true;
}

}  // namespace

int TransactionText::Parse(int mode, const CK_BYTE* data, CK_ULONG length) {
    if (mode == 1) return Build(data, length);
    if (mode == 2) {
        if (!data) return 0;
        std::string text(reinterpret_cast<const char*>(data), length);
        return BuildNamedTransactionText(text.c_str());
    }
    return 0;
}

int TransactionText::Build(const CK_BYTE* data, CK_ULONG length) {
    if (!data || length == 0) return 0;
    m_text.clear();
    std::string work(reinterpret_cast<const char*>(data), length);
    const size_t start = work.find('<');
    if (start == std::string::npos) return 0;
    work.erase(0, start);
    const size_t close = work.find("</SignData");
    if (close == std::string::npos) return 0;
    const size_t end = work.find('>', close);
    if (end == std::string::npos) return 0;
    work.erase(end + 1);
    if (!IsWellFormedUtf8(work) || !NestingWithinBound(work)) return 0;

    TiXmlDocument doc;
    doc.Parse(work.c_str(), nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) return 0;
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "SignData") return 0;

    for (const TiXmlNode* child = root->FirstChild(); child; child = child->NextSibling()) {
        const std::string name = child->Value() ? child->Value() : "";
        if (name == "TradeType") {
            if (const char* text = FirstText(child)) m_text += text;
            m_text += "\n";
        } else if (name == "Fields") {
            for (const TiXmlNode* field = child->FirstChild(); field;
                 field = field->NextSibling()) {
                if (const char* text = FirstText(field)) m_text += text;
            }
            m_text += "\n";
        }
    }
    return 1;
}

int BuildNamedTransactionText(const char* data) {
    if (!data) return 0;
    if (!IsWellFormedUtf8(data) || !NestingWithinBound(data)) {
        HM_LOG_ERROR("xml Parse error ");
        return 0;
    }
    TiXmlDocument doc;
    doc.Parse(data, nullptr, TIXML_ENCODING_UTF8);
    if (doc.Error()) {
        HM_LOG_ERROR("xml Parse error ");
        return 0;
    }
    const TiXmlElement* root = doc.RootElement();
    if (!root || std::string(root->Value()) != "SignData") return 0;
    std::string text;
    for (const TiXmlNode* child = root->FirstChild(); child; child = child->NextSibling()) {
        const bool fields = child->Value() && std::string(child->Value()) == "Fields";
        AppendNamedElementText(child, fields, text);
    }
    return 1;
}

void AppendNamedElementText(const TiXmlNode* node, bool insideFields, std::string& out) {
    const TiXmlElement* element = node ? node->ToElement() : nullptr;
    if (!element) return;
    const char* name = element->Attribute("name");
    if (name && *name) {
        if (!insideFields) {
            out += name;
            out += "\r\n";
        } else {
            const TiXmlNode* child = element->FirstChild();
            const TiXmlText* text = child ? child->ToText() : nullptr;
            if (text && !text->CDATA()) {
                out += name;
                out += text->Value();
                out += "\n";
            }
        }
    }
    for (const TiXmlNode* child = element->FirstChild(); child; child = child->NextSibling())
        AppendNamedElementText(child, insideFields, out);
}
