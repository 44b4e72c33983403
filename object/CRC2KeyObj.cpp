/*
 * Implements the RC2 secret key. The key schedule is built in software from CKA_VALUE and from the
 * effective key bits carried in the mechanism parameter. BuildSchedule does the checks and fills a
 * schedule that the caller supplies, without touching the object. UpdateInternalKey runs
 * BuildSchedule and keeps the result in the object, and GetBlockSize reports an 8-byte block.
 */
#include "object/CRC2KeyObj.h"

#include <strings.h>

#include <cstring>

namespace {
// Upper bound on the key bytes handed to rc2_set_key; a longer value is cut to its leading bytes.
constexpr CK_ULONG kMaxKeyLen = 128;
}

CRC2KeyObj::CRC2KeyObj(CK_SLOT_ID slotId) : CSecretKeyObj(slotId) { m_strTypeName = "RC2 Object"; }

CK_RV CRC2KeyObj::InitDefaultAttrs() { return AddSecretKeyDefaults(CKK_RC2); }

CK_RV CRC2KeyObj::BuildSchedule(const CK_MECHANISM* mechanism, RC2KeySchedule* schedule) const {
    if (mechanism == nullptr || schedule == nullptr) return CKR_ARGUMENTS_BAD;
    CK_RV rv;
    // KeyValue with a minimum of 1 refuses only a missing or empty value, so a value of any
    // non-zero length goes on.
    const CP11ObjAttr* value = KeyValue(1, &rv);
    if (value == nullptr) return rv;
    if (mechanism->pParameter == nullptr) return CKR_MECHANISM_PARAM_INVALID;
    switch (mechanism->mechanism) {
        case CKM_RC2_ECB:
            // The ECB parameter is the bare effective-bits value, so a longer buffer is tolerated
            // and only a shorter one is refused.
            if (mechanism->ulParameterLen < sizeof(CK_RC2_PARAMS)) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
            break;
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD:
            // The CBC forms must match the structure size exactly.
            if (mechanism->ulParameterLen != sizeof(CK_RC2_CBC_PARAMS)) {
                return CKR_MECHANISM_PARAM_INVALID;
            }
            break;
        default:
            return CKR_MECHANISM_INVALID;
    }
    // Both parameter forms start with the effective key bits.
    CK_ULONG bits;
    // Copied byte-wise, so pParameter needs no particular alignment.
    std::memcpy(&bits, mechanism->pParameter, sizeof(bits));
    // Example: a 200-byte value gives keyLen 128, and a 16-byte value is used whole.
    const CK_ULONG keyLen = value->Length() > kMaxKeyLen ? kMaxKeyLen : value->Length();
    // The bits pass through uint32_t and int32_t into rc2_set_key's int, so only the low 32 bits
    // of the CK_ULONG reach it.
    rc2_set_key(schedule, int(keyLen), value->Value(), int(int32_t(uint32_t(bits))));
    return CKR_OK;
}

CK_RV CRC2KeyObj::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    RC2KeySchedule schedule;
    const CK_RV rv = BuildSchedule(mechanism, &schedule);
    // On failure the previous schedule stays in place.
    if (rv == CKR_OK) m_schedule = schedule;
    return rv;
}

CK_RV CRC2KeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = 8;
    return CKR_OK;
}
