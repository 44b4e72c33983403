// Keeping the owner's token objects in step with the mirrors: whether anything moved, which
// areas to reload, and the loader over their blocks.
#include "object/CP11ObjBase.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "store/StoreLoader.h"

// Every writer of the change counters and of the ahead mark holds the slot lock. The caller
// holds it too, or (from IsViewCurrent) only the owner's thread lock, so they are read
// atomically and without the segment locks. Equal to what this process last saw they promise the
// same view the full pass below would keep; a writer elsewhere that has not finished comes after
// a caller that finds the view current, which reads nothing else of the mirrors.
bool CBuddyStore::ViewCurrent() const {
    if (m_mirror.IsStale() || m_mirror.ReloadDue(true) || !IsPublicAreaOpen() || !IsAttached() ||
        !m_pub.loaded)
        return false;
    if (!m_mirror.SeenCurrent(0) || !m_mirror.SeenCurrent(1)) return false;
    if (m_flush.MirrorAheadOfToken()) return false;
    if (!m_pOwner->IsUserLoggedIn()) return true;
    return !m_mirror.ReloadDue(false) && m_login.IsJoined() && m_prv.loaded &&
           m_mirror.SeenCurrent(2);
}

// Called holding only the owner's thread lock, while writers in other processes may be at work.
// An owner logged in, or still counted as logged in, or with the private mirror in view has
// shared work to do (reload or drop the mirror, leave the count), which needs the slot lock.
bool CBuddyStore::IsViewCurrent() const {
    if (m_pOwner == nullptr || m_pOwner->IsUserLoggedIn() || m_login.IsJoined()) return false;
    if (m_mirror.Seg(2).IsOpen() && m_mirror.Seg(2).GetChangeCount() != 0) return false;
    return ViewCurrent();
}

CK_RV CBuddyStore::LoadObjects() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (ViewCurrent()) {
        if (!m_pOwner->IsUserLoggedIn()) m_login.DropPrivateMirrorIfUnused();
        return CKR_OK;
    }
    if (m_mirror.IsStale()) DetachStore();
    // An area no process could read yet is read again now.
    if (!IsPublicAreaOpen() || m_mirror.Seg(1).GetChangeCount() == 0) {
        CK_RV rv = AttachPublicArea(true);
        if (rv != CKR_OK) return rv;
    }
    // Checked after the attach too: a process that just joined the mirrors must not show what
    // a dead writer left there.
    if (IsPublicAreaOpen() && m_mirror.Seg(0).Lock() == 0) {
        bool ahead = false;
        {
            ShareMemoryLockHolder hold(&m_mirror.Seg(0));
            ahead = m_flush.MirrorAheadOfToken();
        }
        if (ahead) {
            CK_RV rv = ReattachFromToken();
            if (rv != CKR_OK) return rv;
        }
    }
    RefreshArea(0);
    if (!IsAttached()) return CKR_TOKEN_NOT_RECOGNIZED;
    BlockCache pubBefore = GetBlockCache(true), prvBefore = GetBlockCache(false);
    bool pubReloaded = false, prvReloaded = false;
    if ((RefreshArea(1) || m_mirror.ReloadDue(true)) && m_pub.loaded) {
        m_mirror.SetReloadDue(true, false);
        pubReloaded = true;
    }
    if (m_pOwner->IsUserLoggedIn()) {
        if (!m_mirror.Seg(2).IsOpen() || m_mirror.Seg(2).GetChangeCount() == 0 ||
            !m_login.IsJoined())
            AttachPrivateArea();
        if (m_login.IsJoined() && (RefreshArea(2) || m_mirror.ReloadDue(false)) &&
            m_prv.loaded) {
            m_mirror.SetReloadDue(false, false);
            prvReloaded = true;
        }
    } else {
        m_login.DropPrivateMirrorIfUnused();
    }
    return StoreLoader::Apply(m_pOwner, pubReloaded ? &GetBlockCache(true) : nullptr, pubBefore,
                              prvReloaded ? &GetBlockCache(false) : nullptr, prvBefore);
}
