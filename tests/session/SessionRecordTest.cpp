// The byte queue, the mechanism copy, the session manager and the session record.
#include <cstring>
#include <functional>
#include <new>
#include <set>

#include "SessionFixture.h"
#include "session/KeyCastMemo.h"
#include "session/WorkingMechanism.h"

// Append of 5 bytes sets the capacity to 5. Consume(4) leaves one unread byte (5). Appending 3
// then fits by moving that byte to the front: read 0, write 4, content 5 1 2 3. The next 6 bytes
// need 4 + 6 = 10, and the capacity grows to exactly 10 with the unread bytes kept.
TEST(DataSlicer, GrowsOnlyAsNeededAndReusesItsBuffer) {
    DataSlicer q;
    const CK_BYTE five[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(q.Append(five, 5), CKR_OK);
    EXPECT_EQ(q.GetCapacity(), 5u);
    q.Consume(4);
    ASSERT_EQ(q.Append(five, 3), CKR_OK);  // 1 unread moves to the front
    EXPECT_EQ(q.GetCapacity(), 5u);
    EXPECT_EQ(q.GetReadPos(), 0u);
    EXPECT_EQ(q.GetWritePos(), 4u);
    const CK_BYTE expect[4] = {5, 1, 2, 3};
    ASSERT_NE(q.Peek(4), nullptr);
    EXPECT_EQ(std::memcmp(q.Peek(4), expect, 4), 0);
    // Only 4 bytes are unread, so asking for 5 yields null.
    EXPECT_EQ(q.Peek(5), nullptr);
    const CK_BYTE six[6] = {};
    ASSERT_EQ(q.Append(six, 6), CKR_OK);
    EXPECT_EQ(q.GetCapacity(), 10u);
    EXPECT_EQ(std::memcmp(q.Peek(4), expect, 4), 0);
}

// Each case asks for whole 8-byte blocks that leave the reserve unread. The length matches unread
// minus reserve, rounded down to a multiple of 8: 16/8 gives 8, 15/8 leaves 7 and so 0, 24/8 gives
// 16.
TEST(DataSlicer, BlocksLeaveTheReserveBehind) {
    struct Case {
        CK_ULONG unread, reserve, expected;
    } cases[] = {{16, 8, 8}, {15, 8, 0}, {24, 8, 16}, {24, 0, 24}, {7, 0, 0}};
    for (const Case& c : cases) {
        DataSlicer q;
        Bytes data(c.unread, 0xAB);
        q.Append(data.data(), c.unread);
        // 99 shows whether GetBlocks set the length even when it returns nothing; a null pointer
        // must come with a length of exactly 0.
        CK_ULONG len = 99;
        const CK_BYTE* p = q.GetBlocks(8, &len, c.reserve);
        EXPECT_EQ(len, c.expected) << c.unread << "/" << c.reserve;
        EXPECT_EQ(p == nullptr, c.expected == 0);
    }
}

// Assign copies the parameter: the blob's data is a new buffer holding the IV's bytes, tagged with
// the mechanism. A mechanism without a parameter leaves data null, and a null mechanism leaves the
// blob empty.
TEST(ByteBlob, CopiesTheParameterAndEmptiesOnNull) {
    CK_BYTE iv[16] = {1, 2, 3};
    CK_MECHANISM withIv = {CKM_AES_CBC, iv, sizeof(iv)};
    ByteBlob blob;
    ASSERT_EQ(blob.Assign(&withIv), CKR_OK);
    EXPECT_EQ(blob.tag, CKM_AES_CBC);
    ASSERT_EQ(blob.length, 16u);
    EXPECT_NE(blob.data, iv);
    EXPECT_EQ(blob.data[2], 3);
    CK_MECHANISM bare = {CKM_AES_ECB, nullptr, 0};
    ASSERT_EQ(blob.Assign(&bare), CKR_OK);
    EXPECT_EQ(blob.data, nullptr);
    ASSERT_EQ(blob.Assign(static_cast<const CK_MECHANISM*>(nullptr)), CKR_OK);
    EXPECT_TRUE(blob.IsEmpty());
    const CK_BYTE zero[4] = {}, a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    // With a mask of all zero bytes, arrays that differ in every byte compare as 0.
    EXPECT_EQ(MaskedCompare(a, b, 4, zero), 0);
}

// A step works on a copy of the parameter (on the stack or, when large, on the heap) and
// hands the advanced value back only when told to.
TEST(WorkingMechanism, CopiesTheParameterAndCommitsItBack) {
    // Three parameter sizes; size 0 has no parameter pointer at all.
    for (const CK_ULONG size : {CK_ULONG(0), CK_ULONG(16), CK_ULONG(40)}) {
        Bytes param(size, 0x11);
        CK_MECHANISM mech = {CKM_AES_CBC, size != 0 ? param.data() : nullptr, size};
        ByteBlob blob;
        ASSERT_EQ(blob.Assign(&mech), CKR_OK);
        WorkingMechanism working(blob);
        ASSERT_EQ(working.Status(), CKR_OK);
        CK_MECHANISM* copy = working.Get();
        EXPECT_EQ(copy->mechanism, CKM_AES_CBC);
        ASSERT_EQ(copy->ulParameterLen, size);
        // With no parameter there is nothing to copy or commit.
        if (size == 0) continue;
        ASSERT_NE(copy->pParameter, blob.data) << size;
        // The change lands in the copy only; the blob keeps 0x11 until CommitTo.
        static_cast<CK_BYTE*>(copy->pParameter)[size - 1] = 0x22;
        EXPECT_EQ(blob.data[size - 1], 0x11) << "the operation's value changed before the commit";
        working.CommitTo(&blob);
        EXPECT_EQ(blob.data[size - 1], 0x22) << size;
    }
}

// The memo answers for the object it checked; another object, even one built later at the
// same address, is checked again, and a refused check is never remembered.
TEST(KeyCastMemo, AnswersOnlyForTheSameObjectOfTheSameClass) {
    // Base is polymorphic so that dynamic_cast can tell Wanted from Other.
    struct Base {
        virtual ~Base() = default;
    };
    struct Wanted : Base {
        int value = 1;
    };
    struct Other : Base {
        long value = 2;
    };
    // checks counts the times the memo ran the cast rather than answering from memory.
    int checks = 0;
    auto asWanted = [&checks](Base* obj) {
        ++checks;
        return dynamic_cast<Wanted*>(obj);
    };
    // Aligned room for either type, so that Other can be built at the very address where Wanted
    // stood.
    alignas(alignof(std::max_align_t)) unsigned char room[sizeof(Wanted) + sizeof(Other)];
    KeyCastMemo memo;
    Base* first = new (room) Wanted;
    // Two casts of the same object run one check.
    EXPECT_EQ(memo.Cast<Wanted>(first, asWanted), first);
    EXPECT_EQ(memo.Cast<Wanted>(first, asWanted), first);
    EXPECT_EQ(checks, 1);
    first->~Base();
    // Same address, new object: each cast checks again, and the refused result is not remembered,
    // so the count reaches 3.
    Base* second = new (room) Other;  // same address, another class
    EXPECT_EQ(memo.Cast<Wanted>(second, asWanted), nullptr);
    EXPECT_EQ(memo.Cast<Wanted>(second, asWanted), nullptr);
    EXPECT_EQ(checks, 3);
    second->~Base();
    // A new object costs one check (4). A null pointer yields null without running the check, so
    // the count stays at 4.
    Wanted elsewhere;
    EXPECT_EQ(memo.Cast<Wanted>(&elsewhere, asWanted), &elsewhere);
    EXPECT_EQ(memo.Cast<Wanted>(static_cast<Base*>(nullptr), asWanted), nullptr);
    EXPECT_EQ(checks, 4);
}

// Each of 50 handles is closed before the next is opened, yet none may be zero or repeat. XOR with
// kHandleMask must not give the session's address. A closed handle finds nothing, and a second
// close is refused.
TEST_F(SessionTest, HandlesAreNeverZeroNeverReusedAndNoAddress) {
    std::set<CK_SESSION_HANDLE> seen;
    for (int i = 0; i < 50; ++i) {
        CK_SESSION_HANDLE h;
        Open(CKF_SERIAL_SESSION, &h);
        EXPECT_NE(h, CK_INVALID_HANDLE);
        EXPECT_TRUE(seen.insert(h).second);
        EXPECT_NE(h ^ CP11SessionManager::kHandleMask,
                  reinterpret_cast<CK_ULONG>(manager.GetSession(h).get()));
        EXPECT_EQ(manager.CloseSession(h), CKR_OK);
        EXPECT_EQ(manager.GetSession(h), nullptr);
        EXPECT_EQ(manager.CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    }
}

// The fixture's session is dropped and the slot's sessions closed, so the counts start from zero.
TEST_F(SessionTest, TheLastSessionOfASlotLogsItOff) {
    CK_SESSION_HANDLE first, second;
    session.reset();
    manager.CloseAllSessions(kSlot);
    Open(CKF_SERIAL_SESSION | CKF_RW_SESSION, &first);
    Open(CKF_SERIAL_SESSION, &second);
    EXPECT_EQ(manager.GetSessionCount(kSlot), 2u);
    EXPECT_EQ(manager.GetRWSessionCount(kSlot), 1u);
    EXPECT_TRUE(manager.HasROSession(kSlot));
    SetLoginState(CSlot::LOGIN_USER);
    // Closing the read-only session leaves the user logged in while the read-write one stays open;
    // closing that last one logs off.
    ASSERT_EQ(manager.CloseSession(second), CKR_OK);
    EXPECT_TRUE(slot()->IsUserLoggedIn());
    EXPECT_FALSE(manager.HasROSession(kSlot));
    ASSERT_EQ(manager.CloseSession(first), CKR_OK);
    EXPECT_FALSE(slot()->IsUserLoggedIn());

    // Closing all logs off also a slot without sessions, and leaves other slots alone.
    SetLoginState(CSlot::LOGIN_USER);
    // The test expects a session to open on slot 7. It also expects CloseAllSessions(7) to report
    // CKR_GENERAL_ERROR and still remove that session.
    CK_SESSION_HANDLE other;
    ASSERT_EQ(manager.CreateSession(7, CKF_SERIAL_SESSION, &other), CKR_OK);
    EXPECT_EQ(manager.CloseAllSessions(kSlot), CKR_OK);
    EXPECT_FALSE(slot()->IsUserLoggedIn());
    EXPECT_NE(manager.GetSession(other), nullptr);
    EXPECT_EQ(manager.CloseAllSessions(7), CKR_GENERAL_ERROR);  // slot 7 does not exist
    EXPECT_EQ(manager.GetSession(other), nullptr);
}

// The read-write session's state follows the login state. The read-only one shows RO_PUBLIC under
// SO login, since the states list no read-only SO session.
TEST_F(SessionTest, SessionInfoFollowsTheSlotsLogin) {
    auto ro = Open(CKF_SERIAL_SESSION);
    struct Case {
        CSlot::LoginState login;
        CK_STATE rw, ro;
    } cases[] = {
        {CSlot::LOGIN_GUEST, CKS_RW_PUBLIC_SESSION, CKS_RO_PUBLIC_SESSION},
        {CSlot::LOGIN_USER, CKS_RW_USER_FUNCTIONS, CKS_RO_USER_FUNCTIONS},
        {CSlot::LOGIN_SO, CKS_RW_SO_FUNCTIONS, CKS_RO_PUBLIC_SESSION},
    };
    for (const Case& c : cases) {
        SetLoginState(c.login);
        CK_SESSION_INFO info{};
        ASSERT_EQ(session->GetSessionInfo(&info), CKR_OK);
        EXPECT_EQ(info.state, c.rw);
        EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
        ASSERT_EQ(ro->GetSessionInfo(&info), CKR_OK);
        EXPECT_EQ(info.state, c.ro);
        EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
    }
    // A session on slot 99, which is not attached, reports no token and leaves the caller's info
    // unwritten (slotID stays 1234).
    CSession orphan(99, Slots());
    CK_SESSION_INFO untouched{};
    untouched.slotID = 1234;
    EXPECT_EQ(orphan.GetSessionInfo(&untouched), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(untouched.slotID, 1234u);
}

// A session ends with its token. From the moment the token leaves, the sessions opened on it
// count for nothing (C_InitToken and the PIN change ask for no session of the slot), also once
// another token is in the slot, and a call on one finds it gone. Sessions opened after count.
TEST_F(SessionTest, SessionsOfATokenThatLeftCountForNothing) {
    // Only the two sessions opened here exist when the stages begin.
    CK_SESSION_HANDLE rw = 0, ro = 0;
    session.reset();
    manager.CloseAllSessions(kSlot);
    Open(CKF_SERIAL_SESSION | CKF_RW_SESSION, &rw);
    Open(CKF_SERIAL_SESSION, &ro);
    const struct Stage {
        const char* name;
        std::function<void()> step;
        CK_ULONG all, readWrite;
        bool readOnly;
    } stages[] = {
        {"opened", [] {}, 2, 1, true},
        {"token out", [&] { slot()->_Clear(true); }, 0, 0, false},
        {"another token in", [&] { SlotTestPeer::Lend(*slot(), &token, &store); }, 0, 0, false},
        {"a read-write session opened on it",
         [&] { Open(CKF_SERIAL_SESSION | CKF_RW_SESSION); }, 1, 1, false},
        {"and a read-only one", [&] { Open(CKF_SERIAL_SESSION); }, 2, 1, true},
    };
    // Each stage runs its step, then checks the slot's total, read-write and read-only counts; the
    // expected values trace each stage in turn.
    for (const Stage& stage : stages) {
        SCOPED_TRACE(stage.name);
        stage.step();
        EXPECT_EQ(manager.GetSessionCount(kSlot), stage.all);
        EXPECT_EQ(manager.GetRWSessionCount(kSlot), stage.readWrite);
        EXPECT_EQ(manager.HasROSession(kSlot), stage.readOnly);
    }
    // The first two sessions died with the first token, so their handles find nothing and close as
    // invalid.
    EXPECT_EQ(manager.GetSession(rw), nullptr);
    EXPECT_EQ(manager.CloseSession(ro), CKR_SESSION_HANDLE_INVALID);
}
