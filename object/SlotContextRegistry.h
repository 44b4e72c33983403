// How an object finds its slot: the slot layer registers one resolver from a slot id to the
// slot's context. Until one is registered, and for ids without a slot, objects see no slot.
#pragma once

#include "runtime/pkcs11.h"

class CSlotContext;

using SlotContextResolver = CSlotContext* (*)(CK_SLOT_ID slotId);

// Replaces the resolver (null removes it). Safe to call while other threads resolve.
void SetSlotContextResolver(SlotContextResolver resolver);

// The context of the slot, or null (no resolver, or the token was removed).
CSlotContext* ResolveSlotContext(CK_SLOT_ID slotId);
