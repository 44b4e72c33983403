// Turns the blocks of reloaded object areas into the owner's token objects: a block whose
// object is listed updates it, a new one builds it by its class, and a token object whose
// block is gone leaves the list. It works on block caches alone and keeps no state, so the
// store decides what was reloaded and this decides what the list becomes.
#pragma once

#include "runtime/pkcs11.h"
#include "store/ExtentMaps.h"

class CStoreOwner;

namespace StoreLoader {

// `pub` / `prv`: the blocks of an area now, null when the area was not reloaded; `...Before`
// the blocks this process had before, so an unchanged block leaves its object alone. Containers
// go first in each area. A block that fails is skipped and logged; the first error is
// returned.
CK_RV Apply(CStoreOwner* owner, const BlockCache* pub, const BlockCache& pubBefore,
            const BlockCache* prv, const BlockCache& prvBefore);

}  // namespace StoreLoader
