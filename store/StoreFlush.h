// What this process wrote to the mirror and the token still lacks, and the writing of it:
// the record's flag, each area's pending ranges and directory, and the ahead mark that tells
// the other processes a writer is not done yet. It stands apart from the writers because
// the order of the token writes (ranges before their directory, keys before the containers
// that name them) is the store's guarantee to a writer killed half way.
#pragma once

#include <cstddef>

#include "runtime/pkcs11.h"
#include "store/StoreArea.h"
#include "store/StoreLayout.h"

class CTokenBase;
class StoreMirror;
class StoreTokenCheck;

class StoreFlush {
public:
    StoreFlush(StoreMirror& mirror, StoreArea& pub, StoreArea& prv, StoreTokenCheck& check)
        : m_mirror(mirror), m_pub(pub), m_prv(prv), m_check(check) {}

    // The record part of the information file changed in the mirror only.
    bool RecordPending() const { return m_infoDirty; }
    void SetRecordPending(bool pending) { m_infoDirty = pending; }
    bool HasPending() const;
    // The mirror holds changes that no living writer will flush (the writer died or its
    // flush failed): true when the caller must re-attach from the token.
    bool MirrorAheadOfToken() const;

    // Writes everything pending to the token; the ahead mark goes once nothing is left.
    // `attached` is the record the store attached with (null when not attached): a mirror
    // that no longer matches it is never written, nor anything within an operation that found
    // the token other than the mirror. Of the information file only the bytes that differ from
    // what the operation read from the token are written, when it read it. Where the claim of
    // the interface the operation was checked under goes, what is left goes out only once the
    // check has found the token as the operation knows it on the new claim.
    CK_RV ToToken(CTokenBase* token, const TokenInfoRecord* attached);
    // Flushes that sent a write which may have changed what the token lists, counted: a
    // transaction asks whether one ran since it began, and so whether its undo must reach the
    // token too.
    uint64_t Attempts() const { return m_attempts; }

    StoreFlush(const StoreFlush&) = delete;
    StoreFlush& operator=(const StoreFlush&) = delete;

private:
    StoreArea& AreaOf(bool isPublic) { return isPublic ? m_pub : m_prv; }
    // One pass of ToToken over what is pending.
    CK_RV WriteOut(CTokenBase* token, const TokenInfoRecord* attached);
    // A write command went to the token (answered, or failed other than for its claim) that
    // may change what the token lists: one of the information file (listed), or of an area's
    // range.
    void NoteWrite(CTokenBase* token, CK_RV rv, bool listed);
    CK_RV FlushArea(CTokenBase* token, bool isPublic);
    CK_RV WriteInfoBytes(CTokenBase* token, const TokenInfoRecord* attached, size_t offset,
                         size_t size);
    bool OneCommand(const TokenInfoRecord* attached, size_t offset, size_t size);
    CK_RV FlushRecord(CTokenBase* token, const TokenInfoRecord* attached);
    CK_RV FlushDirectory(CTokenBase* token, const TokenInfoRecord* attached, bool isPublic,
                         bool withRecord);

    StoreMirror& m_mirror;
    StoreArea& m_pub;
    StoreArea& m_prv;
    StoreTokenCheck& m_check;
    bool m_infoDirty = false;
    // Within one ToToken: the last command this flush sent selected the information file.
    bool m_infoSelected = false;
    uint64_t m_attempts = 0;
    // Within one ToToken: a write that may change what the token lists went out; the ranges
    // of each area (private, public) written since its directory last went out.
    bool m_wrote = false;
    ExtentMap m_unlisted[2];
};
