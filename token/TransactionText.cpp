#include "token/TransactionText.h"

#include <tinyxml.h>

#include <cstdint>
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

// The parser recurses once per element it opens (and so does freeing its tree). An element
// can begin only at a '<' that is not followed by '/', '!' or '?', so the count of those bounds
// the depth whatever the parser makes of the text around them (quotes, entities, comments,
// multi-byte characters). Data with more elements than any transaction has is not parsed, so
// that it cannot exhaust the caller's stack.
constexpr size_t kMaxElements = 1024;

// The UTF-8 decoder steps as far as a lead byte says (up to four bytes) before it looks at the
// text again, past the terminator when a lead byte ends the text: the working copy ends in
// four NULs, so no step leaves it.
constexpr size_t kPadding = 4;

size_t ElementStarts(const std::string& s) {
    size_t count = 0;
    for (size_t i = s.find('<'); i != std::string::npos; i = s.find('<', i + 1)) {
        const char next = i + 1 < s.size() ? s[i + 1] : '\0';
        if (next != '/' && next != '!' && next != '?') ++count;
    }
    return count;
}

bool IsWellFormedUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const uint8_t lead = static_cast<uint8_t>(s[i]);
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

enum class XmlRead { Parsed, Malformed, Refused };

// Parses the text as the parser sees it (up to its first NUL) into doc. The UTF-8 decoder
// takes a character's length from its lead byte and steps over the bytes that follow, markup
// included: text that is not well-formed UTF-8 (a client writing GBK, say) is read byte by
// byte instead, so that its markup stays markup and its bytes reach the screen as sent.
XmlRead ReadXml(const char* text, TiXmlDocument* doc) {
    std::string work(text);
    if (ElementStarts(work) > kMaxElements) return XmlRead::Refused;
    const TiXmlEncoding encoding =
        IsWellFormedUtf8(work) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY;
    work.append(kPadding, '\0');
    doc->Parse(work.c_str(), nullptr, encoding);
    return doc->Error() ? XmlRead::Malformed : XmlRead::Parsed;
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

    TiXmlDocument doc;
    const XmlRead read = ReadXml(work.c_str(), &doc);
    if (read == XmlRead::Refused) {
        // Without a SignData start tag it cannot be a transaction: plain data, as any other.
        if (work.find("<SignData") >= close) return 0;
        HM_LOG_ERROR("transaction text has more than %zu elements: not read", kMaxElements);
        return kRefused;
    }
    if (read != XmlRead::Parsed) return 0;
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
    TiXmlDocument doc;
    if (ReadXml(data, &doc) != XmlRead::Parsed) {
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
