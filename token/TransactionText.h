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
    // The answer for a transaction that cannot be read safely (deeper, wider or longer than
    // the parser may take): it must not be signed, since it would be signed without being
    // shown.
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

// The data of a signature read as a transaction ahead, by the thread that then signs it,
// before it takes the slot's locks: the parse takes no other process's time. For the life of
// this object the driver's check of the same bytes on this thread takes this answer and screen
// text instead of parsing them again.
class TransactionReadAhead {
public:
    TransactionReadAhead(const CK_BYTE* data, CK_ULONG length);
    ~TransactionReadAhead();
    TransactionReadAhead(const TransactionReadAhead&) = delete;
    TransactionReadAhead& operator=(const TransactionReadAhead&) = delete;

    // This thread's read-ahead of exactly these bytes, or null.
    static const TransactionReadAhead* Find(const CK_BYTE* data, CK_ULONG length);
    int Answer() const { return m_answer; }
    const std::string& Text() const { return m_text.Text(); }

private:
    const CK_BYTE* const m_data;  // the caller's, alive as long as this object
    const CK_ULONG m_length;
    const TransactionReadAhead* const m_outer;
    TransactionText m_text;
    int m_answer = 0;
};

// Parses the NUL-terminated data and collects the named elements; 1 for a SignData document.
int BuildNamedTransactionText(const char* data);
// Appends "name" attributes (and, inside Fields, the field texts) of node and its children.
void AppendNamedElementText(const TiXmlNode* node, bool insideFields, std::string& out);
