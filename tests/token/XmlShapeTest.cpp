// The shape walk against TinyXML itself: on every text, made at random from the pieces that
// make parsers disagree (tags in comments, CDATA and attribute values, entities that run over
// quotes, byte-order marks, broken markup), the walk finds the depth, the widest element and
// the root that the parser's own tree shows, errors included. Then the limits.
#include <gtest/gtest.h>
#include <tinyxml.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "token/XmlShape.h"

namespace {

// Checks ReadXmlShape against TinyXML's own parse. For each text, the tree the parser builds is
// walked for its deepest element, the most attributes on one element and the root name. The walk
// over the same padded bytes must report the same values, and must end Within. Random texts come
// from a soup of state-changing pieces and from mostly well-formed documents with a few pieces
// spliced in. Table tests then pin exact counts and the point where each limit turns the result
// into Exceeded. kNone, the largest size_t, fills every limit of kUnlimited so none can be passed.
constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr XmlShapeLimits kUnlimited = {kNone, kNone, kNone};

// Mirrors the XmlShape fields compared in ExpectSameShape; rootSeen tells a document without a
// root element apart from one whose root name is empty.
struct TreeShape {
    size_t depth = 0;
    size_t attributes = 0;
    bool rootSeen = false;
    std::string root;
};

// What the parser built (the tree it keeps after an error too), walked without recursion.
TreeShape ParsedShape(const std::string& text, TiXmlEncoding encoding) {
    // The parser and the walk get the same text plus four NUL bytes. Parse reads a C string and
    // stops at the first NUL, so the padding adds nothing to what it parses.
    const std::string padded = text + std::string(4, '\0');
    TiXmlDocument doc;
    doc.Parse(padded.c_str(), nullptr, encoding);
    TreeShape shape;
    // RootElement is taken even after a failed parse, because TinyXML keeps the partial tree.
    if (const TiXmlElement* root = doc.RootElement()) {
        shape.rootSeen = true;
        shape.root = root->Value();
    }
    std::vector<std::pair<const TiXmlNode*, size_t>> todo;
    // Top-level nodes start at depth 1. Declarations, comments and text are pushed too, but they
    // are skipped below, so they add no depth and their children are never visited.
    for (const TiXmlNode* n = doc.FirstChild(); n; n = n->NextSibling()) todo.push_back({n, 1});
    while (!todo.empty()) {
        // Visit order does not matter because only maxima are kept. For example, "<a><b/></a>"
        // pushes a at depth 1, then b at depth 2, and the result is depth 2.
        const auto [node, depth] = todo.back();
        todo.pop_back();
        const TiXmlElement* element = node->ToElement();
        if (!element) continue;
        shape.depth = std::max(shape.depth, depth);
        size_t attributes = 0;
        // Attributes are counted per element, and the shape keeps the largest count, not a sum:
        // siblings with 0, 0 and 3 attributes give 3.
        for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) ++attributes;
        shape.attributes = std::max(shape.attributes, attributes);
        for (const TiXmlNode* n = node->FirstChild(); n; n = n->NextSibling())
            todo.push_back({n, depth + 1});
    }
    return shape;
}

void ExpectSameShape(const std::string& text, TiXmlEncoding encoding) {
    const TreeShape parsed = ParsedShape(text, encoding);
    const std::string padded = text + std::string(4, '\0');
    // With every limit at kNone, a result other than Within means the walk stopped where the
    // parser did not.
    const XmlShape walked = ReadXmlShape(padded.c_str(), encoding, kUnlimited);
    const bool same = walked.end == XmlShape::End::Within && walked.depth == parsed.depth &&
                      walked.attributes == parsed.attributes &&
                      walked.rootSeen == parsed.rootSeen && walked.root == parsed.root;
    EXPECT_TRUE(same) << "text [" << text << "] " << (encoding == TIXML_ENCODING_UTF8 ? "UTF-8" : "legacy")
                      << ": parser depth " << parsed.depth << " attributes " << parsed.attributes
                      << " root " << parsed.rootSeen << " '" << parsed.root << "'; walk depth "
                      << walked.depth << " attributes " << walked.attributes << " root "
                      << walked.rootSeen << " '" << walked.root << "'";
}

// Pieces that move a parser between its states.
const char* const kPieces[] = {
    "<", ">", "/", "/>", "</", "<a", "<b", "<a>", "<b>", "</a>", "</b>", "</a >", "<a/>",
    "<SignData>", "</SignData>", "<Fields>", "</Fields>", " x='1'", " y=\"<b>\"", " z='/>'",
    " w=v", " x=", "=", "\"", "'", "<!--", "-->", "<!-- <b> -->", "<![CDATA[", "]]>",
    "<![CDATA[<b>]]>", "<!", "<!DOCTYPE a>", "<?xml", "?>", "<?xml version='1.0'?>",
    " version=\"1.0\"", " encoding='UTF-8'", "&#x", "x41;", "&#", "#65;", "&amp;", "&lt;", "&",
    ";", " ", "\n", "\r\n", "\t", "text", "T", "\xC3\xA9", "\xEF\xBB\xBF", "_", "_n", ":", "-",
    ".", "<_", "< a", "<1", "<\xC3\xA9>", "</\xC3\xA9>", "\xD7\xAA", "\x80", "<?", "<a x='1' x='2'>",
};

// Joins `pieces` entries drawn uniformly from kPieces; the random test asks for 1 to 40.
std::string Soup(std::mt19937& random, size_t pieces) {
    std::uniform_int_distribution<size_t> pick(0, std::size(kPieces) - 1);
    std::string text;
    for (size_t i = 0; i < pieces; ++i) text += kPieces[pick(random)];
    return text;
}

// A mostly well-formed document: nested elements with attributes, text, comments and CDATA,
// then a few pieces put in at random places.
std::string Document(std::mt19937& random) {
    std::uniform_int_distribution<int> percent(0, 99);
    // An XML declaration comes first in about 30% of documents.
    std::string text = percent(random) < 30 ? "<?xml version='1.0'?>" : "";
    std::vector<std::string> open;
    text += "<SignData>";
    open.push_back("SignData");
    // percent/2 is 0 to 49, so there are 5 to 54 steps.
    const int steps = 5 + percent(random) / 2;
    for (int i = 0; i < steps; ++i) {
        const int p = percent(random);
        // p below 30 opens an element, and 30 to 49 closes one. A close only happens while more
        // than SignData is open; otherwise p falls through to the text branch, since it is also
        // below 65.
        if (p < 30) {
            // Names are the single letters a to e.
            const std::string name = std::string(1, static_cast<char>('a' + percent(random) % 5));
            text += "<" + name;
            const int attributes = percent(random) % 4;
            for (int k = 0; k < attributes; ++k)
                text += " n" + std::to_string(k) + (k % 2 ? "='v<>&amp;'" : "=\"q'/>\"");
            // A quarter of elements close themselves and are never pushed onto open.
            if (percent(random) < 25) {
                text += "/>";
            } else {
                text += ">";
                open.push_back(name);
            }
        } else if (p < 50 && open.size() > 1) {
            text += "</" + open.back() + ">";
            open.pop_back();
        } else if (p < 65) {
            text += "value &#x41; " + std::to_string(p);
        } else if (p < 75) {
            text += "<!-- <x><y> -->";
        } else if (p < 85) {
            text += "<![CDATA[<x>]]>";
        } else {
            text += " ";
        }
    }
    // Open elements are closed innermost first, so the document is well-formed before the
    // mutations.
    while (!open.empty()) {
        text += "</" + open.back() + ">";
        open.pop_back();
    }
    // Zero to two single pieces are inserted at any position from 0 to size inclusive, so one can
    // land after the last byte.
    const int mutations = percent(random) % 3;
    for (int m = 0; m < mutations; ++m) {
        std::uniform_int_distribution<size_t> at(0, text.size());
        text.insert(at(random), Soup(random, 1));
    }
    return text;
}

// Well-formed UTF-8, the only text the driver reads as UTF-8.
bool IsUtf8(const std::string& text) {
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Leads C2–DF, E0–EF and F0–F4 need 1, 2 and 3 continuation bytes. ASCII needs none, and 9
        // marks any other lead.
        const size_t follow = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1
                              : lead >= 0xE0 && lead <= 0xEF               ? 2
                              : lead >= 0xF0 && lead <= 0xF4               ? 3
                                                                           : 9;
        // The comparison is written so that it cannot wrap: since i < size, size - i - 1 is at
        // least 0. A lone "\xC3" at the end gives follow 1 > 0 and returns false.
        if (follow > text.size() - i - 1) return false;
        for (size_t k = 1; k <= follow; ++k) {
            // Each continuation byte must have the form 10xxxxxx.
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

TEST(XmlShapeTest, WalkFindsWhatTheParserBuilds) {
    // A fixed seed makes every run draw the same 20000 texts.
    std::mt19937 random(20240531);
    std::uniform_int_distribution<size_t> length(1, 40);
    // Odd iterations use soup and even ones use documents.
    for (int i = 0; i < 20000; ++i) {
        const std::string text = i % 2 ? Soup(random, length(random)) : Document(random);
        // Legacy reads every text byte by byte; UTF-8 is used for well-formed text only.
        ExpectSameShape(text, TIXML_ENCODING_LEGACY);
        if (IsUtf8(text)) ExpectSameShape(text, TIXML_ENCODING_UTF8);
        // Stops at the first mismatch so that one disagreement does not repeat for thousands of
        // texts.
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(XmlShapeTest, OnlyElementsTheParserOpensCount) {
    const struct {
        const char* name;
        std::string text;
        size_t depth;
        size_t attributes;
    } cases[] = {
        {"nesting", "<a><b><c/></b></a>", 3, 0},
        {"tags in a comment", "<a><!-- <b><c><d> --></a>", 1, 0},
        {"tags in CDATA", "<a><![CDATA[<b><c><d>]]></a>", 1, 0},
        {"tags in attribute values", "<a x='<b>' y=\"<c><d>\"></a>", 1, 2},
        {"an entity that runs over a quote", "<a x=\"&#x\"><b 'x41;\"><c/></a>", 2, 1},
        {"after an error", "<a><b><c></b></a>", 3, 0},
        {"a duplicate attribute stops the parse", "<a x='1' x='2'><b/></a>", 1, 1},
        {"siblings", "<a><b/><b/><b x='1' y='2' z='3'/></a>", 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must first agree with the parser, then with the stated numbers. "after an
        // error" still gives depth 3 because the parser keeps the tree it built before the
        // mismatched close.
        ExpectSameShape(c.text, TIXML_ENCODING_UTF8);
        const std::string padded = c.text + std::string(4, '\0');
        const XmlShape shape = ReadXmlShape(padded.c_str(), TIXML_ENCODING_UTF8, kUnlimited);
        EXPECT_EQ(shape.depth, c.depth);
        EXPECT_EQ(shape.attributes, c.attributes);
    }
}

TEST(XmlShapeTest, EachLimitStopsTheWalkWhereTheParseWouldPassIt) {
    auto nested = [](size_t depth) {
        std::string text;
        for (size_t i = 0; i < depth; ++i) text += "<e>";
        for (size_t i = 0; i < depth; ++i) text += "</e>";
        return text;
    };
    auto wide = [](size_t attributes) {
        std::string text = "<e";
        for (size_t i = 0; i < attributes; ++i) text += " a" + std::to_string(i) + "=''";
        return text + "/>";
    };
    // The three limits are read, from the case names, as depth 8, attributes 8 and length 400.
    // "<e>" plus 390 v plus "</e>" is 397 bytes and stays Within; with 400 v it is 407 and
    // Exceeded. Broken texts stay Within because the walk stops where the parse fails, before the
    // limit.
    const XmlShapeLimits limits = {8, 8, 400};
    const struct {
        const char* name;
        std::string text;
        XmlShape::End end;
    } cases[] = {
        {"depth at the bound", nested(8), XmlShape::End::Within},
        {"one level past it", nested(9), XmlShape::End::Exceeded},
        {"deep but broken before the bound", "<e><e><x" + nested(20), XmlShape::End::Within},
        {"attributes at the bound", wide(8), XmlShape::End::Within},
        {"one attribute past it", wide(9), XmlShape::End::Exceeded},
        {"length at the bound", "<e>" + std::string(390, 'v') + "</e>", XmlShape::End::Within},
        {"longer", "<e>" + std::string(400, 'v') + "</e>", XmlShape::End::Exceeded},
        {"longer, broken early", "<e><" + std::string(400, 'v'), XmlShape::End::Within},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string padded = c.text + std::string(4, '\0');
        EXPECT_EQ(ReadXmlShape(padded.c_str(), TIXML_ENCODING_UTF8, limits).end, c.end);
    }
    // The walk keeps no recursion of its own: a million levels cost it a list, not a stack.
    std::string million;
    // 1,000,000 copies of the three-byte "<e>" need 3,000,000 bytes.
    million.reserve(3000000);
    for (int i = 0; i < 1000000; ++i) million += "<e>";
    const XmlShape shape = ReadXmlShape(million.c_str(), TIXML_ENCODING_UTF8, kUnlimited);
    // Elements that are opened and never closed still count toward depth.
    EXPECT_EQ(shape.depth, 1000000u);
}

}  // namespace
