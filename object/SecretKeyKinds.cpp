/*
 * Maps each secret-key type to its object class and to the value lengths its cipher takes. Both
 * switches cover the same eight types, and any other type yields null from the factory but passes
 * the length check.
 */
#include "object/SecretKeyKinds.h"

#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CGenericSKObj.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "object/CSCB2KeyObj.h"
#include "object/CSSF33KeyObj.h"
#include "runtime/pkcs11_vendor.h"

std::unique_ptr<CSecretKeyObj> NewSecretKeyObj(CK_SLOT_ID slotId, CK_KEY_TYPE type) {
    switch (type) {
        case CKK_GENERIC_SECRET: return std::make_unique<CGenericSKObj>(slotId);
        case CKK_RC2: return std::make_unique<CRC2KeyObj>(slotId);
        case CKK_RC4: return std::make_unique<CRC4KeyObj>(slotId);
        case CKK_DES: return std::make_unique<CDESKeyObj>(slotId);
        case CKK_DES3: return std::make_unique<C3DESKeyObj>(slotId);
        case CKK_AES: return std::make_unique<CAESKeyObj>(slotId);
        case CKK_SSF33: return std::make_unique<CSSF33KeyObj>(slotId);
        case CKK_SCB2: return std::make_unique<CSCB2KeyObj>(slotId);
        // Nothing is allocated for an unknown type, so callers must treat null as an unsupported
        // key type.
        default: return nullptr;
    }
}

bool SecretKeyValueFits(CK_KEY_TYPE type, CK_ULONG length) {
    switch (type) {
        // A generic secret accepts any length here, zero included.
        case CKK_GENERIC_SECRET: return true;
        case CKK_RC2: return length >= 1 && length <= 128;
        case CKK_RC4: return length >= 1 && length <= 256;
        // DES and DES3 lengths include the parity bits: 8 and 24 bytes, not 7 and 21.
        case CKK_DES: return length == 8;
        case CKK_DES3: return length == 24;
        case CKK_AES: return length == 16 || length == 24 || length == 32;
        case CKK_SSF33: return length == SSF33_KEY_LEN;
        case CKK_SCB2: return length == SCB2_KEY_LEN || length == SCB2_KEY_LEN / 2;
        default: return true;
    }
}
