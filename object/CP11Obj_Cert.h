// X.509 certificate objects (CKO_CERTIFICATE, CKC_X_509), tied to a key container: the name
// is derived when none is given, the container entry follows the key with the same public
// key, and the container-derived attributes are restored on loading.
#pragma once

#include <vector>

#include "object/CP11ObjBase.h"

class CP11Obj_Cert : public CP11ObjBase {
public:
    explicit CP11Obj_Cert(CK_SLOT_ID slotId);

    CK_RV InitDefaultAttrs() override;
    CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* block, CK_ULONG size) override;
    bool IsAttrInBlock(CK_ATTRIBUTE_TYPE type) override;
    // Token object block without CKA_TRUSTED and CKA_CONTAINER_NAME.
    virtual bool GetObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize);

    // Creation: applies the template, then names the container from the label when needed.
    CK_RV CreateModify(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // 3 (exchange certificate), 6 (signature certificate) or 0 (undetermined).
    CK_ULONG GetContainerIndex();
    // Mode 0: SHA-1 of the RSA modulus; mode 1: the label.
    CK_RV MakeContainerName(int mode);
    bool HasKeyPair();
    // CKK_SM2 once GetContainerIndex found a key that OpenSSL does not decode as standard.
    CK_ULONG GetKeyType() const { return m_keyType; }

    // Public key material of the DER certificate: the RSA modulus, the raw public key bit
    // string for a key that is not RSA (the SM2 point), or empty when it does not decode.
    static bool CertKeyMaterial(const CK_BYTE* der, CK_ULONG length, std::vector<CK_BYTE>* key,
                                bool* isRsa, bool* isSm2);

private:
    CK_ULONG m_keyType = 0;
};
