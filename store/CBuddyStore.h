// The token store of the PKI application: token objects as blocks in the token's public and
// private area files, listed in the directories of the information file, mirrored in three
// shared segments of the slot so that every process works on one state. The segments and
// what this process saw of them are StoreMirror's, records are placed by RecordWriter, the
// writes the token still lacks are StoreFlush's, the count of logged-in processes is
// LoginCount's and reloaded blocks become objects in StoreLoader; this class keeps the
// operations' order, their undo and their events.
//
// Lock order: slot (held by every caller), then segment 1 or 2, then segment 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "store/CStoreBase.h"
#include "store/LoginCount.h"
#include "store/RecordWriter.h"
#include "store/StoreArea.h"
#include "store/StoreFlush.h"
#include "store/StoreLayout.h"
#include "store/StoreLoader.h"
#include "store/StoreMirror.h"
#include "store/StoreTokenCheck.h"

class CBuddyPath;
class CP11Obj_Container;
class StoreTransaction;

class CBuddyStore : public CStoreBase, private RecordWriter::Host {
public:
    static constexpr CK_ULONG kStoreType = 0x20001;

    // No I/O: the segments stay closed until the store is attached.
    CBuddyStore(CTokenBase* token, CStoreOwner* owner, bool firstProcess);
    ~CBuddyStore() override;

    // ---- object-facing ------------------------------------------------------------------
    CK_RV AssignObjectHandle(CP11ObjBase* obj) override;
    CK_RV FlushToToken(CK_ULONG flags) override;
    CK_RV WritePublicKey(CK_BYTE keyIndex, const CK_BYTE* modulus, CK_ULONG modulusLength,
                         const CK_BYTE* exponent, CK_ULONG exponentLength) override;
    void FollowToken() override;

    // ---- slot-facing --------------------------------------------------------------------
    CK_ULONG GetStoreType() const override { return kStoreType; }
    CK_RV RefreshPublicArea() override;
    CK_RV Prepare() override { return CKR_OK; }
    CK_RV Attach(LowLevelInitParams* params) override { return AttachStore(params); }
    CK_RV CreateObject(CP11ObjBase* obj, const BeforeRecords& before = nullptr) override;
    CK_RV CreateLabelledDataObject(CP11ObjBase* obj) override;
    CK_RV AddObject(CP11ObjBase* obj) override { return CreateObject(obj); }
    CK_RV CreateObjectPair(CP11ObjBase* first, CP11ObjBase* second,
                           const BeforeRecords& before = nullptr) override;
    CK_RV DeleteObject(CP11ObjBase* obj) override;
    CK_RV DeleteObjectWithRewrites(CP11ObjBase* obj,
                                   const std::vector<StoreValueRewrite>& rewrites) override;
    CK_RV WriteObject(CP11ObjBase* obj) override;
    CK_RV PrepareContainerName(CP11ObjBase* obj) override;
    CK_RV DeleteContainer(const std::string& name) override;
    CK_RV WriteObjectToArea(CP11ObjBase* obj) override;
    CK_RV WriteObjectToAreaEx(CP11ObjBase* obj, CK_BYTE isLabel25) override;
    CK_RV RewriteObject(CP11ObjBase* obj) override;
    CK_RV AttachArea(CK_BYTE isPublic) override;
    CK_RV CheckStore() override { return CKR_OK; }
    CK_RV SyncObjects() override;
    CK_RV FollowTokenIfChanged() override;
    CK_RV KeySlotsNamed(std::set<CK_BYTE>* slots) override;
    CK_RV KeySlotNamedOnToken(CK_BYTE keyIndex, bool* named) override;
    bool IsViewCurrent() const override;
    CK_RV OnLogoff() override;
    void OnObjectsDropped() override;
    CK_RV AttachStore(LowLevelInitParams* params) override;
    CK_RV PostAttach() override { return CKR_OK; }
    CK_RV WriteTokenInfo(const CK_BYTE* pin, CK_ULONG pinLength, const char* label) override;
    CK_RV WriteNewObject(CK_ULONG handle) override;
    CK_RV DetachStore() override;
    CK_RV RecreateSegments() override;
    CK_RV ClearSegments() override;
    bool IsAttached() const override { return m_tokenInfo.flags != 0; }
    CK_RV GetTokenInfo(CK_TOKEN_INFO* info) override;
    CK_RV GetFreeMemory(bool isPrivate, CK_ULONG* bytes) override;
    CK_RV SetTokenLabel(const char* label) override;
    CK_RV SetLoginInfo(CK_ULONG flags) override;
    CK_RV SetInfoValue(CK_ULONG flags) override;
    CK_RV SetTimeout(CK_ULONG ms) override;
    CK_RV GetTimeout(CK_ULONG* out) override;
    CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE mechanism) override;
    CK_BYTE GetExtFlag() override { return m_infoRecord.extFlag; }
    CK_RV AttachPublicArea(bool force) override;
    CK_RV AttachPrivateArea() override;
    CK_RV OpenPrivateSegment() override;
    CK_RV ReadPublicKey(CK_BYTE keyIndex, CK_BYTE* modulus, CK_ULONG* modulusLength,
                        CK_BYTE* exponent, CK_ULONG* exponentLength, CK_BYTE flag) override;

    // A block an operation placed or removed: its area, place and bytes.
    struct PlacedBlock {
        bool isPublic;
        uint32_t offset;
        SecureBytes bytes;
    };

private:
    friend class StoreTransaction;
    // The tests' window on the internals (tests/common); nothing in the module uses it.
    friend class BuddyStorePeer;

    // The owner is logged in and holds the private area's blocks as the mirror has them now.
    bool PrivateBlocksInView() const;
    // KeySlotsNamed for private blocks out of view: read from the token (KeySlots.cpp).
    CK_RV PrivateKeySlotsFromToken(std::set<CK_BYTE>* slots);
    // Reloads this process's view of area 0, 1 or 2 when its change counter moved; true when
    // it reloaded.
    bool RefreshArea(int area);
    CK_RV LoadObjects();
    // `replaced`: the object whose record the new one replaces (RecordWriter::Replacing).
    CK_RV WriteObjectRecord(bool isPublic, const CK_BYTE* block, CK_ULONG length,
                            CK_ULONG* offsetOut, const CP11ObjBase* replaced = nullptr);
    CK_RV WriteLabelledRecord(bool isLabel25, const CK_BYTE* block, CK_ULONG length,
                              CK_ULONG* offsetOut, const CP11ObjBase* replaced = nullptr);
    // Removes the object's own record: the block at its place (area and offset), which must
    // carry its id; a block of that id elsewhere is left as it is. An object whose block
    // changed under this process (StoreTokenCheck::ChangedUnder) answers
    // CKR_OBJECT_HANDLE_INVALID.
    CK_RV RemoveObjectRecord(const CP11ObjBase* obj);
    // Removes the blocks, in the areas this process reads, that hold the same record as a
    // destroyed object's own block `record` apart from CKA_PRIVATE: copies a move into the
    // private area left in both areas when its writer died between the two directories. They
    // are kept for their id alone while the object is listed; left behind, one would list in
    // its place once it is destroyed. Blocks of the id with any other content stay.
    CK_RV RemoveCopiesOf(const SecureBytes& record, CK_ULONG storedId);
    // After this process removed or moved a record of the area: where it keeps blocks for their
    // id, its next load passes the area again, so that one may load as in every other process.
    void PassAgainIfBlocksKept(bool isPublic);
    bool IsPublicAreaOpen() const { return m_mirror.IsPublicOpen(); }
    void FillTokenInfo(bool askToken) override;
    StoreArea& AreaOf(bool isPublic) { return isPublic ? m_pub : m_prv; }
    // The blocks of an area as this process last read them from the mirror.
    const BlockCache& GetBlockCache(bool isPublic) const {
        return isPublic ? m_pub.blocks : m_prv.blocks;
    }
    bool SlotLocked() const override;
    // Segment 0 holds a record this store attached to: magic and area sizes.
    bool InfoMirrorValid() const {
        return m_mirror.InfoValid(IsAttached() ? &m_infoRecord : nullptr);
    }
    // Rebuilds the view when another process moved segment 0's counter; 0 or an error when
    // the mirror cannot be trusted. The caller holds the locks of `area` (0, 1 or 2) and of
    // segment 0.
    CK_RV CheckInfoCurrent(int area) override;
    CK_RV MatchToken(bool isPublic, uint16_t offset, uint16_t length) override;
    // The record's write serial moved with the block: it goes to the token with the directory.
    void NoteRecordChanged() override { m_flush.SetRecordPending(true); }
    void NotePlaced(bool isPublic, uint16_t offset) override {
        m_check.NotePlaced(isPublic, offset);
        m_flush.SetRecordPending(true);
    }
    bool PrivateViewCurrent() const override;
    void AddListedOnToken(bool isPublic, ExtentMap* used) override {
        m_check.AddListedOnToken(isPublic, used);
    }
    // Runs a writing operation in one token check (TokenCheck.cpp): when the token turned out
    // to differ from the mirror, the mirrors are reloaded from the token and the operation runs
    // again against what the token holds, making every choice again; so each time the token
    // changed while nothing of the operation went out, until the call's bound.
    CK_RV WithTokenCheck(const std::function<CK_RV()>& operation);
    // Reloads the mirrors from the token, noting the objects listed at blocks that changed
    // under this process; inside an operation, again on a new claim where its claim was lost.
    CK_RV ReloadForWrite();
    // The objects listed at blocks that changed under this process when a reload ran leave the
    // list; their blocks are listed again under new handles.
    void DropChangedObjects();
    // Reads the mirrors and the key slots their key blocks name under one claim.
    CK_RV ReloadWithKeySlots();
    // No change counter moved since this process last looked, no reload is pending and the
    // mirror holds nothing a dead writer left: a sync has nothing to read.
    bool ViewCurrent() const;
    // Reads the mirrors again from the token where they lie, counters going on (Reload.cpp).
    CK_RV ReloadFromToken();
    // One pass of ReloadFromToken; its reads go under the claim its caller pinned.
    CK_RV ReloadFromTokenOnce();
    // Runs `reads` under one pinned claim of the interface, again on a new claim where it went
    // (three times at most; `lost` ends the log line that says so); inside a pin in force, once.
    CK_RV UnderOneClaim(const char* lost, const std::function<CK_RV()>& reads);
    bool FitsInPlace(const TokenInfoRecord& rec) const;
    CK_RV ReloadArea(bool isPublic);
    CK_RV ReloadPrivateArea();
    // The private area read again at a login after a reload that left it marked: where the
    // token's information file is no longer the mirror's, the mirrors follow the token whole.
    CK_RV ReloadMarkedPrivateArea();
    CK_RV RemakeFromToken(const TokenInfoRecord& rec);
    void LetGoOfRemadeSegments();
    // After a failed write whose undo could not reach the token either: the mirror and this
    // process take what the token holds, or, when it cannot be read, every process does at its
    // next sync.
    void FollowTheToken();
    // An operation's writes went part of the way to the token, and another shared state wrote
    // while its claim was gone or the undo's own write failed (StoreTransaction::Undo): the
    // mirror takes what the token holds,
    // and the operation's own blocks are settled on top of it: the blocks it placed that the
    // token lists are removed again where none it removed is gone (the token as before), else
    // the blocks it removed that the token still lists go (as the operation leaves it). Either
    // way no object stays listed twice; a settling write that fails is settled again (three
    // times at most), then the mirror follows the token. CKR_DEVICE_ERROR, the answer of the
    // failed operation.
    CK_RV SettleOnTheToken(const std::vector<PlacedBlock>& placed,
                           const std::vector<PlacedBlock>& removed);
    enum class SettleResult { kDone, kNotRead, kWriteFailed };
    SettleResult SettleOnce(const std::vector<PlacedBlock>& placed,
                            const std::vector<PlacedBlock>& removed);
    // The area's directory lists an entry leaving the area or a block that does not parse,
    // and the token holds another directory or other bytes there: the mirror was damaged.
    bool MirrorDamaged(bool isPublic);
    void RebuildExtentMaps(const uint8_t* info);

    CK_RV LoadInfoSegment(bool force);
    CK_RV LoadObjectSegment(bool isPublic, bool force);
    // LoadObjectSegment under the area's and segment 0's locks; *older: the token's
    // information file is no longer the mirror's, and nothing was read.
    CK_RV LoadSegmentLocked(bool isPublic, bool force, bool* older);
    // Whether the token's information file differs from the mirror's (their own marks aside):
    // another shared state wrote since this one took it. Segment 0's lock held by the caller.
    bool InfoChangedOnToken(CK_RV* rv);
    CK_RV ReadArea(bool isPublic);

    // The one way of new token objects (Objects.cpp); `quiet`: no write or create events.
    CK_RV StoreNewObjects(const std::vector<CP11ObjBase*>& objs, const BeforeRecords& before,
                          bool quiet);
    // Inside an operation, before its first choice: this process's view brought current and
    // the token's information file compared with it, so every id, place and key slot the
    // operation chooses comes from what the token holds (kTokenMoved: it does not).
    CK_RV ConfirmView();
    // A key object whose key slot the operation wrote or names: where the claim of the
    // interface goes before the records are out, the slot must still hold that key.
    CK_RV NoteKeyToConfirm(const CP11ObjBase* obj);
    CK_RV SaveObject(CP11ObjBase* obj);
    CK_RV ReplaceRecord(CP11ObjBase* obj, int labelKind);
    CK_RV FileInContainer(CP11ObjBase* obj, StoreTransaction& txn, CP11Obj_Container** touched,
                          bool* created);
    CK_RV CreateStored(CP11ObjBase* obj, StoreTransaction& txn);
    CK_RV RemoveContainerEntry(CP11Obj_Container* container, CK_ULONG entry);
    CK_RV DeleteStored(CP11ObjBase* obj);
    CK_RV DeleteWithRewrites(CP11ObjBase* obj, const std::vector<StoreValueRewrite>& rewrites);
    CK_RV DeleteContainerRecords(CP11Obj_Container* container);
    CK_RV MatchContainerBlocks(CP11Obj_Container* container);
    enum class RecordField { Flags, Label, Timeout };
    CK_RV ChangeRecord(RecordField field, CK_ULONG value, const char* label);
    CK_RV ChangeRecordOnce(RecordField field, CK_ULONG value, const char* formed);
    // RecreateSegments with the wait between two tries given (the tests' clock).
    CK_RV RecreateSegments(const std::function<void()>& pause);

    StoreMirror m_mirror;
    CK_TOKEN_INFO m_tokenInfo{};
    // This process's view of the areas and its copy of the record: the pieces below share
    // them, so they are declared first.
    StoreArea m_pub;
    StoreArea m_prv;
    TokenInfoRecord m_infoRecord{};
    StoreTokenCheck m_check{m_mirror};
    StoreFlush m_flush{m_mirror, m_pub, m_prv, m_check};
    // How often the mirror was made to follow the token (a settle, a follow): an operation that
    // began before it holds a view of before that is not the token's any more.
    uint64_t m_follows = 0;
    LoginCount m_login{m_mirror, m_prv, m_pOwner};
    RecordWriter m_writer{*this, m_mirror, m_pub, m_prv, m_infoRecord};
    // The token's count of claims of its interface by another process (OtherClaimsSeen) as
    // this store last followed the token for them.
    uint64_t m_otherClaimsFollowed = 0;
    // A sync rebuilding a damaged mirror from the token syncs once more, and only once.
    bool m_reattaching = false;
    // Blocks this process could not load and has named in the log: each is named once.
    StoreLoader::Reported m_reportedBlocks;
};
