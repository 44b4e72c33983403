// A token and a store for slot tests, and the seams that give them, with a clock the test moves,
// to the slots a test makes.
#pragma once

#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "object/CP11ObjBase.h"
#include "runtime/ProcessMutex.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"
#include "store/StoreLayout.h"
#include "tests/common/FakeToken.h"
#include "token/PinInfoRecord.h"

class SlotToken : public FakeToken {
public:
    // Which application answers: 1 "PKCS-15", 2 "QUILLMARK-VZPK", 3 the third one, 0 none.
    int app = 2;
    CK_RV connectResult = CKR_OK;
    std::string userPin = "123456";
    std::string soPin = "87654321";
    CK_FLAGS tokenFlags = 0;
    struct Verify {
        CK_USER_TYPE userType;
        std::string pin;
    };
    std::vector<Verify> verifies;
    int locks = 0;
    // Called as the slot destroys this token.
    std::function<void(const SlotToken&)> onDestroy;

    ~SlotToken() override {
        if (onDestroy) onDestroy(*this);
    }

    int keyPairsAsked = 0;  // the token's key-pair generations, answered with keyPairResult
    CK_RV keyPairResult = CKR_DEVICE_ERROR;

    CK_RV RSAGenerateKeyPair(CK_BYTE, CK_BYTE, CK_ULONG, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                             CK_ULONG*) override {
        ++keyPairsAsked;
        return keyPairResult;
    }
    CK_RV SM2GenerateKeyPair(CK_BYTE, CK_BYTE, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        ++keyPairsAsked;
        return keyPairResult;
    }
    CK_RV ConnectToken() override { return connectResult; }
    CK_RV TestGuoMiMechanism() override { return CKR_OK; }
    // Counted; with OpenMutex also the token's process lock, as the driver takes it.
    CK_RV Lock() override {
        ++locks;
        return m_tokenMutex->IsOpen() ? CTokenBase::Lock() : CKR_OK;
    }
    CK_RV Unlock() override {
        --locks;
        return m_tokenMutex->IsOpen() ? CTokenBase::Unlock() : CKR_OK;
    }
    bool OpenMutex(const std::string& name) { return m_tokenMutex->OpenOrCreate(name) == 0; }
    CK_RV SelectPKIApp(const CK_BYTE* aid, CK_ULONG) override {
        int which = aid[0] == 'Q' ? 2 : (aid[5] == 'P' ? 1 : 3);
        return which == app ? CKR_OK : CKR_FUNCTION_FAILED;
    }
    // Set: every VERIFY answers this, whatever the PIN.
    CK_RV verifyFailure = CKR_OK;
    // What GetPinInfo answers, and the user PIN's tries left it reports.
    CK_RV pinInfoResult = CKR_OK;
    uint8_t userTriesLeft = 5;

    CK_RV VerifyPIN(bool, CK_USER_TYPE userType, const CK_BYTE* pin, CK_ULONG length, uint16_t*) override {
        std::string given(reinterpret_cast<const char*>(pin), length);
        verifies.push_back({userType, given});
        if (verifyFailure != CKR_OK) return verifyFailure;
        const std::string& right = userType == CKU_SO ? soPin : userPin;
        return given == right ? CKR_OK : CKR_PIN_INCORRECT;
    }
    CK_FLAGS GetTokenFlags() override { return tokenFlags; }
    CK_RV GetPinInfo(PinInfoRecord* info) override {
        if (pinInfoResult == CKR_OK) info->bUserPinCurCounter = userTriesLeft;
        return pinInfoResult;
    }
};

class SlotStore : public CStoreBase {
public:
    CK_TOKEN_INFO info{};
    CK_ULONG timeoutMs = 0;
    std::vector<CK_ULONG> loginInfoWrites;
    std::vector<CK_BYTE> attaches;
    int logoffs = 0, clears = 0, detaches = 0, syncs = 0;
    CK_RV deleteResult = CKR_OK;
    std::vector<CK_OBJECT_HANDLE> deleted;
    std::vector<CK_OBJECT_HANDLE> created;
    CK_ULONG nextHandle = 1;

    explicit SlotStore(CTokenBase* token = nullptr, CStoreOwner* owner = nullptr)
        : CStoreBase(token, owner) {
        info.ulMinPinLen = 4;
        info.ulMaxPinLen = 16;
        info.ulFreePublicMemory = info.ulFreePrivateMemory = 100000;
    }
    CK_RV AssignObjectHandle(CP11ObjBase* obj) override { return obj->SetObjId(nextHandle++); }
    CK_RV FlushToToken(CK_ULONG) override { return CKR_OK; }
    CK_RV WritePublicKey(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override { return CKR_OK; }
    int refreshes = 0;
    // Asked at each load of the public area (the take-up of a token); null: CKR_OK.
    std::function<CK_RV()> onRefresh;
    CK_RV RefreshPublicArea() override {
        ++refreshes;
        return onRefresh ? onRefresh() : CKR_OK;
    }
    // Low-level initialisation: the store types handed to Attach; like the token store, a
    // block must name this store's family.
    CK_ULONG storeType = 0x20001;
    std::vector<uint64_t> attachedTypes;
    CK_ULONG GetStoreType() const override { return storeType; }
    CK_RV Attach(LowLevelInitParams* params) override {
        const uint64_t type = params->storeType;  // a packed field: read by value
        attachedTypes.push_back(type);
        return (type >> 16) == (storeType >> 16) ? CKR_OK : CKR_ARGUMENTS_BAD;
    }
    CK_RV GetTokenInfo(CK_TOKEN_INFO* out) override {
        *out = info;
        return CKR_OK;
    }
    CK_RV SetLoginInfo(CK_ULONG flags) override {
        loginInfoWrites.push_back(flags);
        info.flags = flags;
        return CKR_OK;
    }
    CK_RV AttachArea(CK_BYTE isPublic) override {
        attaches.push_back(isPublic);
        return CKR_OK;
    }
    CK_RV GetTimeout(CK_ULONG* out) override {
        *out = timeoutMs;
        return CKR_OK;
    }
    CK_RV OnLogoff() override {
        ++logoffs;
        return CKR_OK;
    }
    int objectDrops = 0;
    void OnObjectsDropped() override { ++objectDrops; }
    CK_RV ClearSegments() override {
        ++clears;
        return CKR_OK;
    }
    CK_RV DetachStore() override {
        ++detaches;
        return CKR_OK;
    }
    CK_RV SyncObjects() override {
        ++syncs;
        return CKR_OK;
    }
    bool viewCurrent = true;
    bool IsViewCurrent() const override { return viewCurrent; }
    CK_RV OpenPrivateSegment() override { return CKR_OK; }
    CK_RV createResult = CKR_OK;
    // What the token's key blocks say of a key slot, for a key given up after a failed write.
    bool slotNamed = false;
    CK_RV slotNamedResult = CKR_OK;
    CK_RV KeySlotNamedOnToken(CK_BYTE, bool* named) override {
        *named = slotNamed;
        return slotNamedResult;
    }
    // As the token store does: what goes before the records, the key a key object sends, the
    // id, and the object listed once stored.
    CK_RV CreateObject(CP11ObjBase* obj, const BeforeRecords& before = nullptr) override {
        return CreateObjects({obj}, before);
    }
    CK_RV CreateObjectPair(CP11ObjBase* pub, CP11ObjBase* prv,
                           const BeforeRecords& before = nullptr) override {
        return CreateObjects({pub, prv}, before);
    }
    CK_RV CreateObjects(const std::vector<CP11ObjBase*>& objs, const BeforeRecords& before) {
        CK_RV rv = before ? before() : CKR_OK;
        for (CP11ObjBase* obj : objs) {
            if (rv == CKR_OK) rv = obj->SendKeyToToken();
            if (rv == CKR_OK) rv = AssignObjectHandle(obj);
        }
        for (CP11ObjBase* obj : objs) obj->DropSentKey();
        // createResult: the records' write fails after what went before them.
        if (rv == CKR_OK) rv = createResult;
        if (rv != CKR_OK) return rv;
        for (CP11ObjBase* obj : objs) {
            if (rv == CKR_OK && GetOwner() != nullptr) rv = GetOwner()->_AddObjToList(obj);
            if (rv == CKR_OK) created.push_back(obj->GetObjId());
        }
        return rv;
    }
    std::vector<CK_OBJECT_HANDLE> labelled;  // stored through CreateLabelledDataObject
    CK_RV CreateLabelledDataObject(CP11ObjBase* obj) override {
        labelled.push_back(obj->GetObjId());
        return CreateObject(obj);
    }
    CK_RV WriteNewObject(CK_ULONG) override { return CKR_OK; }
    CK_RV DeleteObject(CP11ObjBase* obj) override {
        if (deleteResult == CKR_OK) deleted.push_back(obj->GetObjId());
        return deleteResult;
    }
    std::vector<StoreValueRewrite> rewrites;
    CK_RV DeleteObjectWithRewrites(CP11ObjBase* obj, const std::vector<StoreValueRewrite>& r) override {
        rewrites = r;
        return DeleteObject(obj);
    }
    CK_RV WriteObjectToArea(CP11ObjBase*) override { return CKR_OK; }
    // The key-index bounds of the token information record.
    CK_BYTE rsaKeyBound = 8, sm2KeyBound = 8;
    CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE mechanism) override {
        return mechanism == CKM_SM2_KEY_PAIR_GEN ? sm2KeyBound : rsaKeyBound;
    }
};

// Seams for slots made with Seams(): each gets a SlotToken and a SlotStore, and the clock is
// `now`. A test swaps makeToken / makeStore to change what a slot already made gets next.
class SlotFakes {
public:
    SlotToken* token = nullptr;
    SlotStore* store = nullptr;
    int tokenApp = 2;
    CK_RV connectResult = CKR_OK;
    static inline time_t now = 1000000;

    SlotSeams::TokenFactory makeToken = [this](CSlot* slot, const std::string& reader, CK_ULONG kind,
                                               bool) -> std::unique_ptr<CTokenBase> {
        if (kind != 35) return nullptr;
        auto t = std::make_unique<SlotToken>();
        t->app = tokenApp;
        t->connectResult = connectResult;
        (void)slot;
        (void)reader;
        token = t.get();
        return t;
    };
    SlotSeams::StoreFactory makeStore = [this](CSlot* slot, CTokenBase* t,
                                               bool) -> std::unique_ptr<CStoreBase> {
        auto s = std::make_unique<SlotStore>(t, slot);
        store = s.get();
        return s;
    };

    // The fakes outlive every slot made with these.
    SlotSeams Seams() {
        SlotSeams seams;
        seams.token = [this](CSlot* slot, const std::string& reader, CK_ULONG kind, bool first) {
            return makeToken(slot, reader, kind, first);
        };
        seams.store = [this](CSlot* slot, CTokenBase* t, bool first) { return makeStore(slot, t, first); };
        seams.clock = [] { return now; };
        return seams;
    }

    SlotFakes() = default;
    SlotFakes(const SlotFakes&) = delete;
    SlotFakes& operator=(const SlotFakes&) = delete;
};

// Whether another process could take the process lock of that name now: a lock object of its
// own on the same semaphore, as another process has, tried from another thread (TryLock never
// waits).
inline bool ProcessLockFree(const std::string& name) {
    int tried = -1;
    std::thread([&tried, &name] {
        CProcessMutex other;
        if (other.Open(name) != 0) return;
        tried = other.TryLock();
        if (tried == 0) other.Unlock();
    }).join();
    return tried == 0;
}
