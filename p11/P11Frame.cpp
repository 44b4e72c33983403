#include "p11/P11Frame.h"

#include "object/CP11ObjBase.h"
#include "p11/PromptPinChanger.h"
#include "p11/VZCSP11Env.h"
#include "runtime/IpcRemoval.h"
#include "store/CStoreBase.h"

namespace p11frame {

VZCSP11Env* Environment() {
    // Before the first fetch starts the slot layer, so that every token a slot makes has it.
    static const bool installed = (PromptPinChanger::Install(), true);
    (void)installed;
    return VZCSP11Env::GetInstance();
}

bool IsInitialized() { return Environment()->GetP11Env()->IsInitialized(); }

CP11SessionManager* Sessions() { return VZCSP11Env::GetInstanceNoInit()->GetSessionManager(); }

CSlotManager* Slots() { return VZCSP11Env::GetInstanceNoInit()->GetSlotManager(); }

namespace {

// The session, then its slot, with the session steps that come between and after.
CK_RV FindTarget(CK_SESSION_HANDLE hSession, unsigned steps, SessionTarget* target) {
    target->handle = hSession;
    CSlot* slot = nullptr;
    target->session = Sessions()->GetSession(hSession, &slot);
    if (!target->session) return CKR_SESSION_HANDLE_INVALID;
    if ((steps & kReadWrite) != 0 && !target->session->IsReadWrite()) {
        return CKR_SESSION_READ_ONLY;
    }
    target->slot = slot;
    if (target->slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if ((steps & kUserLoggedIn) != 0 && !target->slot->IsUserLoggedIn()) {
        return CKR_USER_NOT_LOGGED_IN;
    }
    return CKR_OK;
}

CK_RV LockAndUpdate(SlotScope& lock, CSlot* slot, unsigned steps,
                    const CSlot::ViewTest& staysInProcess = nullptr) {
    // A call that syncs needs a current view; one that does not reads, under the full lock
    // too, the objects this process holds.
    CK_RV rv = lock.TakeForCall(slot, (steps & (kViewOnly | kCipherStep | kKeyStart)) != 0,
                                staysInProcess, (steps & kCheckUpdate) != 0);
    if (rv != CKR_OK) return rv;
    // A cipher step that goes to the token sends its key there, and a start with a token key
    // checks it: the objects first. One that keeps to this process under the full lock (the
    // view was not to be had) syncs nothing, as under the view.
    const bool sync = (steps & kCheckUpdate) != 0 ||
                      ((steps & (kCipherStep | kKeyStart)) != 0 && !lock.IsView() &&
                       (!staysInProcess || !staysInProcess()));
    if (!sync) return CKR_OK;
    // Where another call of the shared state waits for a claim of the interface held outside
    // it, this one waits for that claim before its first step, within its own bound.
    rv = slot->JoinClaimWait();
    return rv != CKR_OK ? rv : slot->CheckUpdate();
}

// How often a frame whose lock or sync met a removal of the user's shared objects (or another
// user's object at one of their keys) joins the others again and tries once more: removals
// may come in bursts, as from ipcrm in a loop.
constexpr int kRejoinAttempts = 3;

// True when the attempt that began at the removal count `removals` met a removal and failed,
// or went on (each lock found its set again) while the removal parted this process from the
// others (its slot segment went too): what it held is let go, the process joins the others
// again (or only found its objects again), and the caller tries once more.
bool JoinAgainAfter(CK_RV rv, uint64_t removals, int round, SlotScope& lock) {
    if (round >= kRejoinAttempts || IpcRemovalCount() == removals) return false;
    if (rv == CKR_OK && !Slots()->PartedByRemovals()) return false;
    lock.Release();
    Slots()->RejoinIfIpcRemoved();
    return true;
}

// A start keeps to this process with a session object of its own, which no sync changes, or
// with a token key while the view is current. Asked under the slot's thread lock.
bool StartStaysInProcess(const SessionTarget& target, CK_OBJECT_HANDLE key) {
    const CP11ObjBase* object = target.slot->GetObject(key);
    if (object != nullptr && !object->IsOnToken()) return true;
    const CStoreBase* store = target.slot->GetStore();
    return store != nullptr && store->IsViewCurrent();
}

}  // namespace

CK_RV FindSession(CK_SESSION_HANDLE hSession, SessionTarget* target) {
    return FindTarget(hSession, 0, target);
}

CK_RV SlotFrame::Enter(CK_SLOT_ID slotID, unsigned steps, CK_RV missingSlot) {
    Environment();  // the slot layer starts (or is tried) before any slot lock is taken
    if ((steps & kNeedsInit) != 0 && !IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Slots()->RejoinIfIpcRemoved();
    slot = Slots()->GetSlot(slotID);
    if (slot == nullptr) return missingSlot;
    if ((steps & kSlotOnly) != 0) return CKR_OK;
    // The lock or the sync found a set or segment removed: found again, or the process joins
    // the others again; then it tries once more.
    CK_RV rv = CKR_OK;
    for (int round = 0;; ++round) {
        const uint64_t removals = IpcRemovalCount();
        MarkIpcRemovalsSeen();
        rv = LockAndUpdate(m_lock, slot, steps);
        if (!JoinAgainAfter(rv, removals, round, m_lock)) return rv;
    }
}

CK_RV SessionFrame::Enter(CK_SESSION_HANDLE hSession, unsigned steps, CK_OBJECT_HANDLE key) {
    Environment();  // as in SlotFrame::Enter
    if ((steps & kNeedsInit) != 0 && !IsInitialized()) return CKR_CRYPTOKI_NOT_INITIALIZED;
    Slots()->RejoinIfIpcRemoved();
    CK_RV rv = FindTarget(hSession, steps, &target);
    if (rv != CKR_OK) return rv;
    // Asked under the slot's thread lock, where the session and this process's objects hold
    // still.
    CSlot::ViewTest staysInProcess;
    if ((steps & kCipherStep) != 0)
        staysInProcess = [this] { return target.session->CipherStaysInProcess(*target.slot); };
    if ((steps & kKeyStart) != 0)
        staysInProcess = [this, key] { return StartStaysInProcess(target, key); };
    // As in SlotFrame::Enter; a session of a token taken up again is gone by then.
    for (int round = 0;; ++round) {
        const uint64_t removals = IpcRemovalCount();
        MarkIpcRemovalsSeen();
        rv = LockAndUpdate(m_lock, target.slot, steps, staysInProcess);
        if (!JoinAgainAfter(rv, removals, round, m_lock)) break;
        rv = FindTarget(hSession, steps, &target);
        if (rv != CKR_OK) return rv;
    }
    // Operations a call of this session ended while it could not hold the slot end now.
    if (m_lock.IsHeld()) target.session->EndOperationsDue();
    // The lock may have taken up a token that replaced the session's one: the session ended.
    if (rv == CKR_OK && target.session->TokenEpoch() != target.slot->TokenEpoch())
        rv = CKR_SESSION_HANDLE_INVALID;
    if (rv != CKR_OK || (steps & kReadState) == 0) return rv;
    return SessionState(target, &state);
}

void SessionFrame::EndOperation(CK_ULONG op) {
    if (!target.session) return;
    if (m_lock.IsHeld())
        target.session->EndOperation(op);
    else
        target.session->EndOperationLater(op);
}

CK_RV SessionState(const SessionTarget& target, CK_STATE* state) {
    CK_SESSION_INFO info{};
    CK_RV rv = target.slot->GetSessionState(target.Ref(), &info);
    *state = info.state;
    return rv;
}

}  // namespace p11frame
