// What a failed C_Login tells the other processes: a locked PIN the PIN-blocked event, a PIN
// the token refused event 9 (they log off), and nothing for a failure that says nothing about
// the PIN (a length or argument error, a device failure).
#include <gtest/gtest.h>

#include <vector>

#include "BodyFixture.h"
#include "slot/SlotEvent.h"
#include "slot/SlotEventGuard.h"

namespace p11test {
namespace {

class LoginEventTest : public BodyTest {
protected:
    void SetUp() override {
        BodyTest::SetUp();
        SlotEventGuard::SetSink([this](const SlotEvent& e) { m_sent.push_back(e); });
    }
    void TearDown() override {
        SlotEventGuard::SetSink(nullptr);
        BodyTest::TearDown();
    }
    std::vector<SlotEvent> m_sent;
};

TEST_F(LoginEventTest, OnlyARefusedOrLockedPinIsBroadcast) {
    constexpr uint32_t kNone = 0;
    struct Case {
        const char* name;
        CK_USER_TYPE type;
        std::string pin;
        CK_RV tokenAnswer;  // CKR_OK: the token checks the PIN
        CK_RV expected;
        uint32_t event;  // kNone: nothing broadcast
    };
    const Case cases[] = {
        {"PIN locked", CKU_USER, kUserPin, CKR_PIN_LOCKED, CKR_PIN_LOCKED, VZ_EVENT_PIN_BLOCKED},
        {"wrong user PIN", CKU_USER, "0000", CKR_OK, CKR_PIN_INCORRECT, kSlotEventCode9},
        {"wrong SO PIN", CKU_SO, "0000", CKR_OK, CKR_PIN_INCORRECT, kSlotEventCode9},
        {"device failure", CKU_USER, kUserPin, CKR_DEVICE_ERROR, CKR_DEVICE_ERROR, kNone},
        {"transport failure", CKU_USER, kUserPin, CKR_GENERAL_ERROR, CKR_GENERAL_ERROR, kNone},
        {"PIN too short", CKU_USER, "123", CKR_OK, CKR_PIN_LEN_RANGE, kNone},
        {"PIN too long", CKU_USER, std::string(17, '1'), CKR_OK, CKR_PIN_LEN_RANGE, kNone},
        {"unknown user type", 3, kUserPin, CKR_OK, CKR_ARGUMENTS_BAD, kNone},
        {"right PIN", CKU_USER, kUserPin, CKR_OK, CKR_OK, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = Open();
        m_record.verifyAnswer = c.tokenAnswer;
        m_sent.clear();
        EXPECT_EQ(Login(h, c.type, c.pin), c.expected);
        if (c.event == kNone) {
            EXPECT_TRUE(m_sent.empty()) << "event " << m_sent.front().eventCode;
        } else {
            ASSERT_EQ(m_sent.size(), 1u);
            EXPECT_EQ(m_sent[0].eventCode, c.event);
            EXPECT_EQ(m_sent[0].slotId, kSlot);
        }
        m_record.verifyAnswer = CKR_OK;
        ASSERT_EQ(p11body::C_CloseAllSessions(kSlot), CKR_OK);
    }
}

}  // namespace
}  // namespace p11test
