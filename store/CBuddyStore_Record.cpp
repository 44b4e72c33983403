// The token information record: write-through setters and C_InitToken's fresh information area.
#include <cstring>

#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"
#include "store/CStoreOwner.h"
#include "runtime/ModuleConfig.h"
#include "store/StoreTransaction.h"
#include "store/TokenLabel.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

// Read-modify-write of the mirror's record (never a stale or zeroed copy), then through to
// the token; a failure puts record and mirror back.
CK_RV CBuddyStore::ChangeRecord(RecordField field, CK_ULONG value, const char* label) {
    // Only the Label case fills formed, and ChangeRecordOnce reads it only in that case.
    char formed[32];
    if (field == RecordField::Label && !TokenLabel::Form(label, formed)) return CKR_ARGUMENTS_BAD;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    if (!IsAttached() || !m_mirror.Seg(0).IsOpen()) return CKR_TOKEN_NOT_RECOGNIZED;
    return WithTokenCheck([&] { return ChangeRecordOnce(field, value, formed); });
}

CK_RV CBuddyStore::ChangeRecordOnce(RecordField field, CK_ULONG value, const char* formed) {
    StoreTransaction txn(this);
    {
        CShareMemory& s0 = m_mirror.Seg(0);
        if (s0.Lock() != 0) return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&s0);
        // Both checks run under segment 0's lock, so the record copied below is the one this
        // process and the token agree on. A mismatch returns before any mirror byte changes.
        CK_RV rv = CheckInfoCurrent(0);
        if (rv == CKR_OK) rv = m_check.MatchInfo(m_pToken);
        if (rv != CKR_OK) return rv;
        TokenInfoRecord rec;
        // The whole record is copied, so the fields not being set keep the mirror's current
        // values.
        memcpy(&rec, s0.GetData(), sizeof(rec));
        switch (field) {
            case RecordField::Flags: rec.flags = static_cast<uint32_t>(value); break;
            case RecordField::Timeout: rec.timeoutMs = static_cast<uint32_t>(value); break;
            case RecordField::Label: memcpy(rec.label, formed, sizeof(rec.label)); break;
        }
        memcpy(s0.GetData(), &rec, sizeof(rec));
        m_infoRecord = rec;
        // The pending flag and the ahead mark are set before the flush. If the flush never
        // completes, a process that finds the mirror marked ahead reloads from the token (see
        // LoadObjects) instead of trusting these bytes.
        m_flush.SetRecordPending(true);
        m_mirror.MarkAhead();
        // The new counter is noted as seen by this process, so ViewCurrent does not treat this
        // process's own change as one to reload.
        m_mirror.NoteCounter(0, s0.IncChangeCount());
    }
    CK_RV rv = FlushToToken(0);
    if (rv != CKR_OK) return txn.Undo(rv);
    txn.Commit();
    // The cached token info is refreshed only after the commit, so a failed change never shows.
    FillTokenInfo(false);
    return CKR_OK;
}

CK_RV CBuddyStore::SetLoginInfo(CK_ULONG flags) {
    return ChangeRecord(RecordField::Flags, flags, nullptr);
}
CK_RV CBuddyStore::SetInfoValue(CK_ULONG flags) {
    return ChangeRecord(RecordField::Flags, flags, nullptr);
}
CK_RV CBuddyStore::SetTimeout(CK_ULONG ms) { return ChangeRecord(RecordField::Timeout, ms, nullptr); }
CK_RV CBuddyStore::SetTokenLabel(const char* label) {
    return ChangeRecord(RecordField::Label, 0, label);
}

// Empties one object area's mirror after C_InitToken; its token file keeps old bytes that no
// directory entry lists any more.
static void EmptyArea(CShareMemory& seg) {
    if (!seg.IsOpen() || seg.Lock() != 0) return;
    ShareMemoryLockHolder hold(&seg);
    memset(seg.GetData(), 0, seg.GetSize());
    seg.IncChangeCount();
}

CK_RV CBuddyStore::WriteTokenInfo(const CK_BYTE* pin, CK_ULONG pinLength, const char* label) {
    char formed[32];
    if (!TokenLabel::Form(label, formed)) return CKR_ARGUMENTS_BAD;
    if (!IsAttached()) return CKR_TOKEN_NOT_RECOGNIZED;
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (!SlotLocked()) return CKR_GENERAL_ERROR;
    uint16_t sw = 0;
    // The SO PIN is checked before anything is built or written, so a wrong PIN leaves the token
    // and the mirror as they were.
    CK_RV rv = m_pToken->VerifyPIN(true, CKU_SO, pin, pinLength, &sw);
    if (rv != CKR_OK) return rv;
    // Built locally and written to the token first: the mirror changes only on success.
    uint8_t info[kInfoSize] = {};
    TokenInfoRecord rec = m_infoRecord;
    memcpy(rec.label, formed, sizeof(rec.label));
    // The flags are replaced, not combined: CKF_USER_PIN_TO_BE_CHANGED is the only flag left.
    rec.flags = CKF_USER_PIN_TO_BE_CHANGED;
    memcpy(info, &rec, sizeof(rec));
    {
        CShareMemory& s0 = m_mirror.Seg(0);
        if (!s0.IsOpen() || s0.Lock() != 0) return CKR_CANT_LOCK;
        ShareMemoryLockHolder hold(&s0);
        // A mirror that no longer holds a valid record is marked stale, and the next LoadObjects
        // detaches it.
        if (!InfoMirrorValid()) {
            m_mirror.SetStale(true);
            return CKR_DEVICE_REMOVED;
        }
        uint16_t fid = m_pToken->GetStoreFileID(0);
        rv = m_pToken->cmdSelectFile(fid);
        // Every byte past the record in info is still zero, so the kInfoSize write leaves both
        // directories on the token with no entries.
        if (rv == CKR_OK) rv = m_pToken->cmdWriteBinary(fid, 0, info, kInfoSize);
        if (rv != CKR_OK) return rv;
        memcpy(s0.GetData(), info, kInfoSize);
        s0.IncChangeCount();
        m_infoRecord = rec;
        m_flush.SetRecordPending(false);
        // Pending block and directory writes are dropped so that no later flush puts old objects
        // back into the emptied areas.
        for (StoreArea* a : {&m_pub, &m_prv}) {
            a->dirty.clear();
            a->dirDirty = false;
            a->dirGained = false;
        }
    }
    // Area locks are taken after segment 0's is released: one lock order everywhere.
    EmptyArea(m_mirror.Seg(1));
    EmptyArea(m_mirror.Seg(2));
    // The user PIN is reset from the module's configured bytes, with the configured buffer's full
    // size passed as its length.
    return m_pToken->ReloadUserPin(m_pOwner ? m_pOwner->GetPinArea() : nullptr,
                                   GetModuleConfig().storeUserPinReset,
                                   sizeof(GetModuleConfig().storeUserPinReset));
}
