// Opening the three mirrors, loading them from the token, low-level initialisation, detaching.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "store/InfoRecord.h"
#include "store/SegmentPairLock.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

CK_RV CBuddyStore::OpenPrivateSegment() {
    return m_mirror.OpenOrCreate(2, m_infoRecord.privateSize);
}

// Segment 0 is loaded from A001 by the first process that finds its counter at 0.
CK_RV CBuddyStore::LoadInfoSegment(bool force) {
    CShareMemory& s0 = m_mirror.Seg(0);
    if (s0.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&s0);
    if (s0.GetSize() != kInfoSize) return CKR_TOKEN_NOT_RECOGNIZED;
    if (s0.GetChangeCount() == 0) {
        uint8_t info[kInfoSize];
        CK_RV rv = InfoRecord::ReadFile(m_pToken, info);
        if (rv != CKR_OK) return rv;
        TokenInfoRecord rec;
        memcpy(&rec, info, sizeof(rec));
        if (InfoRecord::Check(rec) != CKR_OK) return CKR_TOKEN_NOT_RECOGNIZED;
        memcpy(s0.GetData(), info, kInfoSize);
        s0.IncChangeCount();
    } else if (force) {
        s0.IncChangeCount();
    }
    RefreshArea(0);
    return IsAttached() ? CKR_OK : CKR_TOKEN_NOT_RECOGNIZED;
}

// Reads the used extents of one area from its token file into the segment.
CK_RV CBuddyStore::ReadArea(bool isPublic) {
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    StoreArea& a = AreaOf(isPublic);
    if (seg.GetData() == nullptr) return CKR_DEVICE_ERROR;  // the mirror was not had
    a.read = a.used;
    Extents::Coalesce(a.read);
    if (a.read.empty()) return CKR_OK;
    uint16_t fid = m_pToken->GetStoreFileID(isPublic ? 1 : 2);
    CK_ULONG fileSize = 0;
    CK_RV rv = m_pToken->cmdSelectFile(fid);
    if (rv == CKR_OK) rv = m_pToken->cmdGetFileSize(fid, &fileSize);
    if (rv != CKR_OK) return rv;
    for (const auto& ext : a.read) {
        uint64_t end = uint64_t{ext.first} + ext.second;
        if (end > fileSize || end > seg.GetSize()) return CKR_TOKEN_NOT_RECOGNIZED;
        rv = m_pToken->cmdReadBinary(fid, seg.GetData() + ext.first, ext.first, ext.second);
        if (rv != CKR_OK) return rv;
    }
    return CKR_OK;
}

// An area whose read fails stays unloaded (counter 0): nobody sees it empty, and the next
// attach of any process reads it again.
// The whole file is compared, not only the area's directory: another object's block at the
// place and length an entry names leaves the directory as it was, not the write serial.
bool CBuddyStore::InfoChangedOnToken(CK_RV* rv) {
    uint8_t onToken[kInfoSize];
    *rv = InfoRecord::ReadFile(m_pToken, onToken);
    if (*rv != CKR_OK) return false;
    const uint8_t* mirror = m_mirror.Seg(0).GetData();
    onToken[kAheadMark] = mirror[kAheadMark];
    onToken[kPrivateStaleMark] = mirror[kPrivateStaleMark];
    return memcmp(onToken, mirror, kInfoSize) != 0;
}

CK_RV CBuddyStore::LoadObjectSegment(bool isPublic, bool force) {
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    uint32_t size = isPublic ? m_infoRecord.publicSize : m_infoRecord.privateSize;
    if (seg.GetSize() != size) return CKR_TOKEN_NOT_RECOGNIZED;
    bool older = false;
    auto load = [&] {
        SegmentPairLock lock(seg, m_mirror.Seg(0));
        if (lock.Take() != CKR_OK) return static_cast<CK_RV>(CKR_CANT_LOCK);
        older = false;
        return LoadSegmentLocked(isPublic, force, &older);
    };
    // The private area's comparison and read go under one claim: another shared state's write
    // never falls between them.
    const CK_RV rv = isPublic ? load() : UnderOneClaim("the private area was read; reading it again", load);
    if (rv != CKR_OK || !older) return rv;
    // The private area is read by the directory this shared state last took from the token,
    // which another shared state may have changed since: its blocks would be read at places
    // that hold others now. The mirrors follow the token instead (and read the area with it).
    HM_LOG_WARN("store: the token changed since its private directory was read; the mirrors "
                "follow the token");
    return ReloadFromToken();
}

CK_RV CBuddyStore::LoadSegmentLocked(bool isPublic, bool force, bool* older) {
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    if (m_mirror.Moved(0)) RefreshArea(0);
    if (seg.GetChangeCount() == 0) {
        CK_RV rv = CKR_OK;
        if (!isPublic && !AreaOf(false).used.empty() && InfoChangedOnToken(&rv)) {
            *older = true;
            return CKR_OK;
        }
        if (rv == CKR_OK) rv = ReadArea(isPublic);
        if (rv != CKR_OK) {
            HM_LOG_WARN("store: loading the %s area failed: 0x%lX", isPublic ? "public" : "private",
                        static_cast<unsigned long>(rv));
            return rv;
        }
        seg.IncChangeCount();
    } else if (force) {
        seg.IncChangeCount();
    }
    // What another process wrote since this one last looked is in the blocks now, not yet in
    // its objects: the next sync lists it.
    if (RefreshArea(isPublic ? 1 : 2)) m_mirror.SetReloadDue(isPublic, true);
    return CKR_OK;
}

CK_RV CBuddyStore::AttachPublicArea(bool force) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CK_RV rv = m_mirror.OpenOrCreate(0, kInfoSize);
    if (rv == CKR_OK) rv = LoadInfoSegment(force);
    if (rv != CKR_OK) return rv;
    rv = m_mirror.OpenOrCreate(1, m_infoRecord.publicSize);
    if (rv != CKR_OK) return rv;
    rv = LoadObjectSegment(true, force);
    if (rv == CKR_OK) {
        m_mirror.SetReloadDue(true, true);
        m_mirror.SetReloadDue(false, true);
        m_mirror.SetStale(false);
    }
    return rv;
}

CK_RV CBuddyStore::AttachPrivateArea() {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!IsAttached() || !m_mirror.Seg(0).IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
    CK_RV rv = m_mirror.OpenOrCreate(2, m_infoRecord.privateSize);
    if (rv != CKR_OK) return rv;
    // Counted before the area is loaded: a process leaving meanwhile sees this one. Values
    // that nobody could drop again never enter the mirror.
    if (m_pOwner != nullptr && m_pOwner->IsUserLoggedIn() && !m_login.Join())
        return CKR_GENERAL_ERROR;
    return LoadObjectSegment(false, false);
}

CK_RV CBuddyStore::DetachStore() {
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    m_login.Leave();
    m_tokenInfo.flags = 0;
    for (CShareMemory& s : m_mirror.Segments()) s.Close();
    m_pub = StoreArea{};
    m_prv = StoreArea{};
    m_flush.SetRecordPending(false);
    m_mirror.SetStale(false);
    m_mirror.ForgetSeen();
    m_mirror.SetReloadDue(true, true);
    m_mirror.SetReloadDue(false, true);
    return CKR_OK;
}

CK_RV CBuddyStore::ClearSegments() {
    for (CShareMemory& s : m_mirror.Segments())
        if (s.IsOpen()) s.Free();
    m_tokenInfo.flags = 0;
    m_pub = StoreArea{};
    m_prv = StoreArea{};
    m_flush.SetRecordPending(false);
    m_mirror.ForgetSeen();
    m_mirror.SetReloadDue(true, true);
    m_mirror.SetReloadDue(false, true);
    return CKR_OK;
}

CK_RV CBuddyStore::AttachStore(LowLevelInitParams* params) {
    if (params == nullptr) return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    LowLevelInitParams copy;
    memcpy(&copy, params, sizeof(copy));
    uint16_t version = static_cast<uint16_t>(copy.version[0] << 8 | copy.version[1]);
    if (version < kLowLevelVersion) return CKR_ARGUMENTS_BAD;
    // The family is checked before the token is formatted: nothing is lost on a wrong type.
    if ((copy.storeType >> 16) != (kStoreType >> 16)) return CKR_ARGUMENTS_BAD;
    CK_RV rv = m_pToken->LowLevelPKIInit(&copy, &m_infoRecord);
    if (rv != CKR_OK) return rv;
    rv = InfoRecord::PrepareFile(m_pToken, copy);
    if (rv != CKR_OK) return rv;
    // The token is authoritative now: the old mirrors go, the areas are read afresh.
    for (int i : {0, 1, 2})
        if (m_mirror.OpenOrCreate(i, i == 0 ? kInfoSize : 0) == CKR_OK) m_mirror.Seg(i).Free();
    ClearSegments();
    m_infoRecord = TokenInfoRecord{};
    if (m_pOwner != nullptr) m_pOwner->Logoff();
    rv = AttachPublicArea(true);
    if (rv != CKR_OK) return rv;
    AttachPrivateArea();  // needs the user's login; loaded on the next login otherwise
    return CKR_OK;
}
