// Transaction texts of real and of hostile shapes, signed by the driver on the virtual token:
// wide ones are shown on the token and signed; deeper, wider or longer ones than the bounds
// are refused before any command reaches the token, never signed unseen; a text that fails the
// XML check for another reason is signed as plain data.
#include <pthread.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/ScriptedDialogs.h"
#include "tests/common/VirtualTokenProcess.h"
#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"
#include "token/TransactionText.h"
#include "vtoken/card/CardSecrets.h"

namespace {

using hmtest::Bytes;

constexpr size_t kDepthBound = 64;
constexpr size_t kAttributeBound = 64;
constexpr size_t kLengthBound = 128 * 1024;

// SignData, Fields, then fields nested down to `depth` levels in all.
std::string Nested(size_t depth) {
    std::string text = "<SignData><TradeType>Deep</TradeType><Fields>";
    for (size_t i = 2; i < depth; ++i) text += "<f>";
    text += "v";
    for (size_t i = 2; i < depth; ++i) text += "</f>";
    return text + "</Fields></SignData>";
}

// A field with `count` attributes.
std::string Attributed(size_t count) {
    std::string text = "<SignData><TradeType>Wide</TradeType><Fields><f";
    for (size_t i = 0; i < count; ++i) text += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return text + ">v</f></Fields></SignData>";
}

// A bulk payment: `count` fields three levels deep, and the text the screen shows for it.
std::string Bulk(size_t count, std::string* screen) {
    std::string text = "<SignData><TradeType>Bulk</TradeType><Fields>";
    *screen = "Bulk\n";
    for (size_t i = 0; i < count; ++i) {
        const std::string value = std::to_string(i % 1000);
        text += "<Payee>" + value + "</Payee>";
        *screen += value;
    }
    *screen += "\n";
    return text + "</Fields></SignData>";
}

class TransactionBoundsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testdialogs::Reset();
        std::string error;
        ASSERT_TRUE(m_vtoken.Start(&error)) << error;
        ASSERT_EQ(m_token.ConnectToken(), CKR_OK);
        m_token.GetPromptUI().SetPollInterval(20);
        const std::string pin = vtoken::GetCardSecrets().defaultUserPin;
        uint16_t statusWord = 0;
        ASSERT_EQ(m_token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                                    pin.size(), &statusWord),
                  CKR_OK);
        ASSERT_EQ(m_token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
        CK_ULONG nLength = 128, eLength = 8;
        Bytes n(nLength), e(eLength);
        ASSERT_EQ(m_token.RSAReadPubKey(0, n.data(), &nLength, e.data(), &eLength, 0), CKR_OK);
        n.resize(nLength);
        e.resize(eLength);
        m_key = hmtest::RsaPublic(n, e);
        ASSERT_NE(m_key, nullptr);
    }
    void TearDown() override { EVP_PKEY_free(m_key); }

public:
    // Signs the text with SHA-256; the signature must verify when the token gave one.
    CK_RV Sign(const std::string& text) {
        const Bytes data(text.begin(), text.end());
        CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes signature(128);
        CK_ULONG length = signature.size();
        const CK_RV rv = m_token.RSASign(&sha256, 0, 128, data.data(), data.size(),
                                         signature.data(), &length, true);
        if (rv == CKR_OK) {
            EXPECT_TRUE(hmtest::RsaVerify(m_key, EVP_sha256(), data, signature));
        }
        return rv;
    }

protected:
    long Count(const char* header) {
        const std::string reply = m_vtoken.Control(std::string("count ") + header);
        return reply.compare(0, 3, "OK ") == 0 ? std::stol(reply.substr(3)) : -1;
    }

    VirtualTokenProcess m_vtoken{{{}, {"--fresh"}}};
    CTokenc7kVAZO m_token{nullptr, "14200000", 0};
    EVP_PKEY* m_key = nullptr;
};

constexpr const char* kScreenPiece = "102A9080";  // a piece of a transaction for the screen
constexpr const char* kPlainDigest = "002A9081";  // a digest signed without the screen
constexpr const char* kSignature = "002A9E00";

TEST_F(TransactionBoundsTest, WideTextsAreShownAndSignedDeepOrLongOnesRefusedUnsent) {
    std::string bulkScreen;
    const std::string bulk = Bulk(5000, &bulkScreen);
    const std::string tagsInComment = "<SignData><TradeType>T</TradeType><!--" +
                                      std::string(1100, '<') + "--><Fields><f><![CDATA[" +
                                      std::string(1100, '<') + "]]></f></Fields></SignData>";
    std::string overLong = "<SignData><TradeType>Long</TradeType><Fields><f>";
    overLong += std::string(kLengthBound, 'v') + "</f></Fields></SignData>";
    // The bound is crossed before the root is reached: the SignData start tag decides.
    const std::string longCommentFirst = "<!--" + std::string(kLengthBound + 12 * 1024, 'c') +
                                         "--><SignData><TradeType>T</TradeType></SignData>";
    enum Answer { kShown, kRefused, kPlain };
    const struct {
        const char* name;
        std::string text;
        Answer answer;
    } rows[] = {
        {"5,000 fields three levels deep", bulk, kShown},
        {"1,100 '<' in a comment and in CDATA", tagsInComment, kShown},
        {"depth at the bound", Nested(kDepthBound), kShown},
        {"one level past it", Nested(kDepthBound + 1), kRefused},
        {"attributes on one element at the bound", Attributed(kAttributeBound), kShown},
        {"one attribute past it", Attributed(kAttributeBound + 1), kRefused},
        {"longer than the bound", overLong, kRefused},
        {"a comment past the length bound before the SignData root", longCommentFirst, kRefused},
        // Failing the XML check for another reason: plain data, as before.
        {"deep past the bound but broken before it", "<SignData><x" + Nested(500), kPlain},
        {"unclosed element", "<SignData><TradeType>T</SignData>", kPlain},
        {"a NUL inside", std::string("<SignData><TradeType>A\0B</TradeType></SignData>", 47),
         kPlain},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        testdialogs::Reset();
        const long commands = m_vtoken.Stat("commands");
        const long pieces = Count(kScreenPiece), digests = Count(kPlainDigest);
        const long signatures = Count(kSignature);
        const CK_RV rv = Sign(row.text);
        if (row.answer == kRefused) {
            EXPECT_EQ(rv, CKR_DATA_INVALID);
            EXPECT_EQ(m_vtoken.Stat("commands"), commands) << "nothing reached the token";
            EXPECT_TRUE(testdialogs::Recorded().pressTexts.empty());
            continue;
        }
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(Count(kSignature) - signatures, 1);
        if (row.answer == kShown) {
            // Every byte went to the screen in 1024-byte pieces, and the press was asked for.
            EXPECT_EQ(Count(kScreenPiece) - pieces, static_cast<long>((row.text.size() + 1023) / 1024));
            EXPECT_EQ(Count(kPlainDigest), digests);
            EXPECT_EQ(testdialogs::Recorded().pressTexts.size(), 1u);
        } else {
            EXPECT_EQ(Count(kScreenPiece), pieces);
            EXPECT_EQ(Count(kPlainDigest) - digests, 1);
        }
    }
    // What the driver shows for the bulk payment: the trade type, then every field's text.
    ASSERT_EQ(Sign(bulk), CKR_OK);
    EXPECT_EQ(m_token.GetDisplayText(), bulkScreen);
}

// A host thread with a small stack (musl's default is 128 KiB) signs a text at the depth bound,
// and is refused one whose parse would have run out of that stack many times over.
TEST_F(TransactionBoundsTest, TextAtTheDepthBoundSignsOnA128KiBStack) {
    struct Call {
        TransactionBoundsTest* test;
        CK_RV rv = CKR_GENERAL_ERROR;
        CK_RV deepRv = CKR_GENERAL_ERROR;
    } call{this};
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, 128 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attributes,
                  [](void* arg) -> void* {
                      auto* c = static_cast<Call*>(arg);
                      c->rv = c->test->Sign(Nested(kDepthBound));
                      // 30,000 levels in 90 KB, within the length bound.
                      std::string deep = "<SignData><Fields>";
                      for (int i = 0; i < 30000; ++i) deep += "<f>";
                      c->deepRv = c->test->Sign(deep + "</Fields></SignData>");
                      return nullptr;
                  },
                  &call),
              0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(call.rv, CKR_OK);
    EXPECT_EQ(call.deepRv, CKR_DATA_INVALID);
    EXPECT_EQ(testdialogs::Recorded().pressTexts.size(), 1u);
}

// 100,000 attributes on one element: refused before any command, without the parse that would
// take minutes; the time is shown against a bound far above what the refusal takes.
TEST_F(TransactionBoundsTest, HundredThousandAttributesAreRefusedAtOnce) {
    std::string text = "<SignData><Fields><f";
    for (int i = 0; i < 100000; ++i) text += " a" + std::to_string(i) + "=''";
    text += ">v</f></Fields></SignData>";
    const long commands = m_vtoken.Stat("commands");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Sign(text), CKR_DATA_INVALID);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(m_vtoken.Stat("commands"), commands);
    EXPECT_LT(took, std::chrono::seconds(5)) << "the parse alone takes some half a minute";
}

}  // namespace

namespace {

// The signing call reads a transaction before it takes the slot's locks; the driver, on the
// same thread, takes that answer for the same bytes (wherever they lie) and parses nothing
// again; another thread, other bytes or the end of the call find no read-ahead.
TEST(TransactionReadAheadTest, TheSigningThreadTakesTheAnswerReadAhead) {
    const std::string text = "<SignData><TradeType>Pay</TradeType><Fields><a>1</a></Fields></SignData>";
    const std::string copy = text;
    const auto* bytes = reinterpret_cast<const CK_BYTE*>(text.data());
    const auto* same = reinterpret_cast<const CK_BYTE*>(copy.data());
    {
        const TransactionReadAhead ahead(bytes, text.size());
        EXPECT_EQ(ahead.Answer(), 1);
        EXPECT_EQ(ahead.Text(), "Pay\n1\n");
        EXPECT_EQ(TransactionReadAhead::Find(same, copy.size()), &ahead);
        EXPECT_EQ(TransactionReadAhead::Find(same, copy.size() - 1), nullptr);
        const TransactionReadAhead* elsewhere = &ahead;
        std::thread([&] { elsewhere = TransactionReadAhead::Find(same, copy.size()); }).join();
        EXPECT_EQ(elsewhere, nullptr);
        CTokenc7kVAZO token(nullptr, "14200000", 0);
        EXPECT_EQ(token.ParseTransactionXml(1, same, copy.size()), 1);
        EXPECT_EQ(token.GetDisplayText(), "Pay\n1\n");
    }
    EXPECT_EQ(TransactionReadAhead::Find(bytes, text.size()), nullptr);
    // A refusal read ahead is the driver's answer too: the text is measured once (each
    // measure of a refused text logs it).
    std::string deep = "<SignData>";
    for (int i = 0; i < 100; ++i) deep += "<f>";
    deep += "</SignData>";
    const auto* deepBytes = reinterpret_cast<const CK_BYTE*>(deep.data());
    const std::string logPath = "/tmp/read-ahead.log";
    MessageLogger::Instance().SetLogFile(logPath);
    CTokenc7kVAZO token(nullptr, "14200000", 0);
    {
        const TransactionReadAhead ahead(deepBytes, deep.size());
        EXPECT_EQ(token.ParseTransactionXml(1, deepBytes, deep.size()), TransactionText::kRefused);
    }
    auto measured = [&] {
        std::ifstream in(logPath);
        std::stringstream log;
        log << in.rdbuf();
        size_t count = 0;
        for (size_t at = log.str().find("beyond"); at != std::string::npos;
             at = log.str().find("beyond", at + 1)) {
            ++count;
        }
        return count;
    };
    EXPECT_EQ(measured(), 1u);
    EXPECT_EQ(token.ParseTransactionXml(1, deepBytes, deep.size()), TransactionText::kRefused);
    EXPECT_EQ(measured(), 2u) << "without a read-ahead the driver measures it itself";
    MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile);
    unlink(logPath.c_str());
}

}  // namespace
