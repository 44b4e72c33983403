// The function bodies against a real slot whose token and store are fakes: the token checks
// PINs against fixed values and records every PIN it was asked to verify; the store reports a
// token information record and records what the bodies write back. The library is initialised
// (the real environment, no device attached) and slot 1 holds the fake token.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "p11/P11Bodies.h"
#include "p11/VZCSP11Env.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"
#include "tests/common/FakeToken.h"

namespace p11test {

constexpr CK_SLOT_ID kSlot = 1;
inline const std::string kUserPin = "Zq7pW4x";
inline const std::string kSOPin = "Sx8Vy3Lm";

struct Verified {
    CK_USER_TYPE type;
    std::string pin;
};

// What the fakes saw, shared by the test and the objects the slot makes and owns.
struct FakeRecord {
    std::vector<Verified> verified;
    CK_FLAGS infoFlags = CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED;
    // Not CKR_OK: the token's answer to every PIN, whatever it is (a locked PIN, a device
    // failure).
    CK_RV verifyAnswer = CKR_OK;
    // The idle time-out the store reports, in milliseconds (0: none).
    CK_ULONG timeoutMs = 0;
};

// The slot's clock: the wall clock while 0, else this time (a test moves it).
inline time_t g_slotNow = 0;

class LoginToken : public FakeToken {
public:
    explicit LoginToken(FakeRecord* record) : m_record(record) {}
    CK_RV ConnectToken() override { return CKR_OK; }
    CK_RV Lock() override { return CKR_OK; }
    CK_RV Unlock() override { return CKR_OK; }
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG) override {
        return aid[0] == 'Q' ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    CK_RV VerifyPIN(bool, CK_USER_TYPE type, const CK_BYTE* pin, CK_ULONG length,
                    uint16_t*) override {
        std::string given(reinterpret_cast<const char*>(pin), length);
        m_record->verified.push_back({type, given});
        if (m_record->verifyAnswer != CKR_OK) return m_record->verifyAnswer;
        return given == (type == CKU_SO ? kSOPin : kUserPin) ? CKR_OK : CKR_PIN_INCORRECT;
    }
    CK_RV GetTokenParam(CK_BYTE* param) override {
        for (int i = 0; i < 16; ++i) param[i] = static_cast<CK_BYTE>(i);
        return CKR_OK;
    }

private:
    FakeRecord* m_record;
};

class InfoStore : public CStoreBase {
public:
    explicit InfoStore(FakeRecord* record) : m_record(record) {}
    CK_RV AssignObjectHandle(CP11ObjBase*) override { return CKR_OK; }
    CK_RV FlushToToken(CK_ULONG) override { return CKR_OK; }
    CK_RV WritePublicKey(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override {
        return CKR_OK;
    }
    bool IsAttached() const override { return true; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override {
        *info = CK_TOKEN_INFO{};
        info->ulMinPinLen = 4;
        info->ulMaxPinLen = 16;
        info->flags = m_record->infoFlags;
        return CKR_OK;
    }
    CK_RV SetLoginInfo(CK_ULONG flags) override {
        m_record->infoFlags = flags;
        return CKR_OK;
    }
    CK_RV RefreshPublicArea() override { return CKR_OK; }
    CK_RV AttachArea(CK_BYTE) override { return CKR_OK; }
    CK_RV GetTimeout(CK_ULONG* out) override {
        *out = m_record->timeoutMs;
        return CKR_OK;
    }

private:
    FakeRecord* m_record;
};

class BodyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
        FakeRecord* record = &m_record;
        SlotSeams seams;
        seams.token = [record](CSlot*, const std::string&, CK_ULONG, bool) -> std::unique_ptr<CTokenBase> {
            return std::make_unique<LoginToken>(record);
        };
        seams.store = [record](CSlot*, CTokenBase*, bool) -> std::unique_ptr<CStoreBase> {
            return std::make_unique<InfoStore>(record);
        };
        g_slotNow = 0;
        seams.clock = [] { return g_slotNow != 0 ? g_slotNow : time(nullptr); };
        auto slot = std::make_unique<CSlot>(kSlot, "VZ SLOT 1", true, nullptr, seams);
        ASSERT_EQ(slot->Initialize("00000001", 35), CKR_OK);
        m_slotPtr = slot.get();
        Slots()->AttachSlot(std::move(slot));
    }
    static CSlotManager* Slots() { return VZCSP11Env::GetInstance()->GetSlotManager(); }
    CSlot* slot() { return m_slotPtr; }

    CK_SESSION_HANDLE Open(CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(p11body::C_OpenSession(kSlot, flags, nullptr, nullptr, &h), CKR_OK);
        return h;
    }
    static CK_RV Login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const std::string& pin) {
        return p11body::C_Login(h, type, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                                pin.size());
    }

    FakeRecord m_record;

private:
    CSlot* m_slotPtr = nullptr;
};

}  // namespace p11test
