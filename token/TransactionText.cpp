#include "token/TransactionText.h"

#include <tinyxml.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/MessageLogger.h"
#include "token/XmlShape.h"

namespace {

// The value of a node's first child when that is a text node with a non-empty value.
const char* FirstText(const TiXmlNode* node) {
    const TiXmlNode* child = node->FirstChild();
    if (!child || !child->ToText()) return nullptr;
    const char* value = child->Value();
    return value && *value ? value : nullptr;
}

// What is read as a transaction is bounded far above any real one (a transaction is a few
// lines for the token's screen; a bulk payment some thousand fields three levels deep) and far
// below what would cost the parse visible time or the caller's stack:
// - 64 levels of elements: the parser recurses once per level (and so does freeing its tree),
//   some 230 bytes of stack a level, so a text at the bound needs about 15 KB, well within a
//   128 KiB thread stack beside the caller's own frames;
// - 64 attributes on one element: the parser checks each new attribute against every earlier
//   one of its element, so their count squared is what it costs;
// - 128 KiB read from the first '<' (a thousand times a real transaction; the bulk payment
//   of 5,000 short fields fits): the parse's time and memory grow with the text, some 20 ms
//   for the costliest shape at the bound (thousands of empty elements) on an idle machine.
// The shape is measured first, without the parser's recursion, as the parser reads the text:
// tags inside comments, CDATA sections and attribute values are no elements.
constexpr XmlShapeLimits kTransactionLimits = {64, 64, 128 * 1024};

// The UTF-8 decoder steps as far as a lead byte says (up to four bytes) before it looks at the
// text again, past the terminator when a lead byte ends the text: the working copy ends in
// four NULs, so no step leaves it.
constexpr size_t kPadding = 4;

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

// Parsed: doc holds the document. NotRead: the text fails the check (plain data).
// Refused: a SignData text beyond the bounds.
enum class XmlRead { Parsed, NotRead, Refused };

// Parses the text as the parser sees it (up to its first NUL) into doc, when its shape is
// within the bounds. The UTF-8 decoder takes a character's length from its lead byte and
// steps over the bytes that follow, markup included: text that is not well-formed UTF-8 (a
// client writing GBK, say) is read byte by byte instead, so that its markup stays markup and
// its bytes reach the screen as sent.
XmlRead ReadXml(const char* text, TiXmlDocument* doc) {
    std::string work(text);
    const TiXmlEncoding encoding =
        IsWellFormedUtf8(work) ? TIXML_ENCODING_UTF8 : TIXML_ENCODING_LEGACY;
    work.append(kPadding, '\0');
    const XmlShape shape = ReadXmlShape(work.c_str(), encoding, kTransactionLimits);
    if (shape.end == XmlShape::End::Exceeded) {
        // The document's first element is its root; before it is reached, a text without a
        // SignData start tag cannot be a transaction.
        const bool signData = shape.rootSeen ? shape.root == "SignData"
                                             : work.find("<SignData") != std::string::npos;
        if (!signData) return XmlRead::NotRead;
        HM_LOG_ERROR("transaction text beyond %zu levels, %zu attributes on an element or %zu "
                     "bytes: not read",
                     kTransactionLimits.maxDepth, kTransactionLimits.maxAttributes,
                     kTransactionLimits.maxLength);
        return XmlRead::Refused;
    }
    doc->Parse(work.c_str(), nullptr, encoding);
    return doc->Error() ? XmlRead::NotRead : XmlRead::Parsed;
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
    if (const TransactionReadAhead* ahead = TransactionReadAhead::Find(data, length)) {
        m_text = ahead->Text();
        return ahead->Answer();
    }
    m_text.clear();
    const std::string_view all(reinterpret_cast<const char*>(data), length);
    const size_t start = all.find('<');
    if (start == std::string_view::npos) return 0;
    const std::string_view from = all.substr(start);
    const size_t close = from.find("</SignData");
    if (close == std::string_view::npos) return 0;
    const size_t end = from.find('>', close);
    if (end == std::string_view::npos) return 0;
    const std::string work(from.substr(0, end + 1));

    TiXmlDocument doc;
    const XmlRead read = ReadXml(work.c_str(), &doc);
    if (read == XmlRead::Refused) return kRefused;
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

namespace {

// The read-aheads of this thread, innermost first.
thread_local const TransactionReadAhead* t_readAhead = nullptr;

}  // namespace

TransactionReadAhead::TransactionReadAhead(const CK_BYTE* data, CK_ULONG length)
    : m_data(data), m_length(length), m_outer(t_readAhead) {
    m_answer = m_text.Build(data, length);
    t_readAhead = this;
}

TransactionReadAhead::~TransactionReadAhead() { t_readAhead = m_outer; }

const TransactionReadAhead* TransactionReadAhead::Find(const CK_BYTE* data, CK_ULONG length) {
    for (const TransactionReadAhead* ahead = t_readAhead; ahead; ahead = ahead->m_outer) {
        if (ahead->m_data && ahead->m_length == length &&
            (ahead->m_data == data || memcmp(ahead->m_data, data, length) == 0)) {
            return ahead;
        }
    }
    return nullptr;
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
