// The shape of an XML text as TinyXML reads it: how deeply its elements nest, how many
// attributes one element carries and how far the parse gets, found without building the
// tree. The parser recurses once per level (and so does freeing its tree) and checks each new
// attribute against every earlier one of its element, so a text must be measured before it is
// parsed: this walk takes the parser's own reading steps, keeps its open elements in a list
// instead of on the stack and finds duplicate attributes by hash.
#pragma once

#include <tinyxml.h>

#include <cstddef>
#include <string>

struct XmlShapeLimits {
    size_t maxDepth;       // elements nested, the outermost counted as 1
    size_t maxAttributes;  // on one element
    size_t maxLength;      // bytes the parse reads from the start of the text
};

struct XmlShape {
    // Within: the parse ends (at the document's end or at an error) within the limits.
    // Exceeded: it would pass a limit; the walk stopped there.
    enum class End { Within, Exceeded } end = End::Within;
    size_t depth = 0;       // the deepest element reached
    size_t attributes = 0;  // the most attributes read on one element
    bool rootSeen = false;  // the document's first element was reached
    std::string root;       // its name
};

// Walks the NUL-terminated text as TiXmlDocument::Parse does with this encoding.
XmlShape ReadXmlShape(const char* text, TiXmlEncoding encoding, const XmlShapeLimits& limits);
