/*
 * Maps each cipher mechanism to the padding its calls apply, using two fixed lists.
 * SinglePartPadding handles the RSA and SM2 mechanisms itself and passes the rest to
 * MultiPartPadding. MultiPartPadding answers Invalid for anything on neither list, so multi-part
 * calls refuse RSA and SM2. NeedsDesIv picks out the DES and triple-DES CBC forms, whose start
 * demands an 8-byte parameter.
 */
#include "session/CipherMechanisms.h"

#include <cstddef>

#include "runtime/pkcs11_vendor.h"

namespace {

// Mechanisms with no padding: the final step answers a length-range error if any bytes are still
// queued.
constexpr CK_MECHANISM_TYPE kNoPadding[] = {
    CKM_RC2_ECB,  CKM_RC2_CBC,   CKM_RC4,       CKM_DES_ECB,   CKM_DES_CBC,   CKM_DES3_ECB,
    CKM_DES3_CBC, CKM_DES_OFB64, CKM_DES_OFB8,  CKM_DES_CFB64, CKM_DES_CFB8,  CKM_AES_ECB,
    CKM_AES_CBC,  CKM_SSF33_CBC, CKM_SSF33_ECB, CKM_SCB2_CBC,  CKM_SCB2_ECB,
};
constexpr CK_MECHANISM_TYPE kBlockPadding[] = {
    CKM_RC2_CBC_PAD, CKM_DES_CBC_PAD,   CKM_DES3_CBC_PAD,
    CKM_AES_CBC_PAD, CKM_SSF33_CBC_PAD, CKM_SCB2_CBC_PAD,
};

template <size_t N>
bool In(const CK_MECHANISM_TYPE (&list)[N], CK_MECHANISM_TYPE m) {
    for (CK_MECHANISM_TYPE x : list) {
        if (x == m) return true;
    }
    return false;
}

}  // namespace

CipherPadding MultiPartPadding(CK_MECHANISM_TYPE mechanism) {
    if (In(kNoPadding, mechanism)) return CipherPadding::None;
    if (In(kBlockPadding, mechanism)) return CipherPadding::Block;
    return CipherPadding::Invalid;
}

CipherPadding SinglePartPadding(CK_MECHANISM_TYPE mechanism) {
    if (mechanism == CKM_RSA_PKCS) return CipherPadding::Pkcs1;
    if (mechanism == CKM_RSA_X_509) return CipherPadding::None;
    if (mechanism == CKM_SM2_CRYPT) return CipherPadding::Sm2;
    return MultiPartPadding(mechanism);
}

bool NeedsDesIv(CK_MECHANISM_TYPE mechanism) {
    return mechanism == CKM_DES_CBC || mechanism == CKM_DES_CBC_PAD || mechanism == CKM_DES3_CBC ||
           mechanism == CKM_DES3_CBC_PAD;
}
