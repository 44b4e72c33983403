/*
 * One atomic pointer holds the resolver, and each lookup loads it once, so a concurrent
 * replacement is seen whole or not yet.
 */
#include "object/SlotContextRegistry.h"

#include <atomic>

namespace {

std::atomic<SlotContextResolver> g_resolver{nullptr};

}  // namespace

void SetSlotContextResolver(SlotContextResolver resolver) { g_resolver.store(resolver); }

CSlotContext* ResolveSlotContext(CK_SLOT_ID slotId) {
    const SlotContextResolver resolver = g_resolver.load();
    return resolver != nullptr ? resolver(slotId) : nullptr;
}
