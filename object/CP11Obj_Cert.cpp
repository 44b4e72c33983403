/*
 * Certificate objects tie an X.509 certificate to a key container of the slot. The public key of
 * the DER value (the RSA modulus, or the raw bit string for SM2) is searched as CKA_MODULUS,
 * together with the container name, over the slot's objects to find the matching RSA or SM2 key.
 * GetContainerIndex reads that key's container entry, and HasKeyPair counts how many objects
 * match. CKA_TRUSTED and CKA_CONTAINER_NAME stay out of the token block; LoadUpdateObject refills
 * them from the slot's container only after the base reload has run.
 */
#include "object/CP11Obj_Cert.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <memory>

#include "crypto/MbedCrypto.h"
#include "object/CP11AsymKeyObj.h"
#include "object/CP11Obj_Container.h"
#include "object/CSlotContext.h"
#include "object/ContainerName.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/pkcs11_vendor.h"

namespace {

// Deleters that free the OpenSSL objects decoded from the certificate on every return path.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BnFree {
    void operator()(BIGNUM* b) const { BN_free(b); }
};

// A key is SM2 either by its key type name or by a group name that OpenSSL maps to NID_sm2 or that
// reads "SM2" literally. A key without a readable group name counts as not SM2.
bool IsSm2Key(EVP_PKEY* pkey) {
    if (EVP_PKEY_is_a(pkey, "SM2")) return true;
    char curve[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_utf8_string_param(pkey, OSSL_PKEY_PARAM_GROUP_NAME, curve, sizeof(curve),
                                       &len) == 1) {
        return OBJ_txt2nid(curve) == NID_sm2 || std::string(curve) == "SM2";
    }
    return false;
}

}  // namespace

CP11Obj_Cert::CP11Obj_Cert(CK_SLOT_ID slotId) : CP11ObjBase(slotId) {
    m_strTypeName = "Certificate Object";
    // The category and check value go into the supplementary attribute map (ext), not the main
    // one.
    static const DefaultAttr kExt[] = {
        {CKA_CERTIFICATE_CATEGORY, DefaultAttr::ULong, 0},
        {CKA_CHECK_VALUE, DefaultAttr::Empty, 0},
    };
    AddDefaultAttrs(kExt, true);
}

CK_RV CP11Obj_Cert::InitDefaultAttrs() {
    // A new certificate defaults to a public session X.509 object marked trusted, with empty byte
    // attributes. The empty CKA_CONTAINER_NAME is the entry that CreateModify requires to be
    // present.
    static const DefaultAttr kDefaults[] = {
        {CKA_CLASS, DefaultAttr::ULong, CKO_CERTIFICATE},
        {CKA_TOKEN, DefaultAttr::Bool, CK_FALSE},
        {CKA_PRIVATE, DefaultAttr::Bool, CK_FALSE},
        {CKA_MODIFIABLE, DefaultAttr::Bool, CK_TRUE},
        {CKA_LABEL, DefaultAttr::Empty, 0},
        {CKA_CERTIFICATE_TYPE, DefaultAttr::ULong, CKC_X_509},
        {CKA_SUBJECT, DefaultAttr::Empty, 0},
        {CKA_ID, DefaultAttr::Empty, 0},
        {CKA_ISSUER, DefaultAttr::Empty, 0},
        {CKA_SERIAL_NUMBER, DefaultAttr::Empty, 0},
        {CKA_VALUE, DefaultAttr::Empty, 0},
        {CKA_CONTAINER_NAME, DefaultAttr::Empty, 0},
        {CKA_TRUSTED, DefaultAttr::Bool, CK_TRUE},
    };
    return AddDefaultAttrs(kDefaults);
}

bool CP11Obj_Cert::IsAttrInBlock(CK_ATTRIBUTE_TYPE type) {
    // Both attributes are derived from the container, so they are left out of the token block on
    // top of what the base class leaves out.
    return CP11ObjBase::IsAttrInBlock(type) && type != CKA_TRUSTED && type != CKA_CONTAINER_NAME;
}

bool CP11Obj_Cert::GetObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize) {
    // Only stored ids 1 to 0xFFFE get a block. For example, stored id 5 is written, while 0 or
    // 0x10000 is refused. Only the low 32 bits are checked, so every tagged handle of one id
    // behaves alike.
    if (GetStoredId() == 0 || GetStoredId() >= 0xFFFF) return false;
    return WriteBlock(BlockRules::Cert, ppObjBlock, pulSize, nullptr, nullptr);
}

CK_RV CP11Obj_Cert::CreateModify(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    HM_FUNC_TRACE("CreateModify");
    const CK_RV rv = ApplyTemplate(tmpl, count);
    if (rv != CKR_OK) return rv;
    // The name attribute must exist (the defaults give an empty one). A name already set is kept;
    // otherwise one is derived from the label.
    if (GetAttr(CKA_CONTAINER_NAME) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (HasContainerName(*this)) return CKR_OK;
    return SetHashedLabelContainerName(*this);
}

bool CP11Obj_Cert::CertKeyMaterial(const CK_BYTE* der, CK_ULONG length, std::vector<CK_BYTE>* key,
                                   bool* isRsa, bool* isSm2) {
    *isRsa = *isSm2 = false;
    key->clear();
    if (der == nullptr || length == 0) return false;
    const unsigned char* p = der;
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, long(length)));
    if (!cert) return false;
    std::unique_ptr<EVP_PKEY, PkeyFree> pkey(X509_get_pubkey(cert.get()));
    if (pkey && EVP_PKEY_is_a(pkey.get(), "RSA")) {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) return false;
        std::unique_ptr<BIGNUM, BnFree> holder(n);
        // The modulus is written big-endian without leading zero bytes, BN_num_bytes(n) long; a
        // 2048-bit modulus gives 256 bytes.
        key->assign(size_t(BN_num_bytes(n)), 0);
        BN_bn2bin(n, key->data());
        *isRsa = true;
        return true;
    }
    // Not RSA (or not decodable by OpenSSL): the raw subject public key, for SM2 the point.
    *isSm2 = !pkey || IsSm2Key(pkey.get());
    if (!*isSm2) {
        // Another key kind never matches a key of the token.
        key->assign(512, 0);
        return true;
    }
    const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
    if (bits == nullptr || bits->length <= 0) return false;
    key->assign(bits->data, bits->data + bits->length);
    return true;
}

CK_ULONG CP11Obj_Cert::GetContainerIndex() {
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    // With no value, the previous m_keyType is left unchanged; otherwise it is cleared before each
    // lookup.
    if (value == nullptr || value->Length() == 0) return 0;
    m_keyType = 0;
    std::vector<CK_BYTE> key;
    bool isRsa = false, isSm2 = false;
    if (!CertKeyMaterial(value->Value(), value->Length(), &key, &isRsa, &isSm2)) {
        // Only an SM2 key without its bit string is worth a word; a certificate that does
        // not decode is simply not placed.
        if (isSm2) {
            MessageLogger& log = MessageLogger::Instance();
            log.SetLevel(MessageLogger::Error);
            log.SetFileLine("obj_cert", __LINE__);
            log.Log("Failed to get sm2 cert Modulue--");
        }
        return 0;
    }
    if (isRsa) {
        HM_LOG_INFO("EVP_PKEY_RSA");
    } else if (isSm2) {
        MessageLogger& log = MessageLogger::Instance();
        log.SetLevel(MessageLogger::Error);
        log.SetFileLine("obj_cert", __LINE__);
        log.Log("pkey is Null, Maybe it is SM2");
        m_keyType = CKK_SM2;
    }
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return 0;
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    // The key bytes are searched under CKA_MODULUS whatever the key kind. An absent container name
    // becomes an empty search value.
    CK_ATTRIBUTE search[] = {
        {CKA_MODULUS, key.data(), CK_ULONG(key.size())},
        {CKA_CONTAINER_NAME, name ? const_cast<CK_BYTE*>(name->Value()) : nullptr,
         name ? name->Length() : 0},
    };
    CP11ObjBase tmpl(m_slotId);
    if (tmpl.ResetAttrs(search, 2) != CKR_OK) return 0;
    int entry = 0;
    // The callback returns true to go on. It stops at the first matching RSA or SM2 public or
    // private key whose entry is 1 or 2 (giving 3) or 4 or 5 (giving 6). For example, a private
    // key with entry 5 yields 6, while a match with entry 3 is passed over.
    slot->ForEachObject([&](CP11ObjBase* obj) {
        if (!obj->Match(tmpl)) return true;
        const CP11ObjAttr* cls = obj->GetAttr(CKA_CLASS);
        const CP11ObjAttr* type = obj->GetAttr(CKA_KEY_TYPE);
        if (cls == nullptr || type == nullptr) return true;
        if (cls->ULONGValue() != CKO_PUBLIC_KEY && cls->ULONGValue() != CKO_PRIVATE_KEY)
            return true;
        if (type->ULONGValue() != CKK_RSA && type->ULONGValue() != CKK_SM2) return true;
        auto* asym = dynamic_cast<CP11AsymKeyObj*>(obj);
        if (asym == nullptr) return true;
        const CK_BYTE e = asym->GetContainerEntry();
        if (e == 1 || e == 2) entry = 3;
        if (e == 4 || e == 5) entry = 6;
        return entry == 0;
    });
    return entry;
}

CK_RV CP11Obj_Cert::MakeContainerName(int mode) {
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    if (name == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if (name->Length() != 0) return CKR_OK;
    // Mode 0 needs an RSA certificate: a value whose modulus cannot be read gives
    // CKR_TEMPLATE_INCONSISTENT. Any mode other than 0 or 1 fails.
    if (mode == 0) {
        const CP11ObjAttr* value = GetAttr(CKA_VALUE);
        std::vector<CK_BYTE> modulus;
        if (value == nullptr || !MbedCertRsaModulus(value->Value(), value->Length(), &modulus)) {
            return CKR_TEMPLATE_INCONSISTENT;
        }
        return SetHashedContainerName(*this, modulus.data(), modulus.size());
    }
    if (mode == 1) return SetLabelContainerName(*this);
    return CKR_FUNCTION_FAILED;
}

CK_RV CP11Obj_Cert::LoadUpdateObject(bool bPublic, const CK_BYTE* block, CK_ULONG size) {
    HM_FUNC_TRACE("CP11Obj_Cert_LoadUpdateObject");
    CK_RV rv = CP11ObjBase::LoadUpdateObject(bPublic, block, size);
    if (rv != CKR_OK) return rv;
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    const CP11Obj_Container* container = slot->GetContainer(GetObjId());
    // A certificate that no container lists by its handle keeps the default values of the two
    // container-derived attributes.
    if (container == nullptr) return CKR_OK;
    if (GetAttr(CKA_TRUSTED) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const CK_BBOOL yes = CK_TRUE;
    // CKA_TRUSTED is set before the name is copied, so a missing name attribute returns
    // CKR_TEMPLATE_INCOMPLETE with trusted already true.
    if ((rv = SetAttr(CKA_TRUSTED, &yes, 1)) != CKR_OK) return rv;
    const CP11ObjAttr* name = container->GetAttr(CKA_CONTAINER_NAME);
    if (name == nullptr || GetAttr(CKA_CONTAINER_NAME) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    return SetAttr(CKA_CONTAINER_NAME, name->Value(), name->Length());
}

bool CP11Obj_Cert::HasKeyPair() {
    const CP11ObjAttr* value = GetAttr(CKA_VALUE);
    const CP11ObjAttr* name = GetAttr(CKA_CONTAINER_NAME);
    CSlotContext* slot = GetSlot();
    if (value == nullptr || name == nullptr || slot == nullptr) return false;
    std::vector<CK_BYTE> modulus;
    // Only an RSA certificate can count a pair here; any other key kind returns false.
    if (!MbedCertRsaModulus(value->Value(), value->Length(), &modulus)) return false;
    CK_ATTRIBUTE search[] = {
        {CKA_MODULUS, modulus.data(), CK_ULONG(modulus.size())},
        {CKA_CONTAINER_NAME, const_cast<CK_BYTE*>(name->Value()), name->Length()},
    };
    CP11ObjBase tmpl(m_slotId);
    if (tmpl.ResetAttrs(search, 2) != CKR_OK) return false;
    int matches = 0;
    // The walk stops when a second object matches. True means at least two objects, such as a
    // public and a private key, share the modulus and container name.
    slot->ForEachObject([&](CP11ObjBase* obj) { return !(obj->Match(tmpl) && ++matches == 2); });
    return matches == 2;
}
