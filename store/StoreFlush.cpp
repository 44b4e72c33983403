#include "store/StoreFlush.h"

#include <vector>

#include "runtime/MessageLogger.h"
#include "store/StoreMirror.h"
#include "store/StoreTokenCheck.h"
#include "token/CTokenBase.h"

using namespace StoreLayout;

// Ranges are dropped only once written: a failed write keeps it and the later ones pending.
CK_RV StoreFlush::FlushArea(CTokenBase* token, bool isPublic) {
    StoreArea& a = AreaOf(isPublic);
    if (a.dirty.empty()) return CKR_OK;
    CShareMemory& seg = m_mirror.SegOf(isPublic);
    if (!seg.IsOpen()) return CKR_DEVICE_ERROR;
    if (seg.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&seg);
    if (seg.GetChangeCount() == 0) {
        // The mirror of this area was dropped: its zeroes must never reach the token.
        HM_LOG_WARN("store: pending %s ranges dropped with the mirror",
                    isPublic ? "public" : "private");
        a.dirty.clear();
        return CKR_OK;
    }
    uint16_t fid = token->GetStoreFileID(isPublic ? 1 : 2);
    m_infoSelected = false;
    CK_RV rv = token->cmdSelectFile(fid);
    if (rv != CKR_OK) return rv;
    Extents::Coalesce(a.dirty);
    while (!a.dirty.empty()) {
        auto range = a.dirty.begin();
        if (uint64_t{range->first} + range->second > seg.GetSize()) {
            a.dirty.erase(range);  // cannot come from this store's writers
            continue;
        }
        rv = token->cmdWriteBinary(fid, range->first, seg.GetData() + range->first,
                                      range->second);
        NoteWrite(token, rv, m_check.MayChangeListed(isPublic, range->first, range->second));
        if (rv != CKR_OK) return rv;
        Extents::NoteRange(m_unlisted[isPublic], range->first, range->second);
        a.dirty.erase(range);
    }
    return CKR_OK;
}

// Whether the bytes of the information file in [offset, offset + size) that differ from what the
// operation knows the token holds fit one write command.
bool StoreFlush::OneCommand(const TokenInfoRecord* attached, size_t offset, size_t size) {
    const uint8_t* known = m_check.TokenInfo();
    CShareMemory& s0 = m_mirror.Seg(0);
    if (known == nullptr || !s0.IsOpen() || s0.Lock() != 0) return false;
    ShareMemoryLockHolder hold(&s0);
    if (!m_mirror.InfoValid(attached)) return false;
    const uint8_t* now = s0.GetData();
    auto differs = [&](size_t i) {
        return i != kPrivateStaleMark && i != kAheadMark && now[i] != known[i];
    };
    size_t from = offset, to = offset + size;
    while (from < to && !differs(from)) ++from;
    while (to > from && !differs(to - 1)) --to;
    return to - from <= kMaxFileCommand;
}

// Sends bytes of the information file from its mirror, under the mirror's lock. The record's
// last two bytes are the mirror's own marks, which the token never gets. Where the operation
// knows what the token holds, only the span that differs is sent (often one directory entry:
// one command in place of two).
CK_RV StoreFlush::WriteInfoBytes(CTokenBase* token, const TokenInfoRecord* attached,
                                 size_t offset, size_t size) {
    CShareMemory& s0 = m_mirror.Seg(0);
    if (!s0.IsOpen()) return CKR_DEVICE_ERROR;
    if (s0.Lock() != 0) return CKR_CANT_LOCK;
    ShareMemoryLockHolder hold(&s0);
    if (!m_mirror.InfoValid(attached)) {
        m_mirror.SetStale(true);
        return CKR_DEVICE_REMOVED;
    }
    std::vector<uint8_t> bytes(s0.GetData() + offset, s0.GetData() + offset + size);
    for (size_t mark : {kPrivateStaleMark, kAheadMark})
        if (offset <= mark && mark < offset + size) bytes[mark - offset] = 0;
    size_t from = 0, to = size;
    if (const uint8_t* known = m_check.TokenInfo()) {
        while (from < to && bytes[from] == known[offset + from]) ++from;
        while (to > from && bytes[to - 1] == known[offset + to - 1]) --to;
        if (from == to) return CKR_OK;
    }
    const uint16_t fid = token->GetStoreFileID(0);
    CK_RV rv = m_infoSelected ? CKR_OK : token->cmdSelectFile(fid);
    m_infoSelected = rv == CKR_OK;
    if (rv == CKR_OK) {
        rv = token->cmdWriteBinary(fid, offset + from, bytes.data() + from, to - from);
        NoteWrite(token, rv, true);
    }
    if (rv == CKR_OK)
        m_check.NoteInfoWritten(offset + from, bytes.data() + from, to - from);
    else if (!m_check.ClaimLost(token))
        m_check.ForgetTokenInfo();  // part of it may have been written
    return rv;
}

// The record part of the information file (label, flags, time-out).
CK_RV StoreFlush::FlushRecord(CTokenBase* token, const TokenInfoRecord* attached) {
    if (!m_infoDirty) return CKR_OK;
    const CK_RV rv = WriteInfoBytes(token, attached, 0, kRecordSize);
    if (rv != CKR_OK) return rv;
    m_infoDirty = false;
    return CKR_OK;
}

// A directory goes to the token only after every range of its area is there. `withRecord`: the
// record's bytes go in the same write (the public directory follows the record in the file).
CK_RV StoreFlush::FlushDirectory(CTokenBase* token, const TokenInfoRecord* attached,
                                 bool isPublic, bool withRecord) {
    StoreArea& a = AreaOf(isPublic);
    if (!a.dirDirty || !a.dirty.empty()) return CKR_OK;
    const size_t from = withRecord ? 0 : DirOffset(isPublic);
    const CK_RV rv = WriteInfoBytes(token, attached, from,
                                    DirOffset(isPublic) - from +
                                        (isPublic ? kPublicDirSize : kPrivateDirSize));
    if (rv != CKR_OK) return rv;
    m_unlisted[isPublic].clear();
    a.dirDirty = false;
    a.dirGained = false;
    if (withRecord) m_infoDirty = false;
    return CKR_OK;
}

bool StoreFlush::HasPending() const {
    return m_infoDirty || m_pub.dirDirty || m_prv.dirDirty || !m_pub.dirty.empty() ||
           !m_prv.dirty.empty();
}

void StoreFlush::NoteWrite(CTokenBase* token, CK_RV rv, bool listed) {
    m_wrote = m_wrote || (listed && (rv == CKR_OK || !m_check.ClaimLost(token)));
}

CK_RV StoreFlush::ToToken(CTokenBase* token, const TokenInfoRecord* attached) {
    m_wrote = false;
    for (ExtentMap& ranges : m_unlisted) ranges.clear();
    CK_RV rv = WriteOut(token, attached);
    while (rv != CKR_OK && m_check.ClaimLost(token)) {
        rv = m_check.CheckOnNewClaim(token);
        if (rv != CKR_OK) break;
        // No other process listed anything meanwhile, yet one that failed half way may have
        // written where this flush's blocks wait for their directory: they go again.
        for (const bool isPublic : {false, true}) {
            StoreArea& a = AreaOf(isPublic);
            if (a.dirDirty)
                for (const auto& range : m_unlisted[isPublic])
                    Extents::NoteRange(a.dirty, range.first, range.second);
        }
        rv = WriteOut(token, attached);
    }
    if (m_wrote) ++m_attempts;
    return rv;
}

CK_RV StoreFlush::WriteOut(CTokenBase* token, const TokenInfoRecord* attached) {
    if (m_check.Moved()) return StoreTokenCheck::kTokenMoved;
    m_infoSelected = false;
    if (m_check.InfoDue()) {
        // The operation only freed blocks: the directories are compared now, before the first
        // write, and the file stays selected for the writes that follow.
        const CK_RV rv = m_check.MatchWrittenInfo(token);
        if (rv != CKR_OK) return rv;
        m_infoSelected = true;
    }
    CShareMemory& s0 = m_mirror.Seg(0);
    // Containers (public) name keys (private). A writer killed between the two directories
    // must leave no container naming a key the token does not list: a private directory that
    // gained entries goes first (the new key before the container that names it), one that
    // only lost entries goes last (the container lets go of the key first).
    const bool privateFirst = !m_prv.dirDirty || m_prv.dirGained;
    // A block placed moves the record's write serial on: where the public directory goes too
    // and one command carries both (the serial and the entries that changed), the record goes
    // in the directory's write. A directory is never split in more commands for it: a writer
    // stopped between two would leave part of a directory.
    const bool recordWithPublic = m_infoDirty && m_pub.dirDirty &&
                                  OneCommand(attached, 0, kPublicDirOffset + kPublicDirSize);
    CK_RV rv = recordWithPublic ? CKR_OK : FlushRecord(token, attached);
    for (bool isPublic : {!privateFirst, privateFirst}) {
        if (rv == CKR_OK) rv = FlushArea(token, isPublic);
        if (rv == CKR_OK) rv = FlushDirectory(token, attached, isPublic, isPublic && recordWithPublic);
    }
    m_infoSelected = false;
    if (rv == CKR_OK && s0.IsOpen() && s0.Lock() == 0) {
        ShareMemoryLockHolder hold(&s0);
        if (m_mirror.InfoValid(attached) && !HasPending()) m_mirror.ClearAheadMark();
    }
    return rv;
}

// Every writer flushes before it lets go of the slot lock, so a mark found by a slot-lock
// holder with nothing pending of its own was left by a process that died or failed.
// The mark is read atomically: ViewCurrent may run while a writer elsewhere sets it.
bool StoreFlush::MirrorAheadOfToken() const { return m_mirror.AheadMarked() && !HasPending(); }
