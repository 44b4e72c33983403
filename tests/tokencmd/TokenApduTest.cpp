// The driver's byte forms and status-word readings, against a token whose send path is
// replaced by a script: what goes out for each command, and how each answer is read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <mbedtls/des.h>
#include <openssl/bn.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/launch/OpenCommand.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/ScriptedDialogs.h"
#include "token/CPromptAppLauncher.h"
#include "token/CPromptUI.h"
#include "token/CTokenc7kVAZO.h"
#include "token/DialogTable.h"
#include "token/PinInfoRecord.h"
#include "token/PromptReplyFifo.h"
#include "token/StatusWords.h"
#include "token/TransactionText.h"
#include "vtoken/card/CardSecrets.h"

namespace {

using Bytes = std::vector<CK_BYTE>;

// One recorded command: the four header bytes, the expected length and a copy of the data, taken
// from the ApduCommand so a test can inspect it after the driver has moved on.
struct Sent {
    CK_ULONG cla, ins, p1, p2, le;
    Bytes data;
    // Packs CLA, INS, P1 and P2 into one word, high byte first. For example, CLA 0x80, INS 0xD6,
    // P1 0x01 and P2 0xE8 give 0x80D601E8; With() matches against this word.
    uint32_t Header() const { return static_cast<uint32_t>(cla << 24 | ins << 16 | p1 << 8 | p2); }
};

// A scripted reply: the response bytes and the status word that Transmit returns. An empty
// Answer{} is a success with no data.
struct Answer {
    Bytes data;
    uint16_t sw = 0x9000;
};

// A display token whose commands are recorded and answered by the test.
class RecordingToken : public CTokenc7kVAZO {
public:
    // Builds the real display token with no device behind it. Only Transmit and GetButtonState are
    // replaced, so every driver method above them runs unchanged.
    explicit RecordingToken(CK_SLOT_ID slotId = 1)
        : CTokenc7kVAZO(nullptr, "00000001", 0, slotId) {}
    // Every command in send order. Tests clear it between cases, so counts and indexes refer to a
    // single call.
    std::vector<Sent> sent;
    // The reply script, called once per command with the recorded copy. The default answers
    // everything with 9000 and no data.
    std::function<Answer(const Sent&)> answer = [](const Sent&) { return Answer{}; };
    std::deque<Bytes> buttons;  // answers of the button query; empty: the query fails
    bool realButtonQuery = false;  // the driver's own query, through Transmit

    using CTokenc7kVAZO::Transmit;
    // Replaces the send path: it records the command, then answers from the script. The trailing
    // arguments are ignored, so a key or mode passed by the caller never changes the reply.
    uint16_t Transmit(const ApduCommand& c, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG, bool) override {
        Sent s{c.m_cla, c.m_ins, c.m_p1, c.m_p2, c.m_le, Bytes(c.m_data.begin(), c.m_data.end())};
        sent.push_back(s);
        Answer a = answer(s);
        if (responseLength) {
            // Acts like a short buffer: it reports the needed size and returns kBufferTooSmall
            // without copying. This lets tests check that callers size a fetch from the answer,
            // not from their own room.
            if (response && *responseLength < a.data.size()) {
                *responseLength = a.data.size();
                return sw::kBufferTooSmall;
            }
            // A null response with a length pointer is a size query, so only the length is set.
            if (response) std::copy(a.data.begin(), a.data.end(), response);
            *responseLength = a.data.size();
        }
        return a.sw;
    }
    // Button states come from the queue, unless realButtonQuery sends the driver's own query
    // through Transmit, where the script answers it like any other command.
    CK_RV GetButtonState(CK_BYTE* state) override {
        if (realButtonQuery) return CTokenc7kVAZO::GetButtonState(state);
        if (buttons.empty()) return CKR_DEVICE_ERROR;
        // Copies the whole queued entry. Every entry these tests queue is three bytes: a state
        // byte followed by a status word.
        std::copy(buttons.front().begin(), buttons.front().end(), state);
        buttons.pop_front();
        return CKR_OK;
    }
    // Seeds the token flags directly, so a test can see which bits a later call clears.
    void SetTokenFlags(CK_FLAGS flags) { m_tokenInfo.flags = flags; }
    // Returns the recorded commands whose packed header equals the given word, in send order.
    std::vector<Sent> With(uint32_t header) const {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.Header() == header) out.push_back(s);
        return out;
    }
};

class TokenApduTest : public ::testing::Test {
protected:
    // Clears the dialog recordings before each test, because closeSlots, alerts and pressTexts
    // accumulate across calls.
    void SetUp() override {
        testdialogs::Reset();
        // Sets the poll interval to 1 so that tests polling the buttons several times run quickly.
        token.GetPromptUI().SetPollInterval(1);
    }
    RecordingToken token;
};

TEST_F(TokenApduTest, ReadsKeepEveryAnswerOffMultiplesOf64AndPatchTheSerial) {
    // Reads return Le bytes of 0x11. The identity command (INS FC) returns 16 'M' bytes then 16
    // 'S' bytes, so an 'S' in the buffer marks where the serial was patched in.
    token.answer = [](const Sent& s) {
        if (s.ins == 0xFC) {
            Bytes id(32, 'M');
            std::fill(id.begin() + 16, id.end(), 'S');
            return Answer{id};
        }
        return Answer{Bytes(s.le, 0x11)};
    };
    // Each row gives the file, the offset and size asked for, the expected (offset, Le) pairs of
    // the B0 reads, and whether one identity command goes out. For 474 bytes at 0 the reads are
    // 232, 232, then the remaining 10. A remaining 62 is never read in one command; it goes as 24
    // then 38.
    struct Case {
        uint16_t fid;
        CK_ULONG offset, size;
        std::vector<std::pair<CK_ULONG, CK_ULONG>> reads;  // offset, Le
        bool identity;
    } cases[] = {
        {0xA001, 0, 474, {{0, 232}, {232, 232}, {464, 10}}, true},
        {0xA002, 0, 62, {{0, 24}, {24, 38}}, false},
        {0xA002, 0x10, 294, {{0x10, 232}, {0x10 + 232, 24}, {0x10 + 256, 38}}, false},
        {0xA001, 0, 464, {{0, 232}, {232, 232}}, false},
        {0xA001, 0, 5, {{0, 5}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        token.sent.clear();
        Bytes buf(c.size);
        ASSERT_EQ(token.cmdReadBinary(c.fid, buf.data(), c.offset, c.size), CKR_OK);
        std::vector<std::pair<CK_ULONG, CK_ULONG>> got;
        // P1 and P2 carry the offset, high byte first. For example, 0x10 + 256 = 0x110 goes out as
        // P1 0x01, P2 0x10.
        for (const Sent& s : token.sent)
            if (s.ins == 0xB0) got.emplace_back(s.p1 << 8 | s.p2, s.le);
        EXPECT_EQ(got, c.reads);
        // 0x80FC0200 is the identity command. Rows marked identity send it exactly once; the
        // others never send it.
        EXPECT_EQ(token.With(0x80FC0200).size(), c.identity ? 1u : 0u);
        // Byte 58 is where the serial lands: 'S' from the identity's second half when patched,
        // otherwise the 0x11 filler. The 464-byte read of the same file gets no patch.
        if (c.size >= 74) {
            EXPECT_EQ(buf[58], c.identity ? 'S' : 0x11);
        }
        // The 5-byte read does send the identity command, yet its buffer stays all filler because
        // the patched bytes lie past its end.
        if (c.size == 5) {
            EXPECT_EQ(buf, Bytes(5, 0x11));
        }
    }
    // A failing identity answer fails the read with a return code, never the word itself (no
    // caller could read it): the vendor's for 6F87, the token lock's where it was not had.
    const struct {
        uint16_t sw;
        CK_RV rv;
    } kFailures[] = {{0x6F87, kVendorErrorRv},
                     {0x6A82, CKR_DEVICE_ERROR},
                     {sw::kExchangeFailed, CKR_DEVICE_ERROR},
                     {sw::kLockFailed, CKR_CANT_LOCK}};
    // Here the identity command fails with each word while the reads succeed, and the read must
    // turn that word into the listed return code. Both 6A82 and kExchangeFailed become
    // CKR_DEVICE_ERROR.
    for (const auto& f : kFailures) {
        SCOPED_TRACE(f.sw);
        // Captures the row by reference. The lambda is replaced on the next pass, before f goes
        // out of scope.
        token.answer = [&](const Sent& s) {
            return s.ins == 0xFC ? Answer{{}, f.sw} : Answer{Bytes(s.le, 0)};
        };
        Bytes buf(474);
        EXPECT_EQ(token.cmdReadBinary(0xA001, buf.data(), 0, 474), f.rv);
    }
}

// 500 bytes at 0x0100 go out as 232 at 0x0100, 232 at 0x01E8 and the last 36 at 0x02D0. Each
// chunk's offset is in P1 and P2 of an 80 D6 header.
TEST_F(TokenApduTest, WritesGoOutIn232ByteChunks) {
    Bytes data(500, 0x42);
    ASSERT_EQ(token.cmdWriteBinary(0xA002, 0x0100, data.data(), data.size()), CKR_OK);
    ASSERT_EQ(token.sent.size(), 3u);
    EXPECT_EQ(token.sent[0].Header(), 0x80D60100u);
    EXPECT_EQ(token.sent[1].Header(), 0x80D601E8u);
    EXPECT_EQ(token.sent[2].Header(), 0x80D602D0u);
    EXPECT_EQ(token.sent[2].data.size(), 36u);
    token.sent.clear();
    // Both 0xFFF0 + 17 = 0x10001 and a read at 0x10000 need an offset above 0xFFFF, which P1 and
    // P2 cannot hold.
    EXPECT_EQ(token.cmdWriteBinary(0xA002, 0xFFF0, data.data(), 17), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmdReadBinary(0xA002, data.data(), 0x10000, 1), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(token.sent.empty()) << "offsets past 16 bits are refused before sending";
    // A file selection refused with 6A82 is reported as a device error.
    token.answer = [](const Sent&) { return Answer{{}, 0x6A82}; };
    EXPECT_EQ(token.cmdSelectFile(0xA009), CKR_DEVICE_ERROR);
    // A one-byte answer cannot hold the size, so the call fails instead of reporting one.
    token.answer = [](const Sent&) { return Answer{{0x01}}; };  // size needs two bytes
    CK_ULONG size = 0;
    EXPECT_EQ(token.cmdGetFileSize(0xA001, &size), CKR_DEVICE_ERROR);
}

// The token's auth key answer, built from the configured primes, and its private side.
struct AuthKey {
    // The modulus n and the private exponent d, each as 128 big-endian bytes.
    Bytes n, d;
    // Derives an RSA key from the configured primes: n = p*q, phi = (p-1)(q-1), and d = 65537
    // inverted modulo phi.
    AuthKey() {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *p = nullptr, *q = nullptr;
        BN_hex2bn(&p, vtoken::GetCardSecrets().authKeyP);
        BN_hex2bn(&q, vtoken::GetCardSecrets().authKeyQ);
        BIGNUM *bn = BN_new(), *phi = BN_new(), *p1 = BN_dup(p), *q1 = BN_dup(q), *e = BN_new(),
               *bd = BN_new();
        BN_mul(bn, p, q, ctx);
        BN_sub_word(p1, 1);
        BN_sub_word(q1, 1);
        BN_mul(phi, p1, q1, ctx);
        BN_set_word(e, 65537);
        BN_mod_inverse(bd, e, phi, ctx);
        // Both values are left-padded with zeros to 128 bytes, so a leading zero byte cannot
        // shorten them.
        n.resize(128);
        d.resize(128);
        BN_bn2binpad(bn, n.data(), 128);
        BN_bn2binpad(bd, d.data(), 128);
        BN_free(p), BN_free(q), BN_free(bn), BN_free(phi), BN_free(p1), BN_free(q1), BN_free(e),
            BN_free(bd), BN_CTX_free(ctx);
    }
    // The answer the test gives to the INS E6 key read: a fixed 9-byte head, then the modulus with
    // its byte order reversed, least significant byte first. That makes 137 bytes in all.
    Bytes Layout() const {
        const Bytes head = {0x81, 3, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x80};
        Bytes out(head.size() + n.size());
        std::copy(head.begin(), head.end(), out.begin());
        std::reverse_copy(n.begin(), n.end(), out.begin() + head.size());
        return out;
    }
    // Raw RSA with the private key, c^d mod n, with no padding removed. Tests therefore see the
    // whole 128-byte block the driver enciphered.
    Bytes Open(const Bytes& c) const {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM *bc = BN_bin2bn(c.data(), c.size(), nullptr),
               *bn = BN_bin2bn(n.data(), 128, nullptr), *bd = BN_bin2bn(d.data(), 128, nullptr),
               *m = BN_new();
        BN_mod_exp(m, bc, bd, bn, ctx);
        Bytes out(128);
        BN_bn2binpad(m, out.data(), 128);
        BN_free(bc), BN_free(bn), BN_free(bd), BN_free(m), BN_CTX_free(ctx);
        return out;
    }
};

// A malformed identity answer with the status word 00 00 would read as CKR_OK: neither the read
// that patches the serial in nor the initialisation that writes it may report success.
TEST_F(TokenApduTest, AnIdentityAnswerWithStatusZeroIsNoSuccess) {
    // The identity command answers 32 bytes with status 0000. The key, challenge, select and read
    // answers let every other step of both paths run until that status is read.
    const AuthKey auth;
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xFC) return Answer{Bytes(32, 'S'), 0x0000};
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{Bytes(8, 1)};
        if (s.ins == 0xA4) return Answer{{0x01, 0xDA}};
        if (s.ins == 0xB0) return Answer{Bytes(s.le, 0x11)};
        return Answer{};
    };
    Bytes buf(474);
    // This read of the identity file at 0 for 474 bytes, the case that patches the serial, must
    // fail.
    EXPECT_EQ(token.cmdReadBinary(0xA001, buf.data(), 0, buf.size()), CKR_DEVICE_ERROR);
    unsigned char block[96] = {};
    const char* pin = "11223344";
    // Stores the address of the PIN string at byte 26 of the zeroed 96-byte block that is passed
    // as LowLevelInitParams. Every other byte stays zero.
    memcpy(block + 26, &pin, sizeof pin);
    token.sent.clear();
    EXPECT_EQ(token.LowLevelPKIInit(reinterpret_cast<LowLevelInitParams*>(block), nullptr),
              CKR_DEVICE_ERROR);
    // The format command has gone out once by the time the identity fails. What must not follow is
    // the write with P1 P2 0x003A, that is offset 58, the byte the read test found patched.
    EXPECT_EQ(token.With(0x843E0000).size(), 1u) << "the format went out";
    EXPECT_TRUE(token.With(0x80D6003A).empty()) << "no serial was written";
}

TEST_F(TokenApduTest, PinBlockIsMaskedPaddedAndEncipheredUnderTheAuthKey) {
    const AuthKey auth;
    // The challenge bytes are distinct, so each PIN digit's XOR with its own challenge byte can be
    // checked.
    const Bytes challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{challenge};
        return Answer{};
    };
    const std::string pin = "123456";
    uint16_t sw = 0;
    ASSERT_EQ(token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                              pin.size(), &sw),
              CKR_OK);
    // 0x84200B11 is the enciphered VERIFY, and exactly one must be sent.
    std::vector<Sent> verify = token.With(0x84200B11);
    ASSERT_EQ(verify.size(), 1u);
    Bytes block = auth.Open(verify[0].data);
    // The expected 128 bytes are 00 01, then 119 bytes of FF, then 00, then the 6 PIN bytes each
    // XORed with the challenge byte at the same index: 2 + 119 + 1 + 6 = 128.
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x01);
    EXPECT_EQ(Bytes(block.begin() + 2, block.begin() + 121), Bytes(119, 0xFF));
    EXPECT_EQ(block[121], 0x00);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(block[122 + i], pin[i] ^ challenge[i]);

    // Change from 6 to 8 digits: 16 data bytes 06 old 08 new, the challenge reused after 8.
    const std::string newPin = "87654321";
    // The script answers every challenge with the same 8 bytes, so ChangePIN is masked with the
    // same challenge as VERIFY.
    ASSERT_EQ(token.ChangePIN(CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()), 6,
                              reinterpret_cast<const CK_BYTE*>(newPin.data()), 8, &sw),
              CKR_OK);
    // The 16 change bytes occupy bytes 112 to 127 (128 - 16 = 112), with a 00 separator at byte
    // 111.
    block = auth.Open(token.With(0x84240B11).at(0).data);
    // The old PIN then the new one, each with a length byte in front: 1 + 6 + 1 + 8 = 16 bytes.
    // Byte i is masked with challenge[i % 8], so bytes 8 to 15 reuse the challenge from its start.
    const std::string plain = std::string("\x06") + pin + "\x08" + newPin;
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(block[112 + i], plain[i] ^ challenge[i % 8]);
    EXPECT_EQ(block[111], 0x00);

    // An auth key whose modulus runs past its end is refused before any challenge.
    RecordingToken broken;
    // The key answer is nine bytes in all, far short of any 128-byte modulus.
    broken.answer = [](const Sent& s) {
        return s.ins == 0xE6 ? Answer{{0x81, 1, 3, 0, 0, 0x00, 0x80, 1, 2}} : Answer{};
    };
    EXPECT_EQ(
        broken.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()), 6, &sw),
        CKR_ARGUMENTS_BAD);
    // No command with header 00 84 00 00 went out, so the layout was rejected before the challenge
    // was asked for.
    EXPECT_TRUE(broken.With(0x00840000).empty());
}

// The log of a PIN command says neither the PIN nor its length.
TEST_F(TokenApduTest, PinCommandsLogNeitherThePinNorItsLength) {
    const AuthKey auth;
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{Bytes(8, 0)};
        return Answer{};
    };
    // Points the logger at a file used by this test alone. The file is removed first so that stale
    // content can neither satisfy nor fail the checks.
    const std::string logPath = "/tmp/pin-log-test.log";
    unlink(logPath.c_str());
    MessageLogger::Instance().SetLogFile(logPath);
    // Thirteen digits, so a logged length would read 13 and a logged prefix would read 8642.
    const std::string pin = "8642097531357";
    uint16_t sw = 0;
    EXPECT_EQ(token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                              pin.size(), &sw),
              CKR_OK);
    // Restores the configured log file before reading, so the logger is no longer writing to the
    // file under check.
    MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile);
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(logPath.c_str());
    // Finding bInternalHash proves the PIN command was logged at all, which gives meaning to the
    // two absences checked below.
    ASSERT_NE(log.find("bInternalHash"), std::string::npos) << "the command was logged";
    EXPECT_EQ(log.find("PinLen"), std::string::npos);
    EXPECT_EQ(log.find(pin.substr(0, 4)), std::string::npos);
}

TEST_F(TokenApduTest, PinStatusWordsAndFlags) {
    const AuthKey auth;
    uint16_t verifyAnswer = 0x9000;
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{Bytes(8, 0)};
        return Answer{{}, verifyAnswer};
    };
    // Only the three user PIN flags are compared, so other token bits cannot affect the rows.
    const CK_FLAGS all = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
    // Rows run in order against one token, and the flags persist between them. 9000 clears all
    // three flags, and every row after 63C0 expects the locked bit, so the test cannot tell
    // whether those words set the bit or leave it as it was. Reordering the rows changes what each
    // one proves.
    struct Case {
        uint16_t sw;
        CK_RV verifyRv, changeRv;
        CK_FLAGS flags;
    } cases[] = {
        {0x63C3, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW},
        {0x63C1, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT,
         CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
        {0x9000, CKR_OK, CKR_OK, 0},
        {0x63C0, CKR_PIN_INCORRECT, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
        {0x6983, CKR_PIN_LOCKED, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED},
        {0x6400, CKR_PIN_LEN_RANGE, CKR_PIN_INCORRECT, CKF_USER_PIN_LOCKED},
        {0x6F87, kVendorErrorRv, kVendorErrorRv, CKF_USER_PIN_LOCKED},
        // A word the PIN table does not know is a device error, not a wrong PIN.
        {0x6A82, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, CKF_USER_PIN_LOCKED},
    };
    const CK_BYTE pin[] = "1234";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw));
        verifyAnswer = c.sw;
        uint16_t sw = 0;
        // For every row, the raw status word comes back through sw regardless of the return code.
        EXPECT_EQ(token.VerifyPIN(false, CKU_USER, pin, 4, &sw), c.verifyRv);
        EXPECT_EQ(sw, c.sw);
        EXPECT_EQ(token.GetTokenFlags() & all, c.flags);
        // ChangePIN maps the words as VERIFY does, except for 6400, which gives CKR_PIN_INCORRECT
        // instead of CKR_PIN_LEN_RANGE.
        EXPECT_EQ(token.ChangePIN(CKU_USER, pin, 4, pin, 4, &sw), c.changeRv);
    }
}

// Each queued answer is a state byte followed by a status word. The rows show the order of the
// state bits: 0x09 confirms, so 0x01 is checked before 0x08; 0x0C cancels, so 0x08 is checked
// before 0x04; 0x04 alone returns the code for its status word.
TEST_F(TokenApduTest, ButtonPollEndsOnTheFirstFlagInOrder) {
    struct Case {
        std::vector<Bytes> answers;
        CK_RV result;
        uint16_t sw;
    } cases[] = {
        {{{0, 0x90, 0}, {0, 0x90, 0}, {0, 0x90, 0}, {1, 0x90, 0}}, CKR_OK, 0x9000},
        {{{0x09, 0x90, 0x00}}, CKR_OK, 0x9000},
        {{{0x0C, 0x90, 0x00}}, CKR_CANCEL, 0x9000},
        {{{0x04, 0x6F, 0x87}}, kVendorErrorRv, 0x6F87},
        {{{0x02, 0x63, 0xC2}}, CKR_PIN_INCORRECT, 0x63C2},
        {{{0, 0x90, 0}}, CKR_DEVICE_ERROR, 0x9001},  // then the query fails: the poll ends
    };
    // The dialog must close exactly once however the poll ends, including the failed query that
    // ends the last row with sw 0x9001.
    for (const Case& c : cases) {
        testdialogs::Reset();
        token.buttons.assign(c.answers.begin(), c.answers.end());
        uint16_t sw = 0;
        EXPECT_EQ(token.GetPromptUI().ShowPressConfirm("common sign", 2052, &sw), c.result);
        EXPECT_EQ(sw, c.sw);
        EXPECT_EQ(testdialogs::Recorded().closeSlots.size(), 1u) << "closed exactly once";
    }
}

// A token on slot 5 must open and close its press dialog under slot 5, not under the fixture
// token's slot 1.
TEST_F(TokenApduTest, PressConfirmDialogIsKeyedToTheOwningSlot) {
    RecordingToken owned(5);
    owned.GetPromptUI().SetPollInterval(1);
    owned.buttons = {{0x01, 0x90, 0x00}};
    uint16_t sw = 0;
    ASSERT_EQ(owned.GetPromptUI().ShowPressConfirm("sign", 2052, &sw), CKR_OK);
    testdialogs::Calls calls = testdialogs::Recorded();
    EXPECT_EQ(calls.pressSlots, std::vector<unsigned>{5});
    EXPECT_EQ(calls.closeSlots, std::vector<unsigned>{5});
}

// Without an installed dialog table the dialogs fail cleanly: no window, no button poll.
TEST_F(TokenApduTest, WithoutDialogTableThePromptsFail) {
    // A table whose four entries are all null is refused, and the earlier table stays installed;
    // only passing nullptr removes it.
    const DialogTable incomplete = {nullptr, nullptr, nullptr, nullptr};
    EXPECT_FALSE(InstallDialogTable(&incomplete));
    EXPECT_TRUE(HasDialogTable()) << "a refused table leaves the installed one";
    ASSERT_TRUE(InstallDialogTable(nullptr));
    token.buttons = {{0x01, 0x90, 0x00}};
    uint16_t sw = 0;
    // With no table, both prompts return kNoDialogs before touching the token: the queued button
    // state is never read and the queued PIN never becomes a command.
    EXPECT_EQ(token.GetPromptUI().ShowPressConfirm("sign", 2052, &sw), kNoDialogs);
    EXPECT_EQ(token.buttons.size(), 1u) << "the buttons were never polled";
    testdialogs::QueuePins({"1234"});
    EXPECT_EQ(token.GetPromptUI().verifyUserPin(2052), kNoDialogs);
    EXPECT_TRUE(token.sent.empty()) << "no PIN reached the token";
    testdialogs::Calls calls = testdialogs::Recorded();
    EXPECT_TRUE(calls.pressTexts.empty());
    EXPECT_EQ(calls.verifyDialogs, 0);
    // After reinstalling the test dialogs, the next confirm reads the button state queued earlier
    // and succeeds.
    testdialogs::Install();
    EXPECT_EQ(token.GetPromptUI().ShowPressConfirm("sign", 2052, &sw), CKR_OK);
}

// A PIN command that waits on the token's button must end with the button's verdict. A failed
// button query must never be read as success.
TEST_F(TokenApduTest, PinCommandWaitingForTheButtonNeverSucceedsOnAFailedPoll) {
    const AuthKey auth;
    uint16_t buttonQueryStatus = 0x9000;  // what the token answers the real button query
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{Bytes(8, 0)};
        // INS 36 is the driver's own button query. It always returns state 0x01 with 90 00, under
        // a status word chosen by the row.
        if (s.ins == 0x36) return Answer{{0x01, 0x90, 0x00}, buttonQueryStatus};
        // The VERIFY or change command itself answers 9001, so the 9000 that the confirmed rows
        // expect comes from the button bytes, not from the command's own word.
        return Answer{{}, 0x9001};
    };
    struct Case {
        const char* name;
        std::deque<Bytes> buttons;  // scripted button states; empty: the query fails
        bool realQuery;             // the button query goes out as a command instead
        uint16_t queryStatus;
        CK_RV expected;
        uint16_t sw;
    } cases[] = {
        {"wrong PIN on the token", {{0x02, 0x63, 0xC2}}, false, 0x9000, CKR_PIN_INCORRECT, 0x63C2},
        {"confirmed", {{0x01, 0x90, 0x00}}, false, 0x9000, CKR_OK, 0x9000},
        {"cancelled", {{0x08, 0x90, 0x00}}, false, 0x9000, CKR_CANCEL, 0x9000},
        {"transport failure", {}, false, 0x9000, CKR_DEVICE_ERROR, 0x9001},
        {"query answered", {}, true, 0x9000, CKR_OK, 0x9000},
        // Another word is no failure of the query: its state bytes count all the same.
        {"query answered with another word", {}, true, 0x6A86, CKR_OK, 0x9000},
    };
    const CK_BYTE pin[] = "1234";
    const CK_BYTE newPin[] = "567890";
    for (const Case& c : cases) {
        // Both PIN calls run for each row, against the same token and the same script.
        for (bool change : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (change ? ", change PIN" : ", verify PIN"));
            token.buttons = c.buttons;
            token.realButtonQuery = c.realQuery;
            buttonQueryStatus = c.queryStatus;
            uint16_t sw = 0;
            const CK_RV rv = change ? token.ChangePIN(CKU_USER, pin, 4, newPin, 6, &sw)
                                    : token.VerifyPIN(false, CKU_USER, pin, 4, &sw);
            EXPECT_EQ(rv, c.expected);
            EXPECT_EQ(sw, c.sw);
            // Both the verify and the change record the same press text, the last one shown.
            EXPECT_EQ(testdialogs::Recorded().pressTexts.back(), "change user pin");
        }
    }
}

// Plain signing: SHA-1 with key 0 and a 128-byte modulus sends the environment command first, then
// 00 2A 90 81.
TEST_F(TokenApduTest, SigningEnvironmentAndTransactionPieces) {
    // Only the 2A command with P1 9E returns data, Le bytes of 0x5A. The signature length
    // therefore equals the Le the driver asks for.
    token.answer = [](const Sent& s) {
        if (s.ins == 0x2A && s.p1 == 0x9E) return Answer{Bytes(s.le, 0x5A)};
        return Answer{};
    };
    const Bytes digest(20, 1);
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    Bytes sig(300);
    CK_ULONG sigLen = sig.size();
    ASSERT_EQ(token.RSASign(&sha1, 0, 128, digest.data(), 20, sig.data(), &sigLen, false), CKR_OK);
    EXPECT_EQ(token.sent[0].data, Bytes({0x80, 0x01, 0x12, 0x84, 0x02, 0x02, 0x23}));
    EXPECT_EQ(token.sent[1].Header(), 0x002A9081u);
    EXPECT_EQ(sigLen, 128u);

    const std::string xml = "<SignData><TradeType>T</TradeType></SignData>";
    // Builds a transaction of the given total: spaces, the XML at the end, and the first prefix
    // bytes set to 0x01. The prefix is 32 bytes for SM2 and none for RSA.
    auto transaction = [&](size_t total, size_t prefix) {
        Bytes data(total, ' ');
        std::copy(xml.begin(), xml.end(), data.end() - xml.size());
        std::fill(data.begin(), data.begin() + prefix, 0x01);
        return data;
    };
    // The expected 2A 90 80 pieces are 1024 bytes each, with CLA 0x10 while more follow and 0x00
    // on the last. SM2 at 2500 gives 1024 + 1024 + 452; at exactly 2048 the second full piece is
    // the last. RSA sends all 2500 bytes under CLA 0x10 and ends with a separate 32-byte piece.
    struct Case {
        CK_MECHANISM_TYPE mech;
        size_t total;
        std::vector<std::pair<CK_ULONG, size_t>> pieces;  // CLA, length
    } cases[] = {
        {CKM_SM2_SM3_SIGN_VERIFY, 2500, {{0x10, 1024}, {0x10, 1024}, {0x00, 452}}},
        {CKM_SM2_SM3_SIGN_VERIFY, 2048, {{0x10, 1024}, {0x00, 1024}}},
        {CKM_SM2_SM3_SIGN_VERIFY, 100, {{0x00, 100}}},
        {CKM_SHA256_RSA_PKCS, 2500, {{0x10, 1024}, {0x10, 1024}, {0x10, 452}, {0x00, 32}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        token.sent.clear();
        const bool sm2 = c.mech == CKM_SM2_SM3_SIGN_VERIFY;
        Bytes data = transaction(c.total, sm2 ? 32 : 0);
        CK_MECHANISM mech = {c.mech, nullptr, 0};
        sigLen = sig.size();
        ASSERT_EQ(token.RSASign(&mech, 3, 256, data.data(), data.size(), sig.data(), &sigLen, true),
                  CKR_OK);
        // SM2 with key 3 has its own environment bytes, and its signature is 64 bytes even though
        // a 256-byte modulus length is passed.
        if (sm2) {
            EXPECT_EQ(token.sent[0].data, Bytes({0x80, 0x01, 0x52, 0x84, 0x02, 0x05, 0x13}));
            EXPECT_EQ(sigLen, 64u);
        }
        std::vector<std::pair<CK_ULONG, size_t>> pieces;
        for (const Sent& s : token.sent)
            if (s.ins == 0x2A && s.p1 == 0x90 && s.p2 == 0x80)
                pieces.emplace_back(s.cla, s.data.size());
        EXPECT_EQ(pieces, c.pieces);
    }
}

TEST_F(TokenApduTest, DialogLoginAlertsFollowTheStatusWord) {
    const AuthKey auth;
    // Three PINs are tried in one dialog, and each VERIFY takes the next word from this queue.
    std::deque<uint16_t> verifyAnswers = {0x63C6, 0x63C3, 0x6A82};
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{Bytes(8, 0)};
        const uint16_t sw = verifyAnswers.front();
        verifyAnswers.pop_front();
        return Answer{{}, sw};
    };
    using Alert = std::pair<unsigned, unsigned>;
    // A prompt UI on slot 4 for the fixture's token, so its close is recorded under slot 4.
    CPromptUI ui(4, &token);
    testdialogs::QueuePins({"111111", "222222", "333333"});
    // An unknown word ends the dialog with a general error: never a login.
    EXPECT_EQ(ui.verifyUserPin(2052), CKR_GENERAL_ERROR);
    testdialogs::Calls calls = testdialogs::Recorded();
    // Only 63C3 raises an alert; 6A82 then ends the dialog.
    EXPECT_EQ(calls.alerts, (std::vector<Alert>{{2, 3}})) << "63C6 shows no alert";
    EXPECT_EQ(calls.closeSlots, std::vector<unsigned>{4});

    testdialogs::Reset();
    // A 6983 answer to the first PIN ends the dialog with its own alert.
    verifyAnswers = {0x6983};
    testdialogs::QueuePins({"111111"});
    EXPECT_EQ(ui.verifyUserPin(2052), CKR_PIN_LOCKED);
    EXPECT_EQ(testdialogs::Recorded().alerts, (std::vector<Alert>{{1, 0}}));
}

// Indexes 0xFF and 8 are refused by every key call below before any command is sent. Indexes 0 and
// 3 are accepted elsewhere in these tests.
TEST_F(TokenApduTest, KeyIndexesAndAnswersAreBoundedBeforeUse) {
    const Bytes data(64, 0x31);
    Bytes out(300);
    CK_ULONG outLen = out.size();
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sm2 = {CKM_SM2_SM3_SIGN_VERIFY, nullptr, 0};
    CK_ULONG len1 = 8, len2 = 8;
    for (CK_BYTE index : {CK_BYTE(0xFF), CK_BYTE(8)}) {
        SCOPED_TRACE(int(index));
        EXPECT_EQ(token.RSASign(&sha1, index, 128, data.data(), 20, out.data(), &outLen, false),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.RSAReadPubKey(index, out.data(), &len1, out.data(), &len2, 0),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.RSAPrvRawCipher(index, data.data(), 64, out.data(), &outLen),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.RSAGenerateKeyPair(index, 0, 1024, nullptr, 0, nullptr, nullptr),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.SM2ReadPubKey(index, out.data(), &len1, nullptr, &len2), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.SM2Encrypt(index, data.data(), data.data(), 32, out.data(), &outLen),
                  CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.SM2Decrypt(index, out.data(), 200, out.data(), &outLen), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(token.SM2Verify(index, data.data(), 32, data.data(), 64), CKR_ARGUMENTS_BAD);
    }
    // SM2 data is the 32-byte Z and the message: shorter data is refused.
    EXPECT_EQ(token.RSASign(&sm2, 0, 64, data.data(), 31, out.data(), &outLen, true),
              CKR_DATA_LEN_RANGE);
    // None of the refusals above sent a command.
    EXPECT_TRUE(token.sent.empty());

    // A deciphered result fetched after 6982 is handed out by the caller's room, never lost
    // to a fetch sized by it.
    token.answer = [](const Sent& s) {
        // The decipher answers 6982, and the follow-up fetch (INS 5E) carries 128 bytes.
        // RecordingToken refuses that fetch if it is offered less room.
        if (s.ins == 0x2A) return Answer{{}, 0x6982};
        if (s.ins == 0x5E) return Answer{Bytes(128, 0x07)};
        return Answer{};
    };
    Bytes small(64);
    CK_ULONG smallLen = small.size();
    // With 64 bytes of room, the caller gets the needed 128 and CKR_BUFFER_TOO_SMALL. A second
    // call with enough room returns all 128 bytes.
    EXPECT_EQ(token.RSAPrvRawCipher(0, data.data(), 64, small.data(), &smallLen),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(smallLen, 128u);
    outLen = out.size();
    EXPECT_EQ(token.RSAPrvRawCipher(0, data.data(), 64, out.data(), &outLen), CKR_OK);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), Bytes(128, 0x07));
}

// Each row gives a raw APDU, the expected result and, on success, the data length and Le that
// reached Transmit. The rows are: a header with Lc 02, two data bytes and Le 0x10; a header with a
// final 00; a header with a final 08; an Lc of 2 followed by four bytes; and three bytes, short of
// a header.
TEST_F(TokenApduTest, RawApduParsing) {
    struct Case {
        Bytes apdu;
        CK_RV rv;
        CK_ULONG lc, le;
    } cases[] = {
        {{0x80, 0xCA, 0x00, 0x00, 0x02, 0xAA, 0xBB, 0x10}, CKR_OK, 2, 0x10},
        {{0x00, 0x84, 0x00, 0x00, 0x00}, CKR_OK, 0, 0},
        {{0x00, 0x84, 0x00, 0x00, 0x08}, CKR_ARGUMENTS_BAD, 0, 0},
        {{0x80, 0xCA, 0x00, 0x00, 0x02, 0xAA, 0xBB, 1, 2, 3, 4}, CKR_ARGUMENTS_BAD, 0, 0},
        {{0x80, 0xCA, 0x00}, CKR_ARGUMENTS_BAD, 0, 0},
    };
    for (const Case& c : cases) {
        token.sent.clear();
        CK_BYTE out[16];
        CK_ULONG outLen = sizeof out;
        EXPECT_EQ(token.TransmitAPDU(c.apdu.data(), c.apdu.size(), out, &outLen, 0, nullptr, 0),
                  c.rv);
        // A refused APDU sends nothing.
        if (c.rv != CKR_OK) {
            EXPECT_TRUE(token.sent.empty());
            continue;
        }
        ASSERT_EQ(token.sent.size(), 1u);
        EXPECT_EQ(token.sent[0].data.size(), c.lc);
        EXPECT_EQ(token.sent[0].le, c.le);
    }
    // An extended length: a 00 byte, then a two-byte Lc of 0x0100 = 256, then 256 data bytes, 7 +
    // 256 bytes in all.
    Bytes extended = {0x80, 0xD6, 0x00, 0x00, 0x00, 0x01, 0x00};
    extended.resize(7 + 256, 0x33);
    token.sent.clear();
    EXPECT_EQ(token.TransmitAPDU(extended.data(), extended.size(), nullptr, nullptr, 0, nullptr, 0),
              CKR_OK);
    EXPECT_EQ(token.sent.at(0).data.size(), 256u);
    EXPECT_EQ(token.TransmitAPDU(extended.data(), 5, nullptr, nullptr, 1, nullptr, 0),
              CKR_ARGUMENTS_BAD);  // mode 1 without a key
}

// SM2 public key at index 2: a 65-byte point sent under 80 3C 1B 04. The first eight data bytes
// are compared as fixed values.
TEST_F(TokenApduTest, KeyRecordsProbesAndCipherChunks) {
    Bytes point(65, 0x04);
    ASSERT_EQ(token.SM2WritePubKey(2, point.data(), point.size()), CKR_OK);
    EXPECT_EQ(token.sent.back().Header(), 0x803C1B04u);
    EXPECT_EQ(Bytes(token.sent.back().data.begin(), token.sent.back().data.begin() + 8),
              Bytes({0x47, 0x0F, 0x00, 0x51, 0x82, 0x00, 0x41, 0x04}));
    Bytes d(32, 0x09);
    // A 32-byte private key at index 0 goes out as 39 bytes under 80 3C 13 02. Index 8 is refused.
    ASSERT_EQ(token.SM2WritePrvKey(0, d.data(), d.size()), CKR_OK);
    EXPECT_EQ(token.sent.back().Header(), 0x803C1302u);
    EXPECT_EQ(token.sent.back().data.size(), 39u);
    EXPECT_EQ(token.SM2WritePrvKey(8, d.data(), d.size()), CKR_ARGUMENTS_BAD);

    token.sent.clear();
    // Only P2 0x06 answers 9000; every other probe gets 6A88.
    token.answer = [](const Sent& s) {
        return Answer{{}, s.p2 == 0x06 ? uint16_t(0x9000) : uint16_t(0x6A88)};
    };
    // Probing starts at P2 0x09 and settles on 6 after four commands. A second call sends nothing,
    // because the count is kept.
    EXPECT_EQ(token.ProbeKeyIndexCount(), 6);
    ASSERT_EQ(token.sent.size(), 4u);
    EXPECT_EQ(token.sent[0].p2, 0x09u);
    EXPECT_EQ(token.ProbeKeyIndexCount(), 6);
    EXPECT_EQ(token.sent.size(), 4u) << "cached";

    // The probes add the vendor mechanisms; then SCB2 over 100000 bytes takes 24 full chunks.
    token.answer = [](const Sent& s) {
        // Mechanism probes (P1 = P2 = 0) answer one zero byte. Cipher commands answer the bytes
        // they sent, minus 16 for INS 40 and minus 32 otherwise.
        if (s.p1 == 0 && s.p2 == 0) return Answer{{0x00}};
        return Answer{Bytes(s.data.size() - (s.ins == 0x40 ? 16 : 32), 0)};
    };
    ASSERT_EQ(token.TestGuoMiMechanism(), CKR_OK);
    token.sent.clear();
    // For 100000 bytes of SCB2, each full command is 4080 bytes with P2 253: 32 key bytes plus 253
    // blocks of 16. The 24 full commands carry 97152 bytes, leaving 2848 = 178 blocks, sent as
    // 2880 bytes with P2 178.
    Bytes key(32, 1), in(100000, 2), out(100000);
    ASSERT_EQ(token.SCB2EcbCrypt(0, key.data(), 32, in.data(), out.data(), in.size(), 1, 0),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 25u);
    EXPECT_EQ(token.sent[0].p2, 253u);
    EXPECT_EQ(token.sent[0].data.size(), 4080u);
    EXPECT_EQ(token.sent[24].p2, 178u);
    EXPECT_EQ(token.sent[24].data.size(), 2880u);
    token.sent.clear();
    // For SSF33 with a 16-byte key, the first command carries 254 blocks (4064 bytes) with P2 254.
    // The last block goes alone as 16 key bytes plus 16 data bytes = 32.
    Bytes key16(16, 1), in2(4080, 2), out2(4080);
    ASSERT_EQ(token.SSF33EcbCrypt(0, key16.data(), 16, in2.data(), out2.data(), in2.size(), 1, 0),
              CKR_OK);
    ASSERT_EQ(token.sent.size(), 2u);
    EXPECT_EQ(token.sent[0].p2, 254u);
    EXPECT_EQ(token.sent[1].p2, 1u);
    EXPECT_EQ(token.sent[1].data.size(), 32u);
}

// SSF33 under a key kept on the token: what the token refuses is refused, nothing handed out.
TEST_F(TokenApduTest, Ssf33WithTheKeyOnTheTokenRefusals) {
    // Every command answers as many bytes of 0x44 as it sent, under the current row's word.
    uint16_t status = 0x9000;
    token.answer = [&](const Sent& s) { return Answer{Bytes(s.data.size(), 0x44), status}; };
    const Bytes in(32, 0x11);
    const struct {
        uint16_t sw;
        CK_RV expected;
    } cases[] = {
        {0x9000, CKR_OK},
        {0x9090, CKR_KEY_FUNCTION_NOT_PERMITTED},
        {0x6F87, kVendorErrorRv},
        {0x6A86, CKR_DEVICE_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sw);
        status = c.sw;
        Bytes out(32, 0x99);
        EXPECT_EQ(token.cmd_SSF33_Encrypt(3, in.data(), out.data(), in.size()), c.expected);
        // The output starts as 0x99 and is overwritten only on success.
        EXPECT_EQ(out, Bytes(32, c.expected == CKR_OK ? 0x44 : 0x99));
        EXPECT_EQ(token.sent.back().Header(), 0x00400D02u);  // key 3, encrypt, two blocks
    }
    Bytes out(32);
    const size_t sent = token.sent.size();
    // A length that is not a whole 16-byte block, or a null input, is refused without sending
    // anything.
    EXPECT_EQ(token.cmd_SSF33_Encrypt(3, in.data(), out.data(), 15), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.cmd_SSF33_Encrypt(3, nullptr, out.data(), 16), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(token.sent.size(), sent) << "nothing sent for a refused request";
}

// Only the user PIN's retry byte is asked, on every call; the SO PIN, which this driver never
// verifies, reads as locked with no tries whatever the token would say of it.
TEST_F(TokenApduTest, PinInfoAsksOnlyTheUserRetryByte) {
    // The retry query returns the user byte when its data starts with 0x11, and 0x55 otherwise.
    CK_BYTE userByte = 0x55;
    token.answer = [&](const Sent& s) {
        return Answer{{s.data.at(0) == 0x11 ? userByte : CK_BYTE(0x55)}};
    };
    // The SO count bits are set beforehand so the test can see them cleared.
    token.SetTokenFlags(CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY);
    const CK_FLAGS soBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;
    // The byte's high nibble is the maximum retries and the low nibble the tries left. 0x55 is 5
    // of 5 with no flags; 0x53 sets count low; 0x51 sets final try; 0x50 sets locked.
    struct Case {
        CK_BYTE user;
        CK_FLAGS set, clear;
    } cases[] = {
        {0x55, 0, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED},
        {0x51, CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_LOCKED},
        {0x53, CKF_USER_PIN_COUNT_LOW, CKF_USER_PIN_LOCKED},
        {0x50, CKF_USER_PIN_LOCKED, CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        userByte = c.user;
        token.sent.clear();
        PinInfoRecord info{};
        ASSERT_EQ(token.GetPinInfo(&info), CKR_OK);
        ASSERT_EQ(token.sent.size(), 1u);
        EXPECT_EQ(token.sent[0].Header(), 0x80FC0400u);
        EXPECT_EQ(token.sent[0].data, (Bytes{0x11, 0x0B}));
        EXPECT_EQ(token.sent[0].le, 1u);
        const CK_FLAGS flags = info.flags;  // the record is packed: copy before binding
        EXPECT_EQ(info.bUserPinMaxRetries, c.user >> 4);
        EXPECT_EQ(info.bUserPinCurCounter, c.user & 0x0F);
        EXPECT_EQ(flags & c.set, c.set);
        EXPECT_EQ(flags & c.clear, 0u);
        EXPECT_EQ(info.bSOPinMaxRetries, 0);
        EXPECT_EQ(info.bSOPinCurCounter, 0);
        EXPECT_EQ(flags & soBits, static_cast<CK_FLAGS>(CKF_SO_PIN_LOCKED));
        // The flags written into the record are also the token's flags afterwards.
        EXPECT_EQ(token.GetTokenFlags(), flags);
    }
}

}  // namespace

namespace {

// DecryptReply deciphers only whole 8-byte blocks of the given length. With 13, only the first
// block is restored and bytes 8 to 15 stay zero; with 16, both blocks are restored.
TEST(PromptReplyTest, OnlyWholeBlocksAreDeciphered) {
    const CK_BYTE plain[16] = {'1', '2', '3', '4', '5', '6', '7', '8', '9', 0, 0, 0, 0, 0, 0, 0};
    CK_BYTE cipher[16];
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    mbedtls_des3_set3key_enc(&ctx, GetModuleConfig().promptReplyKey);
    mbedtls_des3_crypt_ecb(&ctx, plain, cipher);
    mbedtls_des3_crypt_ecb(&ctx, plain + 8, cipher + 8);
    mbedtls_des3_free(&ctx);
    // Zeroed so that bytes left undeciphered read as 0.
    CK_BYTE out[16] = {};
    CPromptAppLauncher::DecryptReply(cipher, out, 13);
    EXPECT_EQ(Bytes(out, out + 8), Bytes(plain, plain + 8));
    EXPECT_EQ(Bytes(out + 8, out + 16), Bytes(8, 0));
    CPromptAppLauncher::DecryptReply(cipher, out, 16);
    EXPECT_EQ(Bytes(out, out + 16), Bytes(plain, plain + 16));
}

// The app's PIN goes to a login on the slot, never to the token directly: a token that no slot
// set up gets no VERIFY, and the launcher reports that it has no slot.
TEST(PromptReplyTest, PromptAppLoginNeverGoesToTheTokenDirectly) {
    // Every VERIFY fails with 6A82, so any VERIFY that reached the token would be recorded under
    // 0x84200B11.
    const AuthKey auth;
    RecordingToken token;
    token.answer = [&](const Sent& s) {
        if (s.ins == 0xE6) return Answer{auth.Layout()};
        if (s.ins == 0x84) return Answer{Bytes(8, 0)};
        return Answer{{}, 0x6A82};  // VERIFY fails for a reason other than the PIN
    };
    // The reply FIFO for slot 7. mkfifo must succeed, so nothing may exist at this path before the
    // test.
    const std::string path = "/tmp/C7700HM93662_7";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The app's answer: "123456" padded with zeros to one 8-byte block and enciphered in place
    // under the configured reply key.
    CK_BYTE reply[8] = {'1', '2', '3', '4', '5', '6', 0, 0};
    mbedtls_des3_context ctx;
    mbedtls_des3_init(&ctx);
    mbedtls_des3_set3key_enc(&ctx, GetModuleConfig().promptReplyKey);
    mbedtls_des3_crypt_ecb(&ctx, reply, reply);
    mbedtls_des3_free(&ctx);
    // The blocking open returns once the launcher reads the FIFO.
    std::thread app([&] {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0) return;
        EXPECT_EQ(write(fd, reply, sizeof reply), 8);
        close(fd);
    });
    // The prompt app is played by the thread above; the started program does nothing.
    hmplat::OpenCommand::MapApp(GetModuleConfig().promptAppToolPath, "/bin/true");
    CPromptAppLauncher launcher(7, &token);
    // The launcher opens the FIFO, or the join below would block forever. Because no slot set the
    // token up, the launcher returns kNoSlot instead of sending a VERIFY.
    EXPECT_EQ(launcher.VerifyUserPin(), CPromptAppLauncher::kNoSlot);
    hmplat::OpenCommand::MapApp(GetModuleConfig().promptAppToolPath, "");
    app.join();
    // The state word records the token failure.
    EXPECT_EQ(launcher.GetStateWord(), CPromptAppLauncher::kStateTokenFailed);
    EXPECT_TRUE(token.With(0x84200B11).empty());
}

// The close FIFO must be created owner-only when missing, written only when a reader is present,
// and refused when the path holds a link or a FIFO that others can write.
TEST(PromptReplyTest, CloseMessageOnlyThroughAnOwnerOnlyFifo) {
    const char* path = GetModuleConfig().promptCloseFifo;
    // Missing: made owner-only; with nobody reading, nothing is written.
    EXPECT_EQ(SendPromptClose(), -1);
    struct stat st {};
    ASSERT_EQ(lstat(path, &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 077, 0u);
    // A reader receives "close" with its terminator.
    int reader = open(path, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // The reader was opened non-blocking so the open does not wait for a writer; SendPromptClose
    // now finds a reader and writes.
    EXPECT_EQ(SendPromptClose(), 0);
    char got[8] = {};
    // Six bytes: the five letters and the terminating NUL.
    EXPECT_EQ(read(reader, got, sizeof got), 6);
    EXPECT_STREQ(got, "close");
    close(reader);
    // Any other kind of path in its place is refused and left alone.
    unlink(path);
    // The link points at a path that does not exist. After the refusal it still does not exist, so
    // nothing followed the link.
    ASSERT_EQ(symlink("/tmp/close-target", path), 0);
    EXPECT_EQ(SendPromptClose(), -1);
    EXPECT_NE(lstat("/tmp/close-target", &st), 0);
    unlink(path);
    // mkfifo's mode is reduced by the umask, so chmod sets 0622 explicitly to give group and
    // others write access.
    ASSERT_EQ(mkfifo(path, 0622), 0);
    chmod(path, 0622);
    EXPECT_EQ(SendPromptClose(), -1);
    unlink(path);
}

}  // namespace

namespace {

// The reply FIFO is used only when it is a FIFO of this user that nobody else can open;
// anything else in its place is refused and left as it is.
TEST(PromptReplyFifoTest, OnlyAnOwnerOnlyFifoOfThisUserIsUsed) {
    // Each refused row builds something at the FIFO path, checks that Open fails and that mode and
    // owner are unchanged, then removes it. The FIFO row chmods after mkfifo because the umask may
    // strip the group bit.
    const std::string path = "/tmp/C7700HM93662_9";
    const struct {
        const char* name;
        std::function<bool()> make;
        // Why the case may not be buildable here (the row is skipped); null: it must be.
        const char* unavailable;
    } refused[] = {
        {"regular file", [&] { return close(open(path.c_str(), O_CREAT | O_WRONLY, 0600)) == 0; },
         nullptr},
        {"folder", [&] { return mkdir(path.c_str(), 0700) == 0; }, nullptr},
        {"link to a FIFO of ours",
         [&] {
             // The link itself sits at the path, while its target is a FIFO of ours with mode
             // 0600.
             return mkfifo("/tmp/own-fifo", 0600) == 0 && symlink("/tmp/own-fifo", path.c_str()) == 0;
         },
         nullptr},
        {"FIFO others can open",
         [&] { return mkfifo(path.c_str(), 0600) == 0 && chmod(path.c_str(), 0620) == 0; },
         nullptr},
        {"FIFO of another user",
         [&] { return mkfifo(path.c_str(), 0600) == 0 && chown(path.c_str(), 4242, -1) == 0; },
         "no other uid exists here (a user namespace maps this user alone)"},
    };
    std::string skipped;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        // A row that cannot be built fails the test unless it states why it may be unavailable.
        // The chown to uid 4242 is the only row that names a reason.
        if (!c.make()) {
            ASSERT_NE(c.unavailable, nullptr) << "cannot build the case";
            skipped += std::string(c.name) + ": " + c.unavailable + "; ";
            unlink(path.c_str());
            continue;
        }
        struct stat before {}, after {};
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        PromptReplyFifo fifo(path);
        EXPECT_FALSE(fifo.Open());
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        // A folder needs rmdir and anything else needs unlink. The link target is removed on every
        // pass, whether or not that row made it.
        if (S_ISDIR(before.st_mode)) {
            rmdir(path.c_str());
        } else {
            unlink(path.c_str());
        }
        unlink("/tmp/own-fifo");
    }
    // Missing, it is made owner-only; an owner-only FIFO of ours is used again.
    for (int round = 0; round < 2; ++round) {
        // The first round creates the FIFO and the second reuses it; both must leave mode 0600.
        PromptReplyFifo fifo(path);
        EXPECT_TRUE(fifo.Open()) << round;
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    unlink(path.c_str());
    // The close FIFO follows the same rule.
    const char* closePath = GetModuleConfig().promptCloseFifo;
    ASSERT_EQ(mkfifo(closePath, 0600), 0);
    // Hands the close FIFO to another uid. Where that is impossible, the test is skipped and lists
    // what was skipped above.
    if (chown(closePath, 4242, -1) != 0) {
        unlink(closePath);
        GTEST_SKIP() << "the other rows passed; skipped " << skipped
                     << "the close FIFO of another user: no other uid exists here (a user namespace maps this user alone)";
    }
    // A non-blocking reader, so that SendPromptClose would find a reader if it did not refuse the
    // foreign FIFO.
    int reader = open(closePath, O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(SendPromptClose(), -1);
    char got[8] = {};
    // A read of 0 means no writer wrote anything.
    EXPECT_EQ(read(reader, got, sizeof got), 0) << "nothing written to a foreign FIFO";
    close(reader);
    unlink(closePath);
    // Marks the test skipped when some rows could not be built, after every other check has
    // passed.
    if (!skipped.empty()) GTEST_SKIP() << "the other rows passed; skipped " << skipped;
}

// The mode 1 display text is the TradeType text, a newline, the text of each direct Fields child
// joined together, and a newline. A Fields child that holds elements contributes nothing, so the
// third row shows only B. Bytes before the declaration and after the root still parse, while
// malformed or wrongly cased markup gives 0.
TEST(TransactionTextTest, WhatTheScreenShows) {
    struct Case {
        std::string data;
        int answer;
        std::string text;
    } cases[] = {
        {"HDR<?xml version=\"1.0\"?><SignData><TradeType>Pay</TradeType><Fields><a>A</a><b>B</b>"
         "</Fields></SignData>\x01\x02trailing",
         1, "Pay\nAB\n"},
        {"<SignData><TradeType/><Fields/></SignData>", 1, "\n\n"},
        {"<SignData><Fields><a><inner>x</inner></a><b>B</b></Fields></SignData>", 1, "B\n"},
        {"<SignData><TradeType>Pay</TradeType></SignData", 0, ""},
        {"<signdata><TradeType>Pay</TradeType></signdata></SignData>", 0, ""},
        {"no markup at all", 0, ""},
        {"<SignData><TradeType>Pay</Trade></SignData>", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        RecordingToken token;
        EXPECT_EQ(token.ParseTransactionXml(1, reinterpret_cast<const CK_BYTE*>(c.data.data()),
                                            c.data.size()),
                  c.answer);
        if (c.answer) {
            EXPECT_EQ(token.GetDisplayText(), c.text);
        }
    }
    // Mode 2 accepts the named form and mode 3 does not.
    RecordingToken token;
    const std::string named =
        "<SignData><Title name=\"T\"/><Fields><f name=\"Amount: \">12</f></Fields></SignData>";
    EXPECT_EQ(
        token.ParseTransactionXml(2, reinterpret_cast<const CK_BYTE*>(named.data()), named.size()),
        1);
    EXPECT_EQ(
        token.ParseTransactionXml(3, reinterpret_cast<const CK_BYTE*>(named.data()), named.size()),
        0);
    // Runs AppendNamedElementText by hand over the root's children. It gives Title's name
    // attribute with a carriage return and line feed, then each Fields child as its name attribute
    // plus its text and a newline.
    std::string out;
    TiXmlDocument doc;
    doc.Parse(named.c_str(), nullptr, TIXML_ENCODING_UTF8);
    for (const TiXmlNode* child = doc.RootElement()->FirstChild(); child;
         child = child->NextSibling())
        AppendNamedElementText(child, std::string(child->Value()) == "Fields", out);
    EXPECT_EQ(out, "T\r\nAmount: 12\n");

    // An ordinary depth, comments and empty elements parse.
    std::string shallow = "<SignData><TradeType>T</TradeType><x>";
    // Fifty nested elements, each holding a comment and an empty element, parse. Because x is not
    // Fields, only the TradeType line is shown.
    for (int i = 0; i < 50; ++i) shallow += "<a><!-- <b> --><c/>";
    for (int i = 0; i < 50; ++i) shallow += "</a>";
    shallow += "</x></SignData>";
    EXPECT_EQ(token.ParseTransactionXml(1, reinterpret_cast<const CK_BYTE*>(shallow.data()),
                                        shallow.size()),
              1);
    EXPECT_EQ(token.GetDisplayText(), "T\n");
}

// Parses every byte of the string in the given mode, including embedded NULs.
int ParseAs(CTokenc7kVAZO& token, int mode, const std::string& data) {
    return token.ParseTransactionXml(mode, reinterpret_cast<const CK_BYTE*>(data.data()),
                                     data.size());
}

// A transaction of a token that signs whatever its client sends, with the commands recorded.
struct SigningToken : RecordingToken {
    // Clears the recordings on construction so each case's pressTexts start empty. The 2A 9E
    // command answers Le bytes of 0x5A.
    SigningToken() {
        testdialogs::Reset();
        answer = [](const Sent& s) {
            if (s.ins == 0x2A && s.p1 == 0x9E) return Answer{Bytes(s.le, 0x5A)};
            return Answer{};
        };
    }
    // Signs the text as a transaction with SHA-256, key 0 and a 128-byte modulus. A refused parse
    // comes back as the return code.
    CK_RV Sign(const std::string& text) {
        CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        Bytes sig(128);
        CK_ULONG sigLen = sig.size();
        return RSASign(&sha256, 0, 128, reinterpret_cast<const CK_BYTE*>(text.data()),
                       text.size(), sig.data(), &sigLen, true);
    }
    // The data of the screen pieces, joined.
    std::string Shown() const {
        // In the RSA path every text piece goes out under CLA 0x10 and the final 32-byte piece
        // under 0x00. Joining the 10 2A 90 80 pieces therefore gives the text exactly as sent.
        std::string out;
        for (const Sent& s : With(0x102A9080)) out.append(s.data.begin(), s.data.end());
        return out;
    }
};

// Width is not bounded by the count of elements: a bulk payment of thousands of fields is read.
TEST(TransactionTextTest, WideTextsAreRead) {
    // 5000 one-character fields. With no TradeType element the text has no leading line, whereas
    // an empty TradeType gives one.
    std::string data = "<SignData><Fields>";
    for (size_t i = 0; i < 5000; ++i) data += "<f>v</f>";
    data += "</Fields></SignData>";
    RecordingToken token;
    EXPECT_EQ(ParseAs(token, 1, data), 1);
    EXPECT_EQ(token.GetDisplayText(), std::string(5000, 'v') + "\n");
    EXPECT_EQ(ParseAs(token, 2, data), 1);
}

// Text whose markup the parser and a tag-by-tag reader would see differently is never parsed
// unbounded (each would exhaust the stack), and it is not signed without the screen either:
// deeper than the bound as the parser reads it, it is refused; where the parser stops at an
// error first, it is plain data.
TEST(TransactionTextTest, HostileNestingIsRefusedNotSignedUnseen) {
    // 200000 nested <b> tags, far beyond any depth bound.
    std::string tags;
    for (int i = 0; i < 200000; ++i) tags += "<b>";
    // For refused rows, the parse fails and signing returns CKR_DATA_INVALID with nothing sent.
    // For the other row, the parser stops early and the text is signed once as plain data under 00
    // 2A 90 81.
    const struct {
        const char* name;
        std::string data;
        bool refused;
    } cases[] = {
        {"plain nesting", "<SignData>" + tags + "</SignData>", true},
        {"behind attribute values with tag ends", [] {
             std::string d = "<SignData>";
             for (int i = 0; i < 200000; ++i) d += "<a b=\"/>\">";
             return d + "</SignData>";
         }(), true},
        // The quote after the value is no attribute: the parser stops there.
        {"behind a lone lead byte", "<SignData x=\"\xC3\"\">" + tags + "</SignData>", false},
        {"behind an entity that spans a quote", "<SignData x=\"&#x\"><z 'x41;\">" + tags +
                                                    "'></SignData>", true},
        {"behind a node that is not an element", "<SignData>< '>" + tags + "'></SignData>", true},
        {"behind a quoted declaration value", "<?xml version=\"><x '\"?><SignData>" + tags +
                                                  "'></SignData>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SigningToken token;
        EXPECT_EQ(ParseAs(token, 2, c.data), 0);
        if (c.refused) {
            EXPECT_EQ(token.Sign(c.data), CKR_DATA_INVALID);
            EXPECT_TRUE(token.sent.empty()) << "nothing reached the token";
        } else {
            EXPECT_EQ(token.Sign(c.data), CKR_OK);
            EXPECT_EQ(token.With(0x002A9081).size(), 1u) << "signed as plain data";
        }
        // No case shows the press dialog.
        EXPECT_TRUE(testdialogs::Recorded().pressTexts.empty());
    }
    // Without a SignData start tag it cannot be a transaction: signed as plain data.
    SigningToken token;
    // Text with no SignData start tag is signed once as plain data.
    ASSERT_EQ(token.Sign(tags + "</SignData>"), CKR_OK);
    EXPECT_EQ(token.With(0x002A9081).size(), 1u);
}

// Text that is not well-formed UTF-8 (GBK from a banking client, say) is read byte by byte: the
// UTF-8 decoder would take markup into its multi-byte characters. Its bytes go to the screen
// as sent.
TEST(TransactionTextTest, TextThatIsNotUtf8IsShownWithItsBytes) {
    // 转账, 张琦 (its last lead byte would take the '<' after it as UTF-8), 元.
    const std::string gbk =
        "<SignData><TradeType>\xD7\xAA\xD5\xCB</TradeType><Fields><Payee>\xD5\xC5\xE7\xF9"
        "</Payee><Amount>100.00\xD4\xAA</Amount></Fields></SignData>";
    // Each row parses in modes 1 and 2 with the same answer, and the mode 1 text keeps the raw
    // bytes. The NUL row passes its length of 47 so that the NUL and the bytes after it stay in
    // the data; the parse stops at the NUL and fails.
    const struct {
        const char* name;
        std::string data;
        int answer;
        std::string text;
    } cases[] = {
        {"GBK", gbk, 1, "\xD7\xAA\xD5\xCB\n\xD5\xC5\xE7\xF9" "100.00\xD4\xAA\n"},
        {"continuation byte without a lead", "<SignData><TradeType>\x80</TradeType></SignData>",
         1, "\x80\n"},
        {"lead byte out of range", "<SignData><TradeType>\xC0\xAF</TradeType></SignData>", 1,
         "\xC0\xAF\n"},
        {"two- and four-byte characters",
         "<SignData><TradeType>\xC3\xA9\xF0\x9F\x98\x80</TradeType></SignData>", 1,
         "\xC3\xA9\xF0\x9F\x98\x80\n"},
        {"lead byte at the end of the text", "<SignData a='</SignData\xF0>", 0, ""},
        {"NUL inside: the parser sees the text before it",
         std::string("<SignData><TradeType>A\0B</TradeType></SignData>", 47), 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingToken token;
        EXPECT_EQ(ParseAs(token, 1, c.data), c.answer);
        EXPECT_EQ(token.GetDisplayText(), c.text);
        EXPECT_EQ(ParseAs(token, 2, c.data), c.answer);
    }
    // Signed as a transaction, the joined screen pieces equal the GBK text byte for byte, and no
    // plain signing command is sent.
    SigningToken token;
    ASSERT_EQ(token.Sign(gbk), CKR_OK);
    EXPECT_EQ(token.Shown(), gbk) << "the screen pieces carry the bytes as sent";
    EXPECT_TRUE(token.With(0x002A9081).empty()) << "not signed as plain data";
}

}  // namespace
