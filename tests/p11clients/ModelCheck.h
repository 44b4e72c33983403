// The model test's checker: the ledger of a run (ModelLedger.h) against what the workers read
// while it ran, what fresh processes of both sides list and sign with afterwards, and the
// blocks in the token's own files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/TestBytes.h"
#include "tests/p11clients/ModelLedger.h"

namespace model {

// What a fresh process lists: "obj" lines of ModelClient.cpp's probe.
struct ProbeItem {
    CK_ULONG cls = 0;
    std::string label;
    int priv = 0;
    std::string value;  // length.digest of CKA_VALUE, or of a key's CKA_MODULUS
    int keyIndex = -1;
    std::string key;  // a key's CKA_MODULUS in hex
};

struct ProbeSignature {
    std::string label;
    CK_RV rv = CKR_OK;
    hmtest::Bytes signature;
    std::string type;  // "rsa" or "sm2"
};

struct ProbeResult {
    std::string side;
    bool complete = false;
    std::string failure;  // its last line, when it did not end
    std::vector<ProbeItem> items;
    std::vector<ProbeSignature> signatures;
};

// A block the token's directories list.
struct TokenBlock {
    bool isPublic = true;
    size_t entry = 0;
    uint32_t offset = 0, length = 0;
    CK_ULONG cls = 0;
    std::string label;
    int keyIndex = -1;
};

// Findings by kind, each with what it takes to find the call again.
class Findings {
public:
    void Add(const std::string& kind, const std::string& text);
    // Counts a look that was judged, so a run tells how much it checked.
    void Judged(const std::string& what) { ++m_judged[what]; }
    size_t Count() const;
    // What was judged, every kind with its count, and up to `shown` findings of each in full.
    void Print(FILE* out, size_t shown) const;

private:
    std::map<std::string, std::vector<std::string>> m_byKind;
    std::map<std::string, long> m_judged;
};

// The object a label of the test names (the part before its last dot); empty for a label no
// client of the test gives (the module's own objects).
std::string ObjectOf(const std::string& label);

void CheckRun(const std::vector<Record>& ledger, const std::vector<ProbeResult>& probes,
              const std::vector<TokenBlock>& blocks, Findings* findings);

}  // namespace model
