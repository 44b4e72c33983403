// One reader slot and the token in it: the slot lock shared by all processes, the token
// driver and the store it owns, the login state with its idle time-out, the PIN cache and the
// slot's PKCS#11 objects (the slot owns them). Pieces of their own hold the token and store
// (SlotTokenHolder), the login state (SlotLoginState), the object list, the PIN cache, the
// object factory and the key generator; the slot keeps the locks, the presence of the token and the public face.
#pragma once

#include <atomic>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "object/CSlotContext.h"
#include "runtime/CallClock.h"
#include "runtime/SecureBytes.h"
#include "runtime/TurnMutex.h"
#include "runtime/pkcs11.h"
#include "slot/SlotEvent.h"
#include "slot/SlotKeyGenerator.h"
#include "slot/SlotLoginState.h"
#include "slot/SlotObjectFactory.h"
#include "slot/SlotObjectList.h"
#include "slot/SlotPinCache.h"
#include "slot/SlotSeams.h"
#include "slot/SlotSessionRef.h"
#include "slot/SlotTokenHolder.h"
#include "store/CStoreBase.h"
#include "store/CStoreOwner.h"

class CTokenBase;
class CStoreBase;
class CP11ObjBase;
class CP11Obj_Container;
class CProcessMutex;
class OtherClaimWait;
class SlotHost;
struct LowLevelInitParams;

class CSlot : public CSlotContext, public CStoreOwner {
public:
    using ObjList = CStoreOwner::ObjList;
    enum LoginState : CK_ULONG {
        LOGIN_GUEST = SlotLoginState::kGuest,
        LOGIN_SO = SlotLoginState::kSO,
        LOGIN_USER = SlotLoginState::kUser
    };

    using TokenFactory = SlotSeams::TokenFactory;
    using StoreFactory = SlotSeams::StoreFactory;
    using Clock = SlotSeams::Clock;
    // What the layers above the slot add to every token a slot makes (the PKCS#11 layer installs
    // its step of the prompt app here); null: nothing.
    using TokenSetup = SlotTokenHolder::TokenSetup;
    static void SetTokenSetup(TokenSetup setup) { SlotTokenHolder::SetTokenSetup(setup); }

    // A token and a store that someone else owns, lent to a slot made around them (the object
    // and session tests, the benchmarks). With a token the slot starts as one with a present,
    // recognised token; it never frees either.
    struct BorrowedParts {
        CTokenBase* token = nullptr;
        CStoreBase* store = nullptr;
        LoginState login = LOGIN_GUEST;
    };

    // host: the manager that made the slot (null: none, for unit tests). seams: how it makes
    // its token and store and reads the time (empty members: the production ones).
    CSlot(CK_SLOT_ID slotId, const std::string& name, bool firstProcess, SlotHost* host = nullptr,
          SlotSeams seams = {});
    explicit CSlot(CK_SLOT_ID slotId) : CSlot(slotId, std::string(), false) {}
    CSlot(CK_SLOT_ID slotId, const BorrowedParts& parts);
    ~CSlot() override;

    // ---- the context its objects see ------------------------------------------------------
    CObjectStore* GetObjectStore() const override;
    void ForEachObject(const ObjectVisitor& visit) const override;

    // ---- lifecycle ------------------------------------------------------------------------
    // Finds the token of the reader: a claim of its interface held outside this shared state is
    // not waited for, nor the slot's lock past a bound (the next call that needs the token
    // connects it, ConnectAgainIfDue).
    CK_RV Initialize(const char* readerName, CK_ULONG deviceKind);
    void Reset(CK_SLOT_ID slotId, const std::string& name, bool firstProcess);
    CK_ULONG GetStoreType(CK_ULONG deviceKind);
    CK_RV OnSlotEvent(const SlotEvent& event);
    CK_RV CheckUpdate();
    void _Clear(bool removed) { _Clear(removed, removed); }
    // freeSegments: also free the store's shared segments (only the process that handled the
    // removal); otherwise the store is only detached.
    void _Clear(bool removed, bool freeSegments);
    // For a process that joins the others again after its shared objects were removed: the
    // slot's lock is found again by its name, and the slot lets go of its token as if removed
    // (Initialize takes it up again from the new slot table).
    void LeaveSharedState();
    // Where the slot holds no token (none, or one let go without a connection due) while the
    // device `readerName` (empty: the device the slot was last given) is among `onBus` (device
    // names with their kinds): the slot lists the token and the next call that needs it
    // connects it (ConnectAgainIfDue). The device so found on the bus, empty when none; *marked
    // tells whether the slot was marked.
    std::string TakeUpAtNextHold(const std::map<std::string, uint8_t>& onBus,
                                 const std::string& readerName, bool* marked);
    CK_RV DestroyTokenMutex();

    // ---- lock and idle time-out ----------------------------------------------------------
    // This process's thread lock of the slot, then the lock shared by all processes.
    CK_RV Lock();
    void Unlock();
    // For a call that reads and changes only this process's view of the slot: takes the thread
    // lock alone and returns true when that view is current (no change counter moved, nothing
    // shared is due, no idle timer has run out; a guest or a user, not a security officer) and
    // staysInProcess, asked under the thread lock, agrees; otherwise takes nothing and returns
    // false, and the caller takes Lock. A hold logs and restarts the idle timer as Lock does.
    // needCurrent false: for a call that will not sync (no CheckUpdate) and does no shared work,
    // which under Lock would read the very same objects; the view need not be current then.
    // UnlockView ends a hold LockView took.
    using ViewTest = std::function<bool()>;
    bool LockView(const ViewTest& staysInProcess = nullptr, bool needCurrent = true);
    void UnlockView();
    // The hold a call's frame takes: with viewOnly the thread lock alone where LockView's tests
    // pass (*view true; UnlockView ends it), else the full lock as Lock (Unlock ends it). The
    // thread lock is waited for once, in turn with the other threads. While another call of
    // this shared state waits for a claim of the token's interface held outside the state, the
    // wait for either lock ends at the call's bound after its start (CallClock::Start):
    // CKR_DEVICE_ERROR, nothing held, nothing sent. CKR_CANT_LOCK as Lock.
    CK_RV LockForCall(bool viewOnly, const ViewTest& staysInProcess, bool needCurrent, bool* view);
    // Under the full lock, before anything of the call reaches the token: where another call of
    // this shared state waits for a claim of the interface held outside it, this call waits for
    // that claim too, until its own bound, before it does anything else (so a call whose steps
    // would not all need the token never runs on once the others gave up: its next step would
    // begin a wait of its own). CKR_DEVICE_ERROR when the claim was not had, nothing sent.
    CK_RV JoinClaimWait();
    // 1 timed out, 0 not, 2 no timer applies.
    CK_ULONG IsTokenTimeout();
    // The same answer without the slot lock, so it neither waits for a busy slot nor logs
    // anyone off (the next Lock does that): read from the login state alone, with the store's
    // time-out as the slot read it when it last took or gave back its lock.
    CK_ULONG PeekTokenTimeout() const;
    // Back to guest: stops the timer, wipes the PIN cache, tells the store and deletes the
    // private objects (when the caller's outermost hold of the slot ends, for a caller that
    // holds it: it may still use them until then). The next login loads the token's again.
    void Logoff() override;
    // Deletes every object (the last C_Finalize); the next sync loads the token's again.
    void DropAllObjects();
    bool ResetTimeout();

    // ---- information ----------------------------------------------------------------------
    // Under a lock of its own, which nothing holds for long: the caller never waits for a
    // holder of the slot, who may wait for the token.
    CK_RV GetInfo(CK_SLOT_INFO* info) const;
    CK_RV GetSessionState(const SlotSessionRef& session, CK_SESSION_INFO* info) const;
    const std::string& GetName() const { return m_strName; }
    CK_SLOT_ID GetSlotId() const override { return m_slotId; }
    CTokenBase* GetToken() const override { return m_token.Token(); }
    CStoreBase* GetStore() const { return m_token.Store(); }
    void* GetPinArea() override { return &m_pinArea; }
    bool IsTokenPresent() const { return m_bTokenPresent; }
    // Counts the tokens the slot has let go (it left, or the slot took up another): a session
    // opened under one count ends with it and never acts on a token that came later.
    uint64_t TokenEpoch() const { return m_tokenEpoch.load(std::memory_order_acquire); }
    bool IsTokenRecognized() const { return m_bTokenRecognized; }
    bool IsTokenValid() const { return !m_bNotUsable; }
    // What a call that needs a token it lacks answers: CKR_DEVICE_ERROR while the token is
    // present but could not be connected (another program held its interface past the call's
    // wait; nothing was sent), else CKR_TOKEN_NOT_PRESENT.
    CK_RV NoTokenResult() const {
        return m_bTokenPresent && m_connectDue ? CKR_DEVICE_ERROR : CKR_TOKEN_NOT_PRESENT;
    }
    // Present, recognised and with a driver: what every operation on the token first needs.
    bool IsTokenUsable() const {
        return IsTokenPresent() && IsTokenRecognized() && GetToken() != nullptr;
    }
    bool IsGuest() const { return m_login.IsGuest(); }
    bool IsUserLoggedIn() const override { return m_login.Get() == LOGIN_USER; }
    bool IsSO() const { return m_login.Get() == LOGIN_SO; }
    CK_ULONG GetLoginState() const { return m_login.Get(); }
    CK_ULONG GetStoreTypeValue() const { return m_ulStoreType; }

    // ---- login and PIN cache --------------------------------------------------------------
    CK_RV LoginToToken(CK_USER_TYPE userType, const CK_BYTE* pin, CK_ULONG pinLength);
    CK_RV LoginToToken(CK_USER_TYPE userType);
    CK_RV LoginAndChgPin(CK_USER_TYPE userType, const CK_BYTE* oldPin, CK_ULONG oldLength,
                         const CK_BYTE* newPin, CK_ULONG newLength);
    bool IsPinLenValid(const CK_BYTE* pin, CK_ULONG length);
    void CacheUDesPin(const CK_BYTE* pin, CK_ULONG length) { m_pinCache.Cache(pin, length); }
    CK_RV EncryptUDesPin(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) {
        return m_pinCache.Encrypt(data, length, out, outLength);
    }
    void SetUDesPin(const CK_BYTE* data, CK_ULONG size) { m_pinCache.Store(data, size); }
    CK_RV DecryptUDesPin(const CK_BYTE* data, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) {
        return m_pinCache.Decrypt(data, length, out, outLength);
    }
    SecureBytes CopyCachedPin() const { return m_pinCache.CopyCached(); }
    SecureBytes GetUDesPin() { return m_pinCache.Plain(); }
    // Verifies the cached PIN on the token again; the login state stays as it is.
    CK_RV VerifyCachedPin();
    // Also clears the copy the slot manager keeps in the shared slot table.
    void ClearUDesPin();
    CK_RV CallIgnoredOp(CK_ULONG value);

    // ---- token operations -----------------------------------------------------------------
    // sessionCount: the sessions open on this slot (the caller's session manager knows them).
    CK_RV PKIInitToken(const CK_BYTE* pin, CK_ULONG pinLength, const CK_BYTE* label, CK_ULONG sessionCount);
    CK_RV LowLevelPKIInitToken(const LowLevelInitParams* params, CK_ULONG sessionCount);
    // Passed unchanged to the token's raw command pass-through.
    CK_RV TransmitAPDU(const CK_BYTE* command, CK_ULONG commandLength, CK_BYTE* response,
                       CK_ULONG* responseLength, CK_ULONG mode, const CK_BYTE* key, CK_BYTE keyLength);

    // ---- objects --------------------------------------------------------------------------
    CK_RV CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                       const SlotSessionRef* session);
    CK_RV CreateSecretKeyObject(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl,
                                CK_ULONG count, CP11ObjBase** obj) {
        return m_factory.CreateGeneratedSecretKey(mechanism, tmpl, count, obj);
    }
    CK_RV _AddObjToList(CP11ObjBase* obj) override;
    CP11ObjBase* GetObject(CK_OBJECT_HANDLE handle) const override { return m_objects.Find(handle); }
    // A private object of the handle went with a log-off: the handle asks for a login, as the
    // object itself would. onToken tells whether it was a token object (back at the next login).
    bool IsLoggedOffObject(CK_OBJECT_HANDLE handle, bool* onToken = nullptr) const {
        return m_objects.WasDeletedPrivate(handle, onToken);
    }
    ObjList& GetObjList() override { return m_objects.Map(); }
    CSlotContext* GetObjectContext() override { return this; }
    CK_RV DestroyObject(CK_OBJECT_HANDLE handle, const SlotSessionRef* session);
    CK_RV UpdateObject(CP11ObjBase* obj) override;
    HandleMark RaiseHandleMark(bool privateRange, const HandleMark& seen) override;
    HandleBook& GetHandleBook() override;
    bool RemoveObject(CP11ObjBase* obj) { return m_objects.Remove(obj); }
    // Deletes every object whose CKA_ID equals the given object's (same length and bytes),
    // except the handles in `keep` (the unwrapping key, the objects just made).
    CK_RV DelExchangeKey(CK_OBJECT_HANDLE handle, const std::set<CK_OBJECT_HANDLE>& keep = {});
    // Destroys the session objects of one session (CK_INVALID_HANDLE: of every session) when
    // it closes; token objects stay.
    void DestroySessionObjects(CK_SESSION_HANDLE session) { m_objects.DestroySessionObjects(session); }
    // The token key slot of an SM2 private key, and its roll-back (see SlotObjectFactory).
    static CK_BYTE Sm2PrivateKeySlot(const CP11ObjBase* obj) {
        return SlotObjectFactory::Sm2PrivateKeySlot(obj);
    }
    void WipeUnusedSm2KeySlot(CK_BYTE keyIndex, const CK_BYTE* point, CK_ULONG pointLength) {
        m_factory.WipeUnusedSm2KeySlot(keyIndex, point, pointLength);
    }
    CK_RV DelOldObjs(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV checkCKIDLastByte();
    CK_RV AttachArea(bool publicArea);

    // ---- key generation -------------------------------------------------------------------
    CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pubTmpl,
                          CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount,
                          CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* prvHandle,
                          const SlotSessionRef* session) {
        return m_keyGen.GenerateKeyPair(mechanism, pubTmpl, pubCount, prvTmpl, prvCount, pubHandle,
                                        prvHandle, session);
    }
    CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      CK_OBJECT_HANDLE* handle, const SlotSessionRef* session) {
        return m_keyGen.GenerateKey(mechanism, tmpl, count, handle, session);
    }
    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length, CK_BYTE* keyIndex) const override;
    CK_RV GetFreeRSAKeyIndex(CK_BYTE* keyIndex) const override;
    CK_RV GetFreeSM2KeyIndex(CK_BYTE* keyIndex) const override;

    // ---- key containers -------------------------------------------------------------------
    CP11Obj_Container* GetContainer(CK_ULONG objId) const override;
    CP11Obj_Container* GetContainer(const std::string& name) const;
    CP11Obj_Container* GetContainer(const std::string& name) override;
    CP11Obj_Container* GetContainer(CK_ULONG objId) override;
    std::set<std::string> GetContainerList() const;
    bool IsContainerExist(const std::string& name) const;
    CK_RV CreateContainer(const std::string& name, CP11Obj_Container** container);
    // A container object from a template, by the slot's object factory.
    CK_RV _objCreateContainer(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
        return m_factory._objCreateContainer(tmpl, count, obj);
    }
    CK_RV DeleteContainer(const std::string& name);

    // ---- what the store needs ---------------------------------------------------------------
    bool IsLockedByCaller() const override;
    void SendSlotEvent(CK_ULONG event, CK_ULONG param) override;

private:
    // Tests reach the state that only login, events and loads change in a running slot.
    friend class SlotTestPeer;

    // No usable token until Initialize gets one. Called under the slot lock.
    void MarkNoToken();
    // The bound of a call's wait for the slot's locks: from `start` on, until the call's bound
    // after it, then given up while a claim of the interface is waited for (ClaimWaitedForNow).
    WaitBound CallBound(uint64_t start) const;
    // Another call of this shared state was refused the claim of the device's interface just
    // now (asked without any lock of the slot).
    bool ClaimWaitedForNow() const;
    // The thread lock held: the process lock and the token's hold (Lock's second half); with a
    // bound, CKR_DEVICE_ERROR where the wait gave up (the thread lock is then let go too).
    CK_RV LockProcess(uint64_t start, const WaitBound* bound);
    // The thread lock held: whether LockView's tests pass; the view's hold begun where they do.
    bool ViewServes(const ViewTest& staysInProcess, bool needCurrent);
    // The device last given: its record of a claim (m_claimWait). Under the thread lock.
    void NoteReader(const char* readerName);
    // Logs a call that gave up waiting for the slot beside a claim held outside the state.
    void LogGivenUp(uint64_t start) const;
    // The slot's lock shared by all processes, found or made on first need; under the thread
    // lock.
    void MakeSlotMutex();
    // forCall: a call that needs the token connects it, waiting for a claim held elsewhere as
    // long as a call does.
    CK_RV Initialize(const char* readerName, CK_ULONG deviceKind, bool forCall);
    // Under the thread lock, where Initialize could not have the lock shared by all processes:
    // the slot keeps the device for the next hold to take up (ConnectAgainIfDue), its old
    // token's sessions end, and it offers no token until then.
    void ConnectAtNextHold(const char* readerName, CK_ULONG deviceKind);
    // Initialize's lock of the slot shared by all processes: the mutex's code, or
    // kHolderWaitsForClaim where a token is being found and the holder waits for a claim of
    // the interface held outside this shared state, kLockBusyOnFind where it could not be had
    // within the bound of finding a token.
    static constexpr int kHolderWaitsForClaim = 100;
    static constexpr int kLockBusyOnFind = 101;
    int LockToInitialize(const char* readerName, bool forCall);
    CK_RV AttachStore(CK_ULONG deviceKind);
    // Under the caller's outermost hold: a token whose connection was refused (another program
    // held its interface) or that Initialize could not lock for, or that the token tells was
    // replaced, is taken up again as on its arrival; a replaced token's sessions end with the
    // old one.
    void ConnectAgainIfDue();
    CK_RV EnterLoginState(CK_USER_TYPE userType);
    CK_RV StoreNewTokenObject(std::unique_ptr<CP11ObjBase> obj, CK_ULONG cls, CK_OBJECT_HANDLE* handle);
    // The private objects a log-off left for the end of the caller's outermost hold.
    void DropPrivateObjectsAtLastUnlock();

    SlotHost* const m_host;
    // Every member set: the constructor fills the empty ones with the production choices.
    const SlotSeams m_seams;
    SlotLoginState m_login{m_seams.clock};
    CK_ULONG m_ulStoreType = 0;
    // Read without the thread lock (logs, event checks) while a re-initialisation writes it.
    std::atomic<CK_SLOT_ID> m_slotId{0};
    std::string m_strName;
    // The device the last Initialize was given, to connect it again.
    std::string m_readerName;
    CK_ULONG m_deviceKind = 0;
    // The next outermost hold connects the token: the last Initialize could not (its interface
    // refused, or its store not read while another program held the interface), or could not
    // have the slot's lock for it. While the token is present, the calls that need it fail with
    // CKR_DEVICE_ERROR until a connection succeeds.
    bool m_connectDue = false;
    // Written under the slot lock and m_infoMutex, read under m_infoMutex alone.
    CK_SLOT_INFO m_slotInfo{};
    mutable std::mutex m_infoMutex;
    // Written under the slot lock; atomic because the slot list reads them holding only the
    // slot map's mutex.
    std::atomic<bool> m_bTokenPresent{false};
    std::atomic<uint64_t> m_tokenEpoch{0};
    std::atomic<bool> m_bTokenRecognized{false};
    std::atomic<bool> m_bNotUsable{false};
    // Made by the first Initialize, under the thread lock, and kept until the slot goes; other
    // threads may already be asking for the slot meanwhile, so they read the pointer atomically.
    std::unique_ptr<CProcessMutex> m_slotMutexOwner;
    std::atomic<CProcessMutex*> m_pSlotMutex{nullptr};
    // Taken before m_pSlotMutex by Lock, alone by LockView: the threads of this process take
    // turns on the slot's fields either way, in the order they came.
    TurnMutex m_threadLock;
    // The shared state's record of a claim of the interface of the device last given
    // (OtherClaimWait::Of, never freed; null: none given): read by threads waiting for the slot.
    std::atomic<OtherClaimWait*> m_claimWait{nullptr};
    bool m_bFirstProcess = false;
    SlotObjectList m_objects;
    // A log-off happened inside a hold of the slot: its private objects go when it ends.
    bool m_dropPrivate = false;
    SlotPinCache m_pinCache;
    SlotObjectFactory m_factory{*this};
    SlotKeyGenerator m_keyGen{*this};
    SlotTokenHolder m_token{*this, m_seams, m_host};
    SecureBytes m_pinArea;
};
