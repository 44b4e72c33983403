// The token as the arbiter of every write: before a store operation changes the token, inside
// the same hold of the token, the token's information file (record and both directories) and
// the bytes of every block the operation frees are compared with the mirror. Processes on
// another shared state (another IPC namespace, another runtime folder) write the same token
// from their own mirrors; a write placed from a mirror the token no longer matches would land
// over their blocks. A difference sends the operation back (TokenMoved) for the store to reload
// from the token and place it again.
//
// The compare is made once per operation (the outermost Scope), against the mirror as it was
// before the operation's first change: before the first block is placed, or, for an operation
// that only frees blocks, by the flush right before its first write (whose selection of the
// file it then shares): such an operation reads only the 232 bytes around what it changed (one
// command). Its read of the information file also tells the flush what the token's directories
// hold, so the flush writes only the directory entries that changed. A compare's first read
// goes without selecting the file where this process left it selected (see ReadToCompare).
//
// An operation goes out under the claim of the token's interface its compare ran under (the
// outermost Scope pins it). Where a transport recovery had to claim the interface again, another
// process may have written in between: nothing more of the operation goes out until its compare
// has run again on the new claim (CheckOnNewClaim) and found the token as the operation knows
// it; a difference sends it back as above.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"
#include "store/ExtentMaps.h"
#include "store/StoreLayout.h"
#include "token/HeldKeyHalves.h"

class CTokenBase;
class StoreMirror;

class StoreTokenCheck {
public:
    // The operation found the token other than the mirror: never returned to a caller.
    static constexpr CK_RV kTokenMoved = CKR_VENDOR_DEFINED | 0x0E57A001UL;

    explicit StoreTokenCheck(StoreMirror& mirror) : m_mirror(mirror) {}

    // One store operation, nested calls included: the compare is made once within it, and
    // its commands go under the claim of the token's interface the compare ran under.
    class Scope {
    public:
        Scope(StoreTokenCheck& check, CTokenBase* token) : m_check(check) {
            if (m_check.m_depth++ == 0) m_check.Begin(token);
        }
        ~Scope() {
            if (--m_check.m_depth == 0) m_check.End();
        }
        // The operation that opened the outermost scope.
        bool Outermost() const { return m_check.m_depth == 1; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        StoreTokenCheck& m_check;
    };
    // Within a store operation: an operation begun now is nested in it, and may run again with
    // the outermost one.
    bool InOperation() const { return m_depth > 0; }

    // Before the operation changes the mirror, with segment 0 locked and this process's view
    // current: CKR_OK when the token's information file matches the mirror, kTokenMoved when
    // not, a token error when it cannot be read. Outside an operation (only the tests reach the
    // record writers so) nothing is compared.
    CK_RV MatchInfo(CTokenBase* token);
    // The same for an operation that places no block, right before the flush writes the
    // information file: only the 232 bytes around what the operation changed are read (one
    // command), which holds every byte the flush may send; the whole file where the changes
    // lie further apart. Bytes outside the read are taken as the mirror had them: the flush
    // sends none of them.
    CK_RV MatchWrittenInfo(CTokenBase* token);
    // Before the operation's first change to the mirror, with segment 0 locked: what the compare
    // is made against.
    void TakeBase(const uint8_t* info);
    // The operation freed blocks and placed none yet: the compare is due before the flush writes.
    void SetInfoDue() { m_infoDue = m_depth > 0; }
    bool InfoDue() const { return m_infoDue && !m_matched && m_depth > 0; }
    // Before the block of `length` bytes at `offset` of an area is freed: CKR_OK when the token
    // holds the mirror's bytes there (or the operation placed the block itself), kTokenMoved
    // when not. The caller holds the area's segment lock.
    CK_RV MatchBlock(CTokenBase* token, bool isPublic, uint16_t offset, uint16_t length);
    // A compare of this operation found the token other than the mirror: nothing more of the
    // operation may reach the token.
    bool Moved() const { return m_moved; }
    // Whether writing the range of an area may change a block the token listed when the
    // operation began (always, outside an operation or before its compare): only such a write
    // ever needs undoing on the token.
    bool MayChangeListed(bool isPublic, uint16_t offset, uint16_t length) const;
    // Adds to `used` the blocks of an area the token's directory lists as far as the operation
    // knows: what it read and wrote there, else the directory it began from. Nothing outside
    // an operation or before its compare.
    void AddListedOnToken(bool isPublic, ExtentMap* used) const;
    // The operation placed a block there: freeing it again needs no compare.
    void NotePlaced(bool isPublic, uint16_t offset) { m_placed.insert({isPublic, offset}); }
    // A key slot the operation's records will name, with its key's public half: where the claim
    // goes before the records are out, the compare on the new claim also asks the slot, so a
    // key another shared state put there meanwhile is never named (CKR_DEVICE_ERROR).
    void NoteKeyToConfirm(KeyHalfKind kind, CK_BYTE keyIndex, const CK_BYTE* half, CK_ULONG length) {
        m_keys.push_back({kind, keyIndex, std::vector<CK_BYTE>(half, half + length)});
    }

    // The token's information file as this operation read and wrote it; null when not known
    // (no compare yet, or a write whose outcome is not known).
    const uint8_t* TokenInfo() const { return m_infoKnown && m_depth > 0 ? m_tokenInfo : nullptr; }
    void NoteInfoWritten(size_t offset, const uint8_t* bytes, size_t size);
    void ForgetTokenInfo() { m_infoKnown = false; }

    // After a reload from the token: an object (by handle) this process listed at a block the
    // token no longer holds as its view did (gone, or another block there). Freeing its block
    // answers CKR_OBJECT_HANDLE_INVALID until the objects are listed again; such objects are
    // dropped then, and the blocks at their places listed under new handles. A block this
    // process places at such a place after the reload belongs to no marked object.
    void NoteChangedUnder(CK_OBJECT_HANDLE handle) { m_changed.insert(handle); }
    bool ChangedUnder(CK_OBJECT_HANDLE handle) const { return m_changed.count(handle) != 0; }
    bool AnyChangedUnder() const { return !m_changed.empty(); }
    std::set<CK_OBJECT_HANDLE> TakeChangedUnder() { return std::move(m_changed); }

    // Starts the compare again within the operation (after the reload it asked for).
    void Forget();

    // A command of the operation failed because the claim its compare ran under was gone: a
    // transport recovery claimed the interface again, and nothing of that command went out.
    bool ClaimLost(const CTokenBase* token) const;
    // After such a failure: the compare runs again on a new claim, against what the operation
    // knows the token holds (the information file it read, with what it wrote there since, and
    // the blocks it compared). CKR_OK: the token is as it knows it, and the operation goes on
    // under the new claim; kTokenMoved: another process wrote meanwhile; an error: it could not
    // be told (a pin of an outer caller, too many claims lost, a failed read).
    CK_RV CheckOnNewClaim(CTokenBase* token);
    // After such a failure before anything of the operation was written: the next compare pins
    // the next claim; false when it may not (see CheckOnNewClaim).
    bool RenewLostClaim(CTokenBase* token);

    StoreTokenCheck(const StoreTokenCheck&) = delete;
    StoreTokenCheck& operator=(const StoreTokenCheck&) = delete;

private:
    // The part of the information file read: from the label to the end, 464 bytes, which are
    // two whole reads (a read of another length of this file costs a third command). The magic
    // and version before it never change through a write.
    static constexpr size_t kReadFrom = 10;
    static constexpr size_t kChunk = 232;
    static_assert((StoreLayout::kInfoSize - kReadFrom) % kChunk == 0, "whole reads");

    // Claims of the interface an operation may find gone before it gives up.
    static constexpr int kMaxClaimRenewals = 3;

    void Begin(CTokenBase* token);
    void End();
    // Compares bytes [from, to) of the information file (to - from a multiple of 232).
    CK_RV MatchInfoIn(CTokenBase* token, size_t from, size_t to);
    // Whether the token's bytes read into m_tokenInfo over [from, to) are expected's.
    bool InfoAs(const uint8_t* expected, size_t from, size_t to, bool log) const;
    // What CheckOnNewClaim reads, once the new claim is pinned.
    CK_RV CompareAgain(CTokenBase* token);

    StoreMirror& m_mirror;
    int m_depth = 0;
    // The operation's token while the outermost scope holds its lock, and whether that scope
    // pinned its claim (a caller's own pin stays in force instead); claims found gone so far.
    CTokenBase* m_token = nullptr;
    bool m_ownPin = false;
    int m_renewals = 0;
    // The bytes of the information file the compare read.
    size_t m_readFrom = 0, m_readTo = 0;
    bool m_matched = false;
    bool m_moved = false;
    bool m_infoKnown = false;
    bool m_infoDue = false;
    bool m_baseTaken = false;
    uint8_t m_base[StoreLayout::kInfoSize] = {};
    uint8_t m_tokenInfo[StoreLayout::kInfoSize] = {};
    std::set<std::pair<bool, uint32_t>> m_placed;
    // The blocks compared, with the bytes found.
    std::map<std::pair<bool, uint32_t>, SecureBytes> m_checkedBlocks;
    std::set<CK_OBJECT_HANDLE> m_changed;
    struct KeyToConfirm {
        KeyHalfKind kind;
        CK_BYTE keyIndex;
        std::vector<CK_BYTE> half;
    };
    std::vector<KeyToConfirm> m_keys;
};
