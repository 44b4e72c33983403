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

// A run as its folder keeps it: the ledger, what the fresh processes printed ("probe-A",
// "probe-B"), the token's files at the end ("token-a001", "token-a002", "token-a003", in hex)
// and each process's kept warnings ("warnings-<process>", each line led by "@<from>-<to> ",
// the span of CLOCK_MONOTONIC microseconds in which the module made the record).
struct Run {
    std::vector<Record> ledger;
    std::vector<ProbeResult> probes;
    std::vector<TokenBlock> blocks;
    // What the token's files hold that no directory may: an entry past its area.
    std::vector<std::string> tokenFaults;
    std::map<std::string, std::vector<std::string>> warnings;  // by process: "worker-A0"
};

// The lines a fresh process printed.
ProbeResult ParseProbe(const std::string& side, const std::vector<std::string>& lines);
// The blocks the token's directories list, from its information file and its two areas.
void ParseTokenBlocks(const std::vector<uint8_t>& info, const std::vector<uint8_t>& publicArea,
                      const std::vector<uint8_t>& privateArea, Run* run);
// False, and why, where the folder lacks a part of the run.
bool LoadRun(const std::string& dir, Run* run, std::string* error);
// Every check of the run: the ledger (CheckRun), the token's files, and the module's records of
// blocks its loader skipped, keys whose slot holds another key and key blocks whose slot holds
// none. The ledger explains none of those records but a worker's block kept for its id ("id
// taken") while a write of that id whose result is in doubt was on its way; the fresh processes
// at the end meet none at all.
void JudgeRun(const Run& run, Findings* findings);

// The judge against itself: entries planted into the run, each abusing one thing the judge
// forgives only within its bounds, must each be found; the same entries kept within the bounds
// must not be. Prints each plant with what the judge said; the count of plants it judged
// wrongly (0: the judge holds).
size_t CheckThePlants(const Run& run, FILE* out);

}  // namespace model
