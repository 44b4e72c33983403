// The handles this process gave to token objects of one slot, and what it last saw of the
// user's shared handle marks. A token object's handle is its stored id (the id its block holds
// on the token, which key containers record) with, in the upper 32 bits, how many objects this
// process listed under that id before it: once a range's ids start again from its bottom, an id
// can name a second object, and its handle then differs from every handle given before.
#pragma once

#include <array>
#include <cstdint>
#include <iterator>
#include <map>
#include <unordered_map>

#include "object/CP11ObjBase.h"
#include "runtime/pkcs11.h"

// Where the ids of a range (public or private) stand for the user's processes: the times they
// started again from the range's bottom, and the highest id given or listed since. Ordered by
// the count of wraps, then by the mark.
struct HandleMark {
    uint32_t wraps = 0;
    CK_ULONG mark = 0;
    bool operator<(const HandleMark& o) const {
        return wraps != o.wraps ? wraps < o.wraps : mark < o.mark;
    }
    bool operator==(const HandleMark& o) const { return wraps == o.wraps && mark == o.mark; }
};

// What an object's block holds, as its object writes it (a digest of the bytes): a parked handle
// comes back only to a block that holds what its object held when it left the list.
using BlockDigest = std::array<uint8_t, 32>;
// The digest of the block `obj` writes; false (and *out zero) where it builds none.
bool DigestOfObjectBlock(CP11ObjBase* obj, BlockDigest* out);

class HandleBook {
public:
    // The range's wraps are counted in a byte of the shared slot table: at this count its ids
    // are used up until every process of the user has ended.
    static constexpr uint32_t kMaxWraps = 255;

    // Whether `id` may have been given to a new object between the marks `seen` and `now`:
    // after the mark within one round of the range, or, across one wrap, above the old mark or
    // up to the new one; any id across more.
    static bool MayBeGivenSince(const HandleMark& seen, const HandleMark& now, CK_ULONG id) {
        if (now.wraps == seen.wraps) return seen.mark < id && id <= now.mark;
        if (now.wraps == seen.wraps + 1) return id > seen.mark || id <= now.mark;
        return true;
    }

    // The handle of a new object of stored id `id`, made or listed by this process.
    CK_OBJECT_HANDLE ForNew(CK_ULONG id) {
        const uint32_t tag = Given(id);
        SetGiven(id, tag + 1);
        m_parked.erase(StoredIdOf(id));
        return TokenHandle(id, tag);
    }
    // A token object left the list without being known gone from the token (a log-off drops
    // the private objects, the last C_Finalize or the token leaving drops them all): its block
    // may list it again under the same handle. Every other leave (a destroy, a block found gone
    // or given to another object) ends the handle for good. `block`: what its block held then.
    void Park(CK_OBJECT_HANDLE handle, const BlockDigest& block) {
        if (StoredIdOf(handle) != 0 && StoredIdOf(handle) <= 0xFFFF)
            m_parked[StoredIdOf(handle)] = Parked{static_cast<uint32_t>(handle >> 32), block};
    }
    // The handle of an object this process lists from a block of stored id `id` it has no
    // object for: the one the object had when it left the list unknown gone (Park), unless
    // another may hold the id since; a new one otherwise, so no handle ever names two objects.
    // The marks count only the ids of this process's shared state: another state's processes
    // (another IPC namespace or runtime folder) may destroy the object and give its id to
    // another one meanwhile, so the block must also hold what the parked object held (`block`,
    // its digest). A block that changed meanwhile lists under a new handle, as a changed block
    // does after another state's write.
    CK_OBJECT_HANDLE ForListed(bool privateRange, CK_ULONG id, const HandleMark& now,
                               const BlockDigest& block) {
        auto parked = m_parked.find(StoredIdOf(id));
        if (parked == m_parked.end() || Given(id) != parked->second.tag + 1 ||
            parked->second.block != block || block == BlockDigest{} ||
            MayBeGivenAgain(privateRange, id, now))
            return ForNew(id);
        const uint32_t tag = parked->second.tag;
        m_parked.erase(parked);
        return TokenHandle(id, tag);
    }
    // Whether a handle is kept for stored id `id` (Park): only then does ForListed compare.
    bool HasParked(CK_ULONG id) const { return m_parked.count(StoredIdOf(id)) != 0; }
    // Whether the block of stored id `id` may hold another object than the one this process
    // last listed or made under that id, the marks being `now`.
    bool MayBeGivenAgain(bool privateRange, CK_ULONG id, const HandleMark& now) const {
        const int r = privateRange ? 1 : 0;
        if (!m_hasSeen[r]) return true;
        HandleMark since = m_seen[r];
        auto own = m_own.find(StoredIdOf(id));
        if (own != m_own.end() && since < own->second) since = own->second;
        return MayBeGivenSince(since, now, StoredIdOf(id));
    }

    // The marks this process's list of the range agrees with: set by each load of the range's
    // area, and by a new object of this process when no other came between.
    bool HasSeen(bool privateRange) const { return m_hasSeen[privateRange ? 1 : 0]; }
    const HandleMark& Seen(bool privateRange) const { return m_seen[privateRange ? 1 : 0]; }
    void SetSeen(bool privateRange, const HandleMark& mark) {
        m_seen[privateRange ? 1 : 0] = mark;
        m_hasSeen[privateRange ? 1 : 0] = true;
        for (auto it = m_own.begin(); it != m_own.end();)
            it = (it->first > 0x8000) == privateRange ? m_own.erase(it) : std::next(it);
    }
    // An object this process made under `id` when the marks became `at`, while another process
    // had given ids since this one last loaded the range: its own block is no other object.
    void NoteOwn(CK_ULONG id, const HandleMark& at) { m_own[StoredIdOf(id)] = at; }

private:
    uint32_t Given(CK_ULONG id) const {
        auto it = m_given.find(StoredIdOf(id));
        return it != m_given.end() ? it->second : 0;
    }
    void SetGiven(CK_ULONG id, uint32_t count) {
        id = StoredIdOf(id);
        if (id > 0xFFFF) return;
        m_given[id] = count;
    }

    // Per stored id: the handles given under it (none listed: none). As many entries as ids
    // this process has seen, not a table of every id.
    std::unordered_map<CK_ULONG, uint32_t> m_given;
    // Per stored id: the tag of the handle of an object that left the list unknown gone, and
    // what its block held.
    struct Parked {
        uint32_t tag = 0;
        BlockDigest block{};
    };
    std::unordered_map<CK_ULONG, Parked> m_parked;
    std::map<CK_ULONG, HandleMark> m_own;
    HandleMark m_seen[2];
    bool m_hasSeen[2] = {false, false};
};
