// Places object records into an area's mirror and takes them out again, with their entries
// in the directories of segment 0: first fit among the area's used extents, a free general
// entry or the fixed one of a labelled object, and bytes before the entry before the
// counters, so a process killed in between never leaves an entry pointing at bytes that are
// not there. The store around it holds the slot lock and keeps this process's view current;
// the writer asks it through Host.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/pkcs11.h"
#include "store/ExtentMaps.h"
#include "store/StoreLayout.h"

class StoreMirror;
struct StoreArea;

class RecordWriter {
public:
    class Host {
    public:
        virtual bool SlotLocked() const = 0;
        // Called holding the locks of `area` and of segment 0.
        virtual CK_RV CheckInfoCurrent(int area) = 0;
        virtual void FillTokenInfo(bool askToken) = 0;
        // Called holding the locks of the area and of segment 0, before the writer changes the
        // mirror: the token matches what the write is placed by (its directories and, when
        // `length` is not 0, the block of `length` bytes at `offset` that the write frees).
        // CKR_OK, a token error or StoreTokenCheck::kTokenMoved.
        virtual CK_RV MatchToken(bool isPublic, uint16_t offset, uint16_t length) = 0;
        // The write placed a block at `offset` and moved the record's write serial on.
        virtual void NotePlaced(bool isPublic, uint16_t offset) = 0;
        // Adds to `used` the blocks of the area the token still lists (freed by the operation,
        // its directory not written yet).
        virtual void AddListedOnToken(bool isPublic, ExtentMap* used) = 0;
        // The user is logged in now: only then is the private area's view the token's.
        virtual bool PrivateViewCurrent() const = 0;
        // The record part of the information file changed in the mirror (the moved-id mark).
        virtual void NoteRecordChanged() = 0;

    protected:
        ~Host() = default;
    };

    RecordWriter(Host& host, StoreMirror& mirror, StoreArea& pub, StoreArea& prv,
                 const TokenInfoRecord& record)
        : m_host(host), m_mirror(mirror), m_pub(pub), m_prv(prv), m_record(record) {}

    // The record a new one replaces: the stored id of its object and where it lies.
    struct Replacing {
        CK_ULONG id;
        bool isPublic;
        uint32_t offset;
    };

    // `labelled`: the record takes the fixed public directory entry `entry`, which must be
    // free; otherwise the first free general entry of the area. A record `replacing` another
    // goes before every other block of its id in the area (blocks left as they are): the first
    // block of an id is the one every process lists.
    CK_RV Place(bool isPublic, const CK_BYTE* block, CK_ULONG length, size_t entry,
                bool labelled, CK_ULONG* offsetOut, const Replacing* replacing = nullptr);
    // Removes the record at `offset` of the area, which must carry the stored id `id`: a block
    // there of another id is not the record the caller means (CKR_OBJECT_HANDLE_INVALID).
    CK_RV Remove(bool isPublic, CK_ULONG offset, CK_ULONG id);
    // Takes the directory entry of `length` bytes at `offset` out of the area's directory, for
    // a caller that compared the directories with the token's just before and cannot read the
    // area's blocks (the private area while logged out). CKR_OBJECT_HANDLE_INVALID where the
    // directory lists no such entry.
    CK_RV RemoveEntry(bool isPublic, uint16_t offset, uint16_t length);

    RecordWriter(const RecordWriter&) = delete;
    RecordWriter& operator=(const RecordWriter&) = delete;

private:
    // The record's moved-id mark follows a private placement or removal: the highest
    // public-range id among the private blocks (objects made private keep their ids), taken
    // from the whole private area where this process's view of it is the token's, else only
    // raised to the id placed.
    void FollowMovedIds(TokenInfoRecord* record, CK_ULONG placedId);
    uint16_t PlaceLimit(bool isPublic, const Replacing* r, uint16_t areaSize);
    StoreArea& AreaOf(bool isPublic) { return isPublic ? m_pub : m_prv; }

    Host& m_host;
    StoreMirror& m_mirror;
    StoreArea& m_pub;
    StoreArea& m_prv;
    const TokenInfoRecord& m_record;  // the store's copy: a view check may reload it
};
