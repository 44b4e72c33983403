#include "store/LoginCount.h"

#include "runtime/IpcNames.h"
#include "runtime/IpcRemoval.h"
#include "runtime/ProcessMutex.h"
#include "runtime/MessageLogger.h"
#include "store/CStoreOwner.h"
#include "store/StoreArea.h"
#include "store/StoreMirror.h"

bool LoginCount::Join() {
    const unsigned slot = m_owner ? static_cast<unsigned>(m_owner->GetSlotId()) : 0;
    const std::string name = IpcNames::SlotLoginCount(static_cast<int>(slot));
    // A count removed under this process (ipcrm, the login manager's clean-up) is found again
    // by its name, or made anew, and joined there within the caller's call, as often as a lock
    // finds its set again.
    for (int round = 0; round < CProcessMutex::kFindRounds; ++round) {
        if (!m_loggedIn.IsOpen() && m_loggedIn.OpenOrCreate(name) != 0) {
            HM_LOG_ERROR("store: the count of logged-in processes cannot be opened: the "
                         "private area stays out of the mirror");
            return false;
        }
        const uint64_t removals = IpcRemovalCount();
        if (m_loggedIn.Join() == 0) return true;
        if (IpcRemovalCount() == removals) break;
        m_loggedIn.Close();
    }
    HM_LOG_ERROR("store: this process's login cannot be counted");
    return false;
}

void LoginCount::Leave() {
    if (!m_loggedIn.IsJoined()) return;
    long left = -1;
    if (m_loggedIn.Leave(&left) == 0 && left == 0) DropPrivateMirror();
}

// Only under the area lock and with the count still at 0: a process that logs in meanwhile
// counts itself before it loads the area, under that lock.
void LoginCount::DropPrivateMirror() {
    CShareMemory& seg = m_mirror.Seg(2);
    if (!seg.IsOpen()) return;
    if (!m_prv.dirty.empty() || m_prv.dirDirty) {
        HM_LOG_WARN("store: private changes not yet on the token; the mirror keeps them");
        return;
    }
    if (seg.Lock() != 0) return;
    ShareMemoryLockHolder hold(&seg);
    if (m_loggedIn.Count() != 0) return;
    if (seg.GetChangeCount() != 0) {
        seg.Wipe();
        HM_LOG_INFO("store: nobody is logged in; the private area left the mirror");
    }
    // An emptied mirror is read from the token at the next login anyway.
    CShareMemory& s0 = m_mirror.Seg(0);
    if (s0.IsOpen() && s0.GetSize() >= StoreLayout::kInfoSize && s0.Lock() == 0) {
        ShareMemoryLockHolder holdInfo(&s0);
        m_mirror.ClearPrivateStale();
    }
    ForgetPrivateView();
}

void LoginCount::DropPrivateMirrorIfUnused() {
    CShareMemory& seg = m_mirror.Seg(2);
    if (!seg.IsOpen() || seg.GetChangeCount() == 0) return;
    unsigned slot = m_owner ? static_cast<unsigned>(m_owner->GetSlotId()) : 0;
    if (!m_loggedIn.IsOpen() &&
        m_loggedIn.OpenOrCreate(IpcNames::SlotLoginCount(static_cast<int>(slot))) != 0)
        return;
    if (m_loggedIn.Count() == 0) DropPrivateMirror();
}

void LoginCount::ForgetPrivateView() {
    m_prv.blocks.clear();
    m_prv.TookIn();
    m_prv.read.clear();
    m_prv.loaded = false;
    m_mirror.SetSeen(2, 0);
}
