// The display token's commands, driven through the driver against the virtual token running
// in another process: PINs, keys, signatures, transactions, files, information, prompts.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pkcs11_vendor.h"
#include "platform/launch/OpenCommand.h"
#include "runtime/ModuleConfig.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/ScriptedDialogs.h"
#include "tests/common/VirtualTokenProcess.h"
#include "vtoken/card/CardSecrets.h"
#include "token/CPromptAppLauncher.h"
#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"
#include "token/PinInfoRecord.h"

namespace {

using hmtest::Bytes;
using hmtest::Cat;
using hmtest::Hex;
using hmtest::KeyParam;
using hmtest::RsaPublic;
using hmtest::RsaVerify;
using hmtest::Sm2Public;
using hmtest::Sm2VerifyMessage;
using hmtest::Sm2Z;
using hmtest::Str;

// The PIN is read from the virtual card's own secrets, so every test follows whatever default the
// card is built with. Its value is never spelled out here.
const std::string kDefaultPin = vtoken::GetCardSecrets().defaultUserPin;

// Each test gets its own virtual token process, started with "--fresh" so that it is back in
// factory state. It also gets a newly connected driver object, so no PIN counter, key or file
// carries over from one test to the next.
class TokenCommandsTest : public ::testing::Test {
protected:
    // The order matters here. The recorded dialog calls are cleared first, so that Recorded() sees
    // only this test's calls. The process must be running before ConnectToken can reach it. A
    // failed ASSERT here skips the test body entirely.
    void SetUp() override {
        testdialogs::Reset();
        std::string error;
        ASSERT_TRUE(vtoken.Start(&error)) << error;
        token = std::make_unique<CTokenc7kVAZO>(nullptr, "14200000", 0);
        ASSERT_EQ(token->ConnectToken(), CKR_OK);
        // A short poll interval keeps the tests that wait for a button press from idling between
        // polls.
        token->GetPromptUI().SetPollInterval(20);
    }
    // The driver object is destroyed while its peer process is still running, and only then is the
    // process stopped.
    void TearDown() override {
        token.reset();
        vtoken.Stop();
    }
    // When the caller does not ask for the status word, a local one stands in, so VerifyPIN always
    // gets a valid pointer to write to.
    CK_RV Verify(const std::string& pin, uint16_t* sw = nullptr) {
        uint16_t word = 0;
        return token->VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                                pin.size(), sw ? sw : &word);
    }
    // The ASSERT inside this void helper only leaves the helper, so a failed login does not by
    // itself stop the calling test.
    void Login() { ASSERT_EQ(Verify(kDefaultPin), CKR_OK); }

    VirtualTokenProcess vtoken{{{}, {"--fresh"}}};  // the card in its factory state
    std::unique_ptr<CTokenc7kVAZO> token;
};

// The status word carries the remaining tries in its low nibble. For example, with a maximum of 6,
// the first wrong PIN gives 0x63C5. The PIN error counter packs the maximum into the high nibble
// and the remaining tries into the low one, so the same state reads 0x65.
TEST_F(TokenCommandsTest, VerifyAndChangePinWithRetryCounterAndBlock) {
    const uint8_t max = vtoken::GetCardSecrets().pinMaxTries;
    uint16_t sw = 0;
    EXPECT_EQ(Verify("000000", &sw), CKR_PIN_INCORRECT);
    EXPECT_EQ(sw, 0x63C0 | (max - 1));
    EXPECT_TRUE(token->GetTokenFlags() & CKF_USER_PIN_COUNT_LOW);
    CK_BYTE counter = 0;
    ASSERT_EQ(token->cmdGetPinErrCount(0, &counter), CKR_OK);
    EXPECT_EQ(counter, (max << 4) | (max - 1));
    CK_ULONG tries = 0;
    // cmdTokenControl reports the remaining user tries as a plain number, the same count as the
    // low nibble above.
    ASSERT_EQ(token->cmdTokenControl(CKU_USER, &tries), CKR_OK);
    EXPECT_EQ(tries, max - 1u);

    // A correct PIN resets the counter, which clears the low-count flag set by the wrong attempt.
    EXPECT_EQ(Verify(kDefaultPin), CKR_OK);
    EXPECT_FALSE(token->GetTokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_LOCKED));
    // The PIN is not kept: no member of the token (its parameter block included) holds it.
    const auto* object = reinterpret_cast<const CK_BYTE*>(token.get());
    // Only the bytes of the object itself are searched. Memory it points to is not looked at.
    const std::string objectBytes(object, object + sizeof(CTokenc7kVAZO));
    EXPECT_EQ(objectBytes.find(kDefaultPin), std::string::npos) << "the PIN is not kept";

    const std::string newPin = "24681357";
    EXPECT_EQ(token->ChangePIN(CKU_USER, reinterpret_cast<const CK_BYTE*>(kDefaultPin.data()),
                               kDefaultPin.size(), reinterpret_cast<const CK_BYTE*>(newPin.data()),
                               newPin.size(), &sw),
              CKR_OK);
    // This wrong PIN spends one try, but the correct newPin on the next line resets the counter to
    // the maximum again.
    EXPECT_EQ(Verify(kDefaultPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify(newPin), CKR_OK);
    // A two-character PIN is answered with a length error rather than an incorrect-PIN result.
    EXPECT_EQ(Verify("12"), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(token->VerifyPIN(false, CKU_SO, nullptr, 0, &sw), CKR_FUNCTION_NOT_SUPPORTED);

    // These calls spend all but the last try. With a maximum of 6, left runs from 5 down to 1, and
    // each status word carries that count. The FINAL_TRY flag then shows, and one more wrong PIN
    // locks the card.
    for (int left = max - 1; left > 0; --left) {
        EXPECT_EQ(Verify("99999999", &sw), CKR_PIN_INCORRECT);
        EXPECT_EQ(sw, 0x63C0 | left);
    }
    EXPECT_TRUE(token->GetTokenFlags() & CKF_USER_PIN_FINAL_TRY);
    EXPECT_EQ(Verify("99999999", &sw), CKR_PIN_INCORRECT);
    EXPECT_TRUE(token->GetTokenFlags() & CKF_USER_PIN_LOCKED);
    // Once the card is locked, even the right PIN is refused as locked.
    EXPECT_EQ(Verify(newPin), CKR_PIN_LOCKED);
    PinInfoRecord info{};
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    EXPECT_EQ(info.bUserPinCurCounter, 0);
    EXPECT_EQ(info.bUserPinMaxRetries, max);
    EXPECT_TRUE(info.flags & CKF_USER_PIN_LOCKED);
    // The SO PIN, which the driver never verifies, reads as locked with no tries.
    EXPECT_EQ(info.bSOPinMaxRetries, 0);
    EXPECT_EQ(info.bSOPinCurCounter, 0);
    EXPECT_TRUE(info.flags & CKF_SO_PIN_LOCKED);
}

// Generates an RSA key pair in a key slot and returns its public key as OpenSSL sees it.
EVP_PKEY* GenerateRsa(CTokenc7kVAZO& token, CK_BYTE index, CK_ULONG bits) {
    // EXPECT is used in place of ASSERT because a fatal gtest assertion cannot appear in a
    // function that returns a value. The caller must check the returned key for null, and must
    // free it.
    EXPECT_EQ(token.RSAGenerateKeyPair(index, index, bits, nullptr, 0, nullptr, nullptr), CKR_OK);
    CK_ULONG nLen = 0, eLen = 0;
    // The first read passes null buffers and only fetches the lengths of the modulus and exponent.
    // The second read fills buffers sized from them.
    EXPECT_EQ(token.RSAReadPubKey(index, nullptr, &nLen, nullptr, &eLen, 0), CKR_OK);
    EXPECT_EQ(nLen, bits / 8);
    Bytes n(nLen), e(eLen);
    EXPECT_EQ(token.RSAReadPubKey(index, n.data(), &nLen, e.data(), &eLen, 0), CKR_OK);
    return RsaPublic(n, e);
}

TEST_F(TokenCommandsTest, RsaKeysGeneratedOnTokenSignVerifiably) {
    Login();
    struct Case {
        CK_ULONG bits;
        CK_MECHANISM_TYPE mechanism;
        const EVP_MD* md;
    } cases[] = {
        {1024, CKM_SHA1_RSA_PKCS, EVP_sha1()},
        {2048, CKM_SHA256_RSA_PKCS, EVP_sha256()},
        {2048, CKM_SHA512_RSA_PKCS, EVP_sha512()},
    };
    const Bytes msg = Str("transfer 250.00 to account 6222 0000 1111");
    // All three cases generate into slot 1, so each case replaces the previous key. The key is
    // freed at the end of every iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EVP_PKEY* key = GenerateRsa(*token, 1, c.bits);
        ASSERT_NE(key, nullptr);
        CK_MECHANISM mech = {c.mechanism, nullptr, 0};
        CK_ULONG sigLen = 0;
        // The first call passes a null signature buffer and only learns the length: 128 bytes for
        // 1024 bits and 256 for 2048.
        ASSERT_EQ(
            token->RSASign(&mech, 1, c.bits / 8, msg.data(), msg.size(), nullptr, &sigLen, true),
            CKR_OK);
        EXPECT_EQ(sigLen, c.bits / 8);
        Bytes sig(sigLen);
        ASSERT_EQ(
            token->RSASign(&mech, 1, c.bits / 8, msg.data(), msg.size(), sig.data(), &sigLen, true),
            CKR_OK);
        EXPECT_TRUE(RsaVerify(key, c.md, msg, sig));
        EVP_PKEY_free(key);
    }
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_ULONG sigLen = 256;
    Bytes sig(256);
    EXPECT_EQ(token->RSASign(&mech, 8, 256, msg.data(), msg.size(), sig.data(), &sigLen, true),
              CKR_ARGUMENTS_BAD);  // past the key-id table
    // A 512-bit key is below the range the token accepts, and generation in slot 2 is refused
    // outright.
    EXPECT_EQ(token->RSAGenerateKeyPair(2, 2, 512, nullptr, 0, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    EXPECT_EQ(testdialogs::Recorded().pressTexts.size(), 0u) << "no dialog without a transaction";
}

TEST_F(TokenCommandsTest, TransactionShownSignedAfterOkRefusedAfterCancel) {
    Login();
    EVP_PKEY* key = GenerateRsa(*token, 0, 2048);
    ASSERT_NE(key, nullptr);
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SignData><TradeType>Transfer</TradeType>"
        "<Fields><Payee>Alice</Payee><Amount>250.00</Amount></Fields></SignData>";
    // The 1200 leading spaces push the data past one 1024-byte piece, so the transaction reaches
    // the token split across several commands.
    Bytes data = Str(std::string(1200, ' ') + xml);  // more than one 1024-byte piece
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(token->RSASign(&mech, 0, 256, data.data(), data.size(), sig.data(), &sigLen, true),
              CKR_OK);
    EXPECT_TRUE(RsaVerify(key, EVP_sha256(), data, sig));
    // The display text is built from the TradeType and the Fields values, each group ending in a
    // newline. The XML tags and the padding do not appear in it.
    EXPECT_EQ(token->GetDisplayText(), "Transfer\nAlice250.00\n");
    EXPECT_EQ(vtoken.Control("display").substr(0, 3), "OK ");
    testdialogs::Calls calls = testdialogs::Recorded();
    ASSERT_EQ(calls.pressTexts.size(), 1u);
    EXPECT_EQ(calls.pressTexts[0], "common sign");
    // The prompt that was opened for the press is closed once the signature is done.
    EXPECT_EQ(calls.closeSlots.size(), 1u);

    // Dialogs are keyed to the owning slot's id.
    token->GetPromptUI().SetSlotId(4);
    // With the token set to auto-cancel, the same transaction is refused with CKR_CANCEL. No
    // signature is produced.
    ASSERT_EQ(vtoken.Control("buttons auto-cancel").substr(0, 2), "OK");
    sigLen = sig.size();
    EXPECT_EQ(token->RSASign(&mech, 0, 256, data.data(), data.size(), sig.data(), &sigLen, true),
              CKR_CANCEL);
    calls = testdialogs::Recorded();
    // Index 1 is the second signing attempt's dialog, which now carries the slot id set just
    // above. Its closing dialog carries the same id.
    ASSERT_EQ(calls.pressSlots.size(), 2u);
    EXPECT_EQ(calls.pressSlots[1], 4u);
    EXPECT_EQ(calls.closeSlots.back(), 4u);
    EVP_PKEY_free(key);
}

// A transaction in GBK, as some banking clients send it, goes to the token's screen byte for
// byte and is confirmed there.
TEST_F(TokenCommandsTest, GbkTransactionReachesTheScreenWithItsBytes) {
    Login();
    EVP_PKEY* key = GenerateRsa(*token, 0, 1024);
    ASSERT_NE(key, nullptr);
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"GBK\"?><SignData><TradeType>\xD7\xAA\xD5\xCB"
        "</TradeType><Fields><Payee>\xD5\xC5\xE7\xF9</Payee><Amount>100.00\xD4\xAA</Amount>"
        "</Fields></SignData>";
    // The GBK bytes are passed as they stand, with no conversion to UTF-8 on the way to the token.
    const Bytes data = Str(xml);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(token->RSASign(&mech, 0, 128, data.data(), data.size(), sig.data(), &sigLen, true),
              CKR_OK);
    EXPECT_TRUE(RsaVerify(key, EVP_sha256(), data, sig));
    // The virtual token's display answer must equal the original XML byte for byte after its "OK "
    // prefix.
    EXPECT_EQ(vtoken.Control("display"), "OK " + xml);
    EXPECT_EQ(testdialogs::Recorded().pressTexts, std::vector<std::string>{"common sign"});
    EVP_PKEY_free(key);
}

TEST_F(TokenCommandsTest, RawPrivateOperationDirectAndAfterConfirmation) {
    Login();
    CK_BYTE index = 3;
    ASSERT_EQ(token->RSAGenerateKeyPair(index, index, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    // The exponent buffer is trimmed to the length the token reports before the OpenSSL key is
    // built.
    Bytes n(128), e(4);
    CK_ULONG nLen = n.size(), eLen = e.size();
    ASSERT_EQ(token->RSAReadPubKey(index, n.data(), &nLen, e.data(), &eLen, 0), CKR_OK);
    e.resize(eLen);
    EVP_PKEY* key = RsaPublic(n, e);
    ASSERT_NE(key, nullptr);
    const Bytes secret = Str("wrapped session key");
    Bytes c(128);
    size_t cLen = c.size();
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
    // EVP_PKEY_encrypt_init leaves RSA at its default PKCS#1 v1.5 padding. The token's raw private
    // operation therefore returns the padded block, not the bare secret.
    EVP_PKEY_encrypt_init(ctx);
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, c.data(), &cLen, secret.data(), secret.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(key);

    // The same raw operation must work when the token asks for confirmation of transactions only,
    // and when it asks for confirmation of every operation.
    for (const char* confirm : {"transactions", "all"}) {
        SCOPED_TRACE(confirm);
        vtoken.Control(std::string("confirm ") + confirm);
        Bytes out(128);
        CK_ULONG outLen = 64;
        // Also after the press, when the result is fetched: the caller's room is too small.
        EXPECT_EQ(token->RSAPrvRawCipher(index, c.data(), c.size(), out.data(), &outLen),
                  CKR_BUFFER_TOO_SMALL);
        // A too-small buffer still reports the full 128-byte length the caller needs.
        EXPECT_EQ(outLen, 128u);
        outLen = out.size();
        ASSERT_EQ(token->RSAPrvRawCipher(index, c.data(), c.size(), out.data(), &outLen), CKR_OK);
        ASSERT_EQ(outLen, 128u);
        // The padding stays in place: 00 02 ... 00 secret.
        EXPECT_EQ(out[0], 0x00);
        EXPECT_EQ(out[1], 0x02);
        EXPECT_EQ(Bytes(out.end() - secret.size(), out.end()), secret);
    }
    // The confirmation dialog for the raw operation is labelled "sign".
    EXPECT_EQ(testdialogs::Recorded().pressTexts.back(), "sign");

    // An answer that brings part of the result and announces the rest with 61xx keeps its
    // part: GET RESPONSE appends to it.
    vtoken.Control("confirm transactions");
    // The 128-byte result must come back whole even though the token delivers it in parts.
    ASSERT_EQ(vtoken.Control("decipher-split 100").substr(0, 2), "OK");
    Bytes out(128);
    CK_ULONG outLen = out.size();
    ASSERT_EQ(token->RSAPrvRawCipher(index, c.data(), c.size(), out.data(), &outLen), CKR_OK);
    ASSERT_EQ(outLen, 128u);
    EXPECT_EQ(out[1], 0x02);
    EXPECT_EQ(Bytes(out.end() - secret.size(), out.end()), secret);
}

TEST_F(TokenCommandsTest, ImportedRsaKeySignsVerifiably) {
    Login();
    // OpenSSL generates the 2048-bit key with its default exponent 65537, which is why e can be
    // written as the fixed 010001.
    EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
    ASSERT_NE(pkey, nullptr);
    // Every part is taken at a fixed width: 256 bytes for the modulus, and 128 for each CRT part,
    // which is half the modulus.
    const Bytes n = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_N, 256), e = Hex("010001");
    ASSERT_EQ(token->im_RSAWritePubKey_Aux(6, n.data(), n.size(), e.data(), e.size()), CKR_OK);
    const Bytes p = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR1, 128),
                q = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_FACTOR2, 128),
                dp = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT1, 128),
                dq = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_EXPONENT2, 128),
                qi = KeyParam(pkey, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, 128);
    EXPECT_EQ(token->im_RSAWritePrvKey_Aux(6, 1024, nullptr, nullptr, p.data(), q.data(), dp.data(),
                                           dq.data(), qi.data()),
              CKR_ARGUMENTS_BAD);  // only 2048-bit keys
    // The private key is written as its CRT parts p, q, dp, dq and qi. The two null arguments
    // leave the other key fields empty.
    ASSERT_EQ(token->im_RSAWritePrvKey_Aux(6, 2048, nullptr, nullptr, p.data(), q.data(), dp.data(),
                                           dq.data(), qi.data()),
              CKR_OK);
    Bytes readN(256), readE(4);
    CK_ULONG nLen = readN.size(), eLen = readE.size();
    ASSERT_EQ(token->RSAReadPubKey(6, readN.data(), &nLen, readE.data(), &eLen, 0), CKR_OK);
    // Reading the modulus back from slot 6 must give exactly the bytes that were written.
    EXPECT_EQ(readN, n);
    const Bytes msg = Str("imported key at work");
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    Bytes sig(256);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(token->RSASign(&mech, 6, 256, msg.data(), msg.size(), sig.data(), &sigLen, true),
              CKR_OK);
    // The signature is checked with OpenSSL's own copy of the key, which proves the imported
    // private parts match.
    EXPECT_TRUE(RsaVerify(pkey, EVP_sha256(), msg, sig));
    EVP_PKEY_free(pkey);
}

TEST_F(TokenCommandsTest, SignatureWaitsForTheButtonPressedFromOutside) {
    Login();
    EVP_PKEY* key = GenerateRsa(*token, 0, 1024);
    ASSERT_NE(key, nullptr);
    // In manual mode the token waits until a press arrives through the control channel.
    ASSERT_EQ(vtoken.Control("buttons manual").substr(0, 2), "OK");
    // Another "user" presses OK on the token once it waits, with a deadline.
    std::thread user([this] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (vtoken.Control("pending") != "OK waiting" &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        vtoken.Control("press ok 2");
    });
    const Bytes data = Str("<SignData><TradeType>Wait</TradeType></SignData>");
    CK_MECHANISM mech = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    CK_RV rv = token->RSASign(&mech, 0, 128, data.data(), data.size(), sig.data(), &sigLen, true);
    // The thread is joined before any ASSERT can leave the test, because destroying a joinable
    // std::thread terminates the program.
    user.join();
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_TRUE(RsaVerify(key, EVP_sha1(), data, sig));
    EVP_PKEY_free(key);
}

// A token may answer the button query with another status word while it waits: the poll
// reads no state from it and asks again, so the confirmation still comes through.
TEST_F(TokenCommandsTest, PollAnsweredWithAnotherWordKeepsWaiting) {
    ASSERT_EQ(vtoken.Control("fault poll-status 1").substr(0, 2), "OK");
    // The buffer is pre-filled with 0xFF to show that GetButtonState really writes all three
    // bytes. Under the fault, all three come back as zero.
    CK_BYTE state[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(token->GetButtonState(state), CKR_OK);
    EXPECT_EQ(Bytes(state, state + 3), Bytes(3, 0));

    Login();
    EVP_PKEY* key = GenerateRsa(*token, 0, 1024);
    ASSERT_NE(key, nullptr);
    // The button query is answered with another status word three times during the signature. The
    // signature still has to succeed once these answers run out.
    ASSERT_EQ(vtoken.Control("fault poll-status 3").substr(0, 2), "OK");
    const Bytes data = Str("<SignData><TradeType>Busy</TradeType></SignData>");
    CK_MECHANISM mech = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    Bytes sig(128);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(token->RSASign(&mech, 0, 128, data.data(), data.size(), sig.data(), &sigLen, true),
              CKR_OK);
    EXPECT_TRUE(RsaVerify(key, EVP_sha1(), data, sig));
    EXPECT_EQ(testdialogs::Recorded().closeSlots.size(), 1u);
    EXPECT_EQ(token->GetButtonState(state), CKR_OK);
    EXPECT_EQ(state[0], 0x04) << "the poll used up the fault's answers: nothing waits now";
    EVP_PKEY_free(key);
}

TEST_F(TokenCommandsTest, Sm2SignaturesVerifyWithTheRightZ) {
    Login();
    ASSERT_EQ(token->SM2GenerateKeyPair(2, 2, 0, nullptr, nullptr), CKR_OK);
    Bytes point(65);
    // second is pre-set to 7 so that the call is seen to write it. It must come back as zero.
    CK_ULONG pointLen = point.size(), second = 7;
    ASSERT_EQ(token->SM2ReadPubKey(2, point.data(), &pointLen, nullptr, &second), CKR_OK);
    // The 65-byte point is in uncompressed form: a leading byte, then 32 bytes each of x and y.
    ASSERT_EQ(pointLen, 65u);
    EXPECT_EQ(second, 0u);
    EVP_PKEY* key = Sm2Public(point);
    ASSERT_NE(key, nullptr);

    const Bytes z = Sm2Z(point);
    for (const std::string& text :
         {std::string("plain message"),
          std::string(
              "<SignData><TradeType>Pay</TradeType><Fields><A>1</A></Fields></SignData>")}) {
        SCOPED_TRACE(text);
        const Bytes msg = Str(text);
        // With the SM2 mechanism, RSASign takes Z followed by the message as its data.
        // Sm2VerifyMessage is given only the message.
        const Bytes data = Cat(z, msg);
        CK_MECHANISM mech = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
        Bytes sig(64);
        CK_ULONG sigLen = sig.size();
        ASSERT_EQ(token->RSASign(&mech, 2, 64, data.data(), data.size(), sig.data(), &sigLen, true),
                  CKR_OK);
        // The signature is 64 bytes, r and s of 32 bytes each.
        ASSERT_EQ(sigLen, 64u);
        EXPECT_TRUE(Sm2VerifyMessage(key, msg, sig));

        // The token verifies its own signature over e = SM3(Z || M), and refuses a changed one.
        Bytes e(32);
        // SM2Verify takes the 32-byte SM3 digest e, not the message. The digest is computed over
        // the same Z and message that were signed.
        EVP_Digest(data.data(), data.size(), e.data(), nullptr, EVP_sm3(), nullptr);
        EXPECT_EQ(token->SM2Verify(2, e.data(), e.size(), sig.data(), sig.size()), CKR_OK);
        // Flipping one bit of r must make the token's check fail, and the failure comes back as
        // CKR_DEVICE_ERROR.
        sig[5] ^= 0x40;
        EXPECT_EQ(token->SM2Verify(2, e.data(), e.size(), sig.data(), sig.size()),
                  CKR_DEVICE_ERROR);
    }
    // SM2 data shorter than the 32-byte Z is refused.
    CK_MECHANISM mech = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    Bytes sig(64);
    CK_ULONG sigLen = 64;
    // Only 31 bytes of Z are passed as the whole data, one byte short of a full Z.
    EXPECT_EQ(token->RSASign(&mech, 2, 64, z.data(), 31, sig.data(), &sigLen, true),
              CKR_DATA_LEN_RANGE);
    EVP_PKEY_free(key);
}

TEST_F(TokenCommandsTest, Sm2EncryptThenDecrypt) {
    Login();
    ASSERT_EQ(token->SM2GenerateKeyPair(5, 5, 0, nullptr, nullptr), CKR_OK);
    Bytes point(65);
    CK_ULONG pointLen = point.size();
    ASSERT_EQ(token->SM2ReadPubKey(5, point.data(), &pointLen, nullptr, nullptr), CKR_OK);
    // The sizes range from a single byte up to 512, which is the largest the token accepts. One
    // byte more is refused at the end of the test.
    for (size_t size : {size_t{1}, size_t{32}, size_t{300}, size_t{512}}) {
        SCOPED_TRACE(size);
        Bytes plain(size);
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<CK_BYTE>(i * 13 + 1);
        Bytes cipher(size + 96);
        // The buffer is one byte short of the exact ciphertext size, and the call must report it
        // as too small.
        CK_ULONG cipherLen = cipher.size() - 1;
        EXPECT_EQ(token->SM2Encrypt(5, point.data(), plain.data(), size, cipher.data(), &cipherLen),
                  CKR_BUFFER_TOO_SMALL);
        cipherLen = cipher.size();
        ASSERT_EQ(token->SM2Encrypt(5, point.data(), plain.data(), size, cipher.data(), &cipherLen),
                  CKR_OK);
        // At every size the ciphertext is exactly 96 bytes longer than the plaintext.
        ASSERT_EQ(cipherLen, size + 96);
        Bytes back(size);
        CK_ULONG backLen = back.size();
        // Only the first backLen bytes are compared, since the buffer was sized to the plaintext
        // and the token reports the real length.
        ASSERT_EQ(token->SM2Decrypt(5, cipher.data(), cipherLen, back.data(), &backLen), CKR_OK);
        EXPECT_EQ(Bytes(back.begin(), back.begin() + backLen), plain);
        // Changing a byte of C3 must make decryption fail, and that failure comes back as
        // CKR_ARGUMENTS_BAD.
        cipher[70] ^= 1;  // C3
        backLen = back.size();
        EXPECT_EQ(token->SM2Decrypt(5, cipher.data(), cipherLen, back.data(), &backLen),
                  CKR_ARGUMENTS_BAD);
    }
    // A private key written from outside gives the point of the standard's example.
    const Bytes d = Hex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
    ASSERT_EQ(token->SM2WritePrvKey(7, d.data(), d.size()), CKR_OK);
    pointLen = point.size();
    ASSERT_EQ(token->SM2ReadPubKey(7, point.data(), &pointLen, nullptr, nullptr), CKR_OK);
    // Only x, bytes 1 to 32 of the point, is compared with the expected value.
    EXPECT_EQ(Bytes(point.begin() + 1, point.begin() + 33),
              Hex("09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"));
    // The point read back is written again as slot 7's public key.
    ASSERT_EQ(token->SM2WritePubKey(7, point.data(), pointLen), CKR_OK);
    Bytes big(513), out(1024);
    CK_ULONG outLen = out.size();
    // 513 bytes is one past the largest plaintext used above, so it is refused before any
    // ciphertext is made.
    EXPECT_EQ(token->SM2Encrypt(5, point.data(), big.data(), big.size(), out.data(), &outLen),
              CKR_DATA_LEN_RANGE);
}

TEST_F(TokenCommandsTest, Sm3OnTokenMatchesTheStandardExamples) {
    Bytes abcd;
    // The string "abcd" is repeated sixteen times, giving 64 bytes.
    for (int i = 0; i < 16; ++i) abcd = Cat(abcd, Str("abcd"));
    Bytes longData(1100);
    for (size_t i = 0; i < longData.size(); ++i) longData[i] = static_cast<CK_BYTE>(i);
    Bytes longDigest(32);
    // For the 1100-byte case, OpenSSL's SM3 provides the expected digest, because the token hashes
    // it in several updates.
    EVP_Digest(longData.data(), longData.size(), longDigest.data(), nullptr, EVP_sm3(), nullptr);
    struct Case {
        Bytes data;
        Bytes digest;
    } cases[] = {
        {Str("abc"), Hex("66C7F0F462EEEDD9D1F2D46BDC10E4E24167C4875CF2F7A2297DA02B8F4BA8E0")},
        {abcd, Hex("DEBE9FF92275B8A138604889C18E5A4D6FDB70E5387E5765293DCBA39C0C5732")},
        {longData, longDigest},  // three pieces: 512, 512, 76
    };
    for (const Case& c : cases) {
        // Every case opens its own hash with SM3Init, so no state from the previous case reaches
        // the next digest.
        ASSERT_EQ(token->SM3Init(), CKR_OK);
        ASSERT_EQ(token->SM3Update(c.data.data(), c.data.size()), CKR_OK);
        Bytes digest(32);
        ASSERT_EQ(token->SM3Final(digest.data(), digest.size()), CKR_OK);
        EXPECT_EQ(digest, c.digest);
    }
}

TEST_F(TokenCommandsTest, FilesWrittenAndReadBackAcrossChunks) {
    CK_ULONG size = 0;
    // The information file's size must agree with the 01DA (474) that the raw SELECT returns in
    // the pass-through test.
    ASSERT_EQ(token->cmdGetFileSize(0xA001, &size), CKR_OK);
    EXPECT_EQ(size, 474u);
    Bytes info(474);
    ASSERT_EQ(token->cmdReadBinary(0xA001, info.data(), 0, info.size()), CKR_OK);
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), Str("VZFS"));
    CK_BYTE serial[8];
    ASSERT_EQ(token->GetSerialNumber(serial), CKR_OK);
    char hex[17];
    // snprintf is given three bytes so that each call writes two digits and a terminator. The last
    // terminator lands in hex[16], and the resulting 16 characters must match bytes 58 to 73 of
    // the file.
    for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02X", serial[i]);
    EXPECT_EQ(std::string(info.begin() + 58, info.begin() + 74), hex);

    ASSERT_EQ(token->cmdSelectFile(0xA002), CKR_OK);
    // Sizes around the chunk and the 64-byte answer rule: 62 (+2 = 64) is read as 24 + 38.
    for (CK_ULONG n : {CK_ULONG{62}, CK_ULONG{232}, CK_ULONG{294}, CK_ULONG{500}}) {
        SCOPED_TRACE(n);
        Bytes data(n);
        for (CK_ULONG i = 0; i < n; ++i) data[i] = static_cast<CK_BYTE>(i * 31 + n);
        // All sizes are written at offset 0x0100, so each round overwrites the start of the last
        // one. Each is read straight back before the next write.
        ASSERT_EQ(token->cmdWriteBinary(0xA002, 0x0100, data.data(), n), CKR_OK);
        Bytes back(n);
        ASSERT_EQ(token->cmdReadBinary(0xA002, back.data(), 0x0100, n), CKR_OK);
        EXPECT_EQ(back, data);
    }
    // The private area needs the user PIN.
    ASSERT_EQ(token->cmdSelectFile(0xA003), CKR_OK);
    Bytes secret(10, 0x5A), back(10);
    // The write is refused before login, and the refusal comes back as CKR_DEVICE_ERROR.
    EXPECT_EQ(token->cmdWriteBinary(0xA003, 0, secret.data(), secret.size()), CKR_DEVICE_ERROR);
    Login();
    // The file is selected again after the login before it is written.
    ASSERT_EQ(token->cmdSelectFile(0xA003), CKR_OK);
    EXPECT_EQ(token->cmdWriteBinary(0xA003, 0, secret.data(), secret.size()), CKR_OK);
    EXPECT_EQ(token->cmdReadBinary(0xA003, back.data(), 0, back.size()), CKR_OK);
    EXPECT_EQ(back, secret);
    // Selecting a file that does not exist is refused with CKR_DEVICE_ERROR.
    EXPECT_EQ(token->cmdSelectFile(0x4711), CKR_DEVICE_ERROR);
}

TEST_F(TokenCommandsTest, TokenInformationAndMechanismTable) {
    // The buffer holds the 13-character model name plus its terminator.
    char model[14] = {};
    ASSERT_EQ(token->GetModelName(model), CKR_OK);
    EXPECT_STREQ(model, "Corvinlet7700");
    CK_ULONG count = 0;
    // A null list asks only for the count. A list of 26 entries is then too small, and the needed
    // 27 is reported back in count.
    ASSERT_EQ(token->GetMechanismList(nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 27u);
    std::vector<CK_MECHANISM_TYPE> list(26);
    count = 26;
    EXPECT_EQ(token->GetMechanismList(list.data(), &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 27u);
    list.resize(27);
    ASSERT_EQ(token->GetMechanismList(list.data(), &count), CKR_OK);
    EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_EQ(list.back(), CKM_AES_CBC);
    CK_MECHANISM_INFO mi{};
    ASSERT_EQ(token->GetMechanismInfo(CKM_RSA_PKCS, &mi), CKR_OK);
    EXPECT_EQ(mi.ulMinKeySize, 1024u);
    EXPECT_EQ(mi.ulMaxKeySize, 2048u);
    EXPECT_EQ(mi.flags, 0x67B01u);
    // SSF33 is not offered until TestGuoMiMechanism has run.
    EXPECT_EQ(token->GetMechanismInfo(CKM_SSF33_ECB, &mi), CKR_MECHANISM_INVALID);

    ASSERT_EQ(token->TestGuoMiMechanism(), CKR_OK);
    ASSERT_EQ(token->GetMechanismList(nullptr, &count), CKR_OK);
    // Once TestGuoMiMechanism has run, the table grows by eight entries, from 27 to 35, and SSF33
    // is listed as a hardware mechanism.
    EXPECT_EQ(count, 35u);
    EXPECT_TRUE(token->IsHWMechanism(CKM_SSF33_ECB));

    PinInfoRecord info{};
    ASSERT_EQ(token->GetPinInfo(&info), CKR_OK);
    // On a fresh card no try has been spent, so the current user counter equals the maximum.
    EXPECT_EQ(info.bUserPinCurCounter, info.bUserPinMaxRetries);
    CK_BYTE atr[32];
    CK_ULONG atrLen = sizeof atr;
    ASSERT_EQ(token->GetAtr(atr, &atrLen), CKR_OK);
    EXPECT_EQ(atrLen, 19u);  // 17 bytes and the status word
    Bytes random(20, 0);
    ASSERT_EQ(token->GenerateRandom(random.data(), random.size()), CKR_OK);
    // The buffer starts as zeros, so any output from the token changes it. Twenty zero bytes
    // coming back by chance is not a real concern.
    EXPECT_NE(random, Bytes(20, 0));
}

TEST_F(TokenCommandsTest, SymmetricCiphersChainAcrossChunks) {
    ASSERT_EQ(token->TestGuoMiMechanism(), CKR_OK);
    const Bytes key(16, 0x3C);
    // 2 × 4064 + 32 = 8160 bytes, which is 510 blocks of 16. Every split used below therefore
    // falls on a block boundary.
    Bytes data(2 * 4064 + 32);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<CK_BYTE>(i * 7);
    CK_BYTE iv[16] = {};
    Bytes whole(data.size());
    Bytes in = data;
    ASSERT_EQ(token->SSF33CbcEncrypt(0, key.data(), 16, iv, in.data(), whole.data(), in.size()),
              CKR_OK);
    EXPECT_EQ(in, data) << "the input is restored";
    // Two calls with the same IV buffer continue the chain.
    CK_BYTE iv2[16] = {};
    Bytes parts(data.size());
    // The IV buffer is updated in place by the first call, so the second call continues the same
    // CBC chain. The two parts then equal the single-call result.
    ASSERT_EQ(token->SSF33CbcEncrypt(0, key.data(), 16, iv2, in.data(), parts.data(), 4064),
              CKR_OK);
    ASSERT_EQ(token->SSF33CbcEncrypt(0, key.data(), 16, iv2, in.data() + 4064, parts.data() + 4064,
                                     in.size() - 4064),
              CKR_OK);
    EXPECT_EQ(parts, whole);
    CK_BYTE iv3[16] = {};
    Bytes back(data.size());
    // Decryption starts from a fresh zero IV, just as encryption did.
    ASSERT_EQ(
        token->SSF33CbcDecrypt(0, key.data(), 16, iv3, whole.data(), back.data(), back.size()),
        CKR_OK);
    EXPECT_EQ(back, data);

    const Bytes key32(32, 0x77);
    Bytes ecb(data.size()), ecbBack(data.size());
    // The argument after the length picks the direction: 1 for the encrypting call, and 0 for the
    // call that restores the data.
    ASSERT_EQ(token->SCB2EcbCrypt(0, key32.data(), 32, data.data(), ecb.data(), data.size(), 1, 0),
              CKR_OK);
    ASSERT_EQ(
        token->SCB2EcbCrypt(0, key32.data(), 32, ecb.data(), ecbBack.data(), ecb.size(), 0, 0),
        CKR_OK);
    EXPECT_EQ(ecbBack, data);
    // Fifteen bytes is not a whole number of blocks, so the call is refused with
    // CKR_DATA_LEN_RANGE.
    EXPECT_EQ(token->SCB2EcbCrypt(0, key32.data(), 32, data.data(), ecb.data(), 15, 1, 0),
              CKR_DATA_LEN_RANGE);
    // WriteSymKey refuses a 32-byte key for type 10 with CKR_KEY_SIZE_RANGE, and a 16-byte key for
    // type 12 with CKR_MECHANISM_INVALID.
    EXPECT_EQ(token->WriteSymKey(0, 10, key32.data(), 32), CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(token->WriteSymKey(0, 12, key.data(), 16), CKR_MECHANISM_INVALID);
}

TEST_F(TokenCommandsTest, PassThroughAndParameters) {
    // Malformed raw APDUs are refused before anything is sent.
    const Bytes lonelyLe = Hex("0084000008");
    CK_BYTE out[64];
    CK_ULONG outLen = sizeof out;
    EXPECT_EQ(token->TransmitAPDU(lonelyLe.data(), lonelyLe.size(), out, &outLen, 0, nullptr, 0),
              CKR_ARGUMENTS_BAD);
    // Lc announces five data bytes, but only two follow it.
    const Bytes lcPastEnd = Hex("80D6000005AABB");
    EXPECT_EQ(token->TransmitAPDU(lcPastEnd.data(), lcPastEnd.size(), out, &outLen, 0, nullptr, 0),
              CKR_ARGUMENTS_BAD);
    // The same malformed APDU is refused when the fifth argument is 3 as well.
    EXPECT_EQ(token->TransmitAPDU(lonelyLe.data(), lonelyLe.size(), out, &outLen, 3, nullptr, 0),
              CKR_ARGUMENTS_BAD);
    // A well-formed one reaches the token: select the information file, its size comes back.
    const Bytes select = Hex("00A4000002A001");
    outLen = sizeof out;
    ASSERT_EQ(token->TransmitAPDU(select.data(), select.size(), out, &outLen, 0, nullptr, 0),
              CKR_OK);
    // The answer holds the file size without its status word: 01DA, which is 474, the size
    // cmdGetFileSize reports.
    EXPECT_EQ(Bytes(out, out + outLen), Hex("01DA"));

    // The MF parameter goes out under the MAC that the token checks.
    ASSERT_EQ(token->cmdSetMFParam(nullptr, 0), CKR_OK);
    // The virtual token reports through its control channel that it accepted one MF parameter.
    EXPECT_EQ(vtoken.Control("mfparam"), "OK 1");
    const CK_BYTE tag[2] = {0x01, 0x02};
    EXPECT_EQ(token->cmdWriteParam4D6B(tag, Hex("AABB").data(), 2), CKR_OK);
    // A 78-byte value is refused, while the two-byte value above is accepted.
    EXPECT_EQ(token->cmdWriteParam4D6B(tag, out, 78), CKR_ARGUMENTS_BAD);
}

// The 96-byte initialisation block: the new PIN's pointer at 26, the store type at 71.
struct InitBlock {
    unsigned char bytes[96] = {};
    // The pointer itself is copied into the block, not the characters it points to. This keeps it
    // valid only because every caller passes a string literal.
    void SetPin(const char* pin) { std::memcpy(bytes + 26, &pin, sizeof pin); }
    uint64_t StoreType() const {
        uint64_t v;
        // memcpy reads the eight bytes at the unaligned offset 71, where a direct uint64_t access
        // could not be used safely.
        std::memcpy(&v, bytes + 71, 8);
        return v;
    }
};

TEST_F(TokenCommandsTest, LowLevelInitFormatsWithNewPin) {
    Login();
    ASSERT_EQ(token->cmdSelectFile(0xA002), CKR_OK);
    const Bytes junk(40, 0xEE);
    // The junk written here is what the format must wipe.
    ASSERT_EQ(token->cmdWriteBinary(0xA002, 0, junk.data(), junk.size()), CKR_OK);
    InitBlock block;
    block.SetPin("11223344");
    ASSERT_EQ(token->LowLevelPKIInit(reinterpret_cast<LowLevelInitParams*>(block.bytes), nullptr),
              CKR_OK);
    // LowLevelPKIInit fills in the store type inside the caller's block.
    EXPECT_EQ(block.StoreType(), 0x20001u);
    ASSERT_EQ(token->cmdSelectFile(0xA002), CKR_OK);
    Bytes back(40);
    ASSERT_EQ(token->cmdReadBinary(0xA002, back.data(), 0, back.size()), CKR_OK);
    // After the format, the 40 bytes read back as zeros.
    EXPECT_EQ(back, Bytes(40, 0));
    // After the format, only the PIN from the block opens the card.
    EXPECT_EQ(Verify(kDefaultPin), CKR_PIN_INCORRECT);
    EXPECT_EQ(Verify("11223344"), CKR_OK);
}

TEST_F(TokenCommandsTest, FormatConfirmedOnTheTokenOrCancelled) {
    // With every operation confirmed and the button set to cancel, the format stops at the prompt.
    vtoken.Control("confirm all");
    vtoken.Control("buttons auto-cancel");
    InitBlock block;
    block.SetPin("55667788");
    EXPECT_EQ(token->LowLevelPKIInit(reinterpret_cast<LowLevelInitParams*>(block.bytes), nullptr),
              CKR_CANCEL);
    EXPECT_EQ(Verify(kDefaultPin), CKR_OK) << "a cancelled format changes nothing";
    vtoken.Control("buttons auto-ok");
    ASSERT_EQ(token->LowLevelPKIInit(reinterpret_cast<LowLevelInitParams*>(block.bytes), nullptr),
              CKR_OK);
    EXPECT_EQ(Verify("55667788"), CKR_OK);
    testdialogs::Calls calls = testdialogs::Recorded();
    ASSERT_EQ(calls.pressTexts.size(), 2u);
    // The first recorded press is from the cancelled attempt. The second one, from the confirmed
    // format, is labelled "set user pin".
    EXPECT_EQ(calls.pressTexts[1], "set user pin");
}

TEST_F(TokenCommandsTest, DialogLoginChecksEachPinOnTheToken) {
    // The prompt UI is tied to slot 3, and its closing dialog must carry that id.
    CPromptUI ui(3, token.get());
    // The first queued PIN is wrong and the second is right, so the login succeeds on its second
    // entry after one alert. The second value of that alert is the number of tries left.
    testdialogs::QueuePins({"000000", kDefaultPin});
    EXPECT_EQ(ui.verifyUserPin(2052), CKR_OK);
    testdialogs::Calls calls = testdialogs::Recorded();
    ASSERT_EQ(calls.alerts.size(), 1u);
    EXPECT_EQ(calls.alerts[0].first, 2u);
    EXPECT_EQ(calls.alerts[0].second, vtoken::GetCardSecrets().pinMaxTries - 1u);
    EXPECT_EQ(calls.closeSlots, std::vector<unsigned>{3});

    // With no PIN queued, the dialog reads as cancelled.
    testdialogs::QueuePins({});
    EXPECT_EQ(ui.verifyUserPin(2052), CKR_CANCEL);
}

// No program stands in for the prompt app (the default): the PIN commands fail at once instead
// of waiting for a reply that cannot come.
TEST_F(TokenCommandsTest, PromptAppThatCannotStartFailsThePinCommand) {
    // An empty program for the tool path means nothing is mapped to start.
    ASSERT_EQ(hmplat::OpenCommand::ProgramFor(GetModuleConfig().promptAppToolPath), "");
    CPromptAppLauncher launcher(1, token.get());
    EXPECT_EQ(launcher.VerifyUserPin(), CPromptAppLauncher::kNoPrompt);
    EXPECT_EQ(launcher.ChangeUserPin(), CPromptAppLauncher::kNoPrompt);
}

class PromptAppTest : public TokenCommandsTest {
protected:
    void SetUp() override {
        TokenCommandsTest::SetUp();
        // The prompt tool path is mapped to the test app for each test in this group.
        hmplat::OpenCommand::MapApp(GetModuleConfig().promptAppToolPath, HM_TEST_PROMPT_APP);
    }
    // The mapping and both environment variables are cleared before the base class stops the
    // token, so later tests start with no prompt app.
    void TearDown() override {
        hmplat::OpenCommand::MapApp(GetModuleConfig().promptAppToolPath, "");
        unsetenv("HM_PROMPT_FIRST");
        unsetenv("HM_PROMPT_RETRY");
        TokenCommandsTest::TearDown();
    }
};

// The app's PIN is checked by a login on the slot, and a slot installs that check on the tokens
// it makes: a token of no slot never checks the PIN itself, and spends no try on it.
TEST_F(PromptAppTest, TokenOfNoSlotHasNoSlotToCheckThePinOn) {
    setenv("HM_PROMPT_FIRST", kDefaultPin.c_str(), 1);
    CPromptAppLauncher launcher(1, token.get());
    EXPECT_EQ(launcher.VerifyUserPin(), CPromptAppLauncher::kNoSlot);
    EXPECT_EQ(launcher.GetStateWord(), CPromptAppLauncher::kStateTokenFailed);
    CK_BYTE counter = 0;
    ASSERT_EQ(token->cmdGetPinErrCount(0, &counter), CKR_OK);
    const uint8_t max = vtoken::GetCardSecrets().pinMaxTries;
    // The counter still shows every try left. With a maximum of 6, it reads 0x66.
    EXPECT_EQ(counter, (max << 4) | max);
}

TEST_F(PromptAppTest, ReplyThatNeverComesEndsAtTheDeadline) {
    setenv("HM_PROMPT_FIRST", "silent", 1);
    CPromptAppLauncher launcher(1, token.get());
    // A short reply timeout lets the two calls end quickly when the app stays silent.
    launcher.SetReplyTimeout(300);
    EXPECT_EQ(launcher.VerifyUserPin(), CPromptAppLauncher::kNoPrompt);
    EXPECT_EQ(launcher.ChangeUserPin(), CPromptAppLauncher::kNoPrompt);
}

// The change-PIN reply goes to C_SetPIN, which a token of no slot has not been given; a reply
// longer than a PIN is refused before that. The token is never asked.
TEST_F(PromptAppTest, ChangePinReplies) {
    const struct {
        const char* reply;
        CK_RV expected;
    } cases[] = {
        {"24681357", CPromptAppLauncher::kNoSlot},
        {"12345678901234567890", CKR_PIN_LEN_RANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        setenv("HM_PROMPT_FIRST", c.reply, 1);
        CPromptAppLauncher launcher(1, token.get());
        EXPECT_EQ(launcher.ChangeUserPin(), c.expected);
    }
    CK_BYTE counter = 0;
    ASSERT_EQ(token->cmdGetPinErrCount(0, &counter), CKR_OK);
    const uint8_t max = vtoken::GetCardSecrets().pinMaxTries;
    EXPECT_EQ(counter, (max << 4) | max) << "no try spent";
    // The default PIN still works, so neither reply changed it.
    EXPECT_EQ(Verify(kDefaultPin), CKR_OK);
}

TEST_F(PromptAppTest, CancelAndCloseRepliesAndAnUntrustedFifo) {
    setenv("HM_PROMPT_FIRST", "cancel", 1);
    {
        CPromptAppLauncher launcher(1, token.get());
        EXPECT_EQ(launcher.VerifyUserPin(), CPromptAppLauncher::kLoginCancelled);
    }
    struct stat st {};
    // lstat does not follow a symlink, so a link in this place would fail the FIFO check.
    ASSERT_EQ(lstat("/tmp/C7700HM93662_1", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    // The mask checks that neither the group nor others have any rights on the FIFO.
    EXPECT_EQ(st.st_mode & 077, 0u);

    setenv("HM_PROMPT_FIRST", "close", 1);
    {
        CPromptAppLauncher launcher(1, token.get());
        EXPECT_EQ(launcher.ChangeUserPin(), CKR_CANCEL);
    }
    // A plain file or a symlink in the FIFO's place is refused, never used.
    ASSERT_EQ(symlink("/tmp/elsewhere", "/tmp/C7700HM93662_2"), 0);
    CPromptAppLauncher launcher(2, token.get());
    EXPECT_EQ(launcher.VerifyUserPin(), CKR_GENERAL_ERROR);
}

}  // namespace
