// Object search and attribute access: who sees private objects, 4-byte classes, the snapshot.
#include <functional>

#include "SessionFixture.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_Mech.h"
#include "runtime/pkcs11_vendor.h"

namespace {

// Stands in for the slot's store with results the test sets. The object-record write and the flush
// each return whatever the test last stored in writeResult or flushResult. Both start at CKR_OK,
// so the store fails only once a test arms one of them.
struct FailingStore : FakeStore {
    CK_RV writeResult = CKR_OK;
    CK_RV flushResult = CKR_OK;
    CK_RV FlushToToken(CK_ULONG) override { return flushResult; }
    // A changed token object's record is rewritten before the flush.
    CK_RV WriteObjectToArea(CP11ObjBase*) override { return writeResult; }
};

}  // namespace

// Search tests: each object is added under the handle the fixture picks (0x100, then 0x101 and so
// on), so the expected lists are in handle order.
class SearchSessionTest : public SessionTest {
protected:
    // Runs a whole search as one call: init with the template, then FindObjects in batches of max
    // until a call yields zero, then Final. With max 1 and three hits, the calls return 1, 1, 1
    // and 0, giving four calls and {a, b, c}. EXPECT_EQ does not stop the test, so a refused init
    // still reaches the loop.
    std::vector<CK_OBJECT_HANDLE> Find(const Template& tmpl, CK_ULONG max = 16) {
        std::vector<CK_OBJECT_HANDLE> found;
        EXPECT_EQ(session->FindObjectsInit(*slot(), tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
        for (;;) {
            // A fresh batch each round; only the first count entries are copied out.
            std::vector<CK_OBJECT_HANDLE> batch(max);
            CK_ULONG count = 0;
            EXPECT_EQ(session->FindObjects(*slot(), batch.data(), max, &count), CKR_OK);
            // A count of zero is the only exit, so the helper relies on the session reporting zero
            // once the hits run out.
            if (count == 0) break;
            found.insert(found.end(), batch.begin(), batch.begin() + count);
        }
        // Ends the search so that the next Find, or another operation, can start on this session.
        session->FindObjectsFinal();
        return found;
    }
};

// A private object x login state x find, get, set, sign: only the user reaches it.
TEST_F(SearchSessionTest, PrivateObjectsOnlyForTheUser) {
    // A 1024-bit key makes 128-byte signatures, the sig buffer and len below.
    RsaKeyPair rsa(1024);
    // A private data object kept only in memory (CKA_TOKEN false), labelled with the 6 bytes
    // "secret".
    const CK_OBJECT_HANDLE data = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_true, 1},
                                                     {CKA_TOKEN, &g_false, 1},
                                                     {CKA_LABEL, (void*)"secret", 6}});
    // The private RSA key is also private and session-only; it is the key the sign action uses.
    Template prv = rsa.Private();
    prv.push_back({CKA_TOKEN, &g_false, 1});
    const CK_OBJECT_HANDLE key = Add<CP11Obj_RSAPrvKey>(prv);
    CK_MECHANISM mech = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    const Bytes msg = {'m', 's', 'g'};
    using Act = std::function<CK_RV()>;
    // One operation on a private object. name labels a failure, act runs the call and returns its
    // result, and refused is the result expected in every login state but the user's.
    struct Action {
        const char* name;
        Act act;
        CK_RV refused;
    } actions[] = {
        {"find",
         [&] {
             CK_OBJECT_CLASS cls = CKO_DATA;
             const auto found = Find({{CKA_CLASS, &cls, sizeof(cls)}});
             // The class filter leaves the key out, so a visible data object gives exactly {data}.
             // Anything else, including the empty result when the object is hidden, maps to
             // CKR_OBJECT_HANDLE_INVALID so find compares like the other actions.
             return found == std::vector<CK_OBJECT_HANDLE>{data} ? CKR_OK
                                                                 : CKR_OBJECT_HANDLE_INVALID;
         },
         CKR_OBJECT_HANDLE_INVALID},
        {"get",
         [&] {
             // 8 bytes, room for the 6-byte label and for the 5-byte one set later.
             char label[8];
             CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof(label)};
             return session->GetAttributeValue(*slot(), data, &a, 1);
         },
         CKR_OBJECT_HANDLE_INVALID},
        {"set",
         [&] {
             CK_ATTRIBUTE a = {CKA_LABEL, (void*)"other", 5};
             return session->SetAttributeValue(*slot(), data, &a, 1);
         },
         CKR_OBJECT_HANDLE_INVALID},
        {"sign",
         [&] {
             // Sign runs only if SignInit succeeded, so the refusal may come from either call.
             CK_RV rv = session->SignInit(*slot(), &mech, key);
             Bytes sig(128);
             CK_ULONG len = 128;
             if (rv == CKR_OK) rv = session->Sign(*slot(), msg.data(), 3, sig.data(), &len, true);
             return rv;
         },
         CKR_USER_NOT_LOGGED_IN},
    };
    // States run guest, user, SO; in the user state get runs before set, so the relabel to "other"
    // only happens after get has read the object. In the guest and SO states every action must be
    // refused with its own code.
    for (auto login : {CSlot::LOGIN_GUEST, CSlot::LOGIN_USER, CSlot::LOGIN_SO}) {
        SetLoginState(login);
        for (const Action& a : actions) {
            EXPECT_EQ(a.act(), login == CSlot::LOGIN_USER ? CKR_OK : a.refused)
                << a.name << " in login state " << login;
        }
    }
}

// The signing API names classes with 4 bytes; objects made here hold 8, token-loaded ones 4.
TEST_F(SearchSessionTest, FourByteClassFindsBothKindsOfObjects) {
    // A token object made in memory; its class attribute holds a full CK_ULONG.
    const CK_OBJECT_HANDLE made = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1},
                                                     {CKA_TOKEN, &g_true, 1},
                                                     {CKA_LABEL, (void*)"made", 4}});
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    auto* source = slot()->GetObject(made);
    // The object gets id 5 and its stored block is built; saved copies that block as the token
    // would hold it.
    ASSERT_EQ(source->SetObjId(5), CKR_OK);
    ASSERT_TRUE(source->BuildObjBlock(&block, &size, false));
    const Bytes saved(block, block + size);
    // A fresh data object loaded from the block stands for one read back from the token. Its class
    // is 4 bytes long, against sizeof(CK_ULONG) in the source.
    auto loaded = std::make_unique<CP11Obj_Data>(kSlot);
    ASSERT_EQ(loaded->InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(loaded->LoadUpdateObject(true, saved.data(), CK_ULONG(saved.size())), CKR_OK);
    ASSERT_EQ(loaded->GetAttr(CKA_CLASS)->Length(), 4u);
    ASSERT_EQ(source->GetAttr(CKA_CLASS)->Length(), sizeof(CK_ULONG));
    // Ownership passes to the slot's list; the fixture's Destroy deletes entries from there.
    const CK_OBJECT_HANDLE fromToken = AddObject(loaded.release());

    // The same class given in 4 and in 8 bytes must match both objects, in handle order.
    const uint32_t narrow = CKO_DATA;
    const CK_ULONG wide = CKO_DATA;
    const std::vector<CK_OBJECT_HANDLE> both = {made, fromToken};
    EXPECT_EQ(Find({{CKA_CLASS, (void*)&narrow, 4}}), both);
    EXPECT_EQ(Find({{CKA_CLASS, (void*)&wide, 8}}), both);
}

TEST_F(SearchSessionTest, SearchRules) {
    // Handles: a 0x100, container 0x101, mechanism 0x102, b 0x103, c 0x104.
    const CK_OBJECT_HANDLE a = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    CK_OBJECT_CLASS containerClass = CKO_CONTAINER, mechClass = CKO_MECHANISM;
    const CK_OBJECT_HANDLE container =
        Add<CP11Obj_Container>({{CKA_CLASS, &containerClass, sizeof(containerClass)}});
    // The mechanism object gets its class through AddAttrs, not through Add's ApplyTemplate.
    auto mech = std::make_unique<CP11Obj_Mech>(kSlot);
    ASSERT_EQ(mech->InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE mechAttr = {CKA_CLASS, &mechClass, sizeof(mechClass)};
    ASSERT_EQ(mech->AddAttrs(&mechAttr, 1), CKR_OK);
    AddObject(mech.release());
    const CK_OBJECT_HANDLE b = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    const CK_OBJECT_HANDLE c = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});

    // Containers and mechanism objects only when the class is named.
    EXPECT_EQ(Find({}), (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    // Naming the container class yields the container and nothing else.
    EXPECT_EQ(Find({{CKA_CLASS, &containerClass, sizeof(containerClass)}}),
              std::vector<CK_OBJECT_HANDLE>{container});
    // One at a time in handle order; max 0 writes nothing; a destroyed hit is skipped.
    EXPECT_EQ(Find({}, 1), (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    // A null template of length 0 matches every object the session may see; this search is driven
    // by hand to reach the edge cases in mid-search.
    ASSERT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OK);
    // Both values are preset so the max-0 call shows that it set count to 0 and left the array
    // alone.
    CK_OBJECT_HANDLE untouched = 0x5555;
    CK_ULONG count = 9;
    EXPECT_EQ(session->FindObjects(*slot(), &untouched, 0, &count), CKR_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(untouched, 0x5555u);
    // b goes after the search began but before any hit was read; the next call, with room for 4,
    // returns 2.
    Destroy(b);
    CK_OBJECT_HANDLE found[4];
    ASSERT_EQ(session->FindObjects(*slot(), found, 4, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count),
              (std::vector<CK_OBJECT_HANDLE>{a, c}));
    // Another search starts over; another operation refuses it.
    Bytes value(16, 1);
    // A digest on the session occupies it, so find must be refused.
    CK_MECHANISM sha = {CKM_SHA256, nullptr, 0};
    ASSERT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OK);
    EXPECT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OK);
    session->FindObjectsFinal();
    // The search above was finalized, so the digest starts. With the digest active, a new search
    // init returns OPERATION_ACTIVE, and FindObjects reports no search.
    ASSERT_EQ(session->DigestInit(&sha), CKR_OK);
    EXPECT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OPERATION_ACTIVE);
    EXPECT_EQ(session->FindObjects(*slot(), found, 4, &count), CKR_OPERATION_NOT_INITIALIZED);
}

// An object that leaves the list under one handle and is listed under another while a search
// runs (a reload lists the token's object anew after its block changed) is found under the new
// handle, after the handles the search began with; without such a change nothing listed later
// is taken in.
TEST_F(SearchSessionTest, AnObjectListedUnderANewHandleMeanwhileIsFound) {
    const CK_OBJECT_HANDLE a = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    const CK_OBJECT_HANDLE b = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    const CK_OBJECT_HANDLE c = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    // d is added after init: with room for 8 the call returns only a, b and c, the handles the
    // search began with.
    ASSERT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OK);
    const CK_OBJECT_HANDLE d = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    ASSERT_EQ(session->FindObjects(*slot(), found, 8, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count),
              (std::vector<CK_OBJECT_HANDLE>{a, b, c}));
    session->FindObjectsFinal();

    // The second search starts with d listed. It takes a, then b leaves and again is added under
    // 0x104, the next handle after d's 0x103.
    ASSERT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OK);
    ASSERT_EQ(session->FindObjects(*slot(), found, 1, &count), CKR_OK);
    EXPECT_EQ(std::vector<CK_OBJECT_HANDLE>(found, found + count), std::vector<CK_OBJECT_HANDLE>{a});
    Destroy(b);
    const CK_OBJECT_HANDLE again = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}});
    std::vector<CK_OBJECT_HANDLE> rest;
    // Stops at the first failing call or the first zero count; each call has room for one handle.
    while (session->FindObjects(*slot(), found, 1, &count) == CKR_OK && count > 0)
        rest.push_back(found[0]);
    // c and d come from the start, again after them; b is not reported.
    EXPECT_EQ(rest, (std::vector<CK_OBJECT_HANDLE>{c, d, again}));
    session->FindObjectsFinal();
}

// A caller's array holds exactly ulMaxObjectCount handles: one hit per call, nothing after.
TEST_F(SearchSessionTest, OneAtATimeWritesNothingPastTheMaximum) {
    std::vector<CK_OBJECT_HANDLE> objects;
    for (int i = 0; i < 3; ++i) objects.push_back(Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1}}));
    ASSERT_EQ(session->FindObjectsInit(*slot(), nullptr, 0), CKR_OK);
    // out[1] lies past the maximum of 1, and every call must leave the sentinel there.
    const CK_OBJECT_HANDLE kSentinel = 0xA5A5A5A5;
    std::vector<CK_ULONG> counts;
    std::vector<CK_OBJECT_HANDLE> found;
    for (int call = 0; call < 4; ++call) {
        CK_OBJECT_HANDLE out[2] = {0, kSentinel};
        // count starts at 9 so a call that left it unset would show.
        CK_ULONG count = 9;
        ASSERT_EQ(session->FindObjects(*slot(), out, 1, &count), CKR_OK);
        counts.push_back(count);
        if (count == 1) found.push_back(out[0]);
        EXPECT_EQ(out[1], kSentinel) << "call " << call;
    }
    session->FindObjectsFinal();
    // Three single hits, then 0; the hits come in the order the objects were added.
    EXPECT_EQ(counts, (std::vector<CK_ULONG>{1, 1, 1, 0}));
    EXPECT_EQ(found, objects);
}

TEST_F(SearchSessionTest, SetAttributeOnTokenObjects) {
    FailingStore failing;
    // The slot now writes through failing; the fixture's own store is lent back at the end.
    LendStore(&failing);
    const CK_OBJECT_HANDLE obj = Add<CP11Obj_Data>({{CKA_PRIVATE, &g_false, 1},
                                                    {CKA_TOKEN, &g_true, 1},
                                                    {CKA_LABEL, (void*)"old", 3}});
    // A session without CKF_RW_SESSION must refuse to change a token object and leave the label as
    // it was.
    auto ro = Open(CKF_SERIAL_SESSION);
    CK_ATTRIBUTE label = {CKA_LABEL, (void*)"new", 3};
    EXPECT_EQ(ro->SetAttributeValue(*slot(), obj, &label, 1), CKR_SESSION_READ_ONLY);
    // Exactly the label's 3 bytes, no terminator; it is read through std::string(now, 3).
    char now[3];
    CK_ATTRIBUTE read = {CKA_LABEL, now, 3};
    ASSERT_EQ(session->GetAttributeValue(*slot(), obj, &read, 1), CKR_OK);
    EXPECT_EQ(std::string(now, 3), "old");

    // A change the store refuses (its record, or the flush) is taken back in memory too:
    // every attribute of the template, the private flag with the rest.
    CK_ATTRIBUTE change[] = {label, {CKA_PRIVATE, &g_true, 1}};
    // Each pass arms one step (the record write first, then the flush) and expects its code back.
    // It then disarms the step and checks that both the label and the private flag still hold
    // their old values.
    for (CK_RV* step : {&failing.writeResult, &failing.flushResult}) {
        *step = CKR_DEVICE_MEMORY;
        EXPECT_EQ(session->SetAttributeValue(*slot(), obj, change, 2), CKR_DEVICE_MEMORY);
        *step = CKR_OK;
        ASSERT_EQ(session->GetAttributeValue(*slot(), obj, &read, 1), CKR_OK);
        EXPECT_EQ(std::string(now, 3), "old");
        EXPECT_FALSE(slot()->GetObject(obj)->IsPrivate());
    }
    // With both steps at CKR_OK the same label change goes through.
    EXPECT_EQ(session->SetAttributeValue(*slot(), obj, &label, 1), CKR_OK);
    ASSERT_EQ(session->GetAttributeValue(*slot(), obj, &read, 1), CKR_OK);
    EXPECT_EQ(std::string(now, 3), "new");
    // 0x9999 was never handed out, since the handles start at 0x100 and only a few objects exist.
    EXPECT_EQ(session->SetAttributeValue(*slot(), 0x9999, &label, 1), CKR_OBJECT_HANDLE_INVALID);

    // flag starts at 7 so the write of CK_TRUE is seen.
    CK_BYTE flag = 7;
    EXPECT_EQ(session->GetObjectBoolAttr(*slot(), obj, CKA_TOKEN, &flag), CKR_OK);
    EXPECT_EQ(flag, CK_TRUE);
    // A label is not a boolean, so its value is invalid; a data object has no modulus, so the type
    // is invalid.
    EXPECT_EQ(session->GetObjectBoolAttr(*slot(), obj, CKA_LABEL, &flag), CKR_ATTRIBUTE_VALUE_INVALID);
    EXPECT_EQ(session->GetObjectBoolAttr(*slot(), obj, CKA_MODULUS, &flag), CKR_ATTRIBUTE_TYPE_INVALID);
    LendStore(&store);
}
