// The text of a SignData transaction as the token's screen shows it.
#pragma once

#include <string>

#include "runtime/pkcs11.h"

class TiXmlNode;

// The data to sign, read as a SignData transaction, and the text the screen shows for it. It
// stands alone because reading the transaction needs nothing of the token: the driver keeps
// one and asks it before a signature.
class TransactionText {
public:
    // The answer for a transaction that cannot be read safely (more elements than the parser
    // may nest): it must not be signed, since it would be signed without being shown.
    static constexpr int kRefused = -1;

    // 1 when the data is a transaction, else 0: mode 1 keeps its screen text (Build), mode 2
    // reads its named elements, any other mode answers 0.
    int Parse(int mode, const CK_BYTE* data, CK_ULONG length);
    // The trade type and the field texts, a line each, from the first '<' to "</SignData>";
    // 1, 0 or kRefused.
    int Build(const CK_BYTE* data, CK_ULONG length);
    const std::string& Text() const { return m_text; }

private:
    std::string m_text;
};

// Parses the NUL-terminated data and collects the named elements; 1 for a SignData document.
int BuildNamedTransactionText(const char* data);
// Appends "name" attributes (and, inside Fields, the field texts) of node and its children.
void AppendNamedElementText(const TiXmlNode* node, bool insideFields, std::string& out);
