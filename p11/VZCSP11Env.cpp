#include "p11/VZCSP11Env.h"

#include "object/SlotContextRegistry.h"

namespace {

CSlotContext* SlotOfEnvironment(CK_SLOT_ID slotId) {
    return VZCSP11Env::GetInstance()->GetSlotManager()->GetSlot(slotId);
}

}  // namespace

VZCSP11Env::VZCSP11Env() { SetSlotContextResolver(&SlotOfEnvironment); }

VZCSP11Env* VZCSP11Env::GetInstance() {
    // Thread-safe on first use; lives until the process exits.
    static VZCSP11Env env;
    return &env;
}
