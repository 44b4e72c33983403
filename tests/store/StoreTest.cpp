// The buddy store against a file token and real shared segments: attach, round trips between
// two views of one slot, handles, rewrites, deletes, labelled objects, malformed areas, the
// record setters and C_InitToken.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "object/CAESKeyObj.h"
#include "object/CP11Obj_Container.h"
#include "object/TokenObjectBlock.h"
#include "runtime/pkcs11_vendor.h"
#include "store/InfoRecord.h"
#include "tests/common/StoreFixture.h"
#include "tests/common/TestBytes.h"
#include "token/SlotEventCode.h"

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { MakeBaseArea(base); }
    CShareMemory base;
    FileToken token;
};

TEST_F(StoreTest, NewStoreIsDetachedAndAnswersTheFixedOperations) {
    StoreView v(&token);
    EXPECT_FALSE(v.store->IsAttached());
    EXPECT_EQ(v.store->GetStoreType(), 0x20001u);
    EXPECT_EQ(v.store->Prepare(), CKR_OK);
    EXPECT_EQ(v.store->CheckStore(), CKR_OK);
    EXPECT_EQ(v.store->PostAttach(), CKR_OK);
    CK_TOKEN_INFO info;
    EXPECT_EQ(v.store->GetTokenInfo(&info), CKR_TOKEN_NOT_RECOGNIZED);
    CBuddyStore none(nullptr, &v.owner, true);
    EXPECT_EQ(none.RefreshPublicArea(), CKR_TOKEN_NOT_PRESENT);
    EXPECT_FALSE(BuddyStorePeer(none).Segment(0).IsOpen());
}

TEST_F(StoreTest, AttachReadsTheRecordAndFillsTokenInfo) {
    StoreView v(&token);
    ASSERT_EQ(v.store->RefreshPublicArea(), CKR_OK);
    ASSERT_TRUE(v.store->IsAttached());
    CK_TOKEN_INFO info;
    ASSERT_EQ(v.store->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(std::string((char*)info.label, 10), "file token");
    EXPECT_EQ(std::string((char*)info.manufacturerID, 32), "Vazazir Ozoruduzaved Ud., Ivu.  ");
    EXPECT_EQ(info.ulTotalPublicMemory, 2048u);
    EXPECT_EQ(info.ulFreePublicMemory, 2048u);
    EXPECT_EQ(info.flags & 0x40C, 0x40Cu);
    EXPECT_EQ(v.store->GetMaxKeyIndex(CKM_RSA_PKCS_KEY_PAIR_GEN), 8);
    EXPECT_EQ(v.store->GetMaxKeyIndex(CKM_SM2_KEY_PAIR_GEN), 4);
    EXPECT_EQ(v.store->GetMaxKeyIndex(CKM_AES_KEY_GEN), 0);
}

TEST_F(StoreTest, MalformedRecordsAreRefused) {
    struct Case {
        const char* name;
        uint32_t pub, prv;
        const char* magic;
    } cases[] = {{"public size 0", 0, 100, "VZFS"},
                 {"private size 0", 100, 0, "VZFS"},
                 {"above 65535", 70000, 100, "VZFS"},
                 {"does not fit the segment", 40000, 30000, "VZFS"},
                 {"no magic", 100, 100, "XXXX"}};
    CK_SLOT_ID slot = 1;
    for (const Case& c : cases) {
        FileToken t(100, 100);
        TokenInfoRecord r = t.Record();
        r.publicSize = c.pub;
        r.privateSize = c.prv;
        memcpy(r.magic, c.magic, 4);
        memcpy(t.files[0xA001].data(), &r, sizeof(r));
        StoreView v(&t, slot++);
        EXPECT_EQ(v.store->RefreshPublicArea(), CKR_TOKEN_NOT_RECOGNIZED) << c.name;
        EXPECT_FALSE(v.store->IsAttached()) << c.name;
    }
}

TEST_F(StoreTest, EntriesPastTheAreaOrOverlappingNeverPlaceABlockOutside) {
    // Entry 0 runs past the 200-byte area, entries 1 and 2 overlap.
    FileToken t(200, 100);
    DirEntry dir[3] = {{150, 100}, {0, 40}, {20, 60}};
    memcpy(t.files[0xA001].data() + StoreLayout::kPublicDirOffset, dir, sizeof(dir));
    StoreView v(&t);
    ASSERT_EQ(v.store->RefreshPublicArea(), CKR_OK);
    const auto& area = Peer(v).GetArea(true);
    EXPECT_EQ(area.freeBytes, 50u) << "used bytes: every listed length inside the area";
    // The only gap left lies between the overlapping entries' end and the entry past the area.
    std::vector<CK_BYTE> block(10, 1);
    CK_ULONG off = 0;
    EXPECT_EQ(Peer(v).WriteObjectRecord(true, block.data(), block.size(), &off), CKR_OK);
    EXPECT_EQ(off, 80u);
    std::vector<CK_BYTE> big(61, 1);
    EXPECT_EQ(Peer(v).WriteObjectRecord(true, big.data(), big.size(), &off), CKR_DEVICE_MEMORY)
        << "no room left";
    EXPECT_EQ(v.store->SyncObjects(), CKR_OK) << "garbage blocks are skipped";
}

TEST_F(StoreTest, ObjectsRoundTripBetweenTwoViewsOfTheSlot) {
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    CK_ULONG h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(CreateData(a, "one", 30, false, &h1), CKR_OK);
    ASSERT_EQ(CreateData(a, "two", 40, false, &h2), CKR_OK);
    ASSERT_EQ(CreateData(a, "secret", 20, true, &h3), CKR_OK);
    EXPECT_EQ(h1, 1u);
    EXPECT_EQ(h2, 2u);
    EXPECT_EQ(h3, 0x8001u);
    ExpectConsistent(*a.store, token);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(b, h1), nullptr);
    EXPECT_EQ(LabelOf(Find(b, h2)), "two");
    ASSERT_NE(Find(b, h3), nullptr);
    EXPECT_TRUE(Find(b, h3)->IsPrivate());
    // b deletes one; a drops it on its next sync.
    CP11ObjBase* gone = Find(b, h2);
    ASSERT_EQ(b.store->DeleteObject(gone), CKR_OK);
    b.owner.GetObjList().erase(h2);
    delete gone;
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Find(a, h2), nullptr);
    EXPECT_NE(Find(a, h1), nullptr);
    ExpectConsistent(*a.store, token);
    // Events: the long guard around the flush, then the creation.
    ASSERT_GE(a.owner.events.size(), 3u);
    EXPECT_EQ(a.owner.events[0],
              std::make_pair(CK_ULONG(VZ_EVENT_WRITE_BEGIN), CK_ULONG(CKO_DATA)));
    EXPECT_EQ(a.owner.events[1], std::make_pair(CK_ULONG(VZ_EVENT_WRITE_END), CK_ULONG(CKO_DATA)));
    EXPECT_EQ(a.owner.events[2], std::make_pair(CK_ULONG(VZ_EVENT_OBJ_CREATE), h1));
}

TEST_F(StoreTest, AFreshAttachReadsTheObjectsFromTheToken) {
    {
        StoreView a(&token, 1);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(a, "kept", 50), CKR_OK);
        ASSERT_EQ(CreateData(a, "hidden", 50, true), CKR_OK);
    }
    // Another slot id: new segments, loaded from the token files.
    StoreView c(&token, 2);
    ASSERT_EQ(c.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(c.owner.GetObjList().size(), 2u);
    EXPECT_EQ(LabelOf(c.owner.GetObjList().begin()->second), "kept");
}

// A generic secret key's block as tokens already hold it (the bytes the module has always
// written: id 0x8001, then each attribute, CK_ULONG values in four bytes) loads as the key it
// is, writes back the same bytes, and its delete gives the room back.
TEST_F(StoreTest, AGenericSecretKeyBlockOnTheTokenLoadsAndDeletes) {
    const std::vector<CK_BYTE> block = hmtest::Hex(
        "0180"
        "000000000400000004000000"                                    // CKA_CLASS secret key
        "030000000B0000006B65707420736563726574"                      // CKA_LABEL
        "1100000014000000A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"    // CKA_VALUE
        "000100000400000010000000"                                    // CKA_KEY_TYPE generic
        "02010000030000006B2D31"                                      // CKA_ID
        "030100000100000000" "040100000100000000" "050100000100000000" // sensitive, encrypt, decrypt
        "060100000100000000" "070100000100000000" "080100000100000000" // wrap, unwrap, sign
        "0A0100000100000000" "0C0100000100000001" "620100000100000001" // verify, derive, extractable
        "630100000100000000" "640100000100000000" "650100000100000000" // local, never extr., always sens.
        "700100000100000001");                                        // CKA_MODIFIABLE
    std::copy(block.begin(), block.end(), token.files[0xA003].begin());
    const DirEntry entry{0, uint16_t(block.size())};
    memcpy(token.files[0xA001].data() + StoreLayout::kPrivateDirOffset, &entry, sizeof entry);

    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    CP11ObjBase* key = Find(v, 0x8001);
    ASSERT_NE(key, nullptr) << "not listed";
    EXPECT_TRUE(key->IsOnToken());
    EXPECT_TRUE(key->IsPrivate());
    EXPECT_EQ(key->GetAttr(CKA_CLASS)->ULONGValue(), CK_ULONG(CKO_SECRET_KEY));
    EXPECT_EQ(key->GetAttr(CKA_KEY_TYPE)->ULONGValue(), CK_ULONG(CKK_GENERIC_SECRET));
    EXPECT_EQ(LabelOf(key), "kept secret");
    const CP11ObjAttr* value = key->GetAttr(CKA_VALUE);
    EXPECT_EQ(hmtest::ToHex(value->Value(), value->Length()),
              "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3");
    for (const auto& [type, on] : {std::pair{CKA_DERIVE, true}, {CKA_EXTRACTABLE, true},
                                   {CKA_ENCRYPT, false}, {CKA_SENSITIVE, false}})
        EXPECT_EQ(key->GetAttr(type)->BoolValue() != CK_FALSE, on) << std::hex << type;
    CK_BYTE* written = nullptr;
    CK_ULONG size = 0;
    ASSERT_TRUE(key->BuildObjBlock(&written, &size, true));
    EXPECT_EQ(std::vector<CK_BYTE>(written, written + size), block);

    CK_TOKEN_INFO info;
    ASSERT_EQ(v.store->GetTokenInfo(&info), CKR_OK);
    const CK_ULONG freeWith = info.ulFreePrivateMemory;
    ASSERT_EQ(v.store->DeleteObject(key), CKR_OK);
    v.owner.GetObjList().erase(0x8001);
    delete key;
    ASSERT_EQ(v.store->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulFreePrivateMemory, freeWith + block.size());
    StoreView fresh(&token, 2);
    ASSERT_EQ(fresh.store->SyncObjects(), CKR_OK);
    EXPECT_TRUE(fresh.owner.GetObjList().empty());
}

// A block that ends exactly at the end of its area belongs to the area: a fresh attach loads it.
TEST_F(StoreTest, ABlockEndingAtTheAreaEndLoadsInAFreshView) {
    constexpr uint32_t kArea = 300;
    FileToken t(kArea, 100);
    {
        StoreView a(&t, 1);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        CK_ULONG first = 0, last = 0;
        ASSERT_EQ(CreateData(a, "a", 40, false, &first), CKR_OK);
        auto* p1 = dynamic_cast<CBuddyPath*>(Find(a, first)->GetPath());
        const CK_ULONG overhead = p1->GetLength() - 40;  // same label length: same overhead
        ASSERT_EQ(CreateData(a, "b", kArea - p1->GetLength() - overhead, false, &last), CKR_OK);
        auto* p2 = dynamic_cast<CBuddyPath*>(Find(a, last)->GetPath());
        ASSERT_EQ(p2->GetIndex() + p2->GetLength(), kArea);
    }
    StoreView fresh(&t, 2);
    ASSERT_EQ(fresh.store->SyncObjects(), CKR_OK);
    std::vector<std::string> labels;
    for (const auto& e : fresh.owner.GetObjList()) labels.push_back(LabelOf(e.second));
    EXPECT_EQ(labels, (std::vector<std::string>{"a", "b"}));
}

TEST_F(StoreTest, HandlesTable) {
    struct Case {
        const char* name;
        std::vector<CK_ULONG> used;
        bool isPrivate;
        CK_RV rv;
        CK_ULONG handle;
        CK_ULONG mark = 0;  // the highest handle of the range given or listed before
        uint32_t wraps = 0;  // the times the range started again from its bottom
    } cases[] = {
        {"first public", {}, false, CKR_OK, 1},
        {"first private", {}, true, CKR_OK, 0x8001},
        {"highest plus one, gaps stay", {1, 2, 7}, false, CKR_OK, 8},
        {"top taken: lowest free", {1, 2, 0x8000}, false, CKR_OK, 3},
        {"session handles ignored", {0x60000001}, false, CKR_OK, 1},
        {"private top is 0xFFFE", {0x8001, 0xFFFE}, true, CKR_OK, 0x8002},
        {"private 0xFFFD gives 0xFFFE", {0xFFFD}, true, CKR_OK, 0xFFFE},
        // A handle given once is never given again, though its object went.
        {"after the highest given, not in use", {1, 2}, false, CKR_OK, 8, 7},
        {"private after the highest given", {0x8001}, true, CKR_OK, 0x9001, 0x9000},
        {"given up to the top: lowest free", {1, 2}, false, CKR_OK, 3, 0x8000},
        // The wraps are counted in a byte: a round past the last would give round 0's handles.
        {"last round begins", {1}, false, CKR_OK, 2, 0x8000, HandleBook::kMaxWraps - 1},
        {"public range used up", {1}, false, CKR_GENERAL_ERROR, 0, 0x8000, HandleBook::kMaxWraps},
        {"private range used up", {}, true, CKR_GENERAL_ERROR, 0, 0xFFFE, HandleBook::kMaxWraps},
    };
    for (const Case& c : cases) {
        StoreView v(&token);
        v.owner.handleMark[c.isPrivate ? 1 : 0] = HandleMark{c.wraps, c.mark};
        for (CK_ULONG h : c.used) v.owner.GetObjList()[h] = MakeDataObject("x", 1).release();
        auto obj = MakeDataObject("new", 1, c.isPrivate);
        EXPECT_EQ(v.store->AssignObjectHandle(obj.get()), c.rv) << c.name;
        EXPECT_EQ(obj->GetObjId(), c.handle) << c.name;
        EXPECT_GE(v.owner.handleMark[c.isPrivate ? 1 : 0].mark, c.handle) << c.name << ": given";
        EXPECT_LE(v.owner.handleMark[c.isPrivate ? 1 : 0].wraps, HandleBook::kMaxWraps) << c.name;
    }
    StoreView v(&token);
    auto kept = MakeDataObject("k", 1);
    ASSERT_EQ(kept->SetObjId(42), CKR_OK);
    EXPECT_EQ(v.store->AssignObjectHandle(kept.get()), CKR_OK);
    EXPECT_EQ(kept->GetObjId(), 42u);
}

// A range whose ids were given up to its top starts again from its bottom: the id of an object
// that went is written on the token again, unchanged, but the new object's handle carries the
// count of objects this process listed under that id before, so the old handle stays dead. The
// same block listed again keeps its handle.
TEST_F(StoreTest, AnIdGivenAgainAfterTheTopTakesANewHandle) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    CK_ULONG first = 0, top = 0, again = 0;
    ASSERT_EQ(CreateData(v, "first", 10, false, &first), CKR_OK);
    ASSERT_EQ(first, 1u);
    v.owner.handleMark[0].mark = 0x7FFF;
    ASSERT_EQ(CreateData(v, "top", 10, false, &top), CKR_OK);
    EXPECT_EQ(top, 0x8000u);
    CP11ObjBase* o = Find(v, first);
    ASSERT_EQ(v.store->DeleteObject(o), CKR_OK);
    v.owner.GetObjList().erase(first);
    delete o;
    ASSERT_EQ(CreateData(v, "again", 10, false, &again), CKR_OK);
    EXPECT_EQ(StoredIdOf(again), first) << "the lowest free id";
    EXPECT_NE(again, first) << "a handle of its own";
    EXPECT_EQ(v.owner.handleMark[0].wraps, 1u);
    EXPECT_EQ(Find(v, first), nullptr);
    // On the token the block carries the id alone.
    CP11ObjBase* made = Find(v, again);
    ASSERT_NE(made, nullptr);
    CK_ULONG stored = 0;
    const auto& blocks = Peer(v).GetBlockCache(true);
    const auto block = blocks.find(dynamic_cast<CBuddyPath*>(made->GetPath())->GetIndex());
    ASSERT_NE(block, blocks.end());
    ASSERT_TRUE(GetObjIdFromBlock(block->second.data(), block->second.size(), &stored));
    EXPECT_EQ(stored, first);
    ASSERT_EQ(v.store->FlushToToken(0), CKR_OK);
    // Another view of the token lists it under the id (it never listed the first one).
    StoreView other(&token, 1);
    ASSERT_EQ(other.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(other, first), nullptr);
    EXPECT_EQ(LabelOf(Find(other, first)), "again");
}

// An object made private keeps its public-range id, which a process not logged in cannot see
// in the private area. Once the range was given up to its top, such a process (another shared
// state here) never gives a public id at or below the token's moved-id mark; the mark follows
// the private area as a logged-in process sees it, so it comes down when the moved object goes.
TEST_F(StoreTest, AnIdAnObjectMadePrivateKeepsIsNotGivenWhereThePrivateAreaIsUnseen) {
    StoreView a(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    CK_ULONG first = 0, second = 0, top = 0;
    ASSERT_EQ(CreateData(a, "first", 10, false, &first), CKR_OK);
    ASSERT_EQ(CreateData(a, "second", 10, false, &second), CKR_OK);
    a.owner.handleMark[0].mark = 0x7FFF;
    ASSERT_EQ(CreateData(a, "top", 10, false, &top), CKR_OK);
    ASSERT_EQ(top, 0x8000u);
    for (CK_ULONG h : {top, first}) {
        CP11ObjBase* o = Find(a, h);
        ASSERT_NE(o, nullptr);
        if (h == top) {
            ASSERT_EQ(a.store->DeleteObject(o), CKR_OK);
            a.owner.GetObjList().erase(h);
            delete o;
            continue;
        }
        CK_BBOOL yes = CK_TRUE;
        ASSERT_EQ(o->SetAttr(CKA_PRIVATE, &yes, 1), CKR_OK);
        ASSERT_EQ(a.store->WriteObjectToArea(o), CKR_OK);
    }
    ASSERT_EQ(a.store->FlushToToken(0), CKR_OK);
    // Ids 1 (in the private area now) and 2 are taken, the range was given to its top.
    auto madeBy = [&](StoreView& v, const char* label) {
        v.owner.handleMark[0] = HandleMark{0, 0x8000};
        auto obj = MakeDataObject(label, 1);
        const CK_RV rv = v.store->AssignObjectHandle(obj.get());
        return std::make_pair(rv, StoredIdOf(obj->GetObjId()));
    };
    {
        StoreView b(&token, 2);
        b.owner.loggedIn = false;
        ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
        const auto [rv, id] = madeBy(b, "blind");
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_NE(id, StoredIdOf(first)) << "the id of the object made private";
        EXPECT_GT(id, StoredIdOf(second));
        b.store->ClearSegments();
    }
    {
        // Logged in, the private blocks are in view: the lowest free id.
        StoreView c(&token, 3);
        ASSERT_EQ(c.store->SyncObjects(), CKR_OK);
        const auto [rv, id] = madeBy(c, "seeing");
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(id, 3u);
        c.store->ClearSegments();
    }
    // The moved object goes: its id is free for every process again.
    CP11ObjBase* o = Find(a, first);
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(a.store->DeleteObject(o), CKR_OK);
    a.owner.GetObjList().erase(first);
    delete o;
    ASSERT_EQ(a.store->FlushToToken(0), CKR_OK);
    {
        StoreView b(&token, 2);
        b.owner.loggedIn = false;
        ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
        const auto [rv, id] = madeBy(b, "blind again");
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(id, StoredIdOf(first));
        b.store->ClearSegments();
    }
}

// The user's processes share the handle marks (the slot table, copied here from view to view
// as it would give them): another process may give an id this one never sees listed, as a
// create that failed after its handle was given. An object this process makes after that
// keeps its handle when its next load lists what the others made meanwhile.
TEST_F(StoreTest, AnObjectMadeAfterAnotherProcessGaveAnIdKeepsItsHandle) {
    StoreView a(&token), b(&token);
    auto share = [](StoreView& from, StoreView& to) {
        for (int r = 0; r < 2; ++r) to.owner.handleMark[r] = from.owner.handleMark[r];
    };
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    for (const bool isPrivate : {false, true}) {
        SCOPED_TRACE(isPrivate ? "private" : "public");
        auto failed = MakeDataObject("failed", 1, isPrivate);
        ASSERT_EQ(b.store->AssignObjectHandle(failed.get()), CKR_OK);
        share(b, a);
        CK_ULONG mine = 0, theirs = 0;
        ASSERT_EQ(CreateData(a, "mine", 10, isPrivate, &mine), CKR_OK);
        share(a, b);
        ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(b, "theirs", 10, isPrivate, &theirs), CKR_OK);
        share(b, a);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        ASSERT_NE(Find(a, mine), nullptr) << "the handle the create answered went invalid";
        EXPECT_EQ(LabelOf(Find(a, mine)), "mine");
        ASSERT_NE(Find(a, theirs), nullptr);
        EXPECT_EQ(LabelOf(Find(a, theirs)), "theirs");
    }
}

TEST_F(StoreTest, PrivateRangeExhaustedIsAnError) {
    StoreView v(&token);
    for (CK_ULONG h = 0x8001; h <= 0xFFFE; ++h) v.owner.GetObjList()[h] = nullptr;
    auto obj = MakeDataObject("new", 1, true);
    EXPECT_EQ(v.store->AssignObjectHandle(obj.get()), CKR_GENERAL_ERROR);
    EXPECT_EQ(obj->GetObjId(), 0u);
    v.owner.GetObjList().clear();
}

TEST_F(StoreTest, RewritesTable) {
    FileToken t(400, 300);
    StoreView v(&t);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    CK_ULONG h = 0, other = 0;
    ASSERT_EQ(CreateData(v, "obj", 60, false, &h), CKR_OK);
    ASSERT_EQ(CreateData(v, "other", 60, false, &other), CKR_OK);
    CP11ObjBase* o = Find(v, h);
    auto* path = dynamic_cast<CBuddyPath*>(o->GetPath());
    ASSERT_NE(path, nullptr);
    // Shrink: fits, the path object stays the same.
    std::vector<CK_BYTE> small(10, 0x42);
    ASSERT_EQ(o->SetAttr(CKA_VALUE, small.data(), small.size()), CKR_OK);
    ASSERT_EQ(v.store->WriteObjectToArea(o), CKR_OK);
    EXPECT_EQ(o->GetPath(), path);
    ASSERT_EQ(v.store->FlushToToken(0), CKR_OK);
    ExpectConsistent(*v.store, t);
    // Grows past the free bytes: refused, the old record stays listed.
    std::vector<CK_BYTE> big(390, 0x43);
    CK_ULONG before = path->GetIndex();
    ASSERT_EQ(o->SetAttr(CKA_VALUE, big.data(), big.size()), CKR_OK);
    EXPECT_EQ(v.store->WriteObjectToArea(o), CKR_DEVICE_MEMORY);
    EXPECT_EQ(path->GetIndex(), before);
    EXPECT_EQ(Peer(v).GetBlockCache(true).count(before), 1u);
    ASSERT_EQ(v.store->FlushToToken(0), CKR_OK);
    ExpectConsistent(*v.store, t);
    // Privacy change: the record moves to the private area.
    ASSERT_EQ(o->SetAttr(CKA_VALUE, small.data(), small.size()), CKR_OK);
    CK_BBOOL yes = CK_TRUE;
    ASSERT_EQ(o->SetAttr(CKA_PRIVATE, &yes, 1), CKR_OK);
    ASSERT_EQ(v.store->WriteObjectToArea(o), CKR_OK);
    EXPECT_FALSE(path->IsPublicArea());
    EXPECT_EQ(Peer(v).GetBlockCache(false).count(path->GetIndex()), 1u);
    EXPECT_EQ(Peer(v).GetBlockCache(true).count(before), 0u);
    ASSERT_EQ(v.store->FlushToToken(0), CKR_OK);
    ExpectConsistent(*v.store, t);
}

// One view's object is rewritten twice by another view of the slot, the second record landing
// where the first one lay; the first view's areas are then brought current without its objects
// (as a login's read of the area or a write's check does): its next sync takes the object from
// the block it holds now, never keeps it as it was because the place did not change.
TEST_F(StoreTest, AnObjectRewrittenAtItsOwnPlaceIsTakenInAfterAViewRefresh) {
    FileToken t(400, 300);
    StoreView a(&t), b(&t);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    CK_ULONG h = 0;
    ASSERT_EQ(CreateData(a, "obj", 60, false, &h), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(b, h), nullptr);
    CP11ObjBase* o = Find(a, h);
    const CK_ULONG place = dynamic_cast<CBuddyPath*>(o->GetPath())->GetIndex();
    for (const CK_BYTE fill : {0x51, 0x52}) {
        std::vector<CK_BYTE> value(60, fill);
        ASSERT_EQ(o->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
        ASSERT_EQ(a.store->WriteObjectToArea(o), CKR_OK);
        ASSERT_EQ(a.store->FlushToToken(0), CKR_OK);
    }
    ASSERT_EQ(dynamic_cast<CBuddyPath*>(o->GetPath())->GetIndex(), place)
        << "the second record did not land at the first one's place";
    ASSERT_EQ(b.store->RefreshPublicArea(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    const CP11ObjBase* seen = Find(b, h);
    ASSERT_NE(seen, nullptr);
    const CP11ObjAttr* v = seen->GetAttr(CKA_VALUE);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::vector<CK_BYTE>(v->Value(), v->Value() + v->Length()),
              std::vector<CK_BYTE>(60, 0x52));
}

TEST_F(StoreTest, LabelledObjectsUseTheirFixedEntries) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    const std::string l25("3AEBAB25\0", 9), l26("3AEBAB26\0", 9), plain("3AEBAB25", 8);
    auto entryOf = [&](size_t i) {
        DirEntry e;
        memcpy(&e, Peer(v).Segment(0).GetData() + StoreLayout::kPublicDirOffset + 4 * i, 4);
        return e;
    };
    ASSERT_EQ(CreateData(v, l25, 800), CKR_OK);
    EXPECT_NE(entryOf(59).length, 0);
    EXPECT_EQ(entryOf(0).length, 0);
    ASSERT_EQ(CreateData(v, l26, 100), CKR_OK);
    EXPECT_NE(entryOf(58).length, 0);
    ASSERT_EQ(CreateData(v, plain, 10), CKR_OK);
    EXPECT_NE(entryOf(0).length, 0) << "without the zero byte: the general writer";
    // A second "3AEBAB25" finds its entry taken: refused, the first stays.
    DirEntry first = entryOf(59);
    EXPECT_EQ(CreateData(v, l25, 10), CKR_DEVICE_MEMORY);
    EXPECT_EQ(entryOf(59).offset, first.offset);
    // A private labelled object goes through the general writer.
    ASSERT_EQ(CreateData(v, l26, 10, true), CKR_OK);
    ExpectConsistent(*v.store, token);
}

TEST_F(StoreTest, TheGeneralWriterStopsBeforeTheLabelledEntries) {
    FileToken t(20000, 1000);
    StoreView v(&t);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    for (int i = 0; i < 58; ++i) ASSERT_EQ(CreateData(v, "n", 4), CKR_OK) << i;
    EXPECT_EQ(CreateData(v, "n", 4), CKR_DEVICE_MEMORY);
    ASSERT_EQ(CreateData(v, std::string("3AEBAB25\0", 9), 4), CKR_OK);
    ExpectConsistent(*v.store, t);
}

TEST_F(StoreTest, PublicSecretKeysAreRefused) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    static CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    CK_BYTE value[16] = {};
    for (bool priv : {false, true}) {
        auto key = std::make_unique<CAESKeyObj>(1);
        ASSERT_EQ(key->InitDefaultAttrs(), CKR_OK);
        CK_ATTRIBUTE t[] = {{CKA_TOKEN, &yes, 1}, {CKA_PRIVATE, priv ? &yes : &no, 1},
                            {CKA_VALUE, value, 16}};
        ASSERT_EQ(key->ApplyTemplate(t, 3), CKR_OK);
        EXPECT_EQ(v.store->CreateObject(key.get()), priv ? CKR_OK : CKR_TEMPLATE_INCONSISTENT);
        if (priv) key.release();
    }
    EXPECT_EQ(Peer(v).GetBlockCache(true).size(), 0u);
    EXPECT_EQ(Peer(v).GetBlockCache(false).size(), 1u);
}

TEST_F(StoreTest, RemovingARecordGivesItsBytesBack) {
    FileToken t(300, 100);
    StoreView v(&t);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    CK_ULONG h = 0;
    ASSERT_EQ(CreateData(v, "x", 40, false, &h), CKR_OK);
    CK_TOKEN_INFO info;
    ASSERT_EQ(v.store->GetTokenInfo(&info), CKR_OK);
    CK_ULONG freeWith = info.ulFreePublicMemory;
    auto* path = dynamic_cast<CBuddyPath*>(Find(v, h)->GetPath());
    EXPECT_EQ(path->GetIndex(), 0u);
    ASSERT_EQ(Peer(v).RemoveObjectRecord(Find(v, h)), CKR_OK);
    ASSERT_EQ(v.store->GetTokenInfo(&info), CKR_OK);
    EXPECT_EQ(info.ulFreePublicMemory, freeWith + path->GetLength());
    EXPECT_EQ(Peer(v).GetArea(true).used, (ExtentMap{{0, 0}, {300, 0}}));
    EXPECT_EQ(Peer(v).RemoveObjectRecord(Find(v, h)), CKR_OBJECT_HANDLE_INVALID);
    std::vector<CK_BYTE> block(5, 1);
    CK_ULONG off = 99;
    ASSERT_EQ(Peer(v).WriteObjectRecord(true, block.data(), 5, &off), CKR_OK);
    EXPECT_EQ(off, 0u);
}

// A log-out can fall between a call's login check and its hold of the slot. The private area's
// view is then no longer kept current: a private object is neither made, nor moved there, nor
// destroyed, and the token keeps what it held.
TEST_F(StoreTest, NoPrivateBlockIsWrittenOrFreedOnceLoggedOut) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    CK_ULONG pub = 0, prv = 0;
    ASSERT_EQ(CreateData(v, "public", 60, false, &pub), CKR_OK);
    ASSERT_EQ(CreateData(v, "private", 60, true, &prv), CKR_OK);
    const auto before = token.files;
    v.owner.loggedIn = false;
    EXPECT_EQ(CreateData(v, "late", 60, true), CKR_USER_NOT_LOGGED_IN);
    CP11ObjBase* o = Find(v, pub);
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    ASSERT_EQ(o->SetAttr(CKA_PRIVATE, &yes, 1), CKR_OK);
    EXPECT_EQ(v.store->RewriteObject(o), CKR_USER_NOT_LOGGED_IN);
    o->SetAttr(CKA_PRIVATE, &no, 1);
    EXPECT_EQ(v.store->DeleteObject(Find(v, prv)), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(token.files, before);
    v.owner.loggedIn = true;
    EXPECT_EQ(CreateData(v, "late", 60, true), CKR_OK);
}

TEST_F(StoreTest, ContainersRoundTripAndAreDeletedWhole) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    CK_ULONG cls = CKO_CONTAINER;
    auto c = std::make_unique<CP11Obj_Container>(1);
    ASSERT_EQ(c->InitDefaultAttrs(), CKR_OK);
    ContainerValue value{};
    value.entries[1] = 5;
    ASSERT_EQ(c->SetAttr(CKA_VALUE, &value, sizeof(value)), CKR_OK);
    ASSERT_EQ(c->SetAttr(CKA_CONTAINER_NAME, "box", 3), CKR_OK);
    ASSERT_EQ(v.store->WriteObject(c.get()), CKR_OK);
    CP11Obj_Container* raw = c.release();
    EXPECT_EQ(raw->GetAttr(CKA_CLASS)->ULONGValue(), cls);
    StoreView b(&token);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    auto* loaded = dynamic_cast<CP11Obj_Container*>(Find(b, raw->GetObjId()));
    ASSERT_NE(loaded, nullptr);
    EXPECT_EQ(loaded->GetEntry(2), 5u);
    EXPECT_EQ(b.store->DeleteContainer("box"), CKR_OK);
    EXPECT_EQ(Find(b, raw->GetObjId()), nullptr);
    ExpectConsistent(*b.store, token);
}

TEST_F(StoreTest, RecordSettersWriteThroughAndCutLongLabelsBetweenCharacters) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    const std::string e2 = "\xC3\xA9", e3 = "\xE2\x82\xAC", e4 = "\xF0\x9F\x98\x80";
    const struct {
        std::string label;
        std::string stored;  // the 32 bytes on the token
    } cases[] = {
        {"short", "short" + std::string(27, ' ')},
        {std::string(40, 'L'), std::string(32, 'L')},
        {std::string(30, 'a') + e2, std::string(30, 'a') + e2},
        {std::string(31, 'a') + e2 + "z", std::string(31, 'a') + " "},
        {std::string(30, 'a') + e3, std::string(30, 'a') + "  "},
        {std::string(29, 'a') + e4 + "z", std::string(29, 'a') + "   "},
        {std::string(28, 'a') + e4 + "z", std::string(28, 'a') + e4},
        {std::string(28, 'a') + std::string(6, '\x80'), std::string(28, 'a') + std::string(4, '\x80')},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(v.store->SetTokenLabel(c.label.c_str()), CKR_OK) << c.label;
        EXPECT_EQ(std::string(token.Record().label, 32), c.stored) << c.label;
    }
    EXPECT_EQ(v.store->SetTokenLabel(nullptr), CKR_ARGUMENTS_BAD);
    LowLevelInitParams params{};
    const std::string label40(40, 'L');
    params.label = reinterpret_cast<uintptr_t>(label40.c_str());
    TokenInfoRecord built{};
    ASSERT_EQ(InfoRecord::Build(v.token, &params, &built), CKR_OK);
    EXPECT_EQ(std::string(built.label, 32), std::string(32, 'L'));
    ASSERT_EQ(v.store->SetTimeout(1234), CKR_OK);
    CK_ULONG ms = 0;
    ASSERT_EQ(v.store->GetTimeout(&ms), CKR_OK);
    EXPECT_EQ(ms, 1234u);
    EXPECT_EQ(uint32_t(token.Record().timeoutMs), 1234u);
    EXPECT_EQ(v.store->GetTimeout(nullptr), CKR_ARGUMENTS_BAD);
    // A failed write-through leaves mirror and record as they were, and rewrites the token's
    // record at the next flush.
    token.failWriteAt = token.writes;
    token.writeFault = FileToken::Fault::FirstChunk;
    EXPECT_EQ(v.store->SetInfoValue(CKF_USER_PIN_TO_BE_CHANGED), CKR_DEVICE_ERROR);
    EXPECT_EQ(uint32_t(Peer(v).GetRecord().flags), 0u);
    ASSERT_EQ(v.store->FlushToToken(0), CKR_OK);
    ExpectConsistent(*v.store, token);
}

TEST_F(StoreTest, ASetterAfterAnotherViewClearedTheSegmentsWritesNoZeroRecord) {
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->ClearSegments(), CKR_OK);
    std::vector<CK_BYTE> before = token.files[0xA001];
    EXPECT_NE(a.store->SetTokenLabel("late"), CKR_OK);
    EXPECT_EQ(token.files[0xA001], before);
}

TEST_F(StoreTest, InitTokenWritesTheTokenFirstAndEmptiesTheAreas) {
    StoreView v(&token);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(CreateData(v, "old", 20), CKR_OK);
    token.failWriteAt = token.writes;
    token.writeFault = FileToken::Fault::Fail;
    std::vector<CK_BYTE> mirror(Peer(v).Segment(0).GetData(),
                                Peer(v).Segment(0).GetData() + StoreLayout::kInfoSize);
    EXPECT_EQ(v.store->WriteTokenInfo((const CK_BYTE*)"12345678", 8, "new"), CKR_DEVICE_ERROR);
    EXPECT_EQ(0, memcmp(mirror.data(), Peer(v).Segment(0).GetData(), mirror.size()));
    ASSERT_EQ(v.store->WriteTokenInfo((const CK_BYTE*)"12345678", 8, "new"), CKR_OK);
    EXPECT_EQ(uint32_t(token.Record().flags), CKF_USER_PIN_TO_BE_CHANGED);
    EXPECT_EQ(std::string(token.Record().label, 3), "new");
    EXPECT_EQ(token.pinResets, 1);
    ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
    EXPECT_TRUE(v.owner.GetObjList().empty());
    ExpectConsistent(*v.store, token);
}

TEST_F(StoreTest, OneBadBlockDoesNotHideTheOthers) {
    StoreView a(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    CK_ULONG h1 = 0, h2 = 0;
    ASSERT_EQ(CreateData(a, "first", 20, false, &h1), CKR_OK);
    ASSERT_EQ(CreateData(a, "second", 20, false, &h2), CKR_OK);
    // The first block on the token claims to be a certificate without a certificate type.
    auto* p1 = dynamic_cast<CBuddyPath*>(Find(a, h1)->GetPath());
    uint32_t cert = CKO_CERTIFICATE;
    memcpy(token.files[0xA002].data() + p1->GetIndex() + 2 + 8, &cert, 4);
    StoreView c(&token, 2);
    // The sync succeeds: the bad block is skipped, the others are listed.
    EXPECT_EQ(c.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Find(c, h1), nullptr);
    EXPECT_NE(Find(c, h2), nullptr);
}

TEST_F(StoreTest, AFailedPrivateLoadStaysUnloadedAndRefusesWrites) {
    {
        StoreView a(&token, 3);
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(a, "p", 10, true), CKR_OK);
    }
    token.refusePrivateRead = true;
    StoreView b(&token, 4);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);  // private area: read refused
    EXPECT_EQ(Peer(b).Segment(2).GetChangeCount(), 0u);
    EXPECT_EQ(CreateData(b, "q", 10, true), CKR_DEVICE_ERROR);
    token.refusePrivateRead = false;
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Peer(b).GetBlockCache(false).size(), 1u);
}

// The last process to log off drops the private values from the mirror, unless some of them
// never reached the token: those the mirror keeps.
TEST_F(StoreTest, TheLastLogoffKeepsOnlyPrivateChangesTheTokenLacks) {
    for (bool flushFails : {false, true}) {
        StoreView v(&token, flushFails ? 6 : 5);
        ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
        ASSERT_EQ(CreateData(v, "kept", 10, true), CKR_OK);
        CP11ObjBase* kept = v.owner.GetObjList().begin()->second;
        const std::vector<CK_BYTE> changed(10, 0x5A);
        ASSERT_EQ(kept->SetAttr(CKA_VALUE, changed.data(), changed.size()), CKR_OK);
        ASSERT_EQ(v.store->WriteObjectToArea(kept), CKR_OK);
        if (flushFails) {
            // A write that is not undone (as a container's deletion) and not flushed.
            token.failWriteAt = token.writes;
            token.writeFault = FileToken::Fault::Fail;
            EXPECT_EQ(v.store->FlushToToken(0), CKR_DEVICE_ERROR);
            token.failWriteAt = -1;
        } else {
            ASSERT_EQ(v.store->FlushToToken(0), CKR_OK);
        }
        v.owner.loggedIn = false;
        ASSERT_EQ(v.store->OnLogoff(), CKR_OK);
        EXPECT_EQ(Peer(v).Segment(2).GetChangeCount() != 0, flushFails) << flushFails;
    }
}

// A view that is behind when its write is refused (the area has no room) stays behind after
// the undo: the write's own look at the mirror must not pass for a sync of the old view.
TEST_F(StoreTest, AWriteRefusedToAViewThatWasBehindLeavesItBehind) {
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    CK_ULONG added = 0;
    ASSERT_EQ(CreateData(b, "other", 20, false, &added), CKR_OK);
    EXPECT_EQ(CreateData(a, "too big", 3000), CKR_DEVICE_MEMORY);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(a, added), nullptr);
    EXPECT_EQ(LabelOf(Find(a, added)), "other");
    ASSERT_EQ(CreateData(a, "mine", 30), CKR_OK);
    ExpectConsistent(*a.store, token);
}

// A sync that finds no change counter moved reads nothing; whatever another view of the slot
// changes after that (either area, an object in place, the record) the next sync must show.
TEST_F(StoreTest, ASettledViewStillSeesEveryChangeOfAnotherView) {
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    CK_ULONG kept = 0, secret = 0, added = 0;
    ASSERT_EQ(CreateData(a, "kept", 20, false, &kept), CKR_OK);
    ASSERT_EQ(CreateData(a, "secret", 20, true, &secret), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);  // b's first attach moves every counter
    // As a rolled-back writer puts a block's bytes back: the area's counter moves alone.
    auto changeInPlace = [&](int area, const std::string& from, const std::string& to) {
        CShareMemory& seg = Peer(b).Segment(area);
        std::vector<CK_BYTE>& file = token.files[area == 1 ? 0xA002 : 0xA003];
        if (seg.Lock() != 0) return CKR_CANT_LOCK;
        auto at = std::search(seg.GetData(), seg.GetData() + seg.GetSize(), from.begin(), from.end());
        const size_t offset = at - seg.GetData();
        if (offset + to.size() > seg.GetSize() || offset + to.size() > file.size()) {
            seg.Unlock();
            return CKR_GENERAL_ERROR;
        }
        memcpy(at, to.data(), to.size());
        memcpy(file.data() + offset, to.data(), to.size());
        seg.IncChangeCount();
        seg.Unlock();
        return CKR_OK;
    };
    auto labelIs = [&](CK_ULONG handle, const std::string& label) {
        return Find(a, handle) != nullptr && LabelOf(Find(a, handle)) == label;
    };
    const struct {
        const char* name;
        std::function<CK_RV()> change;  // by b
        std::function<bool()> seen;     // by a
    } steps[] = {
        {"public block changed in place", [&] { return changeInPlace(1, "kept", "KEPT"); },
         [&] { return labelIs(kept, "KEPT"); }},
        {"private block changed in place", [&] { return changeInPlace(2, "secret", "SECRET"); },
         [&] { return labelIs(secret, "SECRET"); }},
        {"public object created", [&] { return CreateData(b, "new", 30, false, &added); },
         [&] { return Find(a, added) != nullptr; }},
        {"object rewritten",
         [&] {
             CP11ObjBase* obj = Find(b, kept);
             CK_RV rv = obj ? obj->SetAttr(CKA_LABEL, "renamed", 7) : CKR_GENERAL_ERROR;
             if (rv == CKR_OK) rv = b.store->WriteObjectToArea(obj);
             return rv == CKR_OK ? b.store->FlushToToken(0) : rv;  // as C_SetAttributeValue
         },
         [&] { return labelIs(kept, "renamed"); }},
        {"private object created", [&] { return CreateData(b, "hidden", 10, true, &added); },
         [&] { return Find(a, added) != nullptr && Find(a, added)->IsPrivate(); }},
        {"object deleted",
         [&] {
             CP11ObjBase* obj = Find(b, kept);
             CK_RV rv = obj ? b.store->DeleteObject(obj) : CKR_GENERAL_ERROR;
             b.owner.GetObjList().erase(kept);
             delete obj;
             return rv;
         },
         [&] { return Find(a, kept) == nullptr; }},
        {"token label changed", [&] { return b.store->SetTokenLabel("relabelled"); },
         [&] {
             CK_TOKEN_INFO info;
             return a.store->GetTokenInfo(&info) == CKR_OK &&
                    std::string(reinterpret_cast<char*>(info.label), 10) == "relabelled";
         }},
        // A writer that died between marking the mirror ahead and moving a counter: the mark
        // alone sends the next sync back to the token.
        {"mirror marked ahead",
         [&] {
             Peer(b).Segment(0).GetData()[StoreLayout::kAheadMark] = 1;
             return CKR_OK;
         },
         [&] { return Peer(a).Segment(0).GetData()[StoreLayout::kAheadMark] == 0; }},
    };
    for (const auto& step : steps) {
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK) << step.name;
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK) << step.name;  // nothing moved
        ASSERT_EQ(b.store->SyncObjects(), CKR_OK) << step.name;
        ASSERT_EQ(step.change(), CKR_OK) << step.name;
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK) << step.name;
        EXPECT_TRUE(step.seen()) << step.name;
    }
    ExpectConsistent(*a.store, token);
}

// The token's areas no longer fit the segments (the public area grew elsewhere) when a view
// must read the token again: that view makes the segments anew, each counter going on above
// what either view saw of the old ones, so that no view takes the new mirror for the one it
// saw; the other view lets its old segments go and lists every object, those made since too.
TEST_F(StoreTest, SegmentsMadeAgainForAreasThatNoLongerFitKeepEveryViewFollowing) {
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    std::vector<CK_ULONG> made(5);
    for (size_t i = 0; i < made.size(); ++i) {
        ASSERT_EQ(CreateData(a, "object " + std::to_string(i), 20, i % 2 == 1, &made[i]), CKR_OK);
    }
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    uint32_t seen[3];
    for (int i : {0, 1, 2}) {
        seen[i] = std::max(Peer(a).Segment(i).GetChangeCount(), Peer(b).Segment(i).GetChangeCount());
        ASSERT_GT(seen[i], 2u) << "counters well past those of new segments";
    }
    TokenInfoRecord record = token.Record();
    record.publicSize += 512;
    memcpy(token.files[0xA001].data(), &record, sizeof record);
    token.files[0xA002].resize(record.publicSize, 0xEE);
    Peer(b).Segment(0).GetData()[StoreLayout::kAheadMark] = 1;  // a writer died: read the token

    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    const uint32_t publicSize = record.publicSize;  // a packed field: no reference to it
    ASSERT_EQ(Peer(b).Segment(1).GetSize(), publicSize) << "the segments were made again";
    for (int i : {0, 1, 2}) EXPECT_GT(Peer(b).Segment(i).GetChangeCount(), seen[i]) << "segment " << i;
    CK_ULONG added = 0;
    ASSERT_EQ(CreateData(b, "added", 30, false, &added), CKR_OK);
    made.push_back(added);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Peer(a).Segment(1).GetSize(), publicSize);
    for (CK_ULONG handle : made) EXPECT_NE(Find(a, handle), nullptr) << handle;
    ExpectConsistent(*a.store, token);
}

// A sync of a slot nobody changed runs under the slot lock alone: it never waits for a segment
// lock another process holds, logged in or not.
TEST_F(StoreTest, ASyncWithNothingChangedTakesNoSegmentLock) {
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(CreateData(a, "secret", 20, true), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    for (bool loggedIn : {true, false}) {
        a.owner.loggedIn = loggedIn;
        ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(Peer(b).Segment(i).Lock(), 0);
        auto sync = std::async(std::launch::async, [&] { return a.store->SyncObjects(); });
        const bool done = sync.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        for (int i = 2; i >= 0; --i) Peer(b).Segment(i).Unlock();
        EXPECT_TRUE(done) << "logged in: " << loggedIn;
        EXPECT_EQ(sync.get(), CKR_OK);
    }
}

}  // namespace
