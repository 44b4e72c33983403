#include "token/XmlShape.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace {

// TinyXML's own reading steps, reached as a class of its hierarchy may reach them.
class Steps : public TiXmlBase {
public:
    using TiXmlBase::IsAlpha;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

// The node a '<' starts, as TiXmlNode::Identify tells them apart.
enum class Node { Declaration, Comment, Cdata, Unknown, Element };

Node Identify(const char* p, TiXmlEncoding encoding) {
    if (Steps::StringEqual(p, "<?xml", true, encoding)) return Node::Declaration;
    if (Steps::StringEqual(p, "<!--", false, encoding)) return Node::Comment;
    if (Steps::StringEqual(p, "<![CDATA[", false, encoding)) return Node::Cdata;
    if (Steps::StringEqual(p, "<!", false, encoding)) return Node::Unknown;
    const unsigned char next = static_cast<unsigned char>(p[1]);
    if (Steps::IsAlpha(next, encoding) || next == '_') return Node::Element;
    return Node::Unknown;
}

class ShapeWalk {
public:
    ShapeWalk(const char* text, TiXmlEncoding encoding, const XmlShapeLimits& limits)
        : m_start(text), m_encoding(encoding), m_limits(limits) {}

    // TiXmlDocument::Parse.
    XmlShape Walk() {
        const char* p = m_start;
        if (!p || !*p) return m_shape;
        p = Steps::SkipWhiteSpace(p, m_encoding);
        // A node whose parse ends in null ends the document's parse.
        while (p && *p) {
            if (*p != '<') break;  // Identify finds no node: the parse ends here
            p = Identify(p, m_encoding) == Node::Element ? Element(p) : Leaf(p);
            if (m_shape.end == XmlShape::End::Exceeded) break;
            if (Beyond(p)) {
                Exceed();
                break;
            }
            p = Steps::SkipWhiteSpace(p, m_encoding);
        }
        return m_shape;
    }

private:
    // A node that holds no elements, read by its own class's parse.
    const char* Leaf(const char* p) {
        switch (Identify(p, m_encoding)) {
            case Node::Declaration: {
                TiXmlDeclaration node;
                return node.Parse(p, nullptr, m_encoding);
            }
            case Node::Comment: {
                TiXmlComment node;
                return node.Parse(p, nullptr, m_encoding);
            }
            case Node::Cdata: {
                TiXmlText node("");
                node.SetCDATA(true);
                return node.Parse(p, nullptr, m_encoding);
            }
            default: {
                TiXmlUnknown node;
                return node.Parse(p, nullptr, m_encoding);
            }
        }
    }

    // TiXmlElement::Parse and TiXmlElement::ReadValue, with the open elements' end tags in a
    // list. Null when the parse stops (an error, or a limit).
    const char* Element(const char* p) {
        std::vector<std::string> open;  // "</name" of each open element, innermost last
        for (;;) {
            // ---- a start tag
            p = Steps::SkipWhiteSpace(p, m_encoding);
            if (!p || !*p || *p != '<') return Error();
            p = Steps::SkipWhiteSpace(p + 1, m_encoding);
            // The parser has made the element (and keeps it, named as far as read) by now.
            std::string name;
            p = Steps::ReadName(p, &name, m_encoding);
            if (open.empty() && !m_shape.rootSeen) {
                m_shape.rootSeen = true;
                m_shape.root = name;
            }
            const size_t depth = open.size() + 1;
            m_shape.depth = std::max(m_shape.depth, depth);
            if (!p || !*p) return Error();
            if (depth > m_limits.maxDepth) return Exceed();
            bool empty = false;
            if (!StartTagRest(&p, &empty)) return nullptr;
            if (empty) {
                if (open.empty()) return p;
            } else {
                open.push_back("</" + name);
            }
            // ---- the content of the innermost open element, up to its end tag
            for (;;) {
                const char* withWhiteSpace = p;
                p = Steps::SkipWhiteSpace(p, m_encoding);
                if (!p || !*p) return Error();
                if (Beyond(p)) return Exceed();
                if (*p != '<') {
                    TiXmlText text("");
                    p = text.Parse(TiXmlBase::IsWhiteSpaceCondensed() ? p : withWhiteSpace,
                                   nullptr, m_encoding);
                    continue;
                }
                if (Steps::StringEqual(p, "</", false, m_encoding)) {
                    const std::string& endTag = open.back();
                    if (!Steps::StringEqual(p, endTag.c_str(), false, m_encoding)) return Error();
                    p = Steps::SkipWhiteSpace(p + endTag.size(), m_encoding);
                    if (!p || *p != '>') return Error();
                    ++p;
                    open.pop_back();
                    if (open.empty()) return p;
                    continue;
                }
                if (Identify(p, m_encoding) == Node::Element) break;  // a child element starts
                p = Leaf(p);
                if (!p) return nullptr;
            }
        }
    }

    // The attributes of a start tag after its name, and its end: *empty for "/>". False when
    // the parse stops (an error, or a limit).
    bool StartTagRest(const char** at, bool* empty) {
        const char* p = *at;
        std::unordered_set<std::string> names;
        size_t attributes = 0;
        for (;;) {
            p = Steps::SkipWhiteSpace(p, m_encoding);
            if (!p || !*p) return false;
            if (*p == '/') {
                ++p;
                if (*p != '>') return false;
                *at = p + 1;
                *empty = true;
                return true;
            }
            if (*p == '>') {
                *at = p + 1;
                *empty = false;
                return true;
            }
            TiXmlAttribute attribute;
            p = attribute.Parse(p, nullptr, m_encoding);
            if (!p || !*p) return false;
            if (!names.insert(attribute.NameTStr()).second) return false;  // a duplicate: an error
            ++attributes;
            m_shape.attributes = std::max(m_shape.attributes, attributes);
            if (attributes > m_limits.maxAttributes || Beyond(p)) {
                Exceed();
                return false;
            }
        }
    }

    // The parse has read past the length limit.
    bool Beyond(const char* p) const {
        return p && static_cast<size_t>(p - m_start) > m_limits.maxLength;
    }
    // The parse stops at an error here.
    static std::nullptr_t Error() { return nullptr; }
    std::nullptr_t Exceed() {
        m_shape.end = XmlShape::End::Exceeded;
        return nullptr;
    }

    const char* const m_start;
    const TiXmlEncoding m_encoding;
    const XmlShapeLimits m_limits;
    XmlShape m_shape;
};

}  // namespace

XmlShape ReadXmlShape(const char* text, TiXmlEncoding encoding, const XmlShapeLimits& limits) {
    return ShapeWalk(text, encoding, limits).Walk();
}
