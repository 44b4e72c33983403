// RC2 secret key. The key schedule depends on the mechanism's effective key bits; a session
// takes its own copy with BuildSchedule so that operations never share running state.
#pragma once

#include "crypto/RC2Cipher.h"
#include "object/CSecretKeyObj.h"

class CRC2KeyObj : public CSecretKeyObj {
public:
    explicit CRC2KeyObj(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV UpdateInternalKey(const CK_MECHANISM* mechanism) override;
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // Checks the mechanism as UpdateInternalKey does and builds a schedule for it.
    CK_RV BuildSchedule(const CK_MECHANISM* mechanism, RC2KeySchedule* schedule) const;
    // The schedule of the last UpdateInternalKey.
    const RC2KeySchedule& GetSchedule() const { return m_schedule; }

private:
    RC2KeySchedule m_schedule{};
};
