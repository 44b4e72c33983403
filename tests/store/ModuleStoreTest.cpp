// The store through the built module, in client processes beside a fresh virtual token: what a
// long-lived process reads after writers die inside a write, a logged-in writer beside a
// process that logs in and out, key generation and a rewrite under device faults. Each check
// compares the processes' views with a fresh process and with the files the token holds.
#include <gtest/gtest.h>

#include <algorithm>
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
#include "tests/common/TokenFiles.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"

namespace {

constexpr int kDeadlineMs = 120000;
// The token's key slots.
constexpr int kKeySlots = 8;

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

// One fault armed for a key generation: its kind and the exchanges it lets pass first.
struct GenFault {
    std::string kind;
    long skip;
};
using FaultRow = std::vector<GenFault>;

std::string Describe(const FaultRow& row) {
    std::string out;
    for (const GenFault& f : row) out += " " + f.kind + "@" + std::to_string(f.skip);
    return out;
}

// The rows of one part of the key-generation sweep, for a generation of `exchanges` exchanges;
// a position one past them finds no exchange to hit.
using RowsFor = std::vector<FaultRow> (*)(long exchanges);

// Each kind of fault the transport recovers from, alone at every exchange.
std::vector<FaultRow> OneFaultRows(long exchanges) {
    std::vector<FaultRow> rows;
    for (const char* kind : {"stall", "status-stall", "bad-csw", "empty-answer", "long-answer"})
        for (long at = 0; at <= exchanges; ++at) rows.push_back({{kind, at}});
    return rows;
}

// A stall and a bad status in one generation, in either order: the first at every third
// exchange, the second soon after it (inside the undo of what the first one failed) or later
// (inside the removal of the half already stored, or of the whole pair); and both past the
// generation's exchanges. Every pair of positions would take minutes under the sanitizers.
std::vector<FaultRow> TwoFaultRows(long exchanges) {
    std::vector<FaultRow> rows;
    for (long first = 0; first < exchanges; first += 3)
        for (long gap : {1, 2, 3, 6, 12, 24}) {
            rows.push_back({{"stall", first}, {"bad-csw", first + gap}});
            rows.push_back({{"bad-csw", first}, {"stall", first + gap}});
        }
    rows.push_back({{"stall", exchanges}, {"bad-csw", exchanges + 1}});
    return rows;
}

// A stall at the 17th or 18th exchange (inside the writes of the pair), then a read aborted a
// few reads after it, inside the undo or the reload that follows: what a caller, a second
// process and a fresh one list afterwards is on the token.
std::vector<FaultRow> StallThenReadAbortRows(long exchanges) {
    std::vector<FaultRow> rows;
    for (long stall : {16, 17})
        for (long reads = 30; reads <= 48; reads += 2)
            rows.push_back({{"stall", stall}, {"read-abort", reads}});
    rows.push_back({{"stall", exchanges}, {"read-abort", 100 * exchanges}});
    return rows;
}

// The token pulled in the middle of every exchange.
std::vector<FaultRow> UnplugRows(long exchanges) {
    std::vector<FaultRow> rows;
    for (long at = 0; at <= exchanges; ++at) rows.push_back({{"unplug-mid-command", at}});
    return rows;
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
        return hmtest::TokenFile(m_token, name);
    }

    // Every object the token's directories list, read from the token's files alone.
    std::vector<TokenObject> TokenObjects() {
        std::vector<TokenObject> out;
        hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
            CK_ATTRIBUTE cls{}, label{}, value{};
            TokenObject o;
            if (FindAttrInBlock(b.bytes, b.length, CKA_CLASS, &cls) && cls.ulValueLen >= 4) {
                uint32_t c = 0;
                memcpy(&c, cls.pValue, 4);
                o.cls = c;
            }
            const CK_ATTRIBUTE_TYPE name = o.cls == CKO_CONTAINER ? CKA_CONTAINER_NAME : CKA_LABEL;
            if (FindAttrInBlock(b.bytes, b.length, name, &label)) {
                o.label = Text(label);
                o.label.resize(strnlen(o.label.c_str(), o.label.size()));
            }
            if (FindAttrInBlock(b.bytes, b.length, CKA_VALUE, &value) && value.pValue)
                o.value.assign(static_cast<const uint8_t*>(value.pValue),
                               static_cast<const uint8_t*>(value.pValue) + value.ulValueLen);
            out.push_back(o);
        });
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
    // command after it changed the mirror (C_CreateObject asks the token three things before:
    // the information file compared with the mirror in a selection and two reads), and the test
    // kills it while it waits.
    void KillInsideAWrite(const std::string& label, unsigned seed) {
        Client victim;
        const std::string pid = victim.Ask("pid");
        ASSERT_EQ(m_token.Control("hold " + pid + " out 3"), "OK armed");
        victim.Send("create " + label + " 40 0 " + std::to_string(seed));
        ASSERT_TRUE(hmtest::WaitUntil([&] { return m_token.Control("held") == "OK held " + pid; },
                                      kDeadlineMs));
        victim.Kill9();
    }

    long Commands() { return m_token.Stat("commands"); }

    // The generation commands the token carried out.
    long Generations() {
        const std::string reply = m_token.Control("count 00460000");
        return reply.rfind("OK ", 0) == 0 ? std::atol(reply.c_str() + 3) : -1;
    }

    // Signatures the token made with the key of a key slot (key id 02 + slot).
    long Signatures(int slot) {
        return m_token.KeyUses("sign", "0" + std::to_string(2 + slot));
    }

    // A pair made in every key slot of the token, each signing once with its own slot's key as
    // the token counts it; a pair past them finds no slot. Then all of them go again.
    void EveryKeySlotTakesAPair(Client& c) {
        std::vector<long> signatures;
        for (int slot = 0; slot < kKeySlots; ++slot) signatures.push_back(Signatures(slot));
        for (int i = 0; i < kKeySlots; ++i)
            EXPECT_EQ(AskRecovering(c, "genkey s" + std::to_string(i)), "0x0") << "pair " << i;
        EXPECT_EQ(c.Ask("genkey s-past"), "0x31");
        for (int i = 0; i < kKeySlots; ++i) EXPECT_EQ(c.Ask("usekey s" + std::to_string(i)), "0x0");
        for (int slot = 0; slot < kKeySlots; ++slot)
            EXPECT_EQ(Signatures(slot) - signatures[slot], 1) << "key slot " << slot;
        for (int i = 0; i < kKeySlots; ++i)
            EXPECT_EQ(c.Ask("destroykeys s" + std::to_string(i)), "0x0");
    }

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

// A process that makes its public data object private is killed inside the move, at each of the
// move's exchanges with the token in turn (the token holds back the answer to the wrapper, the
// test kills the process while it waits). Nobody settles a dead process's write: a kill between
// the move's private entry and its public one leaves a block in each area, and the private one
// is skipped for its id. Whatever the kill falls on, a fresh process lists the object once, and
// its destroy takes every block of it: nothing of it lists again afterwards.
TEST_F(ModuleStoreTest, AMoveKilledAtAnyExchangeLeavesAnObjectThatOneDestroyTakesWhole) {
    int killed = 0, twice = 0;
    for (int k = 0; k < 24; ++k) {
        const std::string label = "x" + std::to_string(k);
        SCOPED_TRACE(label);
        {
            Client victim;
            ASSERT_EQ(victim.Ask("login"), "0x0");
            const std::string made = victim.Ask("createh " + label + " 40 0 " + std::to_string(k));
            ASSERT_EQ(made.rfind("0x0 ", 0), 0u) << made;
            const std::string pid = victim.Ask("pid");
            ASSERT_EQ(m_token.Control("hold " + pid + " out " + std::to_string(k)), "OK armed");
            victim.Send("privh " + made.substr(4));
            std::string answer = "TIMEOUT";
            const bool held = hmtest::WaitUntil(
                [&] {
                    if (m_token.Control("held") == "OK held " + pid) return true;
                    answer = victim.ReadLine(20);
                    return answer != "TIMEOUT";
                },
                kDeadlineMs);
            ASSERT_TRUE(held);
            if (answer != "TIMEOUT") {
                // The move ended before its k-th exchange: every place was met.
                EXPECT_EQ(m_token.Control("release"), "OK disarmed");
                EXPECT_EQ(answer, "0x0");
                break;
            }
            victim.Kill9();
            ++killed;
        }
        auto blocks = [&] {
            int listed = 0;
            for (const TokenObject& o : TokenObjects()) listed += o.label == label;
            return listed;
        };
        twice += blocks() == 2;
        const std::vector<std::string> fresh = Items(Fresh("list", true));
        EXPECT_EQ(std::count_if(fresh.begin(), fresh.end(),
                                [&](const std::string& item) { return item.rfind(label + "=", 0) == 0; }),
                  1)
            << label << " listed by a fresh process";
        EXPECT_EQ(Fresh("destroy " + label, true), "0x0");
        EXPECT_EQ(Fresh("list", true).find(" " + label + "="), std::string::npos)
            << label << " came back after its destroy";
        EXPECT_EQ(blocks(), 0) << "blocks of " << label << " the token lists after its destroy";
    }
    EXPECT_GT(killed, 3);
    EXPECT_GT(twice, 0) << "no kill fell between the move's two entries";
}

// A process starting while another process of its shared state keeps the slot's lock (held here
// inside a write, as a busy state keeps it one holder after the other) finds the token without
// waiting for the lock; its first call waits its turn, connects the token and lists the write.
TEST_F(ModuleStoreTest, AStartBesideABusySlotFindsTheTokenAndItsFirstCallConnectsIt) {
    auto holder = Start();
    const std::string pid = holder->Ask("pid");
    // Held until released.
    ASSERT_EQ(m_token.Control("hold " + pid + " out 3 3600"), "OK armed");
    holder->Send("create held 40 0 1");
    ASSERT_TRUE(hmtest::WaitUntil([&] { return m_token.Control("held") == "OK held " + pid; },
                                  kDeadlineMs));
    hmtest::PipedProcess newcomer({MODULE_CLIENT, MODULE_PATH});
    ASSERT_EQ(newcomer.ReadLine(kDeadlineMs), "ready") << "C_Initialize waited for the holder";
    EXPECT_EQ(holder->ReadLine(0), "TIMEOUT") << "the holder's write ended before the release";
    newcomer.Send("open");
    EXPECT_EQ(m_token.Control("release"), "OK released");
    EXPECT_EQ(holder->ReadLine(kDeadlineMs), "0x0");
    EXPECT_EQ(newcomer.ReadLine(kDeadlineMs), "0x0");
    newcomer.Send("list");
    EXPECT_EQ(newcomer.ReadLine(kDeadlineMs), TokenList());
    newcomer.Send("quit");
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

// C_GenerateKeyPair under device faults, row by row, in three parts: each kind of fault the
// transport recovers from alone at every exchange of the generation, a stall and a bad status
// together, and the token pulled in the middle of every exchange. A generation that answers an
// error leaves no object of the pair in the caller, in another process or on the token, and the
// token carried out its generation once at most; after two faults or a pull every key slot of
// the token then takes a new pair. A pair that was made lists whole and can be destroyed.
struct SweepPart {
    const char* name;
    RowsFor rows;
    // After a failure the other process makes a pair in every key slot; else the caller makes,
    // uses and destroys one probe pair, as nothing a failure left in its maps stands in the way.
    bool everyKeySlot;
};

void PrintTo(const SweepPart& part, std::ostream* out) { *out << part.name; }

class KeyGenerationSweep : public ModuleStoreTest, public ::testing::WithParamInterface<SweepPart> {};

TEST_P(KeyGenerationSweep, AFailedGenerationLeavesNoObjectOfThePairAnywhere) {
    auto c = Start();
    ASSERT_EQ(c->Ask("login"), "0x0");
    auto other = Start();
    ASSERT_EQ(other->Ask("login"), "0x0");
    const long before = Commands();
    ASSERT_EQ(c->Ask("genkey clean"), "0x0");
    const long perGeneration = Commands() - before;
    ASSERT_EQ(c->Ask("destroykeys clean"), "0x0");
    int failed = 0, made = 0;
    for (const FaultRow& row : GetParam().rows(perGeneration)) {
        const std::string label = "g" + std::to_string(failed + made);
        SCOPED_TRACE(label + Describe(row));
        const long generations = Generations();
        for (const GenFault& fault : row)
            m_token.Control("fault " + fault.kind + " 1 " + std::to_string(fault.skip));
        const std::string rv = c->Ask("genkey " + label);
        m_token.Control("clear-faults");
        EXPECT_LE(Generations() - generations, 1) << "the token generated twice";
        const bool pulled = m_token.Control("list").find("unplugged") != std::string::npos;
        // No row's fault reaches the removal itself: a token still there has the failed pair
        // taken off before the call returns.
        if (!pulled && rv != "0x0") {
            EXPECT_EQ(TokenKeys(), "0x0") << "right after the call";
        }
        if (pulled) {
            // Both processes hear of the pull before the token is back, and then take it up
            // again as a careful client does: a new session, logged in. The caller first
            // looks without a login: the public half is gone already (the private one, and
            // the container naming it, wait for the login that shows them).
            EXPECT_EQ(c->Ask("untoken"), "0x0");
            EXPECT_EQ(other->Ask("untoken"), "0x0");
            EXPECT_EQ(m_token.Control("plug"), "OK plugged");
            c->Ask("logout");  // the reopen leaves the caller logged out
            EXPECT_EQ(c->Ask("reopen"), "0x0");
            if (rv != "0x0") {
                const std::string unseen = c->Ask("keys");
                EXPECT_EQ(unseen.find(label + ":pub"), std::string::npos) << unseen;
            }
            EXPECT_EQ(c->Ask("login"), "0x0");
            EXPECT_EQ(other->Ask("reopen"), "0x0");
        }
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
            EXPECT_EQ(AskRecovering(*other, "keys"), keys);
            EXPECT_EQ(AskRecovering(*c, "destroykeys " + label), "0x0");
        } else {
            ++failed;
            EXPECT_EQ(keys, "0x0") << "the generation answered " << rv;
            EXPECT_EQ(AskRecovering(*other, "keys"), "0x0") << "the generation answered " << rv;
            EXPECT_EQ(Fresh("keys", true), "0x0") << "the generation answered " << rv;
            if (GetParam().everyKeySlot)
                EveryKeySlotTakesAPair(*other);
            else
                Probe(*c);
        }
        EXPECT_EQ(c->Ask("keys"), "0x0");
        EXPECT_EQ(TokenKeys(), "0x0");
        if (HasFailure()) return;
    }
    EXPECT_GT(failed, 0);
    EXPECT_GT(made, 0);
    Probe(*c);
    EXPECT_EQ(Fresh("keys", true), "0x0");
}

INSTANTIATE_TEST_SUITE_P(ModuleStore, KeyGenerationSweep,
                         ::testing::Values(SweepPart{"OneFault", OneFaultRows, false},
                                           SweepPart{"TwoFaults", TwoFaultRows, true},
                                           SweepPart{"Unplugged", UnplugRows, true},
                                           SweepPart{"StallThenReadAbort",
                                                     StallThenReadAbortRows, true}),
                         [](const ::testing::TestParamInfo<SweepPart>& info) {
                             return std::string(info.param.name);
                         });

// A generation that failed because the token was pulled leaves its private half on the token
// for the caller's process to take off at its first sync after its next login (the half shows
// only to a login). A process that ends without one leaves the half for good, and the half
// holds its key slot: a process that logs in later lists it, makes a pair in each of the
// token's other key slots, gets CKR_DEVICE_MEMORY for the next, and has that slot again once it
// destroys the half. The pull is tried at each exchange of a generation from the last one back
// until one leaves such a half.
TEST_F(ModuleStoreTest, APendingHalfHoldsItsKeySlotUntilItIsDestroyed) {
    auto c = Start();
    ASSERT_EQ(c->Ask("login"), "0x0");
    const long before = Commands();
    ASSERT_EQ(c->Ask("genkey clean"), "0x0");
    const long perGeneration = Commands() - before;
    ASSERT_EQ(c->Ask("destroykeys clean"), "0x0");
    std::string left;
    for (long at = perGeneration - 1; at >= 0 && left.empty(); --at) {
        const std::string label = "g" + std::to_string(at);
        SCOPED_TRACE(label);
        m_token.Control("fault unplug-mid-command 1 " + std::to_string(at));
        const std::string rv = c->Ask("genkey " + label);
        m_token.Control("clear-faults");
        if (m_token.Control("list").find("unplugged") != std::string::npos) {
            ASSERT_EQ(c->Ask("untoken"), "0x0");
            ASSERT_EQ(m_token.Control("plug"), "OK plugged");
            c->Ask("logout");  // the reopen leaves the caller logged out
            ASSERT_EQ(c->Ask("reopen"), "0x0");
            if (rv != "0x0" && TokenKeys().find(label + ":prv") != std::string::npos) {
                left = label;
                break;
            }
            ASSERT_EQ(c->Ask("login"), "0x0");
        }
        ASSERT_EQ(AskRecovering(*c, "destroykeys " + label), "0x0");
        ASSERT_EQ(TokenKeys(), "0x0");
    }
    ASSERT_FALSE(left.empty()) << "no pull left a private half";
    c.reset();  // ends without a login

    auto other = Start();
    ASSERT_EQ(other->Ask("login"), "0x0");
    const std::string keys = other->Ask("keys");
    EXPECT_NE(keys.find(left + ":prv"), std::string::npos) << keys;
    EXPECT_EQ(keys, TokenKeys());
    for (int i = 0; i + 1 < kKeySlots; ++i)
        EXPECT_EQ(other->Ask("genkey s" + std::to_string(i)), "0x0") << "pair " << i;
    EXPECT_EQ(other->Ask("genkey s-past"), "0x31");
    EXPECT_EQ(other->Ask("destroykeys " + left), "0x0");
    EXPECT_EQ(other->Ask("genkey s-past"), "0x0");
    EXPECT_EQ(other->Ask("usekey s-past"), "0x0");
}

// A store whose bytes were changed where it matters, or that holds two blocks of one id (what a
// split of the user's processes leaves): a process opens a session, lists every object whose
// block loads, uses the key, makes and destroys objects beside the bad block, and the bad block's
// bytes on the token stay as they were. A fresh process lists the same.
enum class Damage { BlockId, BlockLength, FieldLength, DirectoryOffset, TwoBlocksOfOneId,
                    PrivateFieldLength };

struct DamageRow {
    const char* name;
    Damage damage;
};

void PrintTo(const DamageRow& row, std::ostream* out) { *out << row.name; }

// Finds blocks on the token and changes their bytes.
class DamagedStore : public ModuleStoreTest {
protected:
    struct Block {
        size_t entry = 0;  // index of its directory entry in a001
        DirEntry dir{};
    };
    // The directory entry of the one object whose block holds the label.
    Block Find(bool pub, const std::string& label) {
        const std::vector<uint8_t> info = TokenFile("a001");
        const std::vector<uint8_t> area = TokenFile(pub ? "a002" : "a003");
        const size_t at = pub ? StoreLayout::kPublicDirOffset : StoreLayout::kPrivateDirOffset;
        const size_t count = pub ? StoreLayout::kPublicEntries : StoreLayout::kPrivateEntries;
        for (size_t i = 0; i < count; ++i) {
            Block b;
            b.entry = at + i * sizeof(DirEntry);
            memcpy(&b.dir, info.data() + b.entry, sizeof(DirEntry));
            if (b.dir.length == 0 || size_t{b.dir.offset} + b.dir.length > area.size()) continue;
            CK_ATTRIBUTE a{};
            if (FindAttrInBlock(area.data() + b.dir.offset, b.dir.length, CKA_LABEL, &a) &&
                Text(a) == label)
                return b;
        }
        ADD_FAILURE() << "no block labelled " << label;
        return Block{};
    }
    void Poke(const std::string& file, size_t offset, const std::vector<uint8_t>& bytes) {
        static const char kDigits[] = "0123456789abcdef";
        std::string hex;
        for (uint8_t b : bytes) {
            hex.push_back(kDigits[b >> 4]);
            hex.push_back(kDigits[b & 15]);
        }
        ASSERT_EQ(m_token.Control("poke " + file + " " + std::to_string(offset) + " " + hex),
                  "OK poked " + std::to_string(bytes.size()));
    }
    static std::vector<uint8_t> U16(uint16_t v) { return {uint8_t(v & 0xFF), uint8_t(v >> 8)}; }
    // The labels of a client's data list.
    static std::vector<std::string> Labels(const std::string& list) {
        std::vector<std::string> out;
        for (const std::string& item : Items(list)) out.push_back(item.substr(0, item.find('=')));
        return out;
    }
};

class DamagedStoreTest : public DamagedStore, public ::testing::WithParamInterface<DamageRow> {};

TEST_P(DamagedStoreTest, EveryOtherObjectStaysUsableAndTheBadBlockStaysAsItIs) {
    const Damage damage = GetParam().damage;
    const bool privateVictim = damage == Damage::PrivateFieldLength;
    {
        Client maker;
        ASSERT_EQ(maker.Ask("login"), "0x0");
        ASSERT_EQ(maker.Ask("create d1 40 0 1"), "0x0");
        ASSERT_EQ(maker.Ask("create d2 60 0 2"), "0x0");
        ASSERT_EQ(maker.Ask("create victim 50 " + std::string(privateVictim ? "1" : "0") + " 3"),
                  "0x0");
        ASSERT_EQ(maker.Ask("create p1 30 1 4"), "0x0");
        ASSERT_EQ(maker.Ask("genkey k"), "0x0");
    }
    const std::string areaFile = privateVictim ? "a003" : "a002";
    const Block victim = Find(!privateVictim, "victim");
    const Block d1 = Find(true, "d1");
    const Block d2 = Find(true, "d2");
    const size_t areaSize = TokenFile(areaFile).size();
    switch (damage) {
        case Damage::BlockId:
            Poke(areaFile, victim.dir.offset, U16(0));
            break;
        case Damage::BlockLength:  // runs past the area
            Poke("a001", victim.entry + 2, U16(uint16_t(areaSize - victim.dir.offset + 16)));
            break;
        case Damage::FieldLength:
        case Damage::PrivateFieldLength:  // the first record's length runs past the block
            Poke(areaFile, victim.dir.offset + 2 + 4, {0xF0, 0xFF, 0, 0});
            break;
        case Damage::DirectoryOffset:  // the entry points into the middle of another block
            Poke("a001", victim.entry, U16(uint16_t(d2.dir.offset + 3)));
            break;
        case Damage::TwoBlocksOfOneId: {
            const std::vector<uint8_t> area = TokenFile(areaFile);
            Poke(areaFile, victim.dir.offset, {area[d1.dir.offset], area[d1.dir.offset + 1]});
            break;
        }
    }
    const std::vector<uint8_t> badInfo = TokenFile("a001"), badArea = TokenFile(areaFile);
    DirEntry bad{};
    memcpy(&bad, badInfo.data() + victim.entry, sizeof bad);
    // An entry that runs past the area keeps at least the block's own bytes.
    const size_t badEnd =
        size_t{bad.offset} + (damage == Damage::BlockLength ? victim.dir.length : bad.length);
    ASSERT_LE(badEnd, areaSize);

    Client c;  // its session opened
    ASSERT_EQ(c.Ask("login"), "0x0");
    EXPECT_EQ(Labels(c.Ask("list")), (std::vector<std::string>{"d1", "d2", "p1"}));
    EXPECT_EQ(c.Ask("usekey k"), "0x0");
    EXPECT_EQ(c.Ask("create n1 70 0 5"), "0x0");
    EXPECT_EQ(c.Ask("create n2 40 1 6"), "0x0");
    EXPECT_EQ(c.Ask("set d2 45 7"), "0x0");
    EXPECT_EQ(c.Ask("destroy p1"), "0x0");
    EXPECT_EQ(c.Ask("create n3 120 0 8"), "0x0");
    EXPECT_EQ(c.Ask("destroy n1"), "0x0");
    EXPECT_EQ(c.Ask("genkey k2"), "0x0");
    EXPECT_EQ(c.Ask("usekey k2"), "0x0");
    const std::vector<std::string> now{"d1", "d2", "n2", "n3"};
    EXPECT_EQ(Labels(c.Ask("list")), now);
    EXPECT_EQ(Labels(Fresh("list", true)), now);
    // The bad block's directory entry and bytes are on the token as they were.
    const std::vector<uint8_t> info = TokenFile("a001"), area = TokenFile(areaFile);
    EXPECT_EQ(0, memcmp(info.data() + victim.entry, badInfo.data() + victim.entry, sizeof bad));
    EXPECT_TRUE(std::equal(area.begin() + bad.offset, area.begin() + badEnd,
                           badArea.begin() + bad.offset))
        << "bytes " << bad.offset << " to " << badEnd;
}

INSTANTIATE_TEST_SUITE_P(
    ModuleStore, DamagedStoreTest,
    ::testing::Values(DamageRow{"BlockId", Damage::BlockId},
                      DamageRow{"BlockLength", Damage::BlockLength},
                      DamageRow{"FieldLength", Damage::FieldLength},
                      DamageRow{"DirectoryOffset", Damage::DirectoryOffset},
                      DamageRow{"TwoBlocksOfOneId", Damage::TwoBlocksOfOneId},
                      DamageRow{"PrivateFieldLength", Damage::PrivateFieldLength}),
    [](const ::testing::TestParamInfo<DamageRow>& info) { return std::string(info.param.name); });

// Two blocks of one id: the kept block is given the id of the target, the object a process
// lists under that id, in the target's area or in the other one. Another process renames the
// target (its record moves) and destroys it; the first process's old handle follows the target
// while it is there and then reaches nothing: no call through it reads, changes, destroys or
// signs with the kept block, which stays on the token as it was and, when it can load once the
// target is gone, is listed under a handle of its own. A record moves only to a place before a
// kept block of its id in its area, and never to the private area past a public one, so that
// every process lists the target while it is there.
struct TwinRow {
    const char* name;
    const char* target;
    bool targetPublic;
    bool key;  // the target and the kept block are private keys of RSA pairs
    const char* kept;
    bool keptPublic;
    bool keptLoadsAfter;  // a public block with a private object's id never loads
};

void PrintTo(const TwinRow& row, std::ostream* out) { *out << row.name; }

class TwinBlockTest : public DamagedStore, public ::testing::WithParamInterface<TwinRow> {
protected:
    // The sign counts of every key slot.
    std::vector<long> SignCounts() {
        std::vector<long> out;
        for (int slot = 0; slot < kKeySlots; ++slot) out.push_back(Signatures(slot));
        return out;
    }
    // The one key slot whose count rose by one since `before`, the others the same; -1 else.
    int OneMoreSignature(const std::vector<long>& before) {
        const std::vector<long> now = SignCounts();
        int slot = -1;
        for (int i = 0; i < kKeySlots; ++i) {
            if (now[i] == before[i]) continue;
            if (now[i] != before[i] + 1 || slot != -1) return -1;
            slot = i;
        }
        return slot;
    }
    // The labels of every object on the token, read from its files.
    std::vector<std::string> TokenLabels() {
        std::vector<std::string> out;
        for (const TokenObject& o : TokenObjects()) out.push_back(o.label);
        return out;
    }
};

TEST_P(TwinBlockTest, AnOldHandleNeverReachesTheKeptBlock) {
    const TwinRow& row = GetParam();
    {
        Client maker;
        ASSERT_EQ(maker.Ask("login"), "0x0");
        ASSERT_EQ(maker.Ask("create d1 40 0 1"), "0x0");
        ASSERT_EQ(maker.Ask("create p1 30 1 3"), "0x0");
        ASSERT_EQ(maker.Ask("genkey k1"), "0x0");
        // Room before the second of each pair, where a record that moves goes.
        ASSERT_EQ(maker.Ask("create gap 600 0 5"), "0x0");
        ASSERT_EQ(maker.Ask("create pgap 600 1 6"), "0x0");
        ASSERT_EQ(maker.Ask("create d2 60 0 2"), "0x0");
        ASSERT_EQ(maker.Ask("create p2 50 1 4"), "0x0");
        ASSERT_EQ(maker.Ask("genkey k2"), "0x0");
        ASSERT_EQ(maker.Ask("destroy gap"), "0x0");
        ASSERT_EQ(maker.Ask("destroy pgap"), "0x0");
    }
    const std::string targetFile = row.targetPublic ? "a002" : "a003";
    const std::string keptFile = row.keptPublic ? "a002" : "a003";
    const Block target = Find(row.targetPublic, row.target);
    const Block kept = Find(row.keptPublic, row.kept);
    const std::vector<uint8_t> targetArea = TokenFile(targetFile);
    Poke(keptFile, kept.dir.offset,
         {targetArea[target.dir.offset], targetArea[target.dir.offset + 1]});
    const std::vector<uint8_t> info = TokenFile("a001");
    const std::vector<uint8_t> keptEntry(info.begin() + kept.entry,
                                         info.begin() + kept.entry + sizeof(DirEntry));
    const std::vector<uint8_t> keptArea = TokenFile(keptFile);
    const std::vector<uint8_t> keptBlock(keptArea.begin() + kept.dir.offset,
                                         keptArea.begin() + kept.dir.offset + kept.dir.length);
    auto keptUnchanged = [&](const char* when) {
        const std::vector<uint8_t> info = TokenFile("a001"), area = TokenFile(keptFile);
        EXPECT_TRUE(std::equal(keptEntry.begin(), keptEntry.end(), info.begin() + kept.entry))
            << "the kept block's entry, " << when;
        EXPECT_TRUE(std::equal(keptBlock.begin(), keptBlock.end(), area.begin() + kept.dir.offset))
            << "the kept block's bytes, " << when;
    };

    const std::string kind = row.key ? "prv" : "data";
    const std::string moved = std::string("moved-") + row.target + "-with-a-longer-label";
    auto a = Start();
    ASSERT_EQ(a->Ask("login"), "0x0");
    const std::string listed = a->Ask("handle " + std::string(row.target) + " " + kind);
    ASSERT_EQ(listed.rfind("0x0 ", 0), 0u) << listed;
    const std::string h = listed.substr(4);
    int slot = -1;
    if (row.key) {
        std::vector<long> before = SignCounts();
        ASSERT_EQ(a->Ask(std::string("usekey ") + row.target), "0x0");
        slot = OneMoreSignature(before);
        ASSERT_NE(slot, -1);
        before = SignCounts();
        EXPECT_EQ(a->Ask("signh " + h), "0x0");
        EXPECT_EQ(OneMoreSignature(before), slot) << "the handle signs with the target's key";
    }

    // The target's record moves: the handle follows it, never the kept block.
    {
        auto b = Start();
        ASSERT_EQ(b->Ask("login"), "0x0");
        ASSERT_EQ(b->Ask(std::string("relabel ") + row.target + " " + moved), "0x0");
        // A record with no room before the kept block stays as it is.
        if (row.keptPublic == row.targetPublic) {
            EXPECT_EQ(b->Ask("relabel " + moved + " " + std::string(900, 'x')), "0x31");
        }
        // So does one that would move to the private area while a public block carries its id:
        // the public area loads first, and that block would take the id.
        if (row.targetPublic && row.keptPublic) {
            const std::string mh = b->Ask("handle " + moved + " data");
            ASSERT_EQ(mh.rfind("0x0 ", 0), 0u) << mh;
            EXPECT_EQ(b->Ask("privh " + mh.substr(4)), "0x31");
        }
    }
    EXPECT_EQ(a->Ask("labelh " + h), "0x0 " + moved);
    if (row.key) {
        const std::vector<long> before = SignCounts();
        EXPECT_EQ(a->Ask("signh " + h), "0x0");
        EXPECT_EQ(OneMoreSignature(before), slot) << "the handle signs with the target's key";
    }
    keptUnchanged("after the rename");
    // The moved record lies before the kept block: a fresh process lists the target too.
    {
        Client fresh;
        ASSERT_EQ(fresh.Ask("login"), "0x0");
        const std::string all = fresh.Ask("list") + fresh.Ask("keys");
        EXPECT_NE(all.find(moved), std::string::npos) << all;
    }

    // The target goes: the old handle reaches nothing.
    {
        auto b = Start();
        ASSERT_EQ(b->Ask("login"), "0x0");
        ASSERT_EQ(b->Ask("destroykeys " + moved), "0x0");
    }
    const std::vector<long> signs = SignCounts();
    EXPECT_EQ(a->Ask("labelh " + h), "0x82 ");
    EXPECT_EQ(a->Ask("seth " + h + " 20 9"), "0x82");
    if (row.key) {
        const std::string rv = a->Ask("signh " + h);
        EXPECT_TRUE(rv == "0x82" || rv == "0x60") << rv;
    }
    EXPECT_EQ(a->Ask("destroyh " + h), "0x82");
    EXPECT_EQ(SignCounts(), signs) << "a call through the old handle signed";
    keptUnchanged("after the destroy");
    if (row.keptLoadsAfter) {
        const std::string now = a->Ask("handle " + std::string(row.kept) + " " + kind);
        EXPECT_EQ(now.rfind("0x0 ", 0), 0u) << now;
        EXPECT_NE(now.substr(4), h) << "the kept block took the old handle";
    }
    a.reset();

    // Gone for a fresh process and after the token restarts; the kept block is listed where it
    // can load.
    const std::vector<std::string> labels = TokenLabels();
    EXPECT_EQ(std::count(labels.begin(), labels.end(), moved), 0);
    EXPECT_EQ(std::count(labels.begin(), labels.end(), row.kept), row.key ? 2 : 1);
    for (const bool restarted : {false, true}) {
        SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
        if (restarted) {
            ASSERT_EQ(m_token.Control("unplug"), "OK unplugged");
            ASSERT_EQ(m_token.Control("plug"), "OK plugged");
        }
        Client fresh;
        ASSERT_EQ(fresh.Ask("login"), "0x0");
        const std::string all = fresh.Ask("list") + fresh.Ask("keys");
        EXPECT_EQ(all.find(moved), std::string::npos) << all;
        const std::string keptNow = fresh.Ask("handle " + std::string(row.kept) + " " + kind);
        EXPECT_EQ(keptNow.rfind("0x0 ", 0) == 0, row.keptLoadsAfter) << keptNow;
    }
    keptUnchanged("at the end");
}

INSTANTIATE_TEST_SUITE_P(
    ModuleStore, TwinBlockTest,
    ::testing::Values(TwinRow{"TwinDataObjects", "d1", true, false, "d2", true, true},
                      TwinRow{"TwinPrivateKeys", "k1", false, true, "k2", false, true},
                      TwinRow{"PublicIdInPrivateArea", "d1", true, false, "p1", false, true},
                      TwinRow{"PrivateIdInPublicArea", "p1", false, false, "d2", true, false}),
    [](const ::testing::TestParamInfo<TwinRow>& info) { return std::string(info.param.name); });

// The process that destroys the object listed under an id lists a block kept for that id at its
// next listing, under a handle of its own, as every other process does: two blocks of one id;
// three (the second loads, the third once the second goes too); two private keys; a private
// key given the id of another pair's public key (the one id in both areas); two public blocks
// of one id in a process that never logs in (it reads the public area alone).
struct DestroyerRow {
    const char* name;
    const char* target;             // every object of the label is destroyed
    const char* targetKind;         // data, pub or prv: the object whose id the kept blocks carry
    std::vector<const char*> kept;  // in the order they load
    bool keptPublic;
    const char* keptKind;
    bool loggedIn = true;  // the destroyer and the process it is compared with
};

void PrintTo(const DestroyerRow& row, std::ostream* out) { *out << row.name; }

class TwinDestroyerTest : public DamagedStore,
                          public ::testing::WithParamInterface<DestroyerRow> {};

TEST_P(TwinDestroyerTest, TheDestroyerListsTheKeptBlockUnderANewHandle) {
    const DestroyerRow& row = GetParam();
    {
        Client maker;
        ASSERT_EQ(maker.Ask("login"), "0x0");
        ASSERT_EQ(maker.Ask("create d1 40 0 1"), "0x0");
        ASSERT_EQ(maker.Ask("create d2 60 0 2"), "0x0");
        ASSERT_EQ(maker.Ask("create d3 50 0 3"), "0x0");
        ASSERT_EQ(maker.Ask("genkey k1"), "0x0");
        ASSERT_EQ(maker.Ask("genkey k2"), "0x0");
    }
    const bool targetPublic = std::string(row.targetKind) != "prv";
    const Block target = Find(targetPublic, row.target);
    const std::vector<uint8_t> targetArea = TokenFile(targetPublic ? "a002" : "a003");
    for (const char* kept : row.kept)
        Poke(row.keptPublic ? "a002" : "a003", Find(row.keptPublic, kept).dir.offset,
             {targetArea[target.dir.offset], targetArea[target.dir.offset + 1]});

    auto a = Start();
    if (row.loggedIn) {
        ASSERT_EQ(a->Ask("login"), "0x0");
    }
    // "0x0 <handle>" when listed.
    auto handleOf = [&](const std::string& label, const char* kind) {
        return a->Ask("handle " + label + " " + kind);
    };
    auto listed = [](const std::string& answer) { return answer.rfind("0x0 ", 0) == 0; };
    std::vector<std::string> handles{handleOf(row.target, row.targetKind)};
    ASSERT_TRUE(listed(handles[0])) << handles[0];
    std::string gone = row.target;
    for (size_t i = 0; i < row.kept.size(); ++i) {
        SCOPED_TRACE(std::string("after ") + gone + " went");
        for (size_t j = i; j < row.kept.size(); ++j)
            ASSERT_FALSE(listed(handleOf(row.kept[j], row.keptKind))) << row.kept[j] << " listed";
        ASSERT_EQ(a->Ask("destroykeys " + gone), "0x0");
        const std::string now = handleOf(row.kept[i], row.keptKind);
        ASSERT_TRUE(listed(now)) << now;
        for (const std::string& before : handles)
            EXPECT_NE(now, before) << "the kept block took a handle given before";
        handles.push_back(now);
        // What every other process lists.
        Client fresh;
        if (row.loggedIn) {
            ASSERT_EQ(fresh.Ask("login"), "0x0");
        }
        EXPECT_EQ(fresh.Ask("list"), a->Ask("list"));
        EXPECT_EQ(fresh.Ask("keys"), a->Ask("keys"));
        gone = row.kept[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    ModuleStore, TwinDestroyerTest,
    ::testing::Values(DestroyerRow{"DataTwin", "d1", "data", {"d2"}, true, "data"},
                      DestroyerRow{"ThreeBlocksOfOneId", "d1", "data", {"d2", "d3"}, true, "data"},
                      DestroyerRow{"PrivateKeyTwin", "k1", "prv", {"k2"}, false, "prv"},
                      DestroyerRow{"KeyTwinAcrossAreas", "k1", "pub", {"k2"}, false, "prv"},
                      DestroyerRow{
                          "DataTwinNotLoggedIn", "d1", "data", {"d2"}, true, "data", false}),
    [](const ::testing::TestParamInfo<DestroyerRow>& info) {
        return std::string(info.param.name);
    });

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
