// Every token write of a create, a rewrite and a delete fails in turn (refused, applied then
// refused, or only its first chunk applied). After each case the token already equals the
// mirror, with nothing left for a later flush: the undone operation's bytes went back to the
// token at once. A fresh attach from the token loads without error and finds the objects as
// they were before the failed operation.
// Or the process stops at each write in turn (killed: that write and every later one never
// reach the token, nothing is undone there): a fresh attach finds the objects as they were
// before the operation or as it left them, never an object lost or damaged on the way.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "object/CP11Obj_Container.h"
#include "tests/common/StoreFixture.h"

// The fault kinds by name, for the case names and for failure messages.
static const char* FaultName(FileToken::Fault fault) {
    switch (fault) {
        case FileToken::Fault::Fail: return "Refused";
        case FileToken::Fault::ApplyThenFail: return "AppliedThenRefused";
        case FileToken::Fault::FirstChunk: return "FirstChunkOnly";
        case FileToken::Fault::Stop: return "StoppedThere";
        case FileToken::Fault::None: break;
    }
    return "None";
}

static void PrintTo(FileToken::Fault fault, std::ostream* out) { *out << FaultName(fault); }

namespace {

using Fault = FileToken::Fault;

class StoreFaultTest : public ::testing::TestWithParam<Fault> {
protected:
    void SetUp() override { MakeBaseArea(base); }
    CShareMemory base;
};

// Each object's label and value, in handle order.
std::vector<std::pair<std::string, std::vector<CK_BYTE>>> Contents(StoreView& v) {
    std::vector<std::pair<std::string, std::vector<CK_BYTE>>> out;
    for (const auto& entry : v.owner.GetObjList()) {
        const CP11ObjAttr* value = entry.second->GetAttr(CKA_VALUE);
        out.emplace_back(LabelOf(entry.second),
                         value ? std::vector<CK_BYTE>(value->Value(), value->Value() + value->Length())
                               : std::vector<CK_BYTE>{});
    }
    return out;
}

// Runs `op` with the k-th write failing, for k until the operation no longer reaches the
// failing write. Each case starts from a token holding `seed` objects.
template <class Op>
void ForEachFailingWrite(Fault fault, Op op, const char* what) {
    using ContentList = std::vector<std::pair<std::string, std::vector<CK_BYTE>>>;
    ContentList seeds;
    std::vector<std::pair<int, ContentList>> stopped;  // what a fresh attach found, by write
    for (int k = 0;; ++k) {
        FileToken token(1024, 512);
        CK_SLOT_ID slot = 1 + (k % 9);
        std::vector<CK_BYTE> a001, a002;
        CK_RV rv;
        bool through = false;
        {
            StoreView v(&token, slot);
            ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
            ASSERT_EQ(CreateData(v, "seed1", 100), CKR_OK);
            ASSERT_EQ(CreateData(v, "seed2", 60, true), CKR_OK);
            seeds = Contents(v);
            token.ResetCounts();
            token.failWriteAt = k;
            token.writeFault = fault;
            rv = op(v);
            int writes = token.writes;
            token.failWriteAt = -1;
            through = writes <= k;
            if (through) {
                EXPECT_EQ(rv, CKR_OK) << what;
            } else {
                EXPECT_NE(rv, CKR_OK) << what << " k=" << k;
            }
            if (fault != Fault::Stop) {
                ExpectConsistent(*v.store, token, true);
                // Nothing is left pending: a flush sends nothing.
                const int settled = token.writes;
                ASSERT_EQ(v.store->FlushToToken(0), CKR_OK) << what << " k=" << k;
                EXPECT_EQ(token.writes, settled) << what << " k=" << k;
            }
            v.store->ClearSegments();
            if (through && fault != Fault::Stop) return;
        }
        StoreView fresh(&token, slot);
        EXPECT_EQ(fresh.store->SyncObjects(), CKR_OK) << what << " k=" << k;
        if (fault == Fault::Stop) {
            stopped.emplace_back(k, Contents(fresh));
        } else {
            // A failed operation is undone: the token holds exactly the seeds, as they were.
            EXPECT_EQ(Contents(fresh), seeds) << what << " k=" << k;
        }
        fresh.store->ClearSegments();
        if (through) break;
    }
    // The last run went through: what the operation leaves. Every stop before it left that or
    // the seeds as they were.
    ASSERT_FALSE(stopped.empty());
    const ContentList done = stopped.back().second;
    EXPECT_NE(done, seeds) << what;
    for (const auto& [k, found] : stopped)
        EXPECT_TRUE(found == seeds || found == done) << what << ": stopped at write " << k;
}

TEST_P(StoreFaultTest, CreateUnderEveryFailingWrite) {
    ForEachFailingWrite(GetParam(), [](StoreView& v) { return CreateData(v, "new", 200); },
                        "create public");
    ForEachFailingWrite(GetParam(), [](StoreView& v) { return CreateData(v, "new", 50, true); },
                        "create private");
}

TEST_P(StoreFaultTest, RewriteUnderEveryFailingWrite) {
    ForEachFailingWrite(GetParam(), [](StoreView& v) {
        CP11ObjBase* o = v.owner.GetObjList().begin()->second;
        std::vector<CK_BYTE> value(150, 0x77);
        o->SetAttr(CKA_VALUE, value.data(), value.size());
        return v.store->RewriteObject(o);
    }, "rewrite");
}

TEST_P(StoreFaultTest, DeleteUnderEveryFailingWrite) {
    const bool stops = GetParam() == Fault::Stop;
    ForEachFailingWrite(GetParam(), [stops](StoreView& v) {
        CP11ObjBase* o = v.owner.GetObjList().begin()->second;
        CK_RV rv = v.store->DeleteObject(o);
        if (rv == CKR_OK) {
            v.owner.GetObjList().erase(o->GetObjId());
            delete o;
        } else if (!stops) {
            // A failed delete keeps the object stored.
            auto* path = dynamic_cast<CBuddyPath*>(o->GetPath());
            EXPECT_EQ(Peer(v).GetBlockCache(path->IsPublicArea()).count(path->GetIndex()), 1u);
        }
        return rv;
    }, "delete");
}

// Deleting an object of a key container rewrites the container, which the first fit would put
// into the block just freed while the token's directory still lists it there. The process stops
// at each write in turn: a fresh attach finds the object and the container as before the delete
// or as after it, never a listed block with the rewritten container's bytes in it.
TEST(StoreContainerFaultTest, ADeleteStoppedAtAnyWriteLeavesTheContainerAndItsEntriesWhole) {
    CShareMemory base;
    MakeBaseArea(base);
    for (int k = 0;; ++k) {
        FileToken token(1024, 512);
        CK_ULONG gone = 0, kept = 0, box = 0;
        bool through = false;
        {
            StoreView v(&token, 1 + (k % 9));
            ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
            ASSERT_EQ(CreateData(v, "gone", 150, false, &gone), CKR_OK);
            ASSERT_EQ(CreateData(v, "kept", 60, false, &kept), CKR_OK);
            auto c = std::make_unique<CP11Obj_Container>(1);
            ASSERT_EQ(c->InitDefaultAttrs(), CKR_OK);
            ContainerValue value{};
            value.entries[0] = static_cast<uint32_t>(gone);
            value.entries[1] = static_cast<uint32_t>(kept);
            ASSERT_EQ(c->SetAttr(CKA_VALUE, &value, sizeof(value)), CKR_OK);
            ASSERT_EQ(c->SetAttr(CKA_CONTAINER_NAME, "box", 3), CKR_OK);
            ASSERT_EQ(v.store->WriteObject(c.get()), CKR_OK);
            box = c.release()->GetObjId();
            token.ResetCounts();
            token.failWriteAt = k;
            token.writeFault = Fault::Stop;
            CP11ObjBase* o = Find(v, gone);
            const CK_RV rv = v.store->DeleteObject(o);
            through = token.writes <= k;
            token.failWriteAt = -1;
            if (rv == CKR_OK) {
                v.owner.GetObjList().erase(gone);
                delete o;
            }
            if (through) {
                EXPECT_EQ(rv, CKR_OK);
            }
            v.store->ClearSegments();
        }
        StoreView fresh(&token, 1 + (k % 9));
        EXPECT_EQ(fresh.store->SyncObjects(), CKR_OK) << "stopped at write " << k;
        auto* container = dynamic_cast<CP11Obj_Container*>(Find(fresh, box));
        ASSERT_NE(container, nullptr) << "stopped at write " << k;
        ASSERT_NE(Find(fresh, kept), nullptr) << "stopped at write " << k;
        const bool before = Find(fresh, gone) != nullptr;
        EXPECT_EQ(container->FindEntry(gone) != 0, before) << "stopped at write " << k;
        EXPECT_NE(container->FindEntry(kept), 0u) << "stopped at write " << k;
        if (before) {
            EXPECT_EQ(LabelOf(Find(fresh, gone)), "gone") << "stopped at write " << k;
        }
        fresh.store->ClearSegments();
        if (through) {
            EXPECT_FALSE(before);
            break;
        }
    }
}

// This view's rewrite of a private object in place is refused by the token; before it flushes
// again, the other view logs off last and drops the private mirror. The ranges this view still
// owes the token went with the mirror: sending them would put its zeros over the object.
TEST(StoreDroppedMirrorTest, PendingPrivateRangesAreDiscardedWithTheMirror) {
    CShareMemory base;
    MakeBaseArea(base);
    FileToken token(1024, 512);
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    CK_ULONG seed = 0;
    ASSERT_EQ(CreateData(a, "seed", 300, true, &seed), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    // No room beside the old record: the new one takes its place.
    CP11ObjBase* o = Find(a, seed);
    const CK_ULONG at = dynamic_cast<CBuddyPath*>(o->GetPath())->GetIndex();
    std::vector<CK_BYTE> value(300, 0x77);
    ASSERT_EQ(o->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
    ASSERT_EQ(a.store->WriteObjectToArea(o), CKR_OK);
    ASSERT_EQ(dynamic_cast<CBuddyPath*>(o->GetPath())->GetIndex(), at);
    token.failWriteAt = token.writes;
    token.writeFault = Fault::Fail;
    ASSERT_NE(a.store->FlushToToken(0), CKR_OK);
    token.failWriteAt = -1;
    a.owner.Logoff();
    b.owner.Logoff();
    ASSERT_EQ(Peer(b).Segment(2).GetChangeCount(), 0u) << "the last log-off drops the mirror";
    EXPECT_EQ(a.store->FlushToToken(0), CKR_OK);
    StoreView fresh(&token, 2);
    EXPECT_EQ(fresh.store->SyncObjects(), CKR_OK);
    ASSERT_NE(Find(fresh, seed), nullptr);
    EXPECT_EQ(LabelOf(Find(fresh, seed)), "seed");
}

// A rewrite's last token write is taken by the token but its answer is lost, and the token
// refuses every write after it, so the change cannot be taken back: the call answers
// CKR_DEVICE_ERROR (its outcome is not known), and this view, another view and the token agree
// on the new value. Once the token writes again, the next change goes through as usual.
TEST(StoreUnknownOutcomeTest, ARewriteThatCannotBeTakenBackLeavesEveryViewWithTheToken) {
    struct RefusingToken : FileToken {
        RefusingToken() : FileToken(1024, 512) {}
        int from = -1;  // the write taken then refused; every later one is refused
        CK_RV cmdWriteBinary(uint16_t fid, CK_ULONG offset, const CK_BYTE* in,
                             CK_ULONG size) override {
            if (from < 0 || writes < from) return FileToken::cmdWriteBinary(fid, offset, in, size);
            if (writes++ == from) memcpy(files[fid].data() + offset, in, size);
            return CKR_DEVICE_ERROR;
        }
    };
    CShareMemory base;
    MakeBaseArea(base);
    RefusingToken token;
    StoreView a(&token), b(&token);
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    CK_ULONG handle = 0;
    ASSERT_EQ(CreateData(a, "value", 100, false, &handle), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    // As C_SetAttributeValue: the object changes first and takes its old value back when the
    // store refuses.
    auto rewrite = [&](CK_BYTE fill) {
        CP11ObjBase* o = Find(a, handle);
        const CP11ObjAttr* attr = o->GetAttr(CKA_VALUE);
        const std::vector<CK_BYTE> old(attr->Value(), attr->Value() + attr->Length());
        std::vector<CK_BYTE> value(100, fill);
        EXPECT_EQ(o->SetAttr(CKA_VALUE, value.data(), value.size()), CKR_OK);
        const CK_RV rv = a.store->RewriteObject(o);
        if (rv != CKR_OK) o->SetAttr(CKA_VALUE, old.data(), old.size());
        return rv;
    };
    const int before = token.writes;
    ASSERT_EQ(rewrite(0x11), CKR_OK);
    token.from = token.writes + (token.writes - before) - 1;
    EXPECT_EQ(rewrite(0x22), CKR_DEVICE_ERROR);
    token.from = -1;
    ASSERT_EQ(a.store->SyncObjects(), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    for (StoreView* v : {&a, &b}) {
        const CP11ObjAttr* value = Find(*v, handle)->GetAttr(CKA_VALUE);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->Value()[0], 0x22) << (v == &a ? "this view" : "the other view");
    }
    ExpectConsistent(*a.store, token);
    EXPECT_EQ(rewrite(0x33), CKR_OK);
    ASSERT_EQ(b.store->SyncObjects(), CKR_OK);
    EXPECT_EQ(Find(b, handle)->GetAttr(CKA_VALUE)->Value()[0], 0x33);
    ExpectConsistent(*b.store, token);
}

// A move of a public object into the private area meets two writes in a row taken then refused,
// at each place in turn: one of the move's own and the first of its undo (the move's entries
// may then be in both directories). The token keeps one block of the object, listed once by a
// fresh view, and once that is destroyed nothing of the object comes back. The same where the
// user is logged out at the first refusal (another thread's log-out): the move is settled with
// the private area out of the view, by the token's directories alone.
class StoreMoveFaultTest : public ::testing::TestWithParam<bool> {};

TEST_P(StoreMoveFaultTest, AMoveWhoseUndoIsRefusedTooLeavesOneBlock) {
    const bool logsOut = GetParam();
    struct TwiceRefusingToken : FileToken {
        TwiceRefusingToken() : FileToken(1024, 512) {}
        int from = -1;  // this write and the next are taken, then refused
        TestOwner* owner = nullptr;  // logged out at the first refusal
        CK_RV cmdWriteBinary(uint16_t fid, CK_ULONG offset, const CK_BYTE* in,
                             CK_ULONG size) override {
            const int k = writes;
            const CK_RV rv = FileToken::cmdWriteBinary(fid, offset, in, size);
            if (from >= 0 && k == from && owner != nullptr) owner->loggedIn = false;
            return from >= 0 && (k == from || k == from + 1) ? CKR_DEVICE_ERROR : rv;
        }
    };
    CShareMemory base;
    MakeBaseArea(base);
    auto listed = [](StoreView& v) {
        std::vector<CK_ULONG> handles;
        for (const auto& entry : v.owner.GetObjList())
            if (LabelOf(entry.second) == "moved") handles.push_back(entry.first);
        return handles;
    };
    for (int k = 0;; ++k) {
        SCOPED_TRACE("writes " + std::to_string(k) + " and " + std::to_string(k + 1) +
                     " of the move refused");
        TwiceRefusingToken token;
        bool through = false;
        {
            StoreView v(&token);
            ASSERT_EQ(v.store->SyncObjects(), CKR_OK);
            ASSERT_EQ(CreateData(v, "seed", 60, true), CKR_OK);
            CK_ULONG handle = 0;
            ASSERT_EQ(CreateData(v, "moved", 100, false, &handle), CKR_OK);
            token.from = token.writes + k;
            if (logsOut) token.owner = &v.owner;
            CP11ObjBase* o = Find(v, handle);
            CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
            ASSERT_EQ(o->SetAttr(CKA_PRIVATE, &yes, 1), CKR_OK);
            const CK_RV rv = v.store->RewriteObject(o);
            if (rv != CKR_OK) o->SetAttr(CKA_PRIVATE, &no, 1);
            through = token.writes <= token.from;
            token.from = -1;
            if (through) {
                EXPECT_EQ(rv, CKR_OK);
            }
            v.store->ClearSegments();
        }
        {
            StoreView fresh(&token, 2);
            ASSERT_EQ(fresh.store->SyncObjects(), CKR_OK);
            const std::vector<CK_ULONG> handles = listed(fresh);
            ASSERT_EQ(handles.size(), 1u);
            CP11ObjBase* o = Find(fresh, handles[0]);
            ASSERT_EQ(fresh.store->DeleteObject(o), CKR_OK);
            fresh.owner.GetObjList().erase(handles[0]);
            delete o;
            fresh.store->ClearSegments();
        }
        {
            StoreView after(&token, 3);
            ASSERT_EQ(after.store->SyncObjects(), CKR_OK);
            EXPECT_TRUE(listed(after).empty()) << "a block of the moved object came back";
            after.store->ClearSegments();
        }
        if (through) break;
    }
}

INSTANTIATE_TEST_SUITE_P(LoggedIn, StoreMoveFaultTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "LoggedOutAtTheFault" : "Throughout");
                         });

INSTANTIATE_TEST_SUITE_P(Faults, StoreFaultTest,
                         ::testing::Values(Fault::Fail, Fault::ApplyThenFail, Fault::FirstChunk,
                                           Fault::Stop),
                         [](const ::testing::TestParamInfo<Fault>& info) {
                             return std::string(FaultName(info.param));
                         });

}  // namespace
