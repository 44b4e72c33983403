// Keeping the owner's token objects in step with the mirrors: whether anything moved, which
// areas to reload, and the loader over their blocks.
#include <cstring>
#include <vector>

#include "object/CP11ObjBase.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "store/InfoRecord.h"
#include "store/StoreLoader.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

// Every writer of the change counters and of the ahead mark holds the slot lock. The caller
// holds it too, or (from IsViewCurrent) only the owner's thread lock, so they are read
// atomically and without the segment locks. Equal to what this process last saw they promise the
// same view the full pass below would keep; a writer elsewhere that has not finished comes after
// a caller that finds the view current, which reads nothing else of the mirrors.
bool CBuddyStore::ViewCurrent() const {
    if (m_mirror.IsStale() || m_mirror.ReloadDue(true) || !IsPublicAreaOpen() || !IsAttached() ||
        !m_pub.loaded || m_check.AnyChangedUnder())
        return false;
    if (!m_mirror.SeenCurrent(0) || !m_mirror.SeenCurrent(1)) return false;
    if (m_flush.MirrorAheadOfToken()) return false;
    // A claim of the interface by a process outside this shared state: the token is read.
    if (m_pToken->OtherClaimsSeen() != m_otherClaimsFollowed) return false;
    if (!m_pOwner->IsUserLoggedIn()) return true;
    return !m_mirror.ReloadDue(false) && PrivateBlocksInView();
}

// Called holding only the owner's thread lock, while writers in other processes may be at work.
// A logged-in owner's view is current as the full pass would find it (counted, private area
// loaded and seen current). A guest still counted as logged in, or with the private mirror in
// view, has shared work to do (drop the mirror, leave the count), which needs the slot lock.
bool CBuddyStore::IsViewCurrent() const {
    if (m_pOwner == nullptr) return false;
    if (m_pOwner->IsUserLoggedIn()) return ViewCurrent();
    if (m_login.IsJoined()) return false;
    if (m_mirror.Seg(2).IsOpen() && m_mirror.Seg(2).GetChangeCount() != 0) return false;
    return ViewCurrent();
}

// Every writer flushes before it lets go of the slot lock, so a mirror not marked ahead holds
// the token's bytes. Only what no writer makes is compared (a block that does not parse, an
// entry that leaves its area): the token may hold such things itself, and the common path reads
// nothing from the token.
bool CBuddyStore::MirrorDamaged(bool isPublic) {
    if (m_mirror.AheadMarked() || (!isPublic && m_mirror.PrivateStaleMarked())) return false;
    const size_t dirOffset = isPublic ? kPublicDirOffset : kPrivateDirOffset;
    const size_t dirSize = isPublic ? kPublicDirSize : kPrivateDirSize;
    std::vector<uint8_t> mirrorDir(dirSize);
    {
        CShareMemory& s0 = m_mirror.Seg(0);
        if (!s0.IsOpen() || s0.GetSize() < kInfoSize || s0.Lock() != 0) return false;
        ShareMemoryLockHolder hold(&s0);
        memcpy(mirrorDir.data(), s0.GetData() + dirOffset, dirSize);
    }
    const uint32_t areaSize = isPublic ? m_infoRecord.publicSize : m_infoRecord.privateSize;
    bool suspect = false;
    for (size_t i = 0; i < dirSize && !suspect; i += sizeof(DirEntry)) {
        DirEntry e;
        memcpy(&e, mirrorDir.data() + i, sizeof(e));
        suspect = e.length != 0 && uint32_t{e.offset} + e.length > areaSize;
    }
    std::vector<std::pair<uint32_t, const SecureBytes*>> blocks;
    for (const auto& b : GetBlockCache(isPublic)) {
        const CK_BYTE* block = b.second.data();
        const CK_ULONG size = b.second.size();
        CK_ULONG id = 0;
        CK_ATTRIBUTE cls{};
        if (!BlockRecordsWellFormed(block, kBlockIdSize, size) ||
            !GetObjIdFromBlock(block, size, &id) || id == 0 ||
            !FindAttrInBlock(block, size, CKA_CLASS, &cls))
            blocks.emplace_back(b.first, &b.second);
    }
    if (!suspect && blocks.empty()) return false;
    // The directory is compared in either case: garbage entries point at bytes that parse no
    // better.
    uint8_t tokenInfo[kInfoSize];
    if (InfoRecord::ReadFile(m_pToken, tokenInfo) != CKR_OK) return false;
    bool damaged = memcmp(mirrorDir.data(), tokenInfo + dirOffset, dirSize) != 0;
    const uint16_t fid = m_pToken->GetStoreFileID(isPublic ? 1 : 2);
    if (!damaged && !blocks.empty() && m_pToken->cmdSelectFile(fid) != CKR_OK) return false;
    for (size_t i = 0; i < blocks.size() && !damaged; ++i) {
        SecureBytes onToken(blocks[i].second->size());
        if (m_pToken->cmdReadBinary(fid, onToken.data(), blocks[i].first, onToken.size()) !=
            CKR_OK)
            return false;
        damaged = onToken != *blocks[i].second;
    }
    if (damaged)
        HM_LOG_WARN("store: the %s mirror differs from the token", isPublic ? "public" : "private");
    return damaged;
}

CK_RV CBuddyStore::LoadObjects() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (ViewCurrent()) {
        if (!m_pOwner->IsUserLoggedIn()) m_login.DropPrivateMirrorIfUnused();
        return CKR_OK;
    }
    LetGoOfRemadeSegments();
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
            CK_RV rv = ReloadFromToken();
            if (rv != CKR_OK) return rv;
        }
    }
    if (m_pOwner->IsUserLoggedIn() && IsPublicAreaOpen() && m_mirror.PrivateStaleMarked()) {
        // Another process reloaded the mirrors while not logged in: the private area's bytes
        // are this login's to read again (or the whole token, where it changed since), before
        // either area is taken in below.
        CK_RV rv = ReloadMarkedPrivateArea();
        if (rv != CKR_OK) return rv;
    }
    DropChangedObjects();
    const bool infoReloaded = RefreshArea(0);
    if (!IsAttached()) return CKR_TOKEN_NOT_RECOGNIZED;
    bool pubReloaded = false, prvReloaded = false;
    if ((RefreshArea(1) || m_mirror.ReloadDue(true)) && m_pub.loaded) {
        m_mirror.SetReloadDue(true, false);
        pubReloaded = true;
    }
    if (m_pOwner->IsUserLoggedIn()) {
        if (!m_mirror.Seg(2).IsOpen() || m_mirror.Seg(2).GetChangeCount() == 0 ||
            !m_login.IsJoined()) {
            AttachPrivateArea();
        }
        if (m_login.IsJoined() && (RefreshArea(2) || m_mirror.ReloadDue(false)) &&
            m_prv.loaded) {
            m_mirror.SetReloadDue(false, false);
            prvReloaded = true;
        }
    } else {
        m_login.DropPrivateMirrorIfUnused();
    }
    if (!m_reattaching && (((pubReloaded || infoReloaded) && MirrorDamaged(true)) ||
                           ((prvReloaded || infoReloaded) && MirrorDamaged(false)))) {
        return ReloadWithKeySlots();
    }
    // A block kept for an id an object of the other area held loads once that object goes:
    // its area is passed again, from the blocks this process holds.
    const bool privateInView = m_pOwner->IsUserLoggedIn() && m_login.IsJoined() && m_prv.loaded;
    if (pubReloaded && !prvReloaded && privateInView &&
        StoreLoader::HoldsBlocksOf(m_reportedBlocks, false))
        prvReloaded = true;
    if (prvReloaded && !pubReloaded && m_pub.loaded &&
        StoreLoader::HoldsBlocksOf(m_reportedBlocks, true))
        pubReloaded = true;
    bool keySlotChanged = false;
    // Compared with the blocks the objects were taken from, not with a view brought current
    // since without them.
    const CK_RV rv =
        StoreLoader::Apply(m_pOwner, pubReloaded ? &GetBlockCache(true) : nullptr,
                           m_pub.TakenFrom(), prvReloaded ? &GetBlockCache(false) : nullptr,
                           m_prv.TakenFrom(), &m_reportedBlocks,
                           m_reattaching ? nullptr : &keySlotChanged);
    if (rv == CKR_OK) {
        if (pubReloaded) m_pub.TookIn();
        if (prvReloaded) m_prv.TookIn();
    }
    if (rv == CKR_OK && keySlotChanged) {
        // A key block whose slot holds another key is, most of the time, one another shared
        // state has destroyed since this state's mirror was read, its slot taken by a new key:
        // the mirror follows the token before any block is named as one that does not load.
        HM_LOG_INFO("store: a key block's key slot holds another key; reading the token again");
        return ReloadWithKeySlots();
    }
    // The counters were taken in already: a load the token broke off is done again by the next
    // call, which never takes this view for a current one.
    if (rv != CKR_OK) {
        if (pubReloaded) m_mirror.SetReloadDue(true, true);
        if (prvReloaded) m_mirror.SetReloadDue(false, true);
    }
    return rv;
}

// The mirrors read again and the key slots their key blocks name read under the same claim of
// the interface: where it went to another shared state between the two (a transfer lost, the
// recovery waiting for that state's claim), that state may have destroyed a pair and emptied
// its slot after the directories were read, and a block the token no longer lists would be
// named as one whose slot holds another key or none. The slot reads then fail instead, and
// everything is read again on the new claim (three times at most; after that the next call
// loads again).
CK_RV CBuddyStore::ReloadWithKeySlots() {
    m_reattaching = true;
    const CK_RV rv = UnderOneClaim("the key slots were read; reading the token again", [this] {
        const CK_RV reloaded = ReloadFromToken();
        return reloaded == CKR_OK ? LoadObjects() : reloaded;
    });
    m_reattaching = false;
    return rv;
}
