// Turns the blocks of reloaded object areas into the owner's token objects: a block whose
// object is listed updates it, a new one builds it by its class, and a token object whose
// block is gone leaves the list. It works on block caches alone and keeps no state, so the
// store decides what was reloaded and this decides what the list becomes.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "runtime/pkcs11.h"
#include "store/ExtentMaps.h"

class CStoreOwner;

namespace StoreLoader {

// The blocks a process did not load, by place (public area, offset), with a digest of their
// bytes (a private block's values never stay past a log-off): each is named in the log once,
// and one that loads later (the block that held its id went) is a new object under a handle of
// its own, never the object listed under that id.
struct KeptBlock {
    std::array<uint8_t, 32> digest;
    bool idTaken;  // not loaded for its id alone: it loads once the holder of the id goes
};
using Reported = std::map<std::pair<bool, uint32_t>, KeptBlock>;

// Whether `reported` holds blocks of the area (public or private) kept for their id alone.
bool HoldsBlocksOf(const Reported& reported, bool isPublic);

// `pub` / `prv`: the blocks of an area now, null when the area was not reloaded; `...Before`
// the blocks this process had before, so an unchanged block leaves its object alone. Containers
// go first in each area. A block that cannot be used (no id or class, an id an earlier block or
// an object listed from the other area took, a private object's id in the public area, bytes
// that do not build its object) is skipped and named in the log once (`reported` keeps which;
// null: every time); an object listed for it leaves the list. A block `reported` holds comes
// after the others of its pass, so a listed object whose record moved keeps its handle. Every
// other block is listed: one bad block never hides the token. The result is CKR_OK, or the first error of
// the token when building an object needed it and it did not answer: a partial view is never
// taken for the whole. With `keySlotChanged`, a key block not named before whose key slot holds
// another key or none is skipped without a word and *keySlotChanged set: the caller reads the
// token again (the mirror may be older than it) and applies once more without it.
CK_RV Apply(CStoreOwner* owner, const BlockCache* pub, const BlockCache& pubBefore,
            const BlockCache* prv, const BlockCache& prvBefore, Reported* reported = nullptr,
            bool* keySlotChanged = nullptr);

}  // namespace StoreLoader
