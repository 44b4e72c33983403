// Makes a slot with a fake token and store the one objects of its id resolve to, for one test.
#pragma once

#include "object/SlotContextRegistry.h"
#include "slot/CSlot.h"
#include "tests/common/FakeStore.h"
#include "tests/common/FakeToken.h"

class ScopedSlot {
public:
    explicit ScopedSlot(CK_SLOT_ID id = 1, bool withToken = true) : m_slot(id) {
        if (withToken) {
            m_slot.SetToken(&token);
            m_slot.SetStore(&store);
            m_slot.SetTokenPresent(true, true);
        }
        s_current = &m_slot;
        SetSlotContextResolver(&Resolve);
    }
    ~ScopedSlot() {
        SetSlotContextResolver(nullptr);
        s_current = nullptr;
    }
    ScopedSlot(const ScopedSlot&) = delete;
    ScopedSlot& operator=(const ScopedSlot&) = delete;

    CSlot* operator->() { return &m_slot; }
    CSlot* get() { return &m_slot; }

    FakeToken token;
    FakeStore store;

private:
    static CSlotContext* Resolve(CK_SLOT_ID id) {
        return s_current != nullptr && s_current->GetSlotId() == id ? s_current : nullptr;
    }

    static inline CSlot* s_current = nullptr;
    CSlot m_slot;
};
