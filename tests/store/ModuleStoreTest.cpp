// The store through the built module, in client processes beside a fresh virtual token: what a
// long-lived process reads after writers die inside a write, a logged-in writer beside a
// process that logs in and out, key generation and a rewrite under device faults. Each check
// compares the processes' views with a fresh process and with the files the token holds.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "store/StoreLayout.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/StoreValue.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"

namespace {

constexpr int kDeadlineMs = 120000;

// A client process (ModuleClient.cpp) with one read-write session open.
class Client : public hmtest::PipedProcess {
public:
    Client() : PipedProcess({MODULE_CLIENT, MODULE_PATH}) {
        EXPECT_EQ(ReadLine(kDeadlineMs), "ready");
        EXPECT_EQ(Ask("open"), "0x0");
    }
    ~Client() {
        if (!Running()) return;
        Send("quit");
        Reap(kDeadlineMs);
    }
    std::string Ask(const std::string& line) {
        Send(line);
        return ReadLine(kDeadlineMs);
    }
};

// A call whose session the fault closed (the driver may re-enumerate a token that stopped
// answering) is made again after a careful client's recovery: close, reopen, log in.
std::string AskRecovering(Client& c, const std::string& line) {
    std::string reply = c.Ask(line);
    for (const char* lost : {"0xb3", "0xb0", "0x32", "0xe0"}) {
        if (reply != lost) continue;
        EXPECT_EQ(c.Ask("reopen"), "0x0");
        reply = c.Ask(line);
    }
    return reply;
}

// A pair made, used to sign and verify, and destroyed: nothing a failure left in this
// process's maps stands in the way.
void Probe(Client& c) {
    EXPECT_EQ(AskRecovering(c, "genkey probe"), "0x0");
    EXPECT_EQ(c.Ask("usekey probe"), "0x0");
    EXPECT_EQ(c.Ask("destroykeys probe"), "0x0");
}

// An object the token's own files list: its class, label (a container's name) and value.
struct TokenObject {
    CK_ULONG cls = 0;
    std::string label;
    std::vector<uint8_t> value;
};

std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The words of a client's answer after its result code.
std::vector<std::string> Items(const std::string& answer) {
    std::istringstream in(answer);
    std::vector<std::string> out;
    std::string word;
    in >> word;
    while (in >> word) out.push_back(word);
    return out;
}

std::string Text(const CK_ATTRIBUTE& a) {
    return a.pValue ? std::string(static_cast<const char*>(a.pValue), a.ulValueLen) : "";
}

class ModuleStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.StartPressingOk(&error)) << error;
    }

    std::unique_ptr<Client> Start() { return std::make_unique<Client>(); }

    // A fresh process's answer to one command, logged in first when asked.
    std::string Fresh(const std::string& command, bool login = false) {
        Client fresh;
        if (login) {
            EXPECT_EQ(fresh.Ask("login"), "0x0");
        }
        return fresh.Ask(command);
    }

    std::vector<uint8_t> TokenFile(const std::string& name) {
        const std::string reply = m_token.Control("file " + name);
        EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
        return reply.size() > 3 ? FromHex(reply.substr(3)) : std::vector<uint8_t>();
    }

    // Every object the token's directories list, read from the token's files alone.
    std::vector<TokenObject> TokenObjects() {
        const std::vector<uint8_t> info = TokenFile("a001");
        std::vector<TokenObject> out;
        if (info.size() < StoreLayout::kInfoSize) return out;
        for (bool pub : {true, false}) {
            const std::vector<uint8_t> area = TokenFile(pub ? "a002" : "a003");
            const size_t at = pub ? StoreLayout::kPublicDirOffset : StoreLayout::kPrivateDirOffset;
            const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
            for (size_t i = 0; i < count; ++i) {
                DirEntry e;
                memcpy(&e, info.data() + at + i * sizeof(e), sizeof(e));
                if (e.length == 0) continue;
                EXPECT_LE(size_t{e.offset} + e.length, area.size()) << "entry " << i;
                if (size_t{e.offset} + e.length > area.size()) continue;
                const CK_BYTE* block = area.data() + e.offset;
                CK_ATTRIBUTE cls{}, label{}, value{};
                TokenObject o;
                if (FindAttrInBlock(block, e.length, CKA_CLASS, &cls) && cls.ulValueLen >= 4) {
                    uint32_t c = 0;
                    memcpy(&c, cls.pValue, 4);
                    o.cls = c;
                }
                const CK_ATTRIBUTE_TYPE name =
                    o.cls == CKO_CONTAINER ? CKA_CONTAINER_NAME : CKA_LABEL;
                if (FindAttrInBlock(block, e.length, name, &label)) {
                    o.label = Text(label);
                    o.label.resize(strnlen(o.label.c_str(), o.label.size()));
                }
                if (FindAttrInBlock(block, e.length, CKA_VALUE, &value) && value.pValue)
                    o.value.assign(static_cast<const uint8_t*>(value.pValue),
                                   static_cast<const uint8_t*>(value.pValue) + value.ulValueLen);
                out.push_back(o);
            }
        }
        return out;
    }

    // The data objects on the token, as a client lists them.
    std::string TokenList() {
        std::multimap<std::string, std::string> items;
        for (const TokenObject& o : TokenObjects())
            if (o.cls == CKO_DATA) items.emplace(o.label, storetest::Describe(o.value));
        std::string out = "0x0";
        for (const auto& item : items) out += " " + item.first + "=" + item.second;
        return out;
    }

    // The key objects and key containers on the token, as a client lists them.
    std::string TokenKeys() {
        std::multimap<std::string, std::string> items;
        for (const TokenObject& o : TokenObjects()) {
            const char* kind = o.cls == CKO_PUBLIC_KEY    ? ":pub"
                               : o.cls == CKO_PRIVATE_KEY ? ":prv"
                               : o.cls == CKO_CONTAINER   ? ":box"
                                                          : nullptr;
            if (kind != nullptr) items.emplace(o.label + kind, "");
        }
        std::string out = "0x0";
        for (const auto& item : items) out += " " + item.first;
        return out;
    }

    // A writer killed inside its flush: the virtual token holds back the answer to its first
    // command after it changed the mirror (C_CreateObject asks the token one thing before), and
    // the test kills it while it waits.
    void KillInsideAWrite(const std::string& label, unsigned seed) {
        Client victim;
        const std::string pid = victim.Ask("pid");
        ASSERT_EQ(m_token.Control("hold " + pid + " out 1"), "OK armed");
        victim.Send("create " + label + " 40 0 " + std::to_string(seed));
        ASSERT_TRUE(hmtest::WaitUntil([&] { return m_token.Control("held") == "OK held " + pid; },
                                      kDeadlineMs));
        victim.Kill9();
    }

    long Commands() { return m_token.Stat("commands"); }

    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
};

// A reader that attached first (its counters are those of a mirror just loaded) keeps reading
// while writers die inside a write and the next process reloads the mirrors from the token:
// after every round it lists what a fresh process and the token list.
TEST_F(ModuleStoreTest, ALongLivedReaderSeesWhatAFreshProcessSeesBesideKilledWriters) {
    auto reader = Start();
    ASSERT_EQ(reader->Ask("list"), "0x0");
    auto writer = Start();
    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        ASSERT_EQ(writer->Ask("create w" + n + " 40 0 " + n), "0x0");
        KillInsideAWrite("v" + n, round);
        ASSERT_EQ(writer->Ask("list").substr(0, 3), "0x0");  // reloads what the victim left
        const std::string token = TokenList();
        EXPECT_EQ(Fresh("list"), token);
        EXPECT_EQ(reader->Ask("list"), token);
        EXPECT_EQ(writer->Ask("list"), token);
    }
}

// A process that has logged out reloads the mirrors after a killed writer while another process
// stays logged in with the private area in view: the logged-in writer's calls all succeed and
// list what the token holds.
TEST_F(ModuleStoreTest, ALoggedInWriterBesideALoginLoopAndKilledWritersNeverFails) {
    auto writer = Start();
    ASSERT_EQ(writer->Ask("login"), "0x0");
    ASSERT_EQ(writer->Ask("create p-first 40 1 1"), "0x0");
    auto loop = Start();
    for (unsigned round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);
        ASSERT_EQ(loop->Ask("login"), "0x0");
        ASSERT_EQ(loop->Ask("logout"), "0x0");
        KillInsideAWrite("v" + n, round);
        ASSERT_EQ(loop->Ask("list").substr(0, 3), "0x0");  // reloads, logged out
        EXPECT_EQ(writer->Ask("create p" + n + " 60 1 " + n), "0x0");
        EXPECT_EQ(writer->Ask("set p" + n + " 90 " + std::to_string(round + 7)), "0x0");
        EXPECT_EQ(writer->Ask("create w" + n + " 30 0 " + n), "0x0");
        if (round > 0) {
            EXPECT_EQ(writer->Ask("destroy p" + std::to_string(round - 1)), "0x0");
        }
        const std::string token = TokenList();
        EXPECT_EQ(writer->Ask("list"), token);
        EXPECT_EQ(Fresh("list", true), token);
    }
}

// C_GenerateKeyPair with a device fault at each of its commands, for each kind of fault the
// transport recovers from: a failed generation leaves neither half (in the process and on the
// token), whatever it made can be destroyed, and after each failure a probe pair is made, signs
// and goes again. The token's key indexes are few: keys that could not be destroyed would use
// them up.
TEST_F(ModuleStoreTest, KeyGenerationUnderDeviceFaultsLeavesNoHalfPairAndNothingThatCannotGo) {
    auto c = Start();
    ASSERT_EQ(c->Ask("login"), "0x0");
    const long before = Commands();
    ASSERT_EQ(c->Ask("genkey clean"), "0x0");
    const long perGeneration = Commands() - before;
    ASSERT_EQ(c->Ask("destroykeys clean"), "0x0");
    int failed = 0, made = 0;
    for (const std::string kind :
         {"stall", "status-stall", "bad-csw", "empty-answer", "long-answer"}) {
        // One position past the generation's commands: the fault then finds none to hit.
        for (long skip = 0; skip <= perGeneration; ++skip) {
            const std::string label = "g-" + kind + "-" + std::to_string(skip);
            SCOPED_TRACE(label);
            m_token.Control("fault " + kind + " 1 " + std::to_string(skip));
            const std::string rv = c->Ask("genkey " + label);
            m_token.Control("clear-faults");
            const std::string keys = AskRecovering(*c, "keys");
            EXPECT_EQ(keys, TokenKeys());
            if (rv == "0x0") {
                ++made;
                // Its container (named by a digest of the label) and both halves.
                const std::vector<std::string> items = Items(keys);
                ASSERT_EQ(items.size(), 3u) << keys;
                EXPECT_EQ(items[0].substr(items[0].size() - 4), ":box");
                EXPECT_EQ(items[1], label + ":prv");
                EXPECT_EQ(items[2], label + ":pub");
            } else {
                ++failed;
                EXPECT_EQ(keys, "0x0") << "the generation answered " << rv;
            }
            EXPECT_EQ(AskRecovering(*c, "destroykeys " + label), "0x0");
            if (rv != "0x0") Probe(*c);
            EXPECT_EQ(c->Ask("keys"), "0x0");
            EXPECT_EQ(TokenKeys(), "0x0");
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(made, 0);
    Probe(*c);
    EXPECT_EQ(Fresh("keys", true), "0x0");
}

// C_SetAttributeValue of a value that takes several token writes, with the token's status lost
// at each of its commands: whatever the call answers, the process that made it, a process that
// was there before and the token hold one value, the new one when the call succeeded.
TEST_F(ModuleStoreTest, ARewriteWithItsStatusLostLeavesEveryProcessWithWhatTheTokenHolds) {
    auto a = Start();
    auto b = Start();
    ASSERT_EQ(a->Ask("create big 3000 0 1"), "0x0");
    const long before = Commands();
    ASSERT_EQ(a->Ask("set big 3000 2"), "0x0");
    const long perRewrite = Commands() - before;
    unsigned seed = 3;
    int failed = 0;
    for (const std::string kind : {"bad-csw", "empty-answer"}) {
        for (long skip = 0; skip < perRewrite + 6; ++skip, ++seed) {
            SCOPED_TRACE(kind + " after " + std::to_string(skip));
            m_token.Control("fault " + kind + " 1 " + std::to_string(skip));
            const std::string rv = a->Ask("set big 3000 " + std::to_string(seed));
            m_token.Control("clear-faults");
            const std::string token = TokenList();
            EXPECT_EQ(AskRecovering(*a, "list"), token);
            EXPECT_EQ(b->Ask("list"), token);
            if (rv == "0x0") {
                EXPECT_EQ(token,
                          "0x0 big=" + storetest::Describe(storetest::SeededValue(3000, seed)));
            } else {
                ++failed;
            }
            if (HasFailure()) return;
        }
    }
    EXPECT_GT(failed, 0);
    EXPECT_EQ(Fresh("list"), TokenList());
}

}  // namespace
