// What the token interface itself implements: extended information, the MF parameter block,
// the base answers, the mechanism flags and the area-to-file table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"
#include "token/TokenExtInfo.h"

namespace {

// The display token with its device answers scripted.
class FakeToken : public CTokenc7kVAZO {
public:
    FakeToken() : CTokenc7kVAZO(nullptr, "14200000", 0) {}

    using CTokenc7kVAZO::Transmit;
    // Records each instruction byte and timeout sent, then returns the scripted status whether or
    // not an answer was copied.
    uint16_t Transmit(const ApduCommand& command, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG timeout, bool) override {
        sent.push_back(command.m_ins);
        lastTimeout = timeout;
        // The scripted answer is copied only when it is non-empty and fits the caller's buffer;
        // otherwise the response and its length are left as given.
        if (responseLength && response && !infoAnswer.empty() &&
            *responseLength >= infoAnswer.size()) {
            memcpy(response, infoAnswer.data(), infoAnswer.size());
            *responseLength = infoAnswer.size();
        }
        return infoStatus;
    }
    // Every application id tried is recorded; with hasApplication false every selection fails.
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG aidLength) override {
        selected.emplace_back(reinterpret_cast<const char*>(aid), aidLength);
        return hasApplication ? CKR_OK : CKR_DEVICE_ERROR;
    }
    CK_RV GetAtr(CK_BYTE* atr, CK_ULONG* atrLength) override {
        // A fixed 20-byte ATR whose first byte is 0x3B, checked below.
        for (CK_ULONG i = 0; i < 20; ++i) atr[i] = static_cast<CK_BYTE>(0x3B + i);
        *atrLength = 20;
        return atrResult;
    }
    CK_RV GetSerialNumber(CK_BYTE* serial) override {
        // Serial bytes 0xA0 to 0xA7, so the last is 0xA7.
        for (int i = 0; i < 8; ++i) serial[i] = static_cast<CK_BYTE>(0xA0 + i);
        return CKR_OK;
    }
    CK_RV ParseAtrInfo(CK_BYTE*, const CK_BYTE*, CK_ULONG) override { return CKR_OK; }
    CK_RV cmdSetMFParam(const CK_BYTE* data, CK_ULONG length) override {
        mfParams.emplace_back(data, data + length);
        return CKR_OK;
    }

    std::vector<uint8_t> infoAnswer;
    uint16_t infoStatus = sw::kSuccess;
    bool hasApplication = true;
    CK_RV atrResult = CKR_OK;
    std::vector<CK_ULONG> sent;
    CK_ULONG lastTimeout = 0;
    std::vector<std::string> selected;
    std::vector<std::vector<uint8_t>> mfParams;
};

TEST(TokenExtInfo, FiveFourAndFailedAnswers) {
    struct Case {
        std::vector<uint8_t> answer;
        uint16_t status;
        uint8_t version;
        uint64_t infoWord;
    };
    // Rows: a 5-byte answer gives the version from byte 0 and the info word from the next four; a
    // 4-byte answer gives version 255 and the whole answer as the word; a failing status or a
    // 2-byte answer gives 255 and 0xFFFFFFFF. The ATR, serial and store kind are filled in every
    // row.
    const Case cases[] = {
        {{0x07, 0x12, 0x34, 0x56, 0x78}, 0x9000, 0x07, 0x12345678},
        {{0x12, 0x34, 0x56, 0x78}, 0x9000, 255, 0x12345678},
        {{0x07, 0x12, 0x34, 0x56, 0x78}, 0x6A82, 255, 0xFFFFFFFF},
        {{0x01, 0x02}, 0x9000, 255, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        FakeToken token;
        token.infoAnswer = c.answer;
        token.infoStatus = c.status;
        TokenExtInfo info;
        memset(&info, 0, sizeof(info));
        ASSERT_EQ(token.GetTokenExtInfo(&info), CKR_OK);
        EXPECT_EQ(info.version, c.version);
        EXPECT_EQ(uint64_t{info.infoWord}, c.infoWord);  // packed: copied, not bound
        EXPECT_EQ(info.storeKind, 1);
        EXPECT_EQ(uint64_t{info.atrLength}, 20u);
        EXPECT_EQ(info.atr[0], 0x3B);
        EXPECT_EQ(uint64_t{info.serialLength}, 8u);
        EXPECT_EQ(info.serial[7], 0xA7);
        // Exactly one instruction, 0xEA, is sent, with a timeout of 10000.
        ASSERT_EQ(token.sent, (std::vector<CK_ULONG>{0xEA}));
        EXPECT_EQ(token.lastTimeout, 10000u);
    }
}

TEST(TokenExtInfo, StoreKindAndFailures) {
    FakeToken token;
    // With no application selectable, the store kind becomes 4 instead of 1.
    token.hasApplication = false;
    TokenExtInfo info;
    memset(&info, 0, sizeof(info));
    ASSERT_EQ(token.GetTokenExtInfo(&info), CKR_OK);
    EXPECT_EQ(info.storeKind, 4);
    EXPECT_EQ(token.selected.size(), 3u);  // every known application was tried
    EXPECT_EQ(token.selected[1].substr(0, 14), "QUILLMARK-VZPK");

    // A null info pointer is rejected, and an ATR failure returns before any command is sent.
    EXPECT_EQ(token.GetTokenExtInfo(nullptr), CKR_ARGUMENTS_BAD);
    FakeToken noAtr;
    noAtr.atrResult = CKR_DEVICE_ERROR;
    EXPECT_EQ(noAtr.GetTokenExtInfo(&info), CKR_DEVICE_ERROR);
    EXPECT_TRUE(noAtr.sent.empty());
}

TEST(TokenParam, DigestBlockOrNothing) {
    FakeToken withoutApp;
    withoutApp.hasApplication = false;
    // With no application, the parameter write still succeeds but sends nothing.
    EXPECT_EQ(withoutApp.WriteTokenParam(reinterpret_cast<const CK_BYTE*>("12"), 2), CKR_OK);
    EXPECT_TRUE(withoutApp.mfParams.empty());

    FakeToken token;
    // Null data of length 0 still writes one empty parameter block.
    ASSERT_EQ(token.WriteTokenParam(nullptr, 0), CKR_OK);
    ASSERT_EQ(token.mfParams.size(), 1u);
    EXPECT_TRUE(token.mfParams[0].empty());
    // MD5("12") = c20ad4d76fe97759aa27a0c99bff6710: its FF byte becomes FE.
    ASSERT_EQ(token.WriteTokenParam(reinterpret_cast<const CK_BYTE*>("12"), 2), CKR_OK);
    const std::vector<uint8_t> expected = {0xc2, 0x0a, 0xd4, 0xd7, 0x6f, 0xe9, 0x77, 0x59,
                                           0xaa, 0x27, 0xa0, 0xc9, 0x9b, 0xfe, 0x67, 0x10};
    EXPECT_EQ(token.mfParams[1], expected);
}

TEST(TokenBase, FixedAnswersAndTables) {
    FakeToken token;
    // The base-class answers are fixed: raw APDU transmission is unsupported, and token control
    // sets the count to 0.
    EXPECT_EQ(token.CTokenBase::TransmitAPDU(nullptr, 0, nullptr, nullptr, 0, nullptr, 0),
              CKR_FUNCTION_NOT_SUPPORTED);
    CK_ULONG tries = 99;
    EXPECT_EQ(token.CTokenBase::cmdTokenControl(1, &tries), CKR_OK);
    EXPECT_EQ(tries, 0u);
    EXPECT_EQ(token.PostInitToken(), CKR_OK);
    EXPECT_EQ(token.CheckAccess(0x20000), CKR_OK);
    EXPECT_EQ(token.GetTokenFlags(), 0u);
    CK_BYTE param[16];
    memset(param, 0x55, sizeof(param));
    // GetTokenParam writes at least byte 15, which starts as 0x55 and must come back 0.
    EXPECT_EQ(token.GetTokenParam(param), CKR_OK);
    EXPECT_EQ(param[15], 0);
    // Store areas 0 to 2 map to files 0xA001 to 0xA003; any index past them gives 0xFFFF.
    EXPECT_EQ(token.GetStoreFileID(0), 0xA001);
    EXPECT_EQ(token.GetStoreFileID(1), 0xA002);
    EXPECT_EQ(token.GetStoreFileID(2), 0xA003);
    EXPECT_EQ(token.GetStoreFileID(3), 0xFFFF);
    EXPECT_EQ(token.GetLangID(), 2052u);
    // Only the RSA rows run on the token.
    EXPECT_TRUE(token.IsHWMechanism(CKM_RSA_PKCS));
    EXPECT_TRUE(token.IsHWMechanism(CKM_SHA256_RSA_PKCS));
    EXPECT_FALSE(token.IsHWMechanism(CKM_SHA_1));
    // A value in the PKCS#11 vendor-defined range is not run on the token.
    EXPECT_FALSE(token.IsHWMechanism(0x80000024));
    // Not connected: the token mutex does not exist yet.
    EXPECT_EQ(token.Lock(), CKR_CANT_LOCK);
}

}  // namespace
