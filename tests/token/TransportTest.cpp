// The transport against the virtual token running in another process: connection and key
// exchange, exchanges of every size, each recovery path driven by an injected fault, two
// tokens on one bus, what a holder of the token that died leaves behind, and two client
// processes taking turns through the token's mutex.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "tests/common/ForkedChild.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/ScriptedDialogs.h"
#include "tests/common/TestBytes.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"
#include "tests/token/TestableToken.h"
#include "tests/token/TokenInterfaceClaim.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"
#include "vtoken/card/CardSecrets.h"

namespace {

constexpr const char* kLocation = "14200000";
const uint8_t kGetChallenge[5] = {0x00, 0x84, 0x00, 0x00, 0x08};

// The transport tests' server: the echo applet on the given devices.
VirtualTokenProcess::Options EchoToken(std::vector<std::string> devices) {
    return {std::move(devices), {"--applet", "echo"}};
}

uint16_t Echo(CTokenc7kVAZO& token, const std::vector<uint8_t>& data, std::vector<uint8_t>* out,
              CK_ULONG le = 0) {
    ApduCommand echo(0x80, 0xE0, 0, 0, data.size(), data.empty() ? nullptr : data.data(), le);
    out->assign(4166, 0);
    CK_ULONG length = out->size();
    uint16_t statusWord = token.Transmit(echo, out->data(), &length, nullptr, 0, 0, 100000);
    out->resize(statusWord == sw::kSuccess ? length : 0);
    return statusWord;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
    return v;
}

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_vtoken.Start()); }

    void Connect(CTokenc7kVAZO& token) {
        ASSERT_EQ(token.ConnectToken(), CKR_OK);
        ASSERT_TRUE(token.IsConnected());
    }

    VirtualTokenProcess m_vtoken{EchoToken({kLocation})};
};

TEST_F(TransportTest, ConnectsWithKeyExchangeAndCarriesEverySize) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    EXPECT_TRUE(token.Channel().HasSessionKey());
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
    EXPECT_EQ(m_vtoken.Stat("bad"), 0);

    uint8_t challenge[8] = {};
    CK_ULONG length = sizeof(challenge);
    EXPECT_EQ(token.TransmitRaw(kGetChallenge, 5, challenge, &length, 100000), sw::kSuccess);
    EXPECT_EQ(length, 8u);
    // The 5-byte APDU went out as 64 enciphered bytes; the answer capacity was 4166.
    EXPECT_EQ(m_vtoken.Stat("lastout"), 64);
    EXPECT_EQ(m_vtoken.Stat("lastin"), 4166);

    std::vector<uint8_t> answer;
    // 4095 data bytes make the largest command the serialisation area holds (4102 bytes).
    for (size_t n : {1u, 250u, 256u, 1000u, 2048u, 4000u, 4095u}) {
        std::vector<uint8_t> data = Pattern(n, static_cast<uint8_t>(n));
        ASSERT_EQ(Echo(token, data, &answer), sw::kSuccess) << n;
        EXPECT_EQ(answer, data) << n;
    }
    // Long answers without command data (Le above 255 takes the extended form).
    ASSERT_EQ(Echo(token, {}, &answer, 3000), sw::kSuccess);
    EXPECT_EQ(answer.size(), 3000u);
    EXPECT_EQ(answer[2999], static_cast<uint8_t>(2999));
    EXPECT_EQ(m_vtoken.Stat("bad"), 0);

    // A command that would not fit the send area once padded is refused before any transfer.
    std::vector<uint8_t> tooLong(4161, 0x80);
    uint8_t area[64];
    length = sizeof(area);
    EXPECT_EQ(token.BulkOnlyExchange(tooLong.data(), tooLong.size(), area, &length, 100000, true),
              CKR_DATA_LEN_RANGE);

    // A second connection of a connected token does nothing.
    long opens = m_vtoken.Stat("opens");
    EXPECT_EQ(token.ConnectToken(), CKR_OK);
    EXPECT_EQ(m_vtoken.Stat("opens"), opens);
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
}

using hmtest::ToHex;

// The log tells what was exchanged, never with what: no session key, no command or answer data.
TEST_F(TransportTest, LogShowsHeadersAndLengthsOnly) {
    const std::string logPath = m_vtoken.BusDir() + ".log";
    MessageLogger::Instance().SetLogFile(logPath);
    TestableToken token(kLocation);
    Connect(token);
    std::vector<uint8_t> secret = Pattern(24, 0xC3), answer;
    ASSERT_EQ(Echo(token, secret, &answer), sw::kSuccess);
    ApduCommand unknown(0x80, 0x99, 0, 0, secret.size(), secret.data(), 0);
    EXPECT_EQ(token.Transmit(unknown, nullptr, nullptr, nullptr, 0, 0, 100000), 0x6D00);
    MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile);

    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_NE(log.find("deKey: session key agreed"), std::string::npos);
    EXPECT_NE(log.find("send data: 80 E0 00 00, 29 bytes"), std::string::npos);
    EXPECT_NE(log.find("recv data: SW 9000, 26 bytes"), std::string::npos);
    EXPECT_NE(log.find("Transmit apdu: 80 99 00 00, 29 bytes"), std::string::npos);
    uint8_t key[8];
    token.GetSessionKey(key);
    // No four bytes in a row of the key (after its fixed leading 01) or of the data, as
    // a dump or as hex text, anywhere in the log.
    auto leaks = [&](const std::vector<uint8_t>& value) {
        for (size_t i = 0; i + 4 <= value.size(); ++i) {
            std::vector<uint8_t> window(value.begin() + i, value.begin() + i + 4);
            for (const char* separator : {"", " "}) {
                if (log.find(ToHex(window, separator)) != std::string::npos) return true;
            }
        }
        return false;
    };
    EXPECT_FALSE(leaks(std::vector<uint8_t>(key + 1, key + 8)));
    EXPECT_FALSE(leaks(secret));
    unlink(logPath.c_str());
}

TEST_F(TransportTest, StatusWordOnlyAnswersAndSmallBuffers) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    // 90 00 alone: status 9000 and no data.
    ApduCommand bare(0x80, 0xE0, 0, 0, 0, nullptr, 0);
    uint8_t buffer[16];
    CK_ULONG length = sizeof(buffer);
    EXPECT_EQ(token.Transmit(bare, buffer, &length, nullptr, 0, 0, 100000), sw::kSuccess);
    EXPECT_EQ(length, 0u);
    // An answer larger than the caller's buffer: 0xFFFD and the needed length.
    std::vector<uint8_t> data = Pattern(40, 1);
    ApduCommand echo(0x80, 0xE0, 0, 0, data.size(), data.data(), 0);
    length = sizeof(buffer);
    EXPECT_EQ(token.Transmit(echo, buffer, &length, nullptr, 0, 0, 100000), sw::kBufferTooSmall);
    EXPECT_EQ(length, 40u);
    // Without a buffer only the length is reported.
    length = 0;
    EXPECT_EQ(token.Transmit(echo, nullptr, &length, nullptr, 0, 0, 100000), sw::kSuccess);
    EXPECT_EQ(length, 40u);
    // An unknown instruction comes back as the token's status word.
    ApduCommand unknown(0x80, 0x99, 0, 0, 0, nullptr, 0);
    EXPECT_EQ(token.Transmit(unknown, nullptr, nullptr, nullptr, 0, 0, 100000), 0x6D00);
    uint8_t state[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_EQ(token.GetButtonState(state), CKR_OK);
    EXPECT_EQ(state[0], 0);
}

TEST_F(TransportTest, TokenWithoutEncryptionTalksPlain) {
    ASSERT_EQ(m_vtoken.Control("encryption off").substr(0, 2), "OK");
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    EXPECT_FALSE(token.Channel().HasSessionKey());
    std::vector<uint8_t> data = Pattern(300, 7), answer;
    ASSERT_EQ(Echo(token, data, &answer), sw::kSuccess);
    EXPECT_EQ(answer, data);
}

TEST_F(TransportTest, MissingDeviceOrInterface) {
    CTokenc7kVAZO absent(nullptr, "14999999", 0);
    EXPECT_EQ(absent.ConnectToken(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(absent.IsConnected());
    // Never connected: no USB call at all.
    uint8_t area[16];
    CK_ULONG length = sizeof(area);
    EXPECT_EQ(absent.BulkOnlyExchange(kGetChallenge, 5, area, &length, 100000, true),
              CKR_GENERAL_ERROR);
    EXPECT_EQ(absent.TransmitRaw(kGetChallenge, 5, area, &length, 100000), sw::kExchangeFailed);
    EXPECT_EQ(absent.GetButtonState(area), CKR_DEVICE_ERROR);
}

// A connected token whose device went away does not answer a connection with success; once
// the device is back, the connection is made afresh.
TEST_F(TransportTest, ConnectingATokenWhoseDeviceIsGoneFails) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    ASSERT_EQ(m_vtoken.Control("unplug").substr(0, 2), "OK");
    EXPECT_EQ(token.ConnectToken(), CKR_DEVICE_ERROR);
    EXPECT_FALSE(token.IsConnected());
    ASSERT_EQ(m_vtoken.Control("plug").substr(0, 2), "OK");
    Connect(token);
    std::vector<uint8_t> answer;
    EXPECT_EQ(Echo(token, Pattern(12, 4), &answer), sw::kSuccess);
}

TEST(TransportTwoDevices, EachTokenFindsItsOwnLocation) {
    VirtualTokenProcess vtoken(EchoToken({"14200000", "14300000"}));
    ASSERT_TRUE(vtoken.Start());
    CTokenc7kVAZO first(nullptr, "14200000", 0);
    CTokenc7kVAZO second(nullptr, "14300000", 0);
    ASSERT_EQ(first.ConnectToken(), CKR_OK);
    ASSERT_EQ(second.ConnectToken(), CKR_OK);
    EXPECT_EQ(vtoken.Stat("kex", "14200000"), 1);
    EXPECT_EQ(vtoken.Stat("kex", "14300000"), 1);
    std::vector<uint8_t> answer;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Echo(second, Pattern(10, 2), &answer), sw::kSuccess);
    ASSERT_EQ(Echo(first, Pattern(10, 1), &answer), sw::kSuccess);
    EXPECT_EQ(vtoken.Stat("commands", "14200000"), 2);  // key exchange and one echo
    EXPECT_EQ(vtoken.Stat("commands", "14300000"), 4);
}

struct RecoveryCase {
    std::vector<const char*> faults;  // "kind count [skip]", armed in this order
    CK_RV expected;
    CK_ULONG answered;  // plain answer length on success (10: the GET CHALLENGE answer)
    long extraOpens;    // interface opens beyond the one of a plain exchange
    CK_ULONG capacity = 4166;
    // A selection of a file (which the echo applet refuses, 6D00) in place of GET CHALLENGE: a
    // command that only selects, sent once more where its answer was lost.
    bool select = false;
};

TEST_F(TransportTest, RecoveryPaths) {
    const RecoveryCase cases[] = {
        // Before the command went out (the first write is the command wrapper): reconnect and
        // send it again; a token that times out every time is given up after three restarts.
        {{"write-timeout 1"}, CKR_OK, 10, 2},
        {{"write-abort 1"}, CKR_OK, 10, 2},  // clear stall, reconnect, restart
        {{"write-timeout 10"}, CKR_DEVICE_ERROR, 0, 6},
        // After it went out the token may have carried it out: never sent again; the pipes
        // are cleared and the reconnection (one claim) is for the next command.
        {{"read-timeout 1"}, CKR_DEVICE_ERROR, 0, 1},
        {{"read-abort 1"}, CKR_DEVICE_ERROR, 0, 1},
        {{"write-timeout 1 2"}, CKR_DEVICE_ERROR, 0, 1},  // the answer's command wrapper
        {{"stall-csw-timeout 1"}, CKR_DEVICE_ERROR, 0, 1},  // cleared twice, then given up
        {{"bad-csw 1"}, CKR_DEVICE_ERROR, 0, 1},
        {{"long-answer 1"}, CKR_DATA_LEN_RANGE, 0, 1},
        {{"stall 1"}, CKR_OK, 0, 0},             // clear stall, status wrapper, no answer
        {{"empty-answer 1"}, CKR_OK, 0, 0},      // the status wrapper comes first
        // Under the token lock a claim is a dead holder's: waited for while it lasts a
        // moment; one that stays fails the exchange's own open. A claim outside this shared
        // state that ends within a call's wait: ClaimOutsideTheSharedStateIsWaitedFor.
        {{"busy 1"}, CKR_OK, 10, 0},
        // One that outlasts a call's wait (shortened here): given up, nothing sent, never
        // re-enumerated under its holder.
        {{"busy 1000000"}, CKR_DEVICE_ERROR, 0, -1},
        // A time-out whose reconnection cannot open the device: no restart.
        {{"write-timeout 1", "device-open-fail 11"}, CKR_DEVICE_ERROR, 0, 0},
        // Every answer piece is measured against the room left before it is copied. The
        // 10-byte answer travels as 16 enciphered bytes, twice here: 32 bytes fit 4166.
        {{"answer-twice 1"}, CKR_OK, 20, 0},
        // Against a capacity of 24 the second piece finds 8 bytes of room.
        {{"answer-twice 1"}, CKR_DATA_LEN_RANGE, 0, 1, 24},
        // Pieces that reach the capacity exactly: the status wrapper is read, and the length is
        // what was deciphered (not the capacity, which would cover bytes never written).
        {{"answer-twice 1"}, CKR_OK, 20, 0, 32},
        // A selection whose status or answer was lost goes once more on the same claim (the
        // card carried it out twice, which changes nothing); lost twice, it is given up.
        {{"read-timeout 1"}, CKR_OK, 2, 0, 4166, true},
        {{"read-abort 1 1"}, CKR_OK, 2, 0, 4166, true},
        {{"bad-csw 1"}, CKR_OK, 2, 0, 4166, true},
        {{"read-timeout 2"}, CKR_DEVICE_ERROR, 0, 1, 4166, true},
        // An answer that came too long would come so again.
        {{"long-answer 1"}, CKR_DATA_LEN_RANGE, 0, 1, 4166, true},
    };
    const uint8_t kSelect[7] = {0x00, 0xA4, 0x00, 0x00, 0x02, 0xA0, 0x01};
    ASSERT_EQ(setenv("HOLLOWMERE_VUSB_CLAIM_WAIT_MS", "2000", 1), 0);
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    for (const RecoveryCase& c : cases) {
        std::string name;
        for (const char* fault : c.faults) {
            name += std::string(fault) + "; ";
            ASSERT_EQ(m_vtoken.Control(std::string("fault ") + fault).substr(0, 2), "OK");
        }
        SCOPED_TRACE(name + "capacity " + std::to_string(c.capacity));
        long opens = m_vtoken.Stat("opens");
        const long commands = m_vtoken.Stat("commands");
        std::vector<uint8_t> area(c.capacity, 0xEE);
        CK_ULONG length = area.size();
        CK_RV rv = c.select ? token.BulkOnlyExchange(kSelect, sizeof kSelect, area.data(),
                                                     &length, 100000, true)
                            : token.BulkOnlyExchange(kGetChallenge, 5, area.data(), &length,
                                                     100000, true);
        EXPECT_EQ(rv, c.expected);
        // Never carried out twice, but a selection whose answer was lost; an answer means it
        // was carried out once more.
        const long carried = m_vtoken.Stat("commands") - commands;
        EXPECT_LE(carried, c.select ? 2 : 1);
        if (rv == CKR_OK) {
            EXPECT_EQ(carried, c.select ? 2 : 1);
        }
        if (c.expected == CKR_OK) {
            EXPECT_EQ(length, c.answered);
            if (length >= 2 && !c.select) {
                EXPECT_EQ(area[length - 2], 0x90);
                EXPECT_EQ(area[length - 1], 0x00);
            }
        }
        EXPECT_EQ(m_vtoken.Stat("opens") - opens, 1 + c.extraOpens);
        EXPECT_EQ(m_vtoken.Stat("reenum"), 0);
        m_vtoken.Control("clear-faults");
        // The token is usable again, in step, and the session key is unchanged.
        uint8_t again[4166];
        length = sizeof(again);
        ASSERT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, again, &length, 100000, true), CKR_OK);
        EXPECT_EQ(length, 10u);
    }
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
    EXPECT_EQ(m_vtoken.Stat("bad"), 0);
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- what the display token carried out under each fault

// A signature and a PIN try under one fault at a time, counted by the card itself: a fault
// before the command went out lets it go once more, one after it fails the call and the
// command is never sent again (a second signature, or a PIN try the user did not make).
class CarriedOutTest : public ::testing::Test {
protected:
    static constexpr const char* kHash = "002A9081";       // the digest to sign
    static constexpr const char* kSign = "002A9E00";       // compute the signature
    static constexpr const char* kChallenge = "00840000";  // the PIN block's challenge
    static constexpr const char* kVerify = "84200B11";     // VERIFY

    void SetUp() override {
        testdialogs::Reset();
        std::string error;
        ASSERT_TRUE(m_vtoken.Start(&error)) << error;
        CTokenc7kVAZO token(nullptr, kLocation, 0);
        ASSERT_EQ(token.ConnectToken(), CKR_OK);
        ASSERT_EQ(Verify(token, m_pin), CKR_OK);
        ASSERT_EQ(token.RSAGenerateKeyPair(0, 0, 1024, nullptr, 0, nullptr, nullptr), CKR_OK);
    }
    long Count(const char* header) {
        const std::string reply = m_vtoken.Control(std::string("count ") + header);
        return reply.compare(0, 3, "OK ") == 0 ? std::stol(reply.substr(3)) : -1;
    }
    static CK_RV Verify(CTokenc7kVAZO& token, const std::string& pin) {
        uint16_t statusWord = 0;
        return token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin.data()),
                               pin.size(), &statusWord);
    }
    static CK_RV Sign(CTokenc7kVAZO& token) {
        const std::vector<uint8_t> message = Pattern(40, 5);
        CK_MECHANISM sha256 = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        std::vector<uint8_t> signature(128);
        CK_ULONG length = signature.size();
        return token.RSASign(&sha256, 0, 128, message.data(), message.size(), signature.data(),
                             &length, true);
    }
    static long TriesLeft(CTokenc7kVAZO& token) {
        CK_ULONG tries = 0;
        return token.cmdTokenControl(CKU_USER, &tries) == CKR_OK ? static_cast<long>(tries) : -1;
    }

    VirtualTokenProcess m_vtoken{{{}, {"--fresh"}}};
    const std::string m_pin = vtoken::GetCardSecrets().defaultUserPin;
};

struct CarriedOutRow {
    const char* fault;  // "kind [count [skip]]"
    // Armed once the card carried out the command ahead of the one under test (the fault
    // hits before that one went out), or once it carried out that one (after).
    bool before;
    CK_RV signRv;    // what RSASign tells its caller
    CK_RV verifyRv;  // what VerifyPIN with a wrong PIN tells its caller
    long carried;    // commands under test the card carried out
};

TEST_F(CarriedOutTest, NoFaultMakesTheTokenSignOrTryAPinTwice) {
    // Writes counted from the command ahead: 0 is the data-in wrapper of its answer, 1 the
    // command wrapper of the one under test, 2 its bytes. Reads and answer faults come only
    // after a command went out; counted from it, read 0 is its status, 1 its answer.
    const CarriedOutRow rows[] = {
        {"write-timeout 1 1", true, CKR_OK, CKR_PIN_INCORRECT, 1},
        {"write-timeout 1 2", true, CKR_OK, CKR_PIN_INCORRECT, 1},
        {"write-abort 1 1", true, CKR_OK, CKR_PIN_INCORRECT, 1},
        {"write-abort 1 2", true, CKR_OK, CKR_PIN_INCORRECT, 1},
        {"busy 1", true, CKR_OK, CKR_PIN_INCORRECT, 1},  // a dead holder's claim, for a moment
        {"busy 150", true, CKR_OK, CKR_PIN_INCORRECT, 1},  // outside this shared state
        {"write-timeout 1 0", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"write-abort 1 0", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"read-timeout 1 0", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"read-timeout 1 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"read-abort 1 0", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"read-abort 1 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"stall 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"stall-csw-timeout 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"status-stall 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"bad-csw 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"long-answer 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"empty-answer 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
        {"unplug-mid-command 1", false, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, 1},
    };
    const long maxTries = vtoken::GetCardSecrets().pinMaxTries;
    for (const CarriedOutRow& row : rows) {
        for (const bool signing : {true, false}) {
            SCOPED_TRACE(std::string(row.fault) + (row.before ? " before " : " after ") +
                         (signing ? "the signature" : "the PIN try"));
            CTokenc7kVAZO token(nullptr, kLocation, 0);
            ASSERT_EQ(token.ConnectToken(), CKR_OK);
            ASSERT_EQ(Verify(token, m_pin), CKR_OK);  // a login, and the tries back to the top
            const char* header = signing ? kSign : kVerify;
            const char* ahead = signing ? kHash : kChallenge;
            const long carried = Count(header);
            ASSERT_EQ(m_vtoken.Control(std::string("fault ") + row.fault + " after " +
                                       (row.before ? ahead : header))
                          .substr(0, 2),
                      "OK");
            const CK_RV rv = signing ? Sign(token) : Verify(token, "99999999");
            m_vtoken.Control("clear-faults");
            EXPECT_EQ(rv, signing ? row.signRv : row.verifyRv);
            EXPECT_EQ(Count(header) - carried, row.carried);
            if (m_vtoken.Control("list").find("unplugged") != std::string::npos) {
                // A new power cycle: the card forgot the login, the token object its key.
                ASSERT_EQ(m_vtoken.Control("plug").substr(0, 2), "OK");
                continue;
            }
            if (!signing) {
                EXPECT_EQ(TriesLeft(token), maxTries - row.carried);
            }
            // The channel is ready for the next command, which is carried out once.
            const long next = Count(header);
            EXPECT_EQ(signing ? Sign(token) : Verify(token, m_pin), CKR_OK);
            EXPECT_EQ(Count(header) - next, 1);
        }
    }
    EXPECT_EQ(m_vtoken.Stat("bad"), 0);
}

// A read of the information file from its start ends with the token's identity (80 FC 02 00),
// and a PIN's retry counter (80 FC 04 00) is read alone: neither changes the token. One whose
// answer was lost goes once more on the same claim (lost twice, it is given up); one whose
// command never went out goes after the recovery, unless a claim is pinned (a store operation's
// check): then the read fails before it goes out, with a return code, and tells that the pinned
// claim went, for the operation to check again on a new claim.
TEST_F(CarriedOutTest, AReadOfTheTokensInformationWhoseTransferWasLostGoesAgain) {
    static constexpr const char* kIdentity = "80FC0200";
    static constexpr const char* kPinCounter = "80FC0400";
    struct Row {
        const char* fault;  // "kind count skip after|before", the header appended
        const char* header;
        bool pinned;
        CK_RV rv;
        long carried;
    };
    const Row rows[] = {
        {"read-abort 1 0 after", kIdentity, false, CKR_OK, 2},      // its status
        {"read-timeout 1 1 after", kIdentity, false, CKR_OK, 2},    // its answer
        {"read-abort 1 0 after", kIdentity, true, CKR_OK, 2},
        {"read-abort 2 0 after", kIdentity, false, CKR_DEVICE_ERROR, 2},
        {"write-abort 1 0 before", kIdentity, false, CKR_OK, 1},
        {"write-abort 1 0 before", kIdentity, true, CKR_DEVICE_ERROR, 0},
        {"read-abort 1 0 after", kPinCounter, false, CKR_OK, 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.fault) + " " + row.header + (row.pinned ? ", pinned" : ""));
        CTokenc7kVAZO token(nullptr, kLocation, 0);
        ASSERT_EQ(token.ConnectToken(), CKR_OK);
        ASSERT_EQ(token.Lock(), CKR_OK);
        if (row.pinned) token.PinClaim(CTokenBase::kFirstClaim);
        ASSERT_EQ(token.cmdSelectFile(0xA001), CKR_OK);
        const long carried = Count(row.header);
        ASSERT_EQ(m_vtoken.Control(std::string("fault ") + row.fault + " " + row.header)
                      .substr(0, 2),
                  "OK");
        std::vector<CK_BYTE> info(474);
        CK_BYTE counter = 0;
        const CK_RV rv = std::string(row.header) == kIdentity
                             ? token.cmdReadBinary(0xA001, info.data(), 0, info.size())
                             : token.cmdGetPinErrCount(0, &counter);
        m_vtoken.Control("clear-faults");
        EXPECT_EQ(rv, row.rv);
        EXPECT_EQ(Count(row.header) - carried, row.carried);
        EXPECT_EQ(token.PinnedClaimLost(), row.pinned && row.rv != CKR_OK);
        token.PinClaim(0);
        ASSERT_EQ(token.Unlock(), CKR_OK);
    }
    EXPECT_EQ(m_vtoken.Stat("bad"), 0);
}

TEST_F(TransportTest, UnplugDuringACommand) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    m_vtoken.Control("fault unplug-mid-command 1");
    uint8_t area[64];
    CK_ULONG length = sizeof(area);
    EXPECT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, area, &length, 100000, true),
              CKR_DEVICE_ERROR);
    EXPECT_EQ(token.TransmitRaw(kGetChallenge, 5, area, &length, 100000), sw::kExchangeFailed);
    // Plugged in again it is a new power cycle: a new token object connects afresh.
    ASSERT_EQ(m_vtoken.Control("plug").substr(0, 2), "OK");
    CTokenc7kVAZO again(nullptr, kLocation, 0);
    Connect(again);
    length = sizeof(area);
    EXPECT_EQ(again.TransmitRaw(kGetChallenge, 5, area, &length, 100000), sw::kSuccess);
}

TEST_F(TransportTest, ConnectionRetriesDeviceOpens) {
    m_vtoken.Control("fault device-open-fail 10");
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    m_vtoken.Control("fault device-open-fail 11");
    CTokenc7kVAZO refused(nullptr, kLocation, 0);
    EXPECT_EQ(refused.ConnectToken(), CKR_DEVICE_ERROR);
}

// A device without its interface is re-enumerated. Under the token lock a claim is another
// process's, a live one too (outside this shared state), and is waited for while it lasts
// (here 150 refused claims, 5 ms apart, far past the wait for a holder that died):
// re-enumerating would cut that process off in the middle of its hold. A process outside this
// shared state may claim the interface the moment the connection lets it go: the connection
// found the bulk pipes while it held its own claim, and its key exchange waits for the other.
TEST_F(TransportTest, MissingInterfaceReEnumeratesTheDeviceAndAClaimUnderTheLockIsWaitedFor) {
    struct Row {
        const char* fault;
        long reEnumerations;
        long refused;  // claims refused; -1: not counted
    };
    for (const Row& row :
         {Row{"no-interface 1", 1, -1}, Row{"busy 150", 0, 150}, Row{"busy 1 1", 0, 1}}) {
        m_vtoken.Control(std::string("fault ") + row.fault);
        const long reEnumerations = m_vtoken.Stat("reenum");
        const long refused = m_vtoken.Stat("refused");
        CTokenc7kVAZO token(nullptr, kLocation, 0);
        Connect(token);
        EXPECT_EQ(m_vtoken.Stat("reenum") - reEnumerations, row.reEnumerations) << row.fault;
        std::vector<uint8_t> answer;
        EXPECT_EQ(Echo(token, Pattern(20, 3), &answer), sw::kSuccess) << row.fault;
        if (row.refused >= 0) {
            EXPECT_EQ(m_vtoken.Stat("refused") - refused, row.refused) << row.fault;
            EXPECT_EQ(token.OtherClaimsSeen(), 1u) << row.fault;
        }
    }
}

// Outside the token lock (its set could not be had: removed in a burst of removals of the user's
// objects) a claim of the interface that another process holds is not waited for, and the device
// is not re-enumerated under that process: every process's watch would see the token leave the
// bus and come back. The connection is not made now; the next one, under the lock, waits for the
// claim and connects.
TEST_F(TransportTest, AClaimHeldElsewhereOutsideTheLockNeverReEnumeratesTheDevice) {
    m_vtoken.Control("fault busy 3");
    const long reEnumerations = m_vtoken.Stat("reenum");
    const long refused = m_vtoken.Stat("refused");
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    EXPECT_NE(token.Channel().Connect(), CKR_OK);
    EXPECT_FALSE(token.IsConnected());
    EXPECT_GT(m_vtoken.Stat("refused"), refused);
    EXPECT_EQ(m_vtoken.Stat("reenum"), reEnumerations);
    Connect(token);
    std::vector<uint8_t> answer;
    EXPECT_EQ(Echo(token, Pattern(20, 5), &answer), sw::kSuccess);
    EXPECT_EQ(m_vtoken.Stat("reenum"), reEnumerations);
}

// A time-out whose reconnection finds no interface re-enumerates the device; the token keeps
// its session key across that, so the restarted exchange succeeds.
TEST_F(TransportTest, SessionKeySurvivesReEnumerationDuringRecovery) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    m_vtoken.Control("fault write-timeout 1");
    m_vtoken.Control("fault no-interface 1");
    std::vector<uint8_t> data = Pattern(100, 9), answer;
    ASSERT_EQ(Echo(token, data, &answer), sw::kSuccess);
    EXPECT_EQ(answer, data);
    EXPECT_EQ(m_vtoken.Stat("reenum"), 1);
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
}

// Whether another claimant would get the token's interface now: a connection of its own tries
// to claim it and gives the claim back at once.
bool InterfaceFree() {
    std::shared_ptr<hmplat::IOUSBInterfaceInterface> claim =
        tokentest::ClaimTokenInterface(0x14200000);
    if (!claim) return false;
    claim->USBInterfaceClose();
    return true;
}

// The interface is claimed from the first exchange of a token lock hold to the hold's end, so
// the exchanges in between neither open nor close it.
TEST_F(TransportTest, TokenLockKeepsTheInterfaceClaimedUntilItsLastRelease) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    EXPECT_TRUE(InterfaceFree());
    std::vector<uint8_t> answer;
    ASSERT_EQ(token.Lock(), CKR_OK);
    ASSERT_EQ(token.Lock(), CKR_OK);
    EXPECT_TRUE(InterfaceFree());  // a lock alone claims nothing
    long opens = m_vtoken.Stat("opens");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(Echo(token, Pattern(16, i), &answer), sw::kSuccess);
    EXPECT_EQ(m_vtoken.Stat("opens") - opens, 1);
    EXPECT_FALSE(InterfaceFree());
    ASSERT_EQ(token.Unlock(), CKR_OK);
    EXPECT_FALSE(InterfaceFree());  // still held once
    ASSERT_EQ(token.Unlock(), CKR_OK);
    EXPECT_TRUE(InterfaceFree());

    // Without a hold around it, each exchange claims and frees the interface itself.
    opens = m_vtoken.Stat("opens");
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Echo(token, Pattern(16, i), &answer), sw::kSuccess);
    EXPECT_EQ(m_vtoken.Stat("opens") - opens, 2);
    EXPECT_TRUE(InterfaceFree());

    // Removing the lock while holding it ends the hold with it.
    ASSERT_EQ(token.Lock(), CKR_OK);
    ASSERT_EQ(Echo(token, Pattern(16, 9), &answer), sw::kSuccess);
    EXPECT_EQ(token.DestroyTokenMutex(), CKR_OK);
    EXPECT_TRUE(InterfaceFree());
}

// A failed exchange frees the interface at once, as outside a hold; a recovered one keeps the
// new connection's interface for the rest of the hold; reconnection and disconnection end
// the hold.
TEST_F(TransportTest, FailuresInsideAHoldFreeTheInterface) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    std::vector<uint8_t> answer;
    uint8_t area[4166];
    CK_ULONG length = sizeof(area);
    ASSERT_EQ(token.Lock(), CKR_OK);
    ASSERT_EQ(Echo(token, Pattern(8, 1), &answer), sw::kSuccess);
    ASSERT_EQ(m_vtoken.Control("fault bad-csw 1").substr(0, 2), "OK");
    EXPECT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, area, &length, 100000, true),
              CKR_DEVICE_ERROR);
    EXPECT_TRUE(InterfaceFree());

    long opens = m_vtoken.Stat("opens");
    ASSERT_EQ(m_vtoken.Control("fault write-timeout 1").substr(0, 2), "OK");
    ASSERT_EQ(Echo(token, Pattern(8, 2), &answer), sw::kSuccess);
    ASSERT_EQ(Echo(token, Pattern(8, 3), &answer), sw::kSuccess);
    // The exchange's own open, the reconnection's claim, the restart's open; then none.
    EXPECT_EQ(m_vtoken.Stat("opens") - opens, 3);
    EXPECT_FALSE(InterfaceFree());

    // A reconnection gives up the held interface first: its claim would find it busy.
    const long reEnumerations = m_vtoken.Stat("reenum");
    ASSERT_EQ(token.ReConnectToken(), CKR_OK);
    EXPECT_EQ(m_vtoken.Stat("reenum"), reEnumerations);
    ASSERT_EQ(Echo(token, Pattern(8, 4), &answer), sw::kSuccess);

    token.DisconnectToken();
    EXPECT_TRUE(InterfaceFree());
    ASSERT_EQ(token.Unlock(), CKR_OK);
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
}

// A pin of the first claim holds to the claim the next exchange keeps: a recovery that claims
// the interface again fails the exchange before anything of it goes out, and tells so. A pin
// already in force, even one whose claim is gone, stays as it is.
TEST_F(TransportTest, APinOfTheFirstClaimHoldsToTheClaimItFound) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    std::vector<uint8_t> answer;
    ASSERT_EQ(token.Lock(), CKR_OK);
    const auto loseTheClaim = [&] {
        const long commands = m_vtoken.Stat("commands");
        ASSERT_EQ(m_vtoken.Control("fault write-timeout 1").substr(0, 2), "OK");
        EXPECT_EQ(Echo(token, Pattern(8, 3), &answer), sw::kExchangeFailed);
        EXPECT_TRUE(token.PinnedClaimLost());
        EXPECT_EQ(m_vtoken.Stat("commands"), commands) << "nothing went out";
        EXPECT_FALSE(token.MayBeReplaced());
    };
    EXPECT_EQ(token.PinClaim(CTokenBase::kFirstClaim), 0u);
    ASSERT_EQ(Echo(token, Pattern(8, 1), &answer), sw::kSuccess);
    EXPECT_FALSE(token.PinnedClaimLost());
    loseTheClaim();
    const uint64_t pinned = token.PinClaim(0);
    EXPECT_NE(pinned, CTokenBase::kFirstClaim) << "the pin held to the claim it found";
    EXPECT_FALSE(token.PinnedClaimLost());
    ASSERT_EQ(Echo(token, Pattern(8, 2), &answer), sw::kSuccess);

    EXPECT_EQ(token.PinClaim(token.HeldClaim()), 0u);
    loseTheClaim();
    const long commands = m_vtoken.Stat("commands");
    EXPECT_NE(token.PinClaim(CTokenBase::kFirstClaim), 0u);
    EXPECT_EQ(Echo(token, Pattern(8, 4), &answer), sw::kExchangeFailed);
    EXPECT_TRUE(token.PinnedClaimLost());
    EXPECT_EQ(m_vtoken.Stat("commands"), commands);
    token.PinClaim(0);
    EXPECT_EQ(Echo(token, Pattern(8, 5), &answer), sw::kSuccess);
    ASSERT_EQ(token.Unlock(), CKR_OK);
}

// A forked child shares the parent's connection but not its hold: it neither frees the
// parent's claim nor skips its own claim when it has the lock in turn.
TEST_F(TransportTest, ForkedChildNeverUsesTheParentsHold) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    std::vector<uint8_t> answer;
    ASSERT_EQ(token.Lock(), CKR_OK);
    ASSERT_EQ(Echo(token, Pattern(8, 1), &answer), sw::kSuccess);
    EXPECT_EQ(hmtest::WaitChild(hmtest::ForkChild([&] {
                  token.Unlock();
                  token.DisconnectToken();
                  return 0;
              })),
              0);
    long opens = m_vtoken.Stat("opens");
    EXPECT_EQ(Echo(token, Pattern(8, 2), &answer), sw::kSuccess);
    EXPECT_EQ(m_vtoken.Stat("opens"), opens);
    EXPECT_FALSE(InterfaceFree());

    // This child waits for the lock, which the parent gives up with its claim.
    const pid_t child = hmtest::ForkChild([&] {
        std::vector<uint8_t> echoed;
        if (token.Lock() != CKR_OK) return 1;
        const uint16_t statusWord = Echo(token, Pattern(8, 3), &echoed);
        token.Unlock();
        return statusWord == sw::kSuccess ? 0 : 2;
    });
    ASSERT_EQ(token.Unlock(), CKR_OK);
    EXPECT_EQ(hmtest::WaitChild(child), 0);
    EXPECT_TRUE(InterfaceFree());
}

// ---- what a holder of the token that died leaves behind

// The second client program: echo rounds, or a holder of the token that dies.
std::unique_ptr<hmtest::PipedProcess> StartClient(std::vector<std::string> args) {
    args.insert(args.begin(), {HM_TOKEN_CLIENT_BIN, kLocation});
    return std::make_unique<hmtest::PipedProcess>(args);
}

// A claim of the interface outside this shared state that lasts past a dead holder's moment and
// ends within a call's wait: the exchange waits for it, sends its command once and cuts nobody
// off. The holder lets go once the wait was named in the log, however slowly a loaded machine
// polls the claim meanwhile.
TEST_F(TransportTest, ClaimOutsideTheSharedStateIsWaitedFor) {
    const std::string log = GetModuleConfig().logFile;
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    auto holder = StartClient({"claim"});
    ASSERT_EQ(holder->ReadLine(), "claimed");
    const size_t logged = FileText(log).size();
    const long opens = m_vtoken.Stat("opens");
    const long commands = m_vtoken.Stat("commands");
    std::thread lettingGo([&] {
        EXPECT_TRUE(hmtest::WaitUntil(
            [&] { return FileText(log).find("waiting up to", logged) != std::string::npos; },
            60000));
        holder->Send("go");
    });
    uint8_t area[4166];
    CK_ULONG length = sizeof(area);
    EXPECT_EQ(token.BulkOnlyExchange(kGetChallenge, 5, area, &length, 100000, true), CKR_OK);
    lettingGo.join();
    EXPECT_EQ(length, 10u);
    EXPECT_EQ(m_vtoken.Stat("commands") - commands, 1);
    EXPECT_EQ(m_vtoken.Stat("opens") - opens, 1);
    EXPECT_EQ(m_vtoken.Stat("reenum"), 0);
    EXPECT_EQ(token.OtherClaimsSeen(), 1u);
}

// Under the token lock a claim of the interface can only be a holder's that died: the kernel
// frees a dead process's semaphores before its files, so the claim may outlast the lock for a
// moment. A connection and an exchange wait for it; neither re-enumerates the device under
// every process nor fails.
TEST_F(TransportTest, ClaimOfAHolderThatDiedIsWaitedFor) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    for (const bool connecting : {true, false}) {
        SCOPED_TRACE(connecting ? "connection" : "exchange");
        auto holder = StartClient({"claim"});
        ASSERT_EQ(holder->ReadLine(), "claimed");
        const long refused = m_vtoken.Stat("refused");
        const long reEnumerations = m_vtoken.Stat("reenum");
        // The holder dies once this process has met its claim.
        std::thread killing([&] {
            hmtest::WaitUntil([&] { return m_vtoken.Stat("refused") > refused; });
            holder->Kill9();
        });
        std::vector<uint8_t> answer;
        if (connecting) {
            EXPECT_EQ(token.ConnectToken(), CKR_OK);
        } else {
            EXPECT_EQ(Echo(token, Pattern(8, 5), &answer), sw::kSuccess);
        }
        killing.join();
        EXPECT_GT(m_vtoken.Stat("refused"), refused);
        EXPECT_EQ(m_vtoken.Stat("reenum"), reEnumerations);
    }
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
}

// A holder killed after the command wrapper of its command: the device drops the half
// command when the next wrapper stalls and the pipes are cleared, and this command goes again.
TEST_F(TransportTest, HalfCommandOfAHolderThatDiedIsDroppedAndTheCommandSentAgain) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    auto holder = StartClient({"half"});
    ASSERT_EQ(holder->ReadLine(), "half");
    holder->Kill9();
    const long commands = m_vtoken.Stat("commands");
    std::vector<uint8_t> data = Pattern(40, 6), answer;
    ASSERT_EQ(Echo(token, data, &answer), sw::kSuccess);
    EXPECT_EQ(answer, data);
    EXPECT_EQ(m_vtoken.Stat("commands") - commands, 1);
    EXPECT_EQ(m_vtoken.Stat("bad"), 0);
}

// A stall once every piece of the command went out: the token may have carried it out (a
// signature, a PIN try), so it fails and is not sent again; the next command goes through.
TEST_F(TransportTest, StallAfterTheCommandWentOutFailsWithoutSendingItTwice) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    ASSERT_EQ(m_vtoken.Control("fault status-stall 1").substr(0, 2), "OK");
    const long commands = m_vtoken.Stat("commands");
    std::vector<uint8_t> answer;
    EXPECT_EQ(Echo(token, Pattern(16, 7), &answer), sw::kExchangeFailed);
    EXPECT_EQ(m_vtoken.Stat("commands") - commands, 1);
    EXPECT_EQ(Echo(token, Pattern(16, 8), &answer), sw::kSuccess);
}

// ---- several client processes on one token

TEST_F(TransportTest, TwoClientProcessesTakeTurns) {
    // One after the other: a connection that finds the interface busy re-enumerates the
    // device, which would cut off the other's connection.
    auto a = StartClient({"40", "165"});
    ASSERT_EQ(a->ReadLine(60000), "connected");
    auto b = StartClient({"40", "90"});
    ASSERT_EQ(b->ReadLine(60000), "connected");
    a->Send("g");
    b->Send("g");
    EXPECT_EQ(a->ReadLine(60000), "ok 40");
    EXPECT_EQ(b->ReadLine(60000), "ok 40");
    EXPECT_EQ(a->Wait(), 0);
    EXPECT_EQ(b->Wait(), 0);
    EXPECT_EQ(m_vtoken.Stat("kex"), 2);  // each process agreed its key
}

TEST_F(TransportTest, TokenLockHoldsOffTheOtherProcess) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    Connect(token);
    ASSERT_EQ(token.Lock(), CKR_OK);
    const long opens = m_vtoken.Stat("opens");
    auto c = StartClient({"1", "17"});
    c->Send("g");
    // The client takes the token lock before it claims the interface: while this process
    // holds the token it neither opens the interface (its claim would meet an exchange of
    // ours) nor agrees its key.
    EXPECT_EQ(c->ReadLine(200), "TIMEOUT");
    EXPECT_EQ(m_vtoken.Stat("opens"), opens);
    EXPECT_EQ(m_vtoken.Stat("kex"), 1);
    std::vector<uint8_t> answer;
    EXPECT_EQ(Echo(token, Pattern(8, 1), &answer), sw::kSuccess);
    ASSERT_EQ(token.Unlock(), CKR_OK);
    EXPECT_EQ(c->ReadLine(60000), "connected");
    EXPECT_EQ(c->ReadLine(60000), "ok 1");
    EXPECT_EQ(c->Wait(), 0);
    EXPECT_EQ(m_vtoken.Stat("kex"), 2);
}

}  // namespace
