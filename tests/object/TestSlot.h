// Attaches a slot with a fake token and store to the process environment for one test.
#pragma once

#include <memory>

#include "FakeStore.h"
#include "FakeToken.h"
#include "p11/VZCSP11Env.h"
#include "slot/CSlot.h"

class ScopedSlot {
public:
    explicit ScopedSlot(CK_SLOT_ID id = 1, bool withToken = true) : m_id(id) {
        auto slot = std::make_unique<CSlot>(id);
        m_slot = slot.get();
        if (withToken) {
            m_slot->SetToken(&token);
            m_slot->SetStore(&store);
            m_slot->SetTokenPresent(true, true);
        }
        VZCSP11Env::GetInstance()->GetSlotManager()->AttachSlot(std::move(slot));
    }
    ~ScopedSlot() { VZCSP11Env::GetInstance()->GetSlotManager()->DetachSlot(m_id); }
    ScopedSlot(const ScopedSlot&) = delete;
    ScopedSlot& operator=(const ScopedSlot&) = delete;

    CSlot* operator->() { return m_slot; }
    CSlot* get() { return m_slot; }

    FakeToken token;
    FakeStore store;

private:
    CK_SLOT_ID m_id;
    CSlot* m_slot;
};
