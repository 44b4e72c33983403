// C_Login by user type, PIN form and prior login state; the prompt path serves user logins
// only; C_Finalize logs the slot off and invalidates the handles; the PIN's length bounds and
// the PIN block cached until the login ends.
#include <gtest/gtest.h>

#include <functional>

#include "BodyFixture.h"
#include "runtime/ModuleConfig.h"
#include "runtime/SecureBytes.h"
#include "slot/SlotEvent.h"
#include "tests/common/ScriptedDialogs.h"

namespace p11test {
namespace {

// How the test hands the PIN to C_Login: the right PIN for the user type (kSOPin for CKU_SO,
// kUserPin otherwise), a fixed wrong one, a null pointer of length 0, or the configured prompt
// value.
enum class Pin { Correct, Wrong, Null, Prompt };
// Who is logged in on the slot before the login under test; Guest means nobody.
enum class Prior { Guest, User, SO };

// One row of the C_Login table; stateAfter is compared with the slot's login state
// (CSlot::LOGIN_*), not with the session state.
struct LoginCase {
    const char* name;
    CK_USER_TYPE type;
    Pin pin;
    Prior prior;
    bool dialogEntersPin;  // the PIN dialog types the right user PIN (else the user cancels)
    // The result C_Login must return for this row.
    CK_RV expected;
    CK_ULONG stateAfter;
};

// Makes a string of every byte of the configured prompt array, sizeof(value) bytes, without
// stopping at a zero byte, so the PIN passed in has exactly the array's length.
std::string PromptValue() {
    const auto& value = GetModuleConfig().loginPromptValue;
    return std::string(reinterpret_cast<const char*>(value), sizeof(value));
}

class LoginTest : public BodyTest {
protected:
    // Turns a Pin form into the matching C_Login call. Only Null goes to p11body::C_Login directly
    // with a null pointer; the other forms pass through the fixture's Login helper.
    CK_RV LoginWith(CK_SESSION_HANDLE h, CK_USER_TYPE type, Pin pin) {
        switch (pin) {
            case Pin::Correct: return Login(h, type, type == CKU_SO ? kSOPin : kUserPin);
            case Pin::Wrong: return Login(h, type, "0000");
            case Pin::Null: return p11body::C_Login(h, type, nullptr, 0);
            case Pin::Prompt: return Login(h, type, PromptValue());
        }
        // Reached only for a Pin value outside the four enumerators.
        return CKR_GENERAL_ERROR;
    }
};

TEST_F(LoginTest, UserTypePinFormAndPriorState) {
    // Short names so each row's expected slot state fits in the table.
    const CK_ULONG G = CSlot::LOGIN_GUEST, U = CSlot::LOGIN_USER, S = CSlot::LOGIN_SO;
    // Null PIN and prompt value mean "ask the user" only for CKU_USER. For CKU_SO a null PIN is
    // refused as bad arguments, and the prompt value goes to the token as a literal PIN, which it
    // rejects. A refused or cancelled login leaves the slot state as it was before.
    const LoginCase cases[] = {
        {"user, right PIN", CKU_USER, Pin::Correct, Prior::Guest, false, CKR_OK, U},
        {"user, wrong PIN", CKU_USER, Pin::Wrong, Prior::Guest, false, CKR_PIN_INCORRECT, G},
        {"user, null PIN, dialog", CKU_USER, Pin::Null, Prior::Guest, true, CKR_OK, U},
        {"user, prompt value, dialog", CKU_USER, Pin::Prompt, Prior::Guest, true, CKR_OK, U},
        {"user, prompt value, cancelled", CKU_USER, Pin::Prompt, Prior::Guest, false, CKR_CANCEL, G},
        {"user twice", CKU_USER, Pin::Correct, Prior::User, false, CKR_USER_ALREADY_LOGGED_IN, U},
        {"user after SO", CKU_USER, Pin::Correct, Prior::SO, false,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN, S},
        {"SO, right PIN", CKU_SO, Pin::Correct, Prior::Guest, false, CKR_OK, S},
        {"SO, wrong PIN", CKU_SO, Pin::Wrong, Prior::Guest, false, CKR_PIN_INCORRECT, G},
        {"SO, null PIN", CKU_SO, Pin::Null, Prior::Guest, true, CKR_ARGUMENTS_BAD, G},
        {"SO, prompt value", CKU_SO, Pin::Prompt, Prior::Guest, true, CKR_PIN_INCORRECT, G},
        {"SO after user", CKU_SO, Pin::Correct, Prior::User, false,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN, U},
        {"SO twice", CKU_SO, Pin::Correct, Prior::SO, false, CKR_USER_ALREADY_LOGGED_IN, S},
        {"unknown user type", 3, Pin::Correct, Prior::Guest, false, CKR_ARGUMENTS_BAD, G},
        {"context login without operation", CKU_CONTEXT_SPECIFIC, Pin::Correct, Prior::Guest,
         false, CKR_OPERATION_NOT_INITIALIZED, G},
    };
    // Each row opens its own session and closes all sessions at the end, so no login state carries
    // over to the next row.
    for (const LoginCase& c : cases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = Open();
        // Sets up the prior login through the same session that will log in again.
        if (c.prior == Prior::User) {
            ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
        }
        if (c.prior == Prior::SO) {
            ASSERT_EQ(Login(h, CKU_SO, kSOPin), CKR_OK);
        }
        // Drops the prior login's PIN check, so only the call under test is counted.
        m_record.verified.clear();
        // With no PIN queued, the scripted dialog cancels, which gives CKR_CANCEL for the user
        // prompt row.
        testdialogs::Reset();
        if (c.dialogEntersPin) testdialogs::QueuePins({kUserPin});

        CK_RV rv = LoginWith(h, c.type, c.pin);
        EXPECT_EQ(rv, c.expected);
        // Login state belongs to the slot, so a refused login must leave the prior user or SO in
        // place.
        EXPECT_EQ(slot()->GetLoginState(), c.stateAfter);
        for (const Verified& v : m_record.verified) {
            // The user's PIN, however it arrived, never reaches the token as an SO PIN.
            if (v.type == CKU_SO) {
                EXPECT_NE(v.pin, kUserPin);
            }
        }
        // This holds even in the "SO, null PIN" row, where a PIN is queued but must not be used.
        if (c.type == CKU_SO) {
            EXPECT_EQ(testdialogs::Recorded().verifyDialogs, 0) << "SO login opened the dialog";
        }
        // The prompt value reaches the token unchanged, as one SO PIN check.
        if (c.type == CKU_SO && c.pin == Pin::Prompt) {
            ASSERT_EQ(m_record.verified.size(), 1u);
            EXPECT_EQ(m_record.verified[0].type, static_cast<CK_USER_TYPE>(CKU_SO));
            EXPECT_EQ(m_record.verified[0].pin, PromptValue());
        }
        ASSERT_EQ(p11body::C_CloseAllSessions(kSlot), CKR_OK);
        ASSERT_EQ(slot()->GetLoginState(), G);
    }
}

// A read-only session on the slot refuses SO login with CKR_SESSION_READ_ONLY_EXISTS even for a
// null PIN. The read-only check comes before the argument check, which would return
// CKR_ARGUMENTS_BAD, and before any PIN reaches the token.
TEST_F(LoginTest, ReadOnlySessionBlocksSOLoginBeforeThePinIsLookedAt) {
    // Without CKF_RW_SESSION this session is read-only; Open() with no argument gives a read-write
    // one.
    Open(CKF_SERIAL_SESSION);
    CK_SESSION_HANDLE rw = Open();
    EXPECT_EQ(p11body::C_Login(rw, CKU_SO, nullptr, 0), CKR_SESSION_READ_ONLY_EXISTS);
    EXPECT_TRUE(m_record.verified.empty());
}

// Who may log in follows the state of the login's session and the slot's other sessions, read-only
// ones as much as read-write ones; a refused login never reaches the token.
TEST_F(LoginTest, SessionStateDecidesWhoMayLogIn) {
    // The slot's second session, if any, and whether it is read-write.
    enum class Other { None, ReadOnly, ReadWrite };
    // UserThere logs the user in through the other session. Because login is slot-wide, h is
    // already in a user state when it tries.
    enum class Before { Nobody, UserHere, UserThere, SOHere };
    const struct {
        const char* name;
        bool readWrite;  // the session that logs in
        Other other;     // another session of the slot
        Before before;   // who logged in before, through which session
        CK_USER_TYPE type;
        CK_RV expected;
        // Compared with C_GetSessionInfo for h. A refused login must leave it as it was, for
        // example CKS_RO_PUBLIC_SESSION for "SO, read-only session".
        CK_STATE state;  // of the login's session afterwards
    } cases[] = {
        {"user, read-only session", false, Other::None, Before::Nobody, CKU_USER, CKR_OK,
         CKS_RO_USER_FUNCTIONS},
        {"user again, read-only session", false, Other::None, Before::UserHere, CKU_USER,
         CKR_USER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS},
        {"user again, read-only session, logged in through another", false, Other::ReadWrite,
         Before::UserThere, CKU_USER, CKR_USER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS},
        {"user again, read-write session", true, Other::None, Before::UserHere, CKU_USER,
         CKR_USER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {"user while the SO is logged in", true, Other::None, Before::SOHere, CKU_USER,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_SO_FUNCTIONS},
        {"SO, read-only session", false, Other::None, Before::Nobody, CKU_SO,
         CKR_SESSION_READ_ONLY_EXISTS, CKS_RO_PUBLIC_SESSION},
        {"SO beside a read-only session", true, Other::ReadOnly, Before::Nobody, CKU_SO,
         CKR_SESSION_READ_ONLY_EXISTS, CKS_RW_PUBLIC_SESSION},
        {"SO while the user is logged in", true, Other::None, Before::UserHere, CKU_SO,
         CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RW_USER_FUNCTIONS},
        {"SO again", true, Other::None, Before::SOHere, CKU_SO, CKR_USER_ALREADY_LOGGED_IN,
         CKS_RW_SO_FUNCTIONS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CK_SESSION_HANDLE h = Open(CKF_SERIAL_SESSION | (c.readWrite ? CKF_RW_SESSION : 0));
        // Stays 0 when there is no other session; it is used only when before is UserThere.
        CK_SESSION_HANDLE other = 0;
        if (c.other != Other::None)
            other = Open(CKF_SERIAL_SESSION | (c.other == Other::ReadWrite ? CKF_RW_SESSION : 0));
        if (c.before != Before::Nobody) {
            const CK_USER_TYPE who = c.before == Before::SOHere ? CKU_SO : CKU_USER;
            ASSERT_EQ(Login(c.before == Before::UserThere ? other : h, who,
                            who == CKU_SO ? kSOPin : kUserPin),
                      CKR_OK);
        }
        m_record.verified.clear();

        EXPECT_EQ(LoginWith(h, c.type, Pin::Correct), c.expected);
        // The token sees a PIN only for a login that is let through: one check on success, none on
        // any refusal.
        EXPECT_EQ(m_record.verified.size(), c.expected == CKR_OK ? 1u : 0u) << "PINs the token verified";
        CK_SESSION_INFO info{};
        ASSERT_EQ(p11body::C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.state);
        // Closing every session ends the slot's login, so the next row starts from nobody logged
        // in.
        ASSERT_EQ(p11body::C_CloseAllSessions(kSlot), CKR_OK);
    }
}

// The mirror case: once the SO is logged in, no read-only session opens beside its session.
TEST_F(LoginTest, SOLoginBlocksNewReadOnlySessions) {
    // Open() with no argument gives a read-write session, which SO login needs.
    CK_SESSION_HANDLE rw = Open();
    ASSERT_EQ(Login(rw, CKU_SO, kSOPin), CKR_OK);
    CK_SESSION_HANDLE ro = 0;
    EXPECT_EQ(p11body::C_OpenSession(kSlot, CKF_SERIAL_SESSION, nullptr, nullptr, &ro),
              CKR_SESSION_READ_WRITE_SO_EXISTS);
    // Only read-only sessions are kept out while the SO is logged in.
    Open();  // another read-write one is fine
    ASSERT_EQ(p11body::C_Logout(rw), CKR_OK);
    // After the SO logs out, a read-only session opens again.
    Open(CKF_SERIAL_SESSION);
}

TEST_F(LoginTest, LogoutInAPublicSessionIsRefused) {
    CK_SESSION_HANDLE h = Open();
    // Logging out while nobody is logged in is an error, not a no-op.
    EXPECT_EQ(p11body::C_Logout(h), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(p11body::C_Logout(h), CKR_OK);
    EXPECT_EQ(slot()->GetLoginState(), static_cast<CK_ULONG>(CSlot::LOGIN_GUEST));
}

TEST_F(LoginTest, FinalizeLogsOffAndOldHandlesAreInvalidAfterReinitialise) {
    CK_SESSION_HANDLE h = Open();
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    // Finalize ends the login along with the sessions.
    ASSERT_EQ(p11body::C_Finalize(nullptr), CKR_OK);
    EXPECT_EQ(slot()->GetLoginState(), static_cast<CK_ULONG>(CSlot::LOGIN_GUEST));
    ASSERT_EQ(p11body::C_Initialize(nullptr), CKR_OK);
    CK_SESSION_INFO info;
    EXPECT_EQ(p11body::C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    // The handle check comes before PIN handling: a null PIN on a stale handle gives
    // CKR_SESSION_HANDLE_INVALID, not a prompt.
    EXPECT_EQ(p11body::C_Login(h, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    CK_SESSION_HANDLE fresh = Open();
    EXPECT_EQ(p11body::C_GetSessionInfo(fresh, &info), CKR_OK);
    // The new session starts public; no login survives the reinitialise.
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION));
}

// The idle question is answered without the slot lock: it reports the time-out while the user is
// still logged in, and the log-off comes with the next call that takes the slot.
TEST_F(LoginTest, IdleTimeoutIsReportedBeforeTheNextCallLogsOff) {
    m_record.timeoutMs = 1500;  // compared as 1 whole second
    // g_slotNow is the slot's clock, counted in whole seconds.
    g_slotNow = 5000;
    // idle starts at 7, a value the call never gives, so a call that writes nothing is caught.
    CK_ULONG idle = 7, length = sizeof(idle);
    // Reads the timeout answer: 2 when nobody is logged in, 0 when not yet timed out, 1 when timed
    // out.
    auto ask = [&] {
        EXPECT_EQ(p11body::E_IsTokenTimeout(kSlot, 1, &idle, &length), CKR_OK);
        return idle;
    };
    CK_SESSION_HANDLE h = Open();
    EXPECT_EQ(ask(), 2u) << "nobody logged in: no timer";
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    g_slotNow += 1;
    EXPECT_EQ(ask(), 0u) << "exactly one second is not past the time-out";
    // Two seconds since the login is past the one-second timeout.
    g_slotNow += 1;
    EXPECT_EQ(ask(), 1u);
    EXPECT_EQ(ask(), 1u) << "asking logs nobody off";
    EXPECT_EQ(slot()->GetLoginState(), static_cast<CK_ULONG>(CSlot::LOGIN_USER));
    CK_TOKEN_INFO token;
    // The first call that takes the slot after the timeout does the log-off.
    ASSERT_EQ(p11body::C_GetTokenInfo(kSlot, &token), CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(p11body::C_GetSessionInfo(h, &info), CKR_OK);
    EXPECT_EQ(info.state, static_cast<CK_STATE>(CKS_RW_PUBLIC_SESSION)) << "the next call logs off";
    EXPECT_EQ(ask(), 2u);
    // Every call that takes the slot restarts the timer.
    ASSERT_EQ(Login(h, CKU_USER, kUserPin), CKR_OK);
    g_slotNow += 1;
    // At one second, this call restarts the timer. One more second later, the elapsed time is
    // again exactly one, so the answer is 0.
    ASSERT_EQ(p11body::C_GetTokenInfo(kSlot, &token), CKR_OK);
    g_slotNow += 1;
    EXPECT_EQ(ask(), 0u) << "the timer restarted with the last call";
}

// Through the module: a PIN of the longest length reaches the token; a login keeps the token's
// PIN block in the slot's cache until the login ends, by C_Logout or by another process's PIN
// change (its notice).
TEST_F(LoginTest, PinBoundsAndWhatEndsALogin) {
    // Feeds the slot the notice another process's PIN change would send: a PIN-changed event for
    // kSlot, encoded and passed to OnNotify.
    const auto pinChangedElsewhere = [] {
        SlotEvent e;
        e.slotId = kSlot;
        e.eventCode = VZ_EVENT_PIN_CHANGED;
        uint8_t message[kSlotEventMessageBytes] = {};
        // A length of 0 means the message could not be built, and the notice is not sent.
        ASSERT_NE(BuildSlotEventMessage(e, message), 0u);
        Slots()->OnNotify(message, sizeof(message));
    };
    const struct {
        const char* name;
        std::string pin;
        CK_RV rv;
        std::function<void(CK_SESSION_HANDLE)> then;  // null: nothing
        CK_STATE state;
    } cases[] = {
        {"longest PIN", std::string(16, '7'), CKR_PIN_INCORRECT, nullptr, CKS_RW_PUBLIC_SESSION},
        {"logged in", kUserPin, CKR_OK, nullptr, CKS_RW_USER_FUNCTIONS},
        {"logged out", kUserPin, CKR_OK,
         [](CK_SESSION_HANDLE h) { ASSERT_EQ(p11body::C_Logout(h), CKR_OK); },
         CKS_RW_PUBLIC_SESSION},
        {"PIN changed by another process", kUserPin, CKR_OK,
         [&](CK_SESSION_HANDLE) { pinChangedElsewhere(); }, CKS_RW_PUBLIC_SESSION},
    };
    // Every row logs in through a fresh session and closes it again.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CK_SESSION_HANDLE h = Open();
        m_record.verified.clear();
        EXPECT_EQ(Login(h, CKU_USER, c.pin), c.rv);
        // Holds for every row, the rejected 16-character PIN included.
        EXPECT_EQ(m_record.verified.size(), 1u) << "the token checks the PIN";
        // Runs the row's step after the login, if it has one: logout or the PIN-change notice.
        if (c.then) c.then(h);
        CK_SESSION_INFO info;
        ASSERT_EQ(p11body::C_GetSessionInfo(h, &info), CKR_OK);
        EXPECT_EQ(info.state, c.state);
        const bool loggedIn = c.state == CKS_RW_USER_FUNCTIONS;
        // While a user login lasts, the cache holds the token's PIN block; after a logout or the
        // notice, the cached 16 bytes are all zero, as before any login.
        EXPECT_EQ(slot()->CopyCachedPin() != SecureBytes(16, 0), loggedIn) << "the cached PIN block";
        ASSERT_EQ(p11body::C_CloseAllSessions(kSlot), CKR_OK);
    }
}

}  // namespace
}  // namespace p11test
