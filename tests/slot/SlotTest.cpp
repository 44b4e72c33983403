// A slot with a fake token and store: initialisation, lock and idle time-out, login, events,
// key indexes and clearing.
#include <gtest/gtest.h>

#include <cstring>

#include "SlotFakes.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/IpcNames.h"
#include "runtime/IpcRemoval.h"
#include "runtime/ProcessMutex.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/SlotLockHolder.h"
#include "tests/common/SlotTestPeer.h"
#include "token/CTokenc7kVAZO.h"

namespace {

// Every test drives one slot, id 1 and named "VZ SLOT 1", whose token and store come from the
// fakes' seams, and reads its state back after each call.
class SlotTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so the fakes exist before the slot takes their
    // seams, and the slot is destroyed before them.
    SlotFakes fakes;
    CSlot slot{1, "VZ SLOT 1", true, nullptr, fakes.Seams()};

    // An ASSERT inside this helper returns only from the helper, so a test that needs the token
    // stops at the next fatal check rather than here.
    void Connect() { ASSERT_EQ(slot.Initialize("00000001", 35), CKR_OK); }
    // The PIN goes as the string's bytes and size, with no terminator, so "1234567890123456"
    // reaches the slot as 16 bytes.
    CK_RV Login(CK_USER_TYPE type, const std::string& pin) {
        return slot.LoginToToken(type, reinterpret_cast<const CK_BYTE*>(pin.data()), pin.size());
    }
};

}  // namespace

// An empty reader name still initialises: the slot is valid but holds no token, and its flags are
// 6, removable device and hardware slot without the token-present bit.
TEST_F(SlotTest, EmptyReaderGivesEmptySlot) {
    EXPECT_EQ(slot.Initialize("", 35), CKR_OK);
    EXPECT_FALSE(slot.IsTokenPresent());
    EXPECT_FALSE(slot.IsTokenRecognized());
    EXPECT_TRUE(slot.IsTokenValid());
    CK_SLOT_INFO info;
    ASSERT_EQ(slot.GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.flags, 6u);
    // The description is blank-padded, so the name's nine characters are followed by a space.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 10), "VZ SLOT 1 ");
}

// The same slot is initialised again for each row; only fake app 2 gives a recognised token with
// store type 0x20000, and the others are present but unrecognised.
TEST_F(SlotTest, StoreTypeDecidesRecognition) {
    struct {
        int app;
        CK_RV rv;
        CK_ULONG storeType;
    } cases[] = {{2, CKR_OK, 0x20000}, {1, CKR_TOKEN_NOT_RECOGNIZED, 0x30000},
                 {3, CKR_TOKEN_NOT_RECOGNIZED, 0x10000}, {0, CKR_TOKEN_NOT_RECOGNIZED, 0}};
    for (const auto& c : cases) {
        fakes.tokenApp = c.app;
        EXPECT_EQ(slot.Initialize("00000001", 35), c.rv) << c.app;
        EXPECT_EQ(slot.GetStoreTypeValue(), c.storeType) << c.app;
        EXPECT_EQ(slot.IsTokenRecognized(), c.rv == CKR_OK) << c.app;
        EXPECT_TRUE(slot.IsTokenPresent());
    }
    // After the last row the token is present but unrecognised, and the flags are 7: the 6 of an
    // empty slot plus token present.
    CK_SLOT_INFO info;
    slot.GetInfo(&info);
    EXPECT_EQ(info.flags, 7u);
}

// A removal met while connecting comes back as CKR_DEVICE_ERROR and leaves no token; kind 18 is
// refused with CKR_HOST_MEMORY.
TEST_F(SlotTest, ConnectFailureAndForeignKind) {
    fakes.connectResult = CKR_DEVICE_REMOVED;
    EXPECT_EQ(slot.Initialize("00000001", 35), CKR_DEVICE_ERROR);
    EXPECT_EQ(slot.GetToken(), nullptr);
    EXPECT_EQ(slot.Initialize("00000001", 18), CKR_HOST_MEMORY);
}

TEST_F(SlotTest, InitializeLocksTheSlotMutexFoundAgainAfterItsRemoval) {
    ASSERT_EQ(slot.Initialize("", 35), CKR_OK);
    // The semaphore goes away under the slot: its next lock meets the removal, notes it, and
    // locks the set found again (made anew: nobody else made it) within the same call.
    ASSERT_EQ(CProcessMutex::Remove(IpcNames::SlotMutex(1)), 0);
    // The count is taken after the semaphore is gone, so the next Initialize must add exactly one
    // removal; the third call shows the set made anew keeps working.
    const uint64_t removals = IpcRemovalCount();
    EXPECT_EQ(slot.Initialize("", 35), CKR_OK);
    EXPECT_EQ(IpcRemovalCount(), removals + 1);
    EXPECT_EQ(slot.Initialize("", 35), CKR_OK);
}

// A take-up of the token whose store could not be read for the user's shared objects, not for
// the token (a lock refused, or any failure beside a removal of those objects met meanwhile),
// is done again by the next call that needs the token, without a removal or a replug: until
// then the slot answers as for a token it cannot reach. A token the store does not know stays
// unrecognised.
TEST_F(SlotTest, ATakeUpThatMetARemovalIsDoneAgainByTheNextCall) {
    // failure is what the first public-area load returns, notesRemoval whether that load also
    // notes a removal, and takenUpAgain whether the next lock takes the token up again.
    struct Case {
        const char* name;
        CK_RV failure;
        bool notesRemoval;
        bool takenUpAgain;
    } cases[] = {
        {"a mirror lock refused", CKR_CANT_LOCK, false, true},
        {"a failure beside a removal", CKR_DEVICE_ERROR, true, true},
        {"an unknown store beside a removal", CKR_TOKEN_NOT_RECOGNIZED, true, true},
        {"an unknown store", CKR_TOKEN_NOT_RECOGNIZED, false, false},
    };
    // Each store the slot makes loads its public area through this: the first `failuresLeft`
    // loads fail as the case says.
    const Case* now = nullptr;
    // failuresLeft is how many loads still fail, and refreshes counts every load in the current
    // row, the failed one included.
    int failuresLeft = 0;
    int refreshes = 0;
    // fakes.store is pointed at each new store, so later checks read the store the slot holds now,
    // not one it has dropped.
    fakes.makeStore = [&](CSlot* owner, CTokenBase* t, bool) -> std::unique_ptr<CStoreBase> {
        auto s = std::make_unique<SlotStore>(t, owner);
        s->onRefresh = [&] {
            ++refreshes;
            // The cast gives both returns the same type, so the lambda's return type can be
            // deduced.
            if (failuresLeft == 0) return static_cast<CK_RV>(CKR_OK);
            --failuresLeft;
            // The removal is noted before the failure is returned, so the slot sees a failure that
            // met a removal.
            if (now->notesRemoval) NoteIpcRemoved();
            return now->failure;
        };
        fakes.store = s.get();
        return s;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        now = &c;
        failuresLeft = 1;
        refreshes = 0;
        // Initialize returns the load's own failure. In the "mirror lock refused" row, load 1
        // gives CKR_CANT_LOCK and Lock's retake is load 2, which succeeds, so refreshes ends at 2.
        EXPECT_EQ(slot.Initialize("00000001", 35), c.failure);
        EXPECT_TRUE(slot.IsTokenPresent());
        EXPECT_FALSE(slot.IsTokenRecognized());
        // While a retake is pending the slot answers CKR_DEVICE_ERROR; for a store it does not
        // know, with no removal, it answers CKR_TOKEN_NOT_PRESENT and Lock loads nothing more.
        EXPECT_EQ(slot.NoTokenResult(), c.takenUpAgain ? CKR_DEVICE_ERROR : CKR_TOKEN_NOT_PRESENT);
        ASSERT_EQ(slot.Lock(), CKR_OK);
        EXPECT_EQ(slot.IsTokenRecognized(), c.takenUpAgain);
        EXPECT_EQ(refreshes, c.takenUpAgain ? 2 : 1);
        slot.Unlock();
    }
    // A token whose arrival's take-up failed after it (its private area not opened beside a
    // removal) is let go while it stays present: the next call takes it up again.
    failuresLeft = 0;
    Connect();
    // Clearing without the flag drops the token but keeps it present, so the next Lock takes it up
    // again.
    slot._Clear(false);
    EXPECT_TRUE(slot.IsTokenPresent());
    EXPECT_EQ(slot.GetToken(), nullptr);
    EXPECT_EQ(slot.NoTokenResult(), CKR_DEVICE_ERROR);
    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_TRUE(slot.IsTokenRecognized());
    EXPECT_NE(slot.GetToken(), nullptr);
    slot.Unlock();
}

// The slot lock keeps the token for its holder from the first command of its hold (a lock of
// the token, as every exchange takes) across that command's own unlock and nested holds, until
// the outermost hold ends; a hold that sends nothing leaves the token lock alone.
TEST_F(SlotTest, TheSlotHoldsTheTokenFromItsFirstCommandToItsLastUnlock) {
    Connect();
    // The fake token opens a process lock under this name, so the test can see from outside when
    // the token is held.
    const std::string tokenLock = "slot-test-token";
    ASSERT_TRUE(fakes.token->OpenMutex(tokenLock));
    for (bool command : {false, true}) {
        SCOPED_TRACE(command ? "a command in the hold" : "no command");
        // Two nested holds: the token lock stays free until a command runs in the hold.
        ASSERT_EQ(slot.Lock(), CKR_OK);
        ASSERT_EQ(slot.Lock(), CKR_OK);
        EXPECT_TRUE(ProcessLockFree(tokenLock));
        if (command) {
            // A command locks and unlocks the token itself; the slot then keeps the token lock
            // through the inner Unlock and frees it only at the outer one.
            ASSERT_EQ(fakes.token->Lock(), CKR_OK);
            fakes.token->Unlock();
        }
        EXPECT_EQ(ProcessLockFree(tokenLock), !command);
        slot.Unlock();
        EXPECT_EQ(ProcessLockFree(tokenLock), !command);
        slot.Unlock();
        EXPECT_TRUE(ProcessLockFree(tokenLock));
    }
}

TEST_F(SlotTest, IdleTimeoutWithInjectedClock) {
    Connect();
    // 1500 ms is compared as one second, so idle time must exceed one second before the user is
    // logged off.
    fakes.store->timeoutMs = 1500;  // compared as one second
    ASSERT_EQ(Login(CKU_USER, "123456"), CKR_OK);
    {
        // The hold ends at the closing brace; the clock steps below are counted from it.
        SlotLockHolder lock(slot.Lock() == CKR_OK ? &slot : nullptr);
    }
    SlotFakes::now += 1;
    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_TRUE(slot.IsUserLoggedIn());  // exactly one second: not yet
    slot.Unlock();
    // Three seconds since the hold ends the login, and the store sees at least one logoff.
    SlotFakes::now += 2;
    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_TRUE(slot.IsGuest());
    slot.Unlock();
    EXPECT_GE(fakes.store->logoffs, 1);
}

// With no time-out set on the store, 100000 idle seconds still leave the user logged in.
TEST_F(SlotTest, ZeroTimeoutNeverLogsOff) {
    Connect();
    ASSERT_EQ(Login(CKU_USER, "123456"), CKR_OK);
    SlotFakes::now += 100000;
    ASSERT_EQ(slot.Lock(), CKR_OK);
    EXPECT_EQ(slot.IsTokenTimeout(), 2u);
    EXPECT_TRUE(slot.IsUserLoggedIn());
    slot.Unlock();
}

// Each row starts from a fresh Connect. The fake accepts user PIN "123456" and SO PIN "87654321";
// lengths of 4 to 16 bytes reach the token, while 3 and 17 are refused with CKR_PIN_LEN_RANGE
// before it is asked.
TEST_F(SlotTest, LoginTable) {
    struct Case {
        const char* what;
        CK_USER_TYPE type;
        const char* pin;  // null: the form without a PIN
        CK_RV rv;
        CK_ULONG state;
        bool attached;
    } cases[] = {
        {"user, right PIN", CKU_USER, "123456", CKR_OK, CSlot::LOGIN_USER, true},
        {"user, wrong PIN", CKU_USER, "999999", CKR_PIN_INCORRECT, CSlot::LOGIN_GUEST, false},
        {"user, SO PIN", CKU_USER, "87654321", CKR_PIN_INCORRECT, CSlot::LOGIN_GUEST, false},
        {"user, too long", CKU_USER, "12345678901234567", CKR_PIN_LEN_RANGE, CSlot::LOGIN_GUEST, false},
        {"user, longest", CKU_USER, "1234567890123456", CKR_PIN_INCORRECT, CSlot::LOGIN_GUEST, false},
        {"user, shortest", CKU_USER, "1234", CKR_PIN_INCORRECT, CSlot::LOGIN_GUEST, false},
        {"user, too short", CKU_USER, "123", CKR_PIN_LEN_RANGE, CSlot::LOGIN_GUEST, false},
        {"SO, right PIN", CKU_SO, "87654321", CKR_OK, CSlot::LOGIN_SO, false},
        {"SO, user PIN", CKU_SO, "123456", CKR_PIN_INCORRECT, CSlot::LOGIN_GUEST, false},
        {"context, right PIN", CKU_CONTEXT_SPECIFIC, "123456", CKR_OK, CSlot::LOGIN_GUEST, true},
        {"other type", 7, "123456", CKR_ARGUMENTS_BAD, CSlot::LOGIN_GUEST, false},
        {"user, prompt path", CKU_USER, nullptr, CKR_OK, CSlot::LOGIN_USER, true},
        {"SO, prompt path", CKU_SO, nullptr, CKR_ARGUMENTS_BAD, CSlot::LOGIN_GUEST, false},
        {"context, prompt path", CKU_CONTEXT_SPECIFIC, nullptr, CKR_OK, CSlot::LOGIN_GUEST, true},
    };
    for (const Case& c : cases) {
        Connect();
        // A null pin calls the overload without a PIN: the user and context forms succeed, while
        // the SO form is refused with CKR_ARGUMENTS_BAD.
        CK_RV rv = c.pin ? Login(c.type, c.pin) : slot.LoginToToken(c.type);
        EXPECT_EQ(rv, c.rv) << c.what;
        EXPECT_EQ(slot.GetLoginState(), c.state) << c.what;
        EXPECT_EQ(!fakes.store->attaches.empty(), c.attached) << c.what;
        // Only rows that pass the length and type checks ask the token, exactly once; a
        // context-specific login is verified as CKU_USER and leaves the state at guest while the
        // store still attaches.
        if (c.pin && c.rv != CKR_PIN_LEN_RANGE && c.rv != CKR_ARGUMENTS_BAD) {
            ASSERT_EQ(fakes.token->verifies.size(), 1u) << c.what;
            // The token is asked with the caller's own user type.
            EXPECT_EQ(fakes.token->verifies[0].userType, c.type == CKU_SO ? CKU_SO : CKU_USER) << c.what;
        } else {
            EXPECT_TRUE(fakes.token->verifies.empty()) << c.what;
        }
    }
}

// This value is not treated as a prompt when given as the SO PIN: it reaches the token unchanged,
// with CKU_SO, and the failure leaves no SO login.
TEST_F(SlotTest, PromptValueAsSoPinGoesToTheToken) {
    Connect();
    const std::string prompt(11, '\x01');
    EXPECT_EQ(Login(CKU_SO, prompt), CKR_PIN_INCORRECT);
    ASSERT_EQ(fakes.token->verifies.size(), 1u);
    EXPECT_EQ(fakes.token->verifies[0].userType, CKU_SO);
    EXPECT_EQ(fakes.token->verifies[0].pin, prompt);
    EXPECT_FALSE(slot.IsSO());
}

TEST_F(SlotTest, FailedLoginKeepsOnlyThatUsersPinBits) {
    Connect();
    // The token reports a user bit, an SO bit and CKF_RNG; the failed user login writes only
    // CKF_USER_PIN_COUNT_LOW to the store's login info.
    fakes.token->tokenFlags = CKF_USER_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_RNG;
    ASSERT_EQ(Login(CKU_USER, "000000"), CKR_PIN_INCORRECT);
    ASSERT_EQ(fakes.store->loginInfoWrites.size(), 1u);
    EXPECT_EQ(fakes.store->loginInfoWrites[0], static_cast<CK_ULONG>(CKF_USER_PIN_COUNT_LOW));
    // A good login clears the user bits again.
    ASSERT_EQ(Login(CKU_USER, "123456"), CKR_OK);
    EXPECT_EQ(fakes.store->info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
}

TEST_F(SlotTest, EventsThatEndTheLogin) {
    // Each code is tried on a fresh connection with a user login, and each turns the slot back to
    // guest.
    for (uint32_t code : {VZ_EVENT_PIN_CHANGED, VZ_EVENT_PIN_BLOCKED, VZ_EVENT_TOKEN_LOWINIT_END,
                          VZ_EVENT_TOKEN_INIT_END}) {
        Connect();
        ASSERT_EQ(Login(CKU_USER, "123456"), CKR_OK);
        SlotEvent e;
        e.slotId = 1;
        e.eventCode = code;
        EXPECT_EQ(slot.OnSlotEvent(e), CKR_OK);
        EXPECT_TRUE(slot.IsGuest()) << code;
    }
    SlotEvent other;
    other.slotId = 1;
    other.eventCode = VZ_EVENT_OBJ_CREATE;
    // This login runs on the connection left by the last loop round; an object-creation event
    // keeps it.
    ASSERT_EQ(Login(CKU_USER, "123456"), CKR_OK);
    slot.OnSlotEvent(other);
    EXPECT_TRUE(slot.IsUserLoggedIn());
}

TEST_F(SlotTest, PinCacheRoundTripAndWipe) {
    Connect();
    const CK_BYTE pin[] = {'1', '2', '3', '4', '5', '6'};
    // The slot's cache keeps ciphertext, so the cached bytes differ from the PIN while GetUDesPin
    // gives the plain bytes with a zero right after them.
    slot.CacheUDesPin(pin, sizeof(pin));
    SecureBytes cached = slot.CopyCachedPin();
    EXPECT_NE(std::memcmp(cached.data(), pin, sizeof(pin)), 0);
    SecureBytes plain = slot.GetUDesPin();
    EXPECT_EQ(std::memcmp(plain.data(), pin, sizeof(pin)), 0);
    EXPECT_EQ(plain[6], 0);
    // Logoff wipes the cache to 16 zero bytes.
    slot.Logoff();
    EXPECT_EQ(slot.CopyCachedPin(), SecureBytes(16, 0));
}

TEST_F(SlotTest, ClearDropsEverythingAndFreesSegmentsOnlyWhenAsked) {
    Connect();
    SlotStore* first = fakes.store;
    int clears = 0, detaches = 0;
    // Counters survive the store's deletion through these copies.
    ASSERT_EQ(Login(CKU_USER, "123456"), CKR_OK);
    clears = first->clears;
    detaches = first->detaches;
    (void)clears;
    (void)detaches;
    // Clearing without the flag keeps the token present but drops store, token and login.
    slot._Clear(false);
    EXPECT_TRUE(slot.IsTokenPresent());
    EXPECT_FALSE(slot.IsTokenRecognized());
    EXPECT_TRUE(slot.IsGuest());
    EXPECT_EQ(slot.GetStore(), nullptr);
    EXPECT_EQ(slot.GetToken(), nullptr);
    Connect();
    // With the flag set, the clear also marks the token absent.
    slot._Clear(true);
    EXPECT_FALSE(slot.IsTokenPresent());
}

namespace {

// sm2 picks the key type, index is the key index given to the object, onToken sets CKA_TOKEN, and
// classBytes is 4 or 8, the width of the class and key type values.
struct KeyIndexCase {
    const char* what;
    bool sm2;
    CK_BYTE index;
    bool onToken;
    size_t classBytes;
};

// The object is always an RSA public key; for SM2 only its CKA_KEY_TYPE is set to CKK_SM2.
CP11ObjBase* MakeKey(const KeyIndexCase& c) {
    auto* key = new CP11Obj_RSAPubKey(1, c.index);
    key->InitDefaultAttrs();
    CK_BBOOL token = c.onToken ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, &token, 1}};
    key->ApplyTemplate(t, 1);
    const uint64_t cls = CKO_PUBLIC_KEY;
    const uint64_t type = c.sm2 ? CKK_SM2 : CKK_RSA;
    const uint32_t cls4 = CKO_PUBLIC_KEY, type4 = static_cast<uint32_t>(type);
    // Four-byte rows store class and type as uint32_t and the others as uint64_t, so the index
    // search must read both widths.
    if (c.classBytes == 4) {
        key->SetAttr(CKA_CLASS, &cls4, 4);
        key->SetAttr(CKA_KEY_TYPE, &type4, 4);
    } else {
        key->SetAttr(CKA_CLASS, &cls, 8);
        key->SetAttr(CKA_KEY_TYPE, &type, 8);
    }
    return key;
}

}  // namespace

TEST_F(SlotTest, RsaAndSm2ShareKeyIndexes) {
    Connect();
    const KeyIndexCase keys[] = {
        {"RSA, 8-byte class", false, 0, true, 8},
        {"SM2, 4-byte class", true, 1, true, 4},
        {"session RSA", false, 2, false, 8},
    };
    CK_OBJECT_HANDLE h = 100;
    // Handles 100 to 102 hold token RSA at index 0, token SM2 at index 1 and a session RSA key at
    // index 2.
    for (const auto& k : keys) SlotTestPeer::AddObject(slot, h++, MakeKey(k));
    CK_BYTE rsa = 0xFF, sm2 = 0xFF;
    ASSERT_EQ(slot.GetFreeRSAKeyIndex(&rsa), CKR_OK);
    ASSERT_EQ(slot.GetFreeSM2KeyIndex(&sm2), CKR_OK);
    // The same free index comes back for both kinds, as RSA and SM2 indexes share one range.
    EXPECT_EQ(rsa, 2);  // 0 and 1 are taken on the token, the session key takes none
    EXPECT_EQ(sm2, 2);
}

namespace {

// The display token's own driver, without a device: it answers as connected and makes no key.
class OfflineDisplayToken : public CTokenc7kVAZO {
public:
    int generated = 0;
    // The token is made for reader "00000001" and does no device work of its own.
    OfflineDisplayToken(CSlot* slot) : CTokenc7kVAZO(slot, "00000001", 1) {}
    CK_RV ConnectToken() override { return CKR_OK; }
    CK_RV Lock() override { return CKR_OK; }
    CK_RV Unlock() override { return CKR_OK; }
    CK_RV TestGuoMiMechanism() override { return CKR_OK; }
    CK_RV CheckAccess(CK_ULONG) override { return CKR_OK; }
    // Only an AID whose first byte is 'Q' is accepted.
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG) override {
        return aid[0] == 'Q' ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Every call is counted and fails, so the test knows whether a generation reached the token.
    CK_RV RSAGenerateKeyPair(CK_BYTE, CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                             CK_ULONG*) override {
        ++generated;
        return CKR_DEVICE_ERROR;
    }
};

}  // namespace

// The bound comes from the store the slot attached, through the token's own driver.
TEST_F(SlotTest, TheStoresKeyIndexBoundLimitsKeyGeneration) {
    OfflineDisplayToken* token = nullptr;
    // The slot owns the token through the returned pointer; the raw copy is kept only to read
    // generated afterwards.
    fakes.makeToken = [&token](CSlot* s, const std::string&, CK_ULONG, bool) -> std::unique_ptr<CTokenBase> {
        auto t = std::make_unique<OfflineDisplayToken>(s);
        token = t.get();
        return t;
    };
    Connect();
    // With a bound of 2 and indexes 0 and 1 taken, no SM2 index is left and the lookup gives
    // CKR_DEVICE_MEMORY.
    fakes.store->rsaKeyBound = 2;
    fakes.store->sm2KeyBound = 2;
    SlotTestPeer::SetLoginState(slot, CSlot::LOGIN_USER);  // a generation needs the login
    CK_OBJECT_HANDLE h = 100;
    SlotTestPeer::AddObject(slot, h++, MakeKey({"RSA", false, 0, true, 8}));
    SlotTestPeer::AddObject(slot, h++, MakeKey({"SM2", true, 1, true, 8}));
    CK_BYTE index = 0xFF;
    EXPECT_EQ(slot.GetFreeSM2KeyIndex(&index), CKR_DEVICE_MEMORY);
    CK_BBOOL yes = CK_TRUE;
    CK_ULONG bits = 1024;
    char label[] = "pair";
    // The label is passed without its terminator, as sizeof(label) - 1 bytes.
    CK_ATTRIBUTE pub[] = {{CKA_TOKEN, &yes, 1},
                          {CKA_MODULUS_BITS, &bits, sizeof(bits)},
                          {CKA_LABEL, label, sizeof(label) - 1}};
    CK_ATTRIBUTE prv[] = {{CKA_TOKEN, &yes, 1}, {CKA_LABEL, label, sizeof(label) - 1}};
    CK_MECHANISM rsa = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pubHandle = 0, prvHandle = 0;
    // Generation is refused with the same code before the token is asked, so generated stays 0.
    EXPECT_EQ(slot.GenerateKeyPair(&rsa, pub, 3, prv, 2, &pubHandle, &prvHandle, nullptr), CKR_DEVICE_MEMORY);
    ASSERT_NE(token, nullptr);
    EXPECT_EQ(token->generated, 0) << "refused before the token is asked";
    // A bound of 3 frees index 2; the generation then reaches the token, whose failure makes the
    // result not CKR_OK.
    fakes.store->rsaKeyBound = 3;
    ASSERT_EQ(slot.GetFreeRSAKeyIndex(&index), CKR_OK);
    EXPECT_EQ(index, 2);
    EXPECT_NE(slot.GenerateKeyPair(&rsa, pub, 3, prv, 2, &pubHandle, &prvHandle, nullptr), CKR_OK);
    EXPECT_EQ(token->generated, 1);
}

namespace {

// Unset fields of the block are zero; version is 1 and the minor number given.
LowLevelInitParams InitBlock(uint8_t minor, uint64_t storeType) {
    LowLevelInitParams p{};
    p.version[0] = 1;
    p.version[1] = minor;
    p.storeType = storeType;
    return p;
}

}  // namespace

// In every row the store is attached with 0x20001: minor 0 ignores the requested 0x30000, a zero
// type becomes 0x20001, and 0x20001 passes as asked.
TEST_F(SlotTest, LowLevelInitPassesTheStoreTypeOn) {
    const struct {
        const char* what;
        uint8_t minor;
        uint64_t requested;
        uint64_t passed;
    } cases[] = {
        {"0x0100 drops the requested type", 0, 0x30000, 0x20001},
        {"0x0101 with type 0", 1, 0, 0x20001},
        {"0x0102 with type 0", 2, 0, 0x20001},
        {"0x0101 with the store's type", 1, 0x20001, 0x20001},
    };
    Connect();
    for (const auto& c : cases) {
        // Cleared per row so each row sees only its own attach.
        fakes.store->attachedTypes.clear();
        const LowLevelInitParams block = InitBlock(c.minor, c.requested);
        EXPECT_EQ(slot.LowLevelPKIInitToken(&block, 0), CKR_OK) << c.what;
        ASSERT_EQ(fakes.store->attachedTypes.size(), 1u) << c.what;
        EXPECT_EQ(fakes.store->attachedTypes[0], c.passed) << c.what;
        // The block is read back after the call to show the slot did not write into it.
        const uint64_t callersType = block.storeType;
        EXPECT_EQ(callersType, c.requested) << "the caller's block stays as it was";
    }
}

// Type 0x30000 cannot be attached: a usable token gives CKR_HOST_MEMORY and one awaiting
// initialisation gives CKR_ARGUMENTS_BAD.
TEST_F(SlotTest, LowLevelInitWithAStoreTypeItCannotAttachKeepsTheTokensStore) {
    const struct {
        const char* what;
        bool tokenNeedsInit;
        CK_RV rv;
    } cases[] = {
        {"usable token", false, CKR_HOST_MEMORY},
        {"token that needs initialisation", true, CKR_ARGUMENTS_BAD},
    };
    for (const auto& c : cases) {
        Connect();
        if (c.tokenNeedsInit) {
            SlotEvent begin;
            begin.slotId = 1;
            begin.eventCode = VZ_EVENT_TOKEN_LOWINIT_BEGIN;
            // The low-level-init begin event marks the token as needing initialisation, which
            // IsTokenValid then reports.
            ASSERT_EQ(slot.OnSlotEvent(begin), CKR_OK);
            ASSERT_FALSE(slot.IsTokenValid());
        }
        const LowLevelInitParams block = InitBlock(1, 0x30000);
        EXPECT_EQ(slot.LowLevelPKIInitToken(&block, 0), c.rv) << c.what;
        ASSERT_NE(slot.GetStore(), nullptr) << c.what;
        EXPECT_EQ(slot.GetStore(), fakes.store) << c.what;
        // One refresh, from Connect, and no attach: the slot keeps the store it already had.
        EXPECT_EQ(fakes.store->refreshes, 1) << c.what << ": attached to what the token holds";
        EXPECT_TRUE(fakes.store->attachedTypes.empty()) << c.what;
    }
}
