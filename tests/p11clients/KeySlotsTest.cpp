// Which key slot a key generation or an import takes: never one that a key block on the token
// names, whoever is logged in, whatever this process lists, and never one another shared state
// filled while a transport recovery let the interface go. This test's process (A) generates
// and imports through the module; fresh KeyPeer processes then list the keys, and each private
// key they list signs a message that OpenSSL verifies with the public half (RSA modulus, SM2
// point) its pair had when it was made, in the key slot it names by the token's own count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/ModuleTokenTest.h"
#include "tests/common/ObjectAttributes.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/OpenSslPtr.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/TestBytes.h"
#include "tests/common/TokenFiles.h"
#include "tests/common/UserSession.h"
#include "tests/common/WaitUntil.h"
#include "tests/p11clients/KeyPeerProcess.h"

namespace {

using hmtest::Bytes;

const Bytes kMessage = hmtest::Str("transfer 100 to account 42");

Bytes NumberBytes(CK_ULONG value) {
    const auto* p = reinterpret_cast<const CK_BYTE*>(&value);
    return Bytes(p, p + sizeof value);
}

// One private key a peer lists: its handle, label and key index.
struct Listed {
    std::string handle;
    std::string label;
    int index = -1;
};

std::vector<Listed> ParseKeys(const std::string& answer) {
    std::istringstream in(answer);
    std::string word;
    in >> word >> word;  // "rv 0"
    std::vector<Listed> out;
    while (in >> word) {
        const size_t a = word.find(':'), b = word.rfind(':');
        out.push_back({word.substr(0, a), word.substr(a + 1, b - a - 1),
                       std::stoi(word.substr(b + 1), nullptr, 16)});
    }
    return out;
}

class KeySlotsTest : public hmtest::ModuleUserTest {
protected:
    // An RSA-1024 pair in the session; a pair the module made is noted with its modulus.
    CK_RV Generate(CK_SESSION_HANDLE session, const std::string& label, CK_OBJECT_HANDLE* pub,
                   CK_OBJECT_HANDLE* prv) {
        const CK_RV rv = hmtest::RsaKeyPairRequest(label, 1024).Generate(f, session, pub, prv);
        if (rv != CKR_OK) return rv;
        const Bytes modulus = hmtest::AttrValue(f, session, *pub, CKA_MODULUS);
        std::lock_guard<std::mutex> lock(m_madeMutex);
        m_made[label] = Made{modulus, false};
        return rv;
    }

    // A pair a peer made ("handles PUB PRV"), noted with its public half (an RSA modulus, an
    // SM2 point) as the peer reads it.
    void NotePeerPair(hmtest::KeyPeer& peer, const std::string& answer, const std::string& label,
                      bool sm2 = false) {
        NotePeerModulus(answer, peer.Ask("modulus " + PublicHandle(answer)), label, sm2);
    }
    static std::string PublicHandle(const std::string& answer) {
        std::istringstream in(answer);
        std::string word, handle;
        in >> word >> handle;
        return word == "handles" ? handle : "0";
    }
    void NotePeerModulus(const std::string& answer, const std::string& modulus,
                         const std::string& label, bool sm2 = false) {
        ASSERT_EQ(answer.rfind("handles ", 0), 0u) << answer;
        ASSERT_EQ(modulus.rfind("rv 0 ", 0), 0u) << modulus;
        std::lock_guard<std::mutex> lock(m_madeMutex);
        m_made[label] = Made{hmtest::Hex(modulus.substr(5)), sm2};
    }

    // Commands of that header (8 hex digits) the token carried out.
    long Count(const std::string& header) {
        const std::string reply = m_token.Control("count " + header);
        return reply.rfind("OK ", 0) == 0 ? std::atol(reply.c_str() + 3) : -1;
    }
    std::string Pid() const { return std::to_string(getpid()); }
    bool UserLoggedIn() {
        CK_SESSION_INFO info{};
        return f->C_GetSessionInfo(m_session, &info) == CKR_OK &&
               info.state == CKS_RW_USER_FUNCTIONS;
    }
    CK_ULONG CountLabelled(const std::string& label) {
        return hmtest::CountLabelled(f, m_session, label);
    }

    // The private block of the label on the token: where it lies in a003, and its bytes.
    struct TokenBlock {
        size_t at = 0;
        Bytes bytes;
    };
    TokenBlock PrivateBlock(const std::string& label) {
        TokenBlock found;
        hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
            CK_ATTRIBUTE a{};
            if (!b.isPublic && FindAttrInBlock(b.bytes, b.length, CKA_LABEL, &a) &&
                std::string(static_cast<const char*>(a.pValue), a.ulValueLen) == label)
                found = TokenBlock{b.offset, Bytes(b.bytes, b.bytes + b.length)};
        });
        EXPECT_FALSE(found.bytes.empty()) << "no private block labelled " << label;
        return found;
    }
    // Blocks of the class on the token, of the label where one is given.
    int TokenBlocks(CK_OBJECT_CLASS cls, const char* label = nullptr) {
        int n = 0;
        hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
            CK_ATTRIBUTE c{}, a{};
            uint32_t blockClass = 0;
            if (FindAttrInBlock(b.bytes, b.length, CKA_CLASS, &c) && c.ulValueLen == 4)
                std::memcpy(&blockClass, c.pValue, 4);
            if (blockClass != cls) return;
            n += label == nullptr ||
                 (FindAttrInBlock(b.bytes, b.length, CKA_LABEL, &a) &&
                  std::string(static_cast<const char*>(a.pValue), a.ulValueLen) == label);
        });
        return n;
    }
    void PokePrivate(size_t at, const Bytes& bytes) {
        ASSERT_EQ(m_token.Control("poke a003 " + std::to_string(at) + " " + hmtest::ToHex(bytes)),
                  "OK poked " + std::to_string(bytes.size()));
    }

    // Signatures the token made with the key of a key slot.
    long Signatures(int index) { return m_token.KeyUses("sign", "0" + std::to_string(2 + index)); }

    // A fresh process lists the private keys (each of `expected` among them) and each signs in
    // the key slot it names, with the key its pair was made with.
    void EachListedKeySignsWithItsOwnKey(const std::vector<std::string>& expected,
                                         const std::vector<std::string>& launcher = {}) {
        auto fresh = hmtest::StartKeyPeer(launcher);
        const std::string answer = fresh->Ask("prvkeys");
        ASSERT_EQ(answer.rfind("rv 0", 0), 0u) << answer;
        const std::vector<Listed> keys = ParseKeys(answer);
        for (const std::string& label : expected) {
            size_t n = 0;
            for (const Listed& k : keys) n += k.label == label;
            EXPECT_EQ(n, 1u) << label << " in " << answer;
        }
        for (const Listed& key : keys) {
            SCOPED_TRACE(key.label);
            Made made;
            {
                std::lock_guard<std::mutex> lock(m_madeMutex);
                auto it = m_made.find(key.label);
                ASSERT_NE(it, m_made.end()) << "a key nobody made";
                made = it->second;
            }
            ASSERT_GE(key.index, 0);
            ASSERT_LT(key.index, 8);
            const long before = Signatures(key.index);
            std::ostringstream start;
            start << "signinit " << std::hex
                  << (made.sm2 ? CKM_SM2_SM3_SIGN_VERIFY : CKM_SHA256_RSA_PKCS) << " " << key.handle;
            ASSERT_EQ(fresh->Ask(start.str()), "rv 0");
            const std::string signed_ = fresh->Ask("sign " + hmtest::ToHex(kMessage));
            ASSERT_EQ(signed_.rfind("rv 0 ", 0), 0u) << signed_;
            EVP_PKEY* pub = made.sm2 ? hmtest::Sm2Public(made.half)
                                     : hmtest::RsaPublic(made.half, {1, 0, 1});
            ASSERT_NE(pub, nullptr);
            const Bytes signature = hmtest::Hex(signed_.substr(5));
            EXPECT_TRUE(made.sm2 ? hmtest::Sm2VerifyMessage(pub, kMessage, signature)
                                 : hmtest::RsaVerify(pub, EVP_sha256(), kMessage, signature))
                << "signed with another key than its pair's";
            EVP_PKEY_free(pub);
            EXPECT_EQ(Signatures(key.index), before + 1) << "key slot " << key.index;
        }
    }

    // `call` runs in this process (A), on a thread of its own; the one-shot transport fault
    // makes it let the token's interface go, and the virtual token's gap keeps A from the
    // interface until `between` has run (on a process of another shared state), so its commands
    // fall between A's two claims.
    void InGap(const std::string& fault, const std::function<void()>& call,
               const std::function<void()>& between) {
        EXPECT_TRUE(TryInGap(fault, call, between))
            << "the fault never let the interface go (" << fault << ")";
    }
    // As InGap; false when the fault never let the interface go (`between` did not run).
    bool TryInGap(const std::string& fault, const std::function<void()>& call,
                  const std::function<void()>& between) {
        if (m_token.Control("fault " + fault).rfind("OK", 0) != 0 ||
            m_token.Control("gap " + Pid()) != "OK armed") {
            ADD_FAILURE() << "fault or gap not armed: " << fault;
            return false;
        }
        std::atomic<bool> done{false};
        std::thread a([&] {
            call();
            done = true;
        });
        const bool open = hmtest::WaitUntil(
            [&] {
                const std::string gap = m_token.Control("gapped");
                return done || (gap.rfind("OK refusing ", 0) == 0 && gap != "OK refusing 0");
            },
            120000);
        const bool gapped = open && !done;
        if (gapped) between();
        EXPECT_EQ(m_token.Control("gap-end"), "OK");
        a.join();
        m_token.Control("clear-faults");
        return gapped;
    }

    // An SM2 key imported by value onto the token: its private half (its scalar goes to the key
    // slot the import chooses), or its public half, which the private half's signatures need.
    CK_RV ImportSm2(const std::string& label, const Bytes& point, const Bytes& scalar) {
        CK_OBJECT_CLASS cls = scalar.empty() ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_SM2;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_TOKEN, &yes, 1},
                            {CKA_PRIVATE, scalar.empty() ? &no : &yes, 1},
                            {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                            {CKA_MODULUS, const_cast<CK_BYTE*>(point.data()), point.size()},
                            {CKA_PRIVATE_EXPONENT, const_cast<CK_BYTE*>(scalar.data()),
                             scalar.size()}};
        CK_OBJECT_HANDLE h = 0;
        return f->C_CreateObject(m_session, t, scalar.empty() ? 6 : 7, &h);
    }

    // A new SM2 key made by OpenSSL, noted under the label with its point.
    void NewSm2Key(const std::string& label, Bytes* point, Bytes* scalar) {
        hmtest::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        point->assign(65, 0);
        scalar->assign(32, 0);
        size_t pointLength = 0;
        BIGNUM* d = nullptr;
        ASSERT_TRUE(key &&
                    EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY,
                                                    point->data(), point->size(), &pointLength) > 0 &&
                    pointLength == point->size() &&
                    EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) > 0);
        BN_bn2binpad(d, scalar->data(), 32);
        BN_clear_free(d);
        std::lock_guard<std::mutex> lock(m_madeMutex);
        m_made[label] = Made{*point, true};
    }
    // The one object of the label this process lists; CK_INVALID_HANDLE for none or several.
    CK_OBJECT_HANDLE Labelled(const std::string& label) {
        CK_ATTRIBUTE t = {CKA_LABEL, const_cast<char*>(label.data()), label.size()};
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG n = 0;
        EXPECT_EQ(f->C_FindObjectsInit(m_session, &t, 1), CKR_OK);
        EXPECT_EQ(f->C_FindObjects(m_session, found, 2, &n), CKR_OK);
        EXPECT_EQ(f->C_FindObjectsFinal(m_session), CKR_OK);
        return n == 1 ? found[0] : CK_INVALID_HANDLE;
    }
    // Destroys the pair a peer made ("handles PUB PRV").
    static void DestroyPeerPair(hmtest::KeyPeer& peer, const std::string& made) {
        std::istringstream handles(made.substr(8));
        std::string pub, prv;
        handles >> pub >> prv;
        EXPECT_EQ(peer.Ask("destroy " + pub), "rv 0");
        EXPECT_EQ(peer.Ask("destroy " + prv), "rv 0");
    }

    // The public half each pair was made with (an RSA modulus, an SM2 point), by label.
    struct Made {
        Bytes half;
        bool sm2 = false;
    };
    std::mutex m_madeMutex;
    std::map<std::string, Made> m_made;
};

// A private key left alone on the token (its public half destroyed), then two threads that
// generate and destroy pairs while a third logs out and in again: a destroy that meets a
// logout leaves more lone private keys, and a generation that meets one never takes the slot
// of any of them. Afterwards a fresh process lists the lone key, and every private key it lists
// signs with the key its pair was made with.
TEST_F(KeySlotsTest, ALoneKeyKeepsItsSlotBesideLogoutsInAnotherThread) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(Generate(m_session, "lone", &pub, &prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);

    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    std::atomic<long> made{0}, logouts{0};
    auto maker = [&](int n) {
        const CK_SESSION_HANDLE s = hmtest::OpenUserSession(f, nullptr);
        for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
            CK_OBJECT_HANDLE pk = 0, sk = 0;
            if (Generate(s, "t" + std::to_string(n) + "-" + std::to_string(i), &pk, &sk) != CKR_OK)
                continue;
            ++made;
            f->C_DestroyObject(s, sk);
            f->C_DestroyObject(s, pk);
        }
    };
    std::thread flipper([&] {
        const CK_SESSION_HANDLE s = hmtest::OpenUserSession(f, nullptr);
        while (std::chrono::steady_clock::now() < end) {
            if (f->C_Logout(s) == CKR_OK) ++logouts;
            hmtest::LoginUser(f, s, hmtest::TestUserPin());
        }
    });
    std::thread a(maker, 1), b(maker, 2);
    a.join();
    b.join();
    flipper.join();
    EXPECT_GT(made.load(), 0);
    EXPECT_GT(logouts.load(), 0);
    EachListedKeySignsWithItsOwnKey({"lone"});
}

// The idle time-out logs the user off as a generation takes its hold of the slot, after the
// call's own check of the login: nothing of the generation goes out, and the call asks for the
// login. The private key it could not see keeps its slot.
TEST_F(KeySlotsTest, AGenerationLoggedOffAsItsHoldBeginsSendsNothing) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(Generate(m_session, "lone", &pub, &prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    ASSERT_TRUE(IdleTimeOutRunsOut(1000)) << "the time-out never ran out";
    const long mses = Count("002201B8"), generations = Count("00460000");
    EXPECT_EQ(Generate(m_session, "late", &pub, &prv), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(Count("002201B8"), mses) << "the generation's key slot was selected";
    EXPECT_EQ(Count("00460000"), generations);
    ASSERT_EQ(hmtest::LoginUser(f, m_session, hmtest::TestUserPin()), CKR_OK);
    EXPECT_EQ(x->E_SetTokenInfoWord(m_slot, 0), CKR_OK);
    EachListedKeySignsWithItsOwnKey({"lone"});
}

// Another thread's logout while a generation is held at each of its exchanges (the virtual
// token holds back the reply to that exchange's command wrapper): the logout waits for the
// generation, which makes its pair whole.
TEST_F(KeySlotsTest, ALogoutWaitsForAGenerationAtEachOfItsExchanges) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(Generate(m_session, "lone", &pub, &prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    const CK_SESSION_HANDLE other = hmtest::OpenUserSession(f, nullptr);
    ASSERT_NE(other, 0u);
    auto held = [&] { return m_token.Control("held") == "OK held " + Pid(); };
    long at = 0;
    for (bool past = false; !past; ++at) {
        const std::string label = "h" + std::to_string(at);
        SCOPED_TRACE(label);
        ASSERT_EQ(m_token.Control("hold " + Pid() + " out " + std::to_string(at)), "OK armed");
        CK_RV generated = CKR_GENERAL_ERROR, loggedOut = CKR_GENERAL_ERROR;
        std::atomic<bool> generatedDone{false}, outDone{false};
        std::thread generation([&] {
            generated = Generate(m_session, label, &pub, &prv);
            generatedDone = true;
        });
        ASSERT_TRUE(hmtest::WaitUntil([&] { return generatedDone || held(); }, 30000));
        // A generation done without being held: the row is past its last exchange.
        past = !held();
        std::thread logout([&] {
            if (!past) loggedOut = f->C_Logout(other);
            outDone = true;
        });
        if (!past) {
            EXPECT_FALSE(hmtest::WaitUntil([&] { return outDone.load(); }, 300))
                << "the logout entered the generation's hold";
        }
        EXPECT_EQ(m_token.Control("release"), past ? "OK disarmed" : "OK released");
        generation.join();
        logout.join();
        EXPECT_EQ(generated, CKR_OK);
        if (!past) {
            EXPECT_EQ(loggedOut, CKR_OK);
            ASSERT_EQ(hmtest::LoginUser(f, m_session, hmtest::TestUserPin()), CKR_OK);
        }
        EXPECT_EQ(CountLabelled(label), 2u) << "the pair is not whole";
        if (HasFailure()) return;
        EachListedKeySignsWithItsOwnKey({"lone", label});
        for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                                {CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
            CK_OBJECT_HANDLE h = 0;
            CK_ULONG n = 0;
            ASSERT_EQ(f->C_FindObjectsInit(m_session, t, 2), CKR_OK);
            ASSERT_EQ(f->C_FindObjects(m_session, &h, 1, &n), CKR_OK);
            ASSERT_EQ(f->C_FindObjectsFinal(m_session), CKR_OK);
            ASSERT_EQ(n, 1u);
            ASSERT_EQ(f->C_DestroyObject(m_session, h), CKR_OK);
        }
    }
    EXPECT_GT(at, 5) << "a generation of so few exchanges";
}

// A private block the loader skips (another block of its area holds its id) still names its
// key slot: a process that lists every other key generates into another slot, and the key the
// block names is whole once the block loads again.
TEST_F(KeySlotsTest, AGenerationNeverTakesTheSlotOfASkippedPrivateBlock) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(Generate(m_session, "k1", &pub, &prv), CKR_OK);
    ASSERT_EQ(Generate(m_session, "k2", &pub, &prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    // This process goes, and the mirrors with it: the next process reads the token.
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    const TokenBlock k1 = PrivateBlock("k1"), k2 = PrivateBlock("k2");
    ASSERT_LT(k1.at, k2.at) << "k2's block must come second to be the one skipped";
    PokePrivate(k2.at, Bytes(k1.bytes.begin(), k1.bytes.begin() + 2));  // k1's id
    {
        auto maker = hmtest::StartKeyPeer();
        ASSERT_EQ(maker->Key("prv", "k2"), 0u) << "k2's block loaded";
        ASSERT_NO_FATAL_FAILURE(NotePeerPair(*maker, maker->Ask("genrsa new"), "new"));
    }
    PokePrivate(k2.at, Bytes(k2.bytes.begin(), k2.bytes.begin() + 2));
    EachListedKeySignsWithItsOwnKey({"k1", "k2", "new"});
}

// A private key block that names another key's slot (written over by another program, or by an
// older build that chose the slot from what it listed) keeps the public half of its own key: no
// process lists it as the key the slot holds. Every key a process lists signs with its own key.
TEST_F(KeySlotsTest, AKeyBlockWhoseSlotHoldsAnotherKeyIsNotListed) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(Generate(m_session, "k1", &pub, &prv), CKR_OK);
    ASSERT_EQ(Generate(m_session, "k2", &pub, &prv), CKR_OK);
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    const TokenBlock k2 = PrivateBlock("k2");
    CK_ATTRIBUTE index{};
    ASSERT_TRUE(FindAttrInBlock(k2.bytes.data(), k2.bytes.size(), CKA_KEY_INDEX, &index));
    ASSERT_EQ(*static_cast<const CK_BYTE*>(index.pValue), 1);
    const size_t at = static_cast<const CK_BYTE*>(index.pValue) - k2.bytes.data();
    PokePrivate(k2.at + at, {0});  // k1's slot
    EachListedKeySignsWithItsOwnKey({"k1"});
    auto fresh = hmtest::StartKeyPeer();
    EXPECT_EQ(fresh->Key("prv", "k2"), 0u) << "listed as the key its slot holds";
}

// Every object a peer lists, by class and label (the class as the peer reads it).
std::multiset<std::string> ListingOf(hmtest::KeyPeer& peer) {
    std::vector<std::string> handles;
    EXPECT_EQ(peer.Ask("findinit"), "rv 0");
    std::istringstream words(peer.Ask("findnext"));
    std::string word;
    words >> word >> word;
    EXPECT_EQ(word, "0");
    while (words >> word) handles.push_back(word);
    EXPECT_EQ(peer.Ask("findfinal"), "rv 0");
    std::multiset<std::string> listed;
    for (const std::string& h : handles) listed.insert(peer.Ask("attr " + h + " 0") + peer.Ask("label " + h));
    return listed;
}

// A key block whose key slot holds no key of the block's kind (another program put a key of the
// other kind there, or emptied it; a block damaged to name another slot does the same): the token
// refuses the read of the slot's public half, and that block alone is skipped. A fresh process
// opens a session, logs in, lists every other object, and each other key signs with its own key.
// The slot the skipped blocks name stays taken: with the key that held it destroyed, a generation
// goes into another slot.
struct KindRow {
    const char* name;
    const char* victim;  // the pair whose blocks are made to name the slot
    const char* holder;  // the pair whose slot they name; null: a slot no key holds
};

void PrintTo(const KindRow& row, std::ostream* out) { *out << row.name; }

class SlotOfAnotherKindTest : public KeySlotsTest, public ::testing::WithParamInterface<KindRow> {
protected:
    // No module in this process: a process of the shared state would keep the public area's
    // mirror from before the blocks are changed.
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.StartPressingOk(&error)) << error;
    }

    // The key blocks of the label on the token, with the place of their key index.
    struct KeyBlock {
        bool isPublic;
        size_t indexAt;
    };
    std::vector<KeyBlock> KeyBlocks(const std::string& label) {
        std::vector<KeyBlock> found;
        hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
            CK_ATTRIBUTE c{}, l{}, index{};
            uint32_t cls = 0;
            if (FindAttrInBlock(b.bytes, b.length, CKA_CLASS, &c) && c.ulValueLen == 4)
                std::memcpy(&cls, c.pValue, 4);
            if ((cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) ||
                !FindAttrInBlock(b.bytes, b.length, CKA_LABEL, &l) ||
                std::string(static_cast<const char*>(l.pValue), l.ulValueLen) != label ||
                !FindAttrInBlock(b.bytes, b.length, CKA_KEY_INDEX, &index))
                return;
            found.push_back({b.isPublic, b.offset + size_t(static_cast<const uint8_t*>(index.pValue) - b.bytes)});
        });
        return found;
    }

    // The peer signs with the private key of the label; OpenSSL verifies with the key it was made
    // with.
    void SignsWithItsOwnKey(hmtest::KeyPeer& peer, const std::string& label) {
        SCOPED_TRACE(label);
        const CK_OBJECT_HANDLE key = peer.Key("prv", label);
        ASSERT_NE(key, 0u) << "not listed";
        const bool sm2 = m_points.count(label) != 0;
        char handle[24];
        std::snprintf(handle, sizeof handle, "%lX", static_cast<unsigned long>(key));
        ASSERT_EQ(peer.Ask(std::string(sm2 ? "signinit 10004 " : "signinit 40 ") + handle), "rv 0");
        const std::string signed_ = peer.Ask("sign " + hmtest::ToHex(kMessage));
        ASSERT_EQ(signed_.rfind("rv 0 ", 0), 0u) << signed_;
        const Bytes signature = hmtest::Hex(signed_.substr(5));
        EVP_PKEY* pub = sm2 ? hmtest::Sm2Public(m_points[label])
                            : hmtest::RsaPublic(m_made[label].half, {1, 0, 1});
        ASSERT_NE(pub, nullptr);
        EXPECT_TRUE(sm2 ? hmtest::Sm2VerifyMessage(pub, kMessage, signature)
                        : hmtest::RsaVerify(pub, EVP_sha256(), kMessage, signature));
        EVP_PKEY_free(pub);
    }

    std::map<std::string, Bytes> m_points;  // of the SM2 keys, by label
};

TEST_P(SlotOfAnotherKindTest, TheBlockAloneIsSkippedAndItsSlotStaysTaken) {
    const KindRow& row = GetParam();
    std::map<std::string, int> slotOf;
    {
        auto maker = hmtest::StartKeyPeer();
        for (const char* label : {"r1", "s1", "r2"}) {
            const bool sm2 = label[0] == 's';
            const std::string made = maker->Ask(std::string(sm2 ? "gensm2 " : "genrsa ") + label);
            ASSERT_NO_FATAL_FAILURE(NotePeerPair(*maker, made, label));
            if (sm2) m_points[label] = m_made[label].half;
        }
        ASSERT_EQ(maker->Ask("mkdata d1 0").rfind("handle ", 0), 0u);
        for (const Listed& k : ParseKeys(maker->Ask("prvkeys"))) slotOf[k.label] = k.index;
    }
    // The maker was the only process of the shared state: the next process reads the token.
    auto entry = [](CK_OBJECT_CLASS cls, const std::string& label) {
        return "rv 0 " + hmtest::ToHex(NumberBytes(cls)) + "rv 0 " + label;
    };
    std::multiset<std::string> expected = {entry(CKO_DATA, "d1")};
    for (const char* key : {"r1", "s1", "r2"}) {
        if (std::string(key) == row.victim) continue;
        expected.insert(entry(CKO_PUBLIC_KEY, key));
        expected.insert(entry(CKO_PRIVATE_KEY, key));
    }
    const int named = row.holder != nullptr ? slotOf[row.holder] : 5;
    const std::vector<KeyBlock> blocks = KeyBlocks(row.victim);
    ASSERT_EQ(blocks.size(), 2u);
    for (const KeyBlock& b : blocks) {
        ASSERT_EQ(m_token.Control(std::string("poke ") + (b.isPublic ? "a002 " : "a003 ") +
                                  std::to_string(b.indexAt) + " " + hmtest::ToHex(Bytes{CK_BYTE(named)})),
                  "OK poked 1");
    }
    auto fresh = hmtest::StartKeyPeer();
    EXPECT_EQ(ListingOf(*fresh), expected);
    for (const char* key : {"r1", "s1", "r2"})
        if (std::string(key) != row.victim) SignsWithItsOwnKey(*fresh, key);
    if (HasFailure()) return;
    if (row.holder != nullptr) {
        for (const char* cls : {"prv", "pub"}) {
            char handle[24];
            std::snprintf(handle, sizeof handle, "%lX",
                          static_cast<unsigned long>(fresh->Key(cls, row.holder)));
            ASSERT_EQ(fresh->Ask(std::string("destroy ") + handle), "rv 0");
        }
    }
    ASSERT_NO_FATAL_FAILURE(NotePeerPair(*fresh, fresh->Ask("genrsa new"), "new"));
    for (const Listed& k : ParseKeys(fresh->Ask("prvkeys"))) {
        if (k.label != "new") continue;
        EXPECT_NE(k.index, named) << "the slot the skipped blocks name";
    }
    SignsWithItsOwnKey(*fresh, "new");
}

INSTANTIATE_TEST_SUITE_P(
    KeySlots, SlotOfAnotherKindTest,
    ::testing::Values(KindRow{"RsaBlockNamesAnSm2KeysSlot", "r2", "s1"},
                      KindRow{"Sm2BlockNamesAnRsaKeysSlot", "s1", "r1"},
                      KindRow{"RsaBlockNamesAnEmptySlot", "r2", nullptr}),
    [](const ::testing::TestParamInfo<KindRow>& info) { return std::string(info.param.name); });

// A lone SM2 private key (imported alone, or left alone by the destroy of its public half) signs
// with the point its block keeps, in the process that made it and in a fresh one; OpenSSL
// verifies each signature with that point.
class LoneSm2KeyTest : public KeySlotsTest, public ::testing::WithParamInterface<bool> {
protected:
    bool Imported() const { return GetParam(); }
};

TEST_P(LoneSm2KeyTest, SignsWithThePointItsBlockKeeps) {
    Bytes point;
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    if (Imported()) {
        hmtest::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
        ASSERT_TRUE(key);
        point.assign(65, 0);
        size_t length = 0;
        ASSERT_GT(EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                                  point.size(), &length), 0);
        Bytes scalar = hmtest::KeyParam(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, 32);
        CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
        CK_KEY_TYPE type = CKK_SM2;
        CK_BBOOL yes = CK_TRUE;
        char label[] = "lone";
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},         {CKA_KEY_TYPE, &type, sizeof type},
                               {CKA_TOKEN, &yes, 1},                  {CKA_PRIVATE, &yes, 1},
                               {CKA_SIGN, &yes, 1},                   {CKA_LABEL, label, sizeof label - 1},
                               {CKA_MODULUS, point.data(), point.size()},
                               {CKA_PRIVATE_EXPONENT, scalar.data(), scalar.size()}};
        ASSERT_EQ(f->C_CreateObject(m_session, tmpl, 8, &prv), CKR_OK);
    } else {
        ASSERT_EQ(hmtest::GenerateSm2Pair(f, m_session, "lone", &pub, &prv), CKR_OK);
        point = hmtest::AttrValue(f, m_session, pub, CKA_MODULUS);
        ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    }
    hmtest::Pkey verifier(hmtest::Sm2Public(point));
    ASSERT_TRUE(verifier);
    CK_MECHANISM mech = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    Bytes signature(64);
    CK_ULONG length = signature.size();
    ASSERT_EQ(f->C_SignInit(m_session, &mech, prv), CKR_OK);
    ASSERT_EQ(f->C_Sign(m_session, const_cast<CK_BYTE*>(kMessage.data()), kMessage.size(),
                        signature.data(), &length),
              CKR_OK);
    signature.resize(length);
    EXPECT_TRUE(hmtest::Sm2VerifyMessage(verifier.get(), kMessage, signature)) << "this process";

    auto fresh = hmtest::StartKeyPeer();
    char handle[24];
    std::snprintf(handle, sizeof handle, "%lX", static_cast<unsigned long>(fresh->Key("prv", "lone")));
    ASSERT_EQ(fresh->Ask(std::string("signinit 10004 ") + handle), "rv 0");
    const std::string signed_ = fresh->Ask("sign " + hmtest::ToHex(kMessage));
    ASSERT_EQ(signed_.rfind("rv 0 ", 0), 0u) << signed_;
    EXPECT_TRUE(hmtest::Sm2VerifyMessage(verifier.get(), kMessage, hmtest::Hex(signed_.substr(5))))
        << "a fresh process";
}

INSTANTIATE_TEST_SUITE_P(KeySlots, LoneSm2KeyTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Imported" : "PublicHalfDestroyed";
                         });

// A public key imported while the user is logged out goes into a key slot of its own: the
// private blocks this process cannot list are read from the token for the choice, so the slot
// of a private key whose public half was destroyed is never written over. (An SM2 public key
// import writes the slot's public half; a private key listed later holds its slot's key.)
TEST_F(KeySlotsTest, AKeyImportedWhileLoggedOutNeverTakesAPrivateKeysSlot) {
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    ASSERT_EQ(hmtest::GenerateSm2Pair(f, m_session, "lone", &pub, &prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    ASSERT_EQ(hmtest::GenerateSm2Pair(f, m_session, "donor", &pub, &prv), CKR_OK);
    Bytes point = hmtest::AttrValue(f, m_session, pub, CKA_MODULUS);
    ASSERT_EQ(f->C_DestroyObject(m_session, prv), CKR_OK);
    ASSERT_EQ(f->C_DestroyObject(m_session, pub), CKR_OK);
    ASSERT_EQ(f->C_Logout(m_session), CKR_OK);
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_KEY_TYPE type = CKK_SM2;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char label[] = "imported";
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},      {CKA_KEY_TYPE, &type, sizeof type},
                           {CKA_TOKEN, &yes, 1},               {CKA_PRIVATE, &no, 1},
                           {CKA_LABEL, label, sizeof label - 1}, {CKA_MODULUS, point.data(), point.size()}};
    CK_OBJECT_HANDLE imported = 0;
    ASSERT_EQ(f->C_CreateObject(m_session, tmpl, 6, &imported), CKR_OK);
    EXPECT_NE(hmtest::KeyIdOf(f, m_session, imported), "02") << "the lone key's slot";
    auto fresh = hmtest::StartKeyPeer();
    const std::vector<Listed> keys = ParseKeys(fresh->Ask("prvkeys"));
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(keys[0].label, "lone");
    EXPECT_EQ(keys[0].index, 0);
}

// A generation that failed after the token made its pair, before anything of it was stored,
// and whose clean-up could not reach the token either, leaves its key slot free. Another
// process generates in that slot; the clean-up that follows takes out only objects of the key
// the failed generation made, never the other process's key.
TEST_F(KeySlotsTest, AFailedGenerationsCleanUpLeavesTheKeyThatTookItsSlot) {
    // From the command after the read of the new key's public half on, every wrapper's write is
    // aborted, and the reconnection finds the interface claimed once: the pair's store fails,
    // and the clean-up's sync, which then follows the token, fails too.
    ASSERT_EQ(m_token.Control("fault write-abort 1000000 1 after 80E62B").rfind("OK", 0), 0u);
    ASSERT_EQ(m_token.Control("fault busy 1 0 after 80E62B").rfind("OK", 0), 0u);
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    EXPECT_NE(Generate(m_session, "failed", &pub, &prv), CKR_OK);
    ASSERT_EQ(m_token.Control("clear-faults"), "OK");
    {
        auto other = hmtest::StartKeyPeer();
        ASSERT_NO_FATAL_FAILURE(NotePeerPair(*other, other->Ask("genrsa taker"), "taker"));
        const std::vector<Listed> keys = ParseKeys(other->Ask("prvkeys"));
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].index, 0) << "the failed generation's slot was not the one taken";
    }
    // This process's next sync runs the clean-up.
    ASSERT_EQ(Generate(m_session, "after", &pub, &prv), CKR_OK);
    EXPECT_EQ(CountLabelled("taker"), 2u);
    EXPECT_EQ(CountLabelled("failed"), 0u);
    EachListedKeySignsWithItsOwnKey({"taker", "after"});
}

// An SM2 private key imported by this process (A) while B, in a shared state of its own,
// generates an SM2 pair: a write of the import meets a transport fault (the key's write to its
// key slot, or the first write of its blocks once the key is in the slot), and B generates
// while A's recovery is kept from the interface. B's pair, which answered CKR_OK, keeps its slot
// and its blocks: fresh processes of both sides list it and it signs with its own key. The
// import answered CKR_OK with a slot of its own, or failed and left nothing.
struct ImportFaultRow {
    const char* name;
    const char* fault;
};

void PrintTo(const ImportFaultRow& row, std::ostream* out) { *out << row.name; }

class ImportFaultTest : public KeySlotsTest,
                        public ::testing::WithParamInterface<ImportFaultRow> {};

TEST_P(ImportFaultTest, AnImportMeetingAFaultNeverTakesTheSlotOfAPairMadeMeanwhile) {
    std::string why;
    const std::vector<std::string> ownIpc = hmtest::OwnIpcNamespace(&why);
    if (ownIpc.empty()) GTEST_SKIP() << why;
    auto b = hmtest::StartKeyPeer(ownIpc);
    Bytes point, scalar;
    ASSERT_NO_FATAL_FAILURE(NewSm2Key("imported", &point, &scalar));
    CK_RV imported = CKR_GENERAL_ERROR;
    std::string made, half;
    InGap(GetParam().fault, [&] { imported = ImportSm2("imported", point, scalar); },
          [&] {
              made = b->Ask("gensm2 kb");
              half = b->Ask("modulus " + PublicHandle(made));
          });
    ASSERT_NO_FATAL_FAILURE(NotePeerModulus(made, half, "kb", true));
    std::vector<std::string> expected = {"kb"};
    if (imported == CKR_OK) {
        EXPECT_EQ(ImportSm2("imported", point, {}), CKR_OK) << "its public half";
        expected.push_back("imported");
    } else {
        EXPECT_EQ(CountLabelled("imported"), 0u);
        EXPECT_EQ(TokenBlocks(CKO_PRIVATE_KEY, "imported"), 0);
    }
    EachListedKeySignsWithItsOwnKey(expected);
    EachListedKeySignsWithItsOwnKey(expected, ownIpc);
}

INSTANTIATE_TEST_SUITE_P(
    KeySlots, ImportFaultTest,
    ::testing::Values(ImportFaultRow{"BeforeItsKeyWrite", "write-abort 1 0 before 803C"},
                      ImportFaultRow{"BeforeItsFirstBlockWrite", "write-abort 1 0 before 80D6"},
                      ImportFaultRow{"BeforeItsSecondWrite", "write-abort 1 1 before 80D6"},
                      ImportFaultRow{"BeforeItsThirdWrite", "write-abort 1 2 before 80D6"}),
    [](const ::testing::TestParamInfo<ImportFaultRow>& info) {
        return std::string(info.param.name);
    });

// A key this process (A) put into its key slot, an SM2 import's key or a generated RSA pair,
// whose first block write meets a transport fault: A's recovery is kept from the interface, and
// B, in a shared state of its own, generates a pair of the same kind meanwhile. No block names
// A's slot yet, so B's key goes into it; the answer to B's generate command is lost, so B stores
// nothing and its key stays in the slot with no record naming it. On its new claim A asks the
// slot again before any of its blocks goes out: it holds B's key, so an import starts again with
// every choice made again (its key written once more), and a generation whose key is gone
// stores nothing. No block of A ever names a slot that holds another key.
struct RefilledRow {
    const char* name;
    bool import;
};

void PrintTo(const RefilledRow& row, std::ostream* out) { *out << row.name; }

class SlotRefilledTest : public KeySlotsTest,
                         public ::testing::WithParamInterface<RefilledRow> {};

TEST_P(SlotRefilledTest, AKeySlotFilledWhileTheClaimWasGoneIsNeverNamed) {
    std::string why;
    const std::vector<std::string> ownIpc = hmtest::OwnIpcNamespace(&why);
    if (ownIpc.empty()) GTEST_SKIP() << why;
    auto b = hmtest::StartKeyPeer(ownIpc);
    const bool import = GetParam().import;
    const std::string label = import ? "imported" : "ka";
    Bytes point, scalar;
    if (import) {
        ASSERT_NO_FATAL_FAILURE(NewSm2Key(label, &point, &scalar));
    }
    CK_RV made = CKR_GENERAL_ERROR;
    std::string peer;
    const long generations = Count("00460000");
    InGap("write-abort 1 0 before 80D6",
          [&] {
              CK_OBJECT_HANDLE pub = 0, prv = 0;
              made = import ? ImportSm2(label, point, scalar) : Generate(m_session, label, &pub, &prv);
          },
          [&] {
              ASSERT_EQ(m_token.Control("fault read-timeout 1 0 after 0046").rfind("OK", 0), 0u);
              peer = b->Ask(import ? "gensm2 kb" : "genrsa kb");
          });
    EXPECT_EQ(Count("00460000"), generations + (import ? 1 : 2)) << "B's generate command";
    EXPECT_EQ(peer.rfind("handles ", 0), std::string::npos) << "B's pair was stored: " << peer;
    std::vector<std::string> expected;
    if (made == CKR_OK) {
        if (import) {
            EXPECT_EQ(ImportSm2(label, point, {}), CKR_OK) << "its public half";
        }
        expected.push_back(label);
    } else {
        EXPECT_EQ(made, CKR_DEVICE_ERROR);
        EXPECT_EQ(CountLabelled(label), 0u);
        EXPECT_EQ(TokenBlocks(CKO_PRIVATE_KEY, label.c_str()), 0);
    }
    EachListedKeySignsWithItsOwnKey(expected);
    EachListedKeySignsWithItsOwnKey(expected, ownIpc);
}

INSTANTIATE_TEST_SUITE_P(KeySlots, SlotRefilledTest,
                         ::testing::Values(RefilledRow{"AnImport", true},
                                           RefilledRow{"AGeneration", false}),
                         [](const ::testing::TestParamInfo<RefilledRow>& info) {
                             return std::string(info.param.name);
                         });

// The same import with the fault at each transfer of its exchanges in turn, one that may leave
// the command carried out behind it (its data or its answer lost): the recovery lets the
// interface go, B generates meanwhile, and the import's undo then finds the token written by
// B. A failed import leaves no block on the token and no key slot wiped under one; every key a
// fresh process lists signs with its own key.
class ImportSweepTest : public KeySlotsTest,
                        public ::testing::WithParamInterface<const char*> {};

TEST_P(ImportSweepTest, AFailedImportLeavesNoBlockWhateverTransferFails) {
    std::string why;
    const std::vector<std::string> ownIpc = hmtest::OwnIpcNamespace(&why);
    if (ownIpc.empty()) GTEST_SKIP() << why;
    auto b = hmtest::StartKeyPeer(ownIpc);
    // Beyond the import's last transfer from about the sixtieth on.
    int failed = 0;
    for (int k = 0; k < 72; ++k) {
        const std::string label = "imported-" + std::to_string(k);
        SCOPED_TRACE(label);
        Bytes point, scalar;
        ASSERT_NO_FATAL_FAILURE(NewSm2Key(label, &point, &scalar));
        CK_RV imported = CKR_GENERAL_ERROR;
        std::string made;
        const bool gapped = TryInGap(std::string(GetParam()) + " 1 " + std::to_string(k),
                                     [&] { imported = ImportSm2(label, point, scalar); },
                                     [&] { made = b->Ask("gensm2 kb"); });
        std::vector<std::string> expected;
        if (gapped) {
            ASSERT_NO_FATAL_FAILURE(NotePeerPair(*b, made, "kb", true));
            expected.push_back("kb");
        }
        if (imported == CKR_OK) {
            expected.push_back(label);
        } else {
            ++failed;
            EXPECT_EQ(CountLabelled(label), 0u);
            EXPECT_EQ(TokenBlocks(CKO_PRIVATE_KEY, label.c_str()), 0);
        }
        EachListedKeySignsWithItsOwnKey(expected, ownIpc);
        // The next round starts with every key slot free.
        if (gapped) DestroyPeerPair(*b, made);
        if (imported == CKR_OK) {
            const CK_OBJECT_HANDLE h = Labelled(label);
            ASSERT_NE(h, CK_INVALID_HANDLE);
            ASSERT_EQ(f->C_DestroyObject(m_session, h), CKR_OK);
        }
    }
    EXPECT_GT(failed, 0) << "no transfer of the import failed";
}

// A destroy of an imported key with the fault at each transfer in turn, B generating while the
// recovery is kept from the interface: the key is gone whole (no block of it, its container
// gone) or kept whole (listed with its container, signing with its own key); never a block
// left that nobody lists.
TEST_P(ImportSweepTest, AFailedDestroyLeavesTheKeyWholeOrGoneWhateverTransferFails) {
    std::string why;
    const std::vector<std::string> ownIpc = hmtest::OwnIpcNamespace(&why);
    if (ownIpc.empty()) GTEST_SKIP() << why;
    auto b = hmtest::StartKeyPeer(ownIpc);
    int failed = 0;
    for (int k = 0; k < 48; ++k) {
        const std::string label = "destroyed-" + std::to_string(k);
        SCOPED_TRACE(label);
        Bytes point, scalar;
        ASSERT_NO_FATAL_FAILURE(NewSm2Key(label, &point, &scalar));
        ASSERT_EQ(ImportSm2(label, point, scalar), CKR_OK);
        const CK_OBJECT_HANDLE h = Labelled(label);
        ASSERT_NE(h, CK_INVALID_HANDLE);
        CK_RV destroyed = CKR_GENERAL_ERROR;
        std::string made;
        const bool gapped = TryInGap(std::string(GetParam()) + " 1 " + std::to_string(k),
                                     [&] { destroyed = f->C_DestroyObject(m_session, h); },
                                     [&] { made = b->Ask("gensm2 kb"); });
        std::vector<std::string> expected;
        if (gapped) {
            ASSERT_NO_FATAL_FAILURE(NotePeerPair(*b, made, "kb", true));
            expected.push_back("kb");
        }
        const int blocks = TokenBlocks(CKO_PRIVATE_KEY, label.c_str());
        // A key kept keeps its container (B's pair has one of its own).
        EXPECT_EQ(TokenBlocks(CKO_CONTAINER), blocks + (gapped ? 1 : 0)) << "a key without its container";
        if (destroyed == CKR_OK) {
            EXPECT_EQ(blocks, 0);
        } else {
            ++failed;
            if (blocks != 0) expected.push_back(label);
        }
        EachListedKeySignsWithItsOwnKey(expected, ownIpc);
        {
            // What a fresh process lists is what the token holds.
            auto fresh = hmtest::StartKeyPeer(ownIpc);
            const std::vector<Listed> keys = ParseKeys(fresh->Ask("prvkeys"));
            size_t listed = 0;
            for (const Listed& key : keys) listed += key.label == label;
            EXPECT_EQ(listed, static_cast<size_t>(blocks)) << "a block nobody lists";
        }
        // The next round starts with every key slot free.
        if (gapped) DestroyPeerPair(*b, made);
        if (blocks != 0) {
            const CK_OBJECT_HANDLE kept = Labelled(label);
            if (kept != CK_INVALID_HANDLE) {
                EXPECT_EQ(f->C_DestroyObject(m_session, kept), CKR_OK);
            }
        }
    }
    EXPECT_GT(failed, 0) << "no transfer of the destroy failed";
}

INSTANTIATE_TEST_SUITE_P(KeySlots, ImportSweepTest,
                         ::testing::Values("write-abort", "read-timeout"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "write-abort" ? "DataLost"
                                                                              : "AnswerLost";
                         });

// Each side generates a pair. B's first pair (kb0) is one this process (A) has not seen: A's
// generation follows the token before it chooses a key slot, and the read of kb0's key slot as
// its objects are built meets a transport fault; B generates kb1 while A's recovery is kept from
// the interface. Every pair that answered CKR_OK signs with its own key, in a slot of its own.
TEST_F(KeySlotsTest, TwoGenerationsAndAFaultOnAKeySlotReadLoseNoPair) {
    std::string why;
    const std::vector<std::string> ownIpc = hmtest::OwnIpcNamespace(&why);
    if (ownIpc.empty()) GTEST_SKIP() << why;
    auto b = hmtest::StartKeyPeer(ownIpc);
    ASSERT_NO_FATAL_FAILURE(NotePeerPair(*b, b->Ask("genrsa kb0"), "kb0"));
    CK_RV generated = CKR_GENERAL_ERROR;
    std::string made, modulus;
    InGap("write-abort 1 0 before 80E62B",
          [&] {
              CK_OBJECT_HANDLE pub = 0, prv = 0;
              generated = Generate(m_session, "ka", &pub, &prv);
          },
          [&] {
              made = b->Ask("genrsa kb1");
              modulus = b->Ask("modulus " + PublicHandle(made));
          });
    ASSERT_NO_FATAL_FAILURE(NotePeerModulus(made, modulus, "kb1"));
    std::vector<std::string> expected = {"kb0", "kb1"};
    if (generated == CKR_OK) {
        expected.push_back("ka");
    } else {
        EXPECT_EQ(generated, CKR_DEVICE_ERROR);
        EXPECT_EQ(CountLabelled("ka"), 0u);
    }
    EachListedKeySignsWithItsOwnKey(expected);
    EachListedKeySignsWithItsOwnKey(expected, ownIpc);
}

// Two processes that share only the token, the second in an IPC namespace of its own (B). A's
// generation has chosen its key slot and holds the claim of the token's interface; B asks for a
// pair and waits for the claim. A one-shot fault aborts the write of a command wrapper of A's
// generation: the transport recovery lets the interface go, and B (A's claims are barred
// meanwhile) takes it at once and makes its pair in the slot A chose. Nothing of A's generation
// goes out on the new claim before its check has run again there: where the generate command had
// not gone out, A chooses again from what the token holds now and makes its pair in another slot
// (CKR_OK); where it had, the pair is not stored (CKR_DEVICE_ERROR), as B's pair names the slot,
// and A's next generation checks again. Fresh processes of both sides list every pair that was
// made, each signing with its own key.
struct ClaimRow {
    const char* name;
    // The fault hits the second write after the command of this header: the wrapper of the
    // command after it.
    const char* after;
    long generations;  // generate commands carried out meanwhile, B's among them
    CK_RV answer;      // A's generation
};

void PrintTo(const ClaimRow& row, std::ostream* out) { *out << row.name; }

class ClaimTakenTest : public KeySlotsTest, public ::testing::WithParamInterface<ClaimRow> {};

TEST_P(ClaimTakenTest, AGenerationNeverGoesOnOnAClaimAnotherSharedStateGeneratedUnder) {
    std::string why;
    const std::vector<std::string> ownIpc = hmtest::OwnIpcNamespace(&why);
    if (ownIpc.empty()) GTEST_SKIP() << why;
    auto b = hmtest::StartKeyPeer(ownIpc);
    ASSERT_EQ(x->E_LockSlot(m_slot), CKR_OK);
    CK_BYTE random[8];
    ASSERT_EQ(f->C_GenerateRandom(m_session, random, sizeof random), CKR_OK);  // A claims
    const long refused = m_token.Stat("refused");
    b->Send("genrsa kb");
    ASSERT_TRUE(hmtest::WaitUntil([&] { return m_token.Stat("refused") > refused; }, 30000));
    ASSERT_EQ(m_token.Control("fault write-abort 1 1 after " + std::string(GetParam().after))
                  .rfind("OK", 0),
              0u);
    ASSERT_EQ(m_token.Control("bar " + Pid()), "OK barred");
    std::string made, modulus;
    std::thread lift([&] {
        made = b->Read();
        modulus = b->Ask("modulus " + PublicHandle(made));
        m_token.Control("bar 0");
    });
    const long generations = Count("00460000");
    CK_OBJECT_HANDLE pub = 0, prv = 0;
    const CK_RV rv = Generate(m_session, "ka", &pub, &prv);
    lift.join();
    EXPECT_EQ(x->E_UnlockSlot(m_slot), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(NotePeerModulus(made, modulus, "kb"));
    EXPECT_EQ(rv, GetParam().answer);
    EXPECT_EQ(Count("00460000"), generations + GetParam().generations);
    if (rv != CKR_OK) {
        // Nothing of A's pair stays, its key container neither.
        EXPECT_EQ(CountLabelled("ka"), 0u);
        EXPECT_EQ(TokenBlocks(CKO_PUBLIC_KEY, "ka") + TokenBlocks(CKO_PRIVATE_KEY, "ka"), 0);
        EXPECT_EQ(TokenBlocks(CKO_CONTAINER), 1);
        ASSERT_EQ(Generate(m_session, "ka", &pub, &prv), CKR_OK);
    }
    EXPECT_EQ(TokenBlocks(CKO_CONTAINER), 2);
    EachListedKeySignsWithItsOwnKey({"kb", "ka"});
    EachListedKeySignsWithItsOwnKey({"kb", "ka"}, ownIpc);
}

INSTANTIATE_TEST_SUITE_P(
    KeySlots, ClaimTakenTest,
    ::testing::Values(ClaimRow{"BeforeTheGenerateCommand", "002201B8", 2, CKR_OK},
                      ClaimRow{"BeforeThePairIsStored", "80E62B", 2, CKR_DEVICE_ERROR}),
    [](const ::testing::TestParamInfo<ClaimRow>& info) { return std::string(info.param.name); });

}  // namespace
