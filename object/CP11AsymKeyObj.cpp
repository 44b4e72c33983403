/*
 * An RSA or SM2 key object whose key is held in a numbered key slot of the token. CreateOnToken
 * applies the caller's template and checks the key, setting m_keyToSend. SendKeyToToken later
 * writes the key, choosing the slot afresh. LoadUpdateObject goes the other way: it applies a
 * stored block, reads the public half from the slot the block names, and refuses a slot that holds
 * another key. m_rsa caches the modulus and exponent for length and verify calls, and it is reset
 * whenever a load rewrites CKA_MODULUS.
 */
#include "object/CP11AsymKeyObj.h"

#include "object/CP11Obj_Container.h"
#include "object/ContainerName.h"
#include "object/TokenObjectBlock.h"
#include "runtime/MessageLogger.h"
#include "runtime/pkcs11_vendor.h"
#include "object/CSlotContext.h"
#include "token/CTokenBase.h"

namespace {
// A public half read from the token must fit 256 bytes, which is a 2048-bit modulus; a longer
// answer counts as a device error.
constexpr CK_ULONG kPubKeyBuffer = 256;
}

CP11AsymKeyObj::CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CKeyObject(slotId), m_keyIndex(keyIndex) {}

CK_RV CP11AsymKeyObj::GetBlockSize(const CK_MECHANISM*, CK_ULONG* size) {
    if (size == nullptr) return CKR_ARGUMENTS_BAD;
    *size = GetModulusLen();
    return CKR_OK;
}

CK_RV CP11AsymKeyObj::CheckKeyMechanism(const CK_MECHANISM* mechanism) {
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism != CKM_RSA_PKCS && mechanism->mechanism != CKM_RSA_X_509 &&
        mechanism->mechanism != CKM_SM2_CRYPT) {
        return CKR_MECHANISM_INVALID;
    }
    return CKR_OK;
}

// The defaults are a session object (CKA_TOKEN false), key type RSA, and kNoKeyIndex as the slot
// until an import or a load sets one.
CK_RV CP11AsymKeyObj::AddAsymKeyDefaults(CK_OBJECT_CLASS objectClass, CK_BBOOL isPrivate) {
    const DefaultAttr table[] = {
        {CKA_CLASS, DefaultAttr::ULong, objectClass},
        {CKA_TOKEN, DefaultAttr::Bool, CK_FALSE},
        {CKA_PRIVATE, DefaultAttr::Bool, isPrivate},
        {CKA_MODIFIABLE, DefaultAttr::Bool, CK_TRUE},
        {CKA_LABEL, DefaultAttr::Empty, 0},
        {CKA_KEY_TYPE, DefaultAttr::ULong, CKK_RSA},
        {CKA_ID, DefaultAttr::Empty, 0},
        {CKA_START_DATE, DefaultAttr::Empty, 0},
        {CKA_END_DATE, DefaultAttr::Empty, 0},
        {CKA_DERIVE, DefaultAttr::Bool, CK_FALSE},
        {CKA_LOCAL, DefaultAttr::Bool, CK_FALSE},
        {CKA_SUBJECT, DefaultAttr::Empty, 0},
        {CKA_MODULUS, DefaultAttr::Empty, 0},
        {CKA_PUBLIC_EXPONENT, DefaultAttr::Empty, 0},
        {CKA_CONTAINER_NAME, DefaultAttr::Empty, 0},
        {CKA_KEY_INDEX, DefaultAttr::Byte, kNoKeyIndex},
    };
    return AddDefaultAttrs(table);
}

void CP11AsymKeyObj::SetKeyIndex(CK_BYTE index) {
    m_keyIndex = index;
    CP11ObjAttr* attr = GetAttr(CKA_KEY_INDEX);
    // The attribute is written only when it is empty or holds 0xFF, so a slot number already
    // recorded stays. 0xFF itself is never written here, while m_keyIndex changes either way.
    if (attr != nullptr && index < 0xFF && (attr->Length() == 0 || attr->Value()[0] > 0xFE)) {
        attr->SetValue(&index, 1);
    }
}

int CP11AsymKeyObj::SetModulus(const CP11ObjAttr* attr) {
    if (attr == nullptr) return 0;
    return m_rsa.SetPart(RsaPart::N, attr->Value(), attr->Length()) ? 1 : 0;
}

int CP11AsymKeyObj::SetPublicExponent(const CP11ObjAttr* attr) {
    if (attr == nullptr) return 0;
    return m_rsa.SetPart(RsaPart::E, attr->Value(), attr->Length()) ? 1 : 0;
}

int CP11AsymKeyObj::GetModulus(std::vector<CK_BYTE>* out) const {
    if (out == nullptr) return 0;
    *out = m_rsa.GetPart(RsaPart::N);
    return out->empty() ? 0 : 1;
}

int CP11AsymKeyObj::GetPublicExponent(std::vector<CK_BYTE>* out) const {
    if (out == nullptr) return 0;
    *out = m_rsa.GetPart(RsaPart::E);
    return out->empty() ? 0 : 1;
}

CK_ULONG CP11AsymKeyObj::GetModulusLen() {
    // m_rsa is filled from CKA_MODULUS and CKA_PUBLIC_EXPONENT on first need. If the engine
    // refuses either part the length is 0, which VerifyPkcs1 treats as no key.
    if (m_rsa.Length() == 0) {
        const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
        const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
        if (n == nullptr || e == nullptr) return 0;
        if (!SetModulus(n) || !SetPublicExponent(e)) return 0;
    }
    return m_rsa.Length();
}

// Without an exponent from the caller, the generator uses 65537 (0x10001).
int CP11AsymKeyObj::GenKeyPair(CK_ULONG bits) { return m_rsa.Generate(unsigned(bits), 0x10001); }

int CP11AsymKeyObj::GenKeyPair(CK_ULONG bits, const CK_BYTE* exponent, CK_ULONG exponentLen) {
    if (exponent == nullptr || exponentLen == 0) return GenKeyPair(bits);
    uint64_t e = 0;
    // Reads the bytes big-endian into one integer and stops as soon as it passes 0x7FFFFFFF, so it
    // fits the int argument. For example, {0x01, 0x00, 0x01} gives 65537, and leading zero bytes
    // do not matter.
    for (CK_ULONG i = 0; i < exponentLen; ++i) {
        e = (e << 8) | exponent[i];
        if (e > 0x7FFFFFFF) return 0;
    }
    // An even exponent has no inverse modulo (p-1)(q-1): the generator would search forever.
    if (e < 3 || (e & 1) == 0) return 0;
    return m_rsa.Generate(unsigned(bits), int(e));
}

int CP11AsymKeyObj::VerifyPkcs1(const CK_BYTE* sig, MbedHashKind hash, const CK_BYTE* digest,
                                CK_ULONG digestLen) {
    if (sig == nullptr || digest == nullptr || GetModulusLen() == 0) return 0;
    return m_rsa.VerifyPkcs1(hash, digest, digestLen, sig) ? 1 : 0;
}

CK_RV CP11AsymKeyObj::CreateOnToken(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_RV rv = ApplyTemplate(tmpl, count);
    if (rv != CKR_OK) return rv;
    // A session object needs no key slot, so applying the template is all there is.
    if (!IsOnToken()) return CKR_OK;
    // The key slot comes from the import, never from the caller's template.
    const CK_BYTE none = kNoKeyIndex;
    if (GetAttr(CKA_KEY_INDEX) != nullptr) SetAttr(CKA_KEY_INDEX, &none, 1);
    m_keyIndex = kNoKeyIndex;
    const CP11ObjAttr* keyType = GetAttr(CKA_KEY_TYPE);
    if (keyType == nullptr) return CKR_DATA_INVALID;
    // Only RSA and SM2 keys can go to the token; any other key type gives CKR_DATA_INVALID.
    switch (keyType->ULONGValue()) {
        case CKK_RSA: rv = CheckKeyItem(); break;
        case CKK_SM2: rv = CheckSM2Key(); break;
        default: return CKR_DATA_INVALID;
    }
    // The key is only marked for writing here; SendKeyToToken does the write later. A failed check
    // leaves the key unmarked.
    m_keyToSend = rv == CKR_OK;
    return rv;
}

CK_RV CP11AsymKeyObj::SendKeyToToken() {
    // Nothing is sent for a session object or a key whose check failed.
    if (!m_keyToSend) return CKR_OK;
    // Chosen afresh each time: a write placed again chooses from the view its new check found.
    const CK_BYTE none = kNoKeyIndex;
    if (GetAttr(CKA_KEY_INDEX) != nullptr) SetAttr(CKA_KEY_INDEX, &none, 1);
    m_keyIndex = kNoKeyIndex;
    const CP11ObjAttr* keyType = GetAttr(CKA_KEY_TYPE);
    if (keyType == nullptr) return CKR_DATA_INVALID;
    return keyType->ULONGValue() == CKK_SM2 ? CreateWriteSM2Key() : CreateWriteKeyItem();
}

CK_RV CP11AsymKeyObj::MakeContainerName(int mode) {
    if (GetAttr(CKA_CONTAINER_NAME) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    // An existing container name is kept. Mode 0 uses SetHashedLabelContainerName, mode 1 uses
    // SetLabelContainerName, and any other mode gives CKR_FUNCTION_FAILED.
    if (HasContainerName(*this)) return CKR_OK;
    switch (mode) {
        case 0:
            return SetHashedLabelContainerName(*this);
        case 1:
            return SetLabelContainerName(*this);
        default:
            return CKR_FUNCTION_FAILED;
    }
}

bool CP11AsymKeyObj::BuildObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize, bool keepPublic) {
    return WriteBlock(keepPublic ? BlockRules::KeyKeepPublic : BlockRules::Key, ppObjBlock, pulSize,
                      nullptr, nullptr);
}

CK_RV CP11AsymKeyObj::ChooseImportIndex(const CP11ObjAttr* modulus, bool sm2,
                                        CK_BYTE* index) const {
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    // A slot that already holds this modulus is reused, so importing the same key twice lands in
    // one slot. Otherwise a free slot of the key's kind is chosen.
    if (slot->GetKeyIndexByModulus(modulus->Value(), modulus->Length(), index) == CKR_OK) {
        return CKR_OK;
    }
    return sm2 ? slot->GetFreeSM2KeyIndex(index) : slot->GetFreeRSAKeyIndex(index);
}

// The public-key reads answer one error for a refusal of the token and for an exchange that
// broke; the key check's read of the same slot tells the two apart.
bool CP11AsymKeyObj::SlotRefusesKind(CTokenBase* token, KeyHalfKind kind) const {
    std::vector<CK_BYTE> half;
    // Only CKR_KEY_HANDLE_INVALID counts as a refusal. Any other result leaves the load's device
    // error standing.
    return token->ReadKeyHalf(kind, m_keyIndex, &half) == CKR_KEY_HANDLE_INVALID;
}

// The modulus comes from the token's key slot, after the block's own values. A block keeps the
// public half its key was made with (every writer of this module stores it): a slot that holds
// another key (generated or written over since) does not make the block that key's object, and
// one that holds no key of the block's kind answers CKR_KEY_HANDLE_INVALID as well: the loader
// skips the block. Only an exchange that broke fails the load.
CK_RV CP11AsymKeyObj::LoadUpdateObject(bool bPublic, const CK_BYTE* block, CK_ULONG size) {
    // reload is held for the whole load, and the base class applies the block's own attributes
    // first.
    ReloadScope reload(*this);
    CK_RV rv = CP11ObjBase::LoadUpdateObject(bPublic, block, size);
    if (rv != CKR_OK) return rv;

    CSlotContext* slot = GetSlot();
    if (slot == nullptr || slot->GetObjectStore() == nullptr || slot->GetToken() == nullptr) {
        return CKR_DEVICE_REMOVED;
    }
    CTokenBase* token = slot->GetToken();
    const CP11ObjAttr* indexAttr = GetAttr(CKA_KEY_INDEX);
    if (indexAttr == nullptr || indexAttr->Length() == 0) return CKR_TEMPLATE_INCOMPLETE;
    // The block's CKA_KEY_INDEX byte names the slot whose public half is read.
    m_keyIndex = indexAttr->Value()[0];

    CK_BYTE modulus[kPubKeyBuffer] = {0};
    CK_BYTE exponent[kPubKeyBuffer] = {0};
    CK_ULONG modulusLen = kPubKeyBuffer;
    CK_ULONG exponentLen = kPubKeyBuffer;
    const CP11ObjAttr* keyType = GetAttr(CKA_KEY_TYPE);
    if (keyType == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    const KeyHalfKind kind = keyType->ULONGValue() == CKK_SM2 ? KeyHalfKind::Sm2 : KeyHalfKind::Rsa;
    if (keyType->ULONGValue() == CKK_RSA) {
        rv = token->RSAReadPubKey(m_keyIndex, modulus, &modulusLen, exponent, &exponentLen, 0);
    } else if (keyType->ULONGValue() == CKK_SM2) {
        rv = token->SM2ReadPubKey(m_keyIndex, modulus, &modulusLen, exponent, &exponentLen);
        // An SM2 key keeps no public exponent: the length is zeroed, so CKA_PUBLIC_EXPONENT is set
        // empty below.
        exponentLen = 0;
    }
    if (rv == CKR_DEVICE_ERROR && SlotRefusesKind(token, kind)) {
        // One block naming a key slot of another kind (or an empty one) is that block's fault:
        // it is skipped (the store names it), and the token's other objects load.
        HM_LOG_INFO("key index %u holds no key of its block's kind (id %lu)",
                    static_cast<unsigned>(m_keyIndex), static_cast<unsigned long>(GetObjId()));
        return CKR_KEY_HANDLE_INVALID;
    }
    if (rv != CKR_OK) return rv;
    if (modulusLen > kPubKeyBuffer || exponentLen > kPubKeyBuffer) return CKR_DEVICE_ERROR;
    CK_ATTRIBUTE stored{};
    // A block that stores no modulus, or an empty one, takes the slot's key as it is. Otherwise
    // HeldKeyHalves::Same must find the stored and read halves to be one key.
    if (FindAttrInBlock(block, size, CKA_MODULUS, &stored) && stored.ulValueLen != 0 &&
        !HeldKeyHalves::Same(kind, static_cast<const CK_BYTE*>(stored.pValue), stored.ulValueLen,
                             std::vector<CK_BYTE>(modulus, modulus + modulusLen))) {
        HM_LOG_INFO("key index %u holds another key than its block's (id %lu)",
                    static_cast<unsigned>(m_keyIndex), static_cast<unsigned long>(GetObjId()));
        return CKR_KEY_HANDLE_INVALID;
    }

    if (GetAttr(CKA_MODULUS) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if ((rv = SetAttr(CKA_MODULUS, modulus, modulusLen)) != CKR_OK) return rv;
    // m_rsa is cleared because CKA_MODULUS now holds the token's value; GetModulusLen rebuilds it
    // from the attributes on next use.
    m_rsa.Reset();
    const CP11ObjAttr* cls = GetAttr(CKA_CLASS);
    if (cls != nullptr && cls->ULONGValue() == CKO_PUBLIC_KEY) {
        if (GetAttr(CKA_MODULUS_BITS) == nullptr || GetAttr(CKA_TRUSTED) == nullptr) {
            return CKR_TEMPLATE_INCOMPLETE;
        }
        // The bit count comes from the byte count: a 256-byte modulus gives 2048, stored as a
        // 4-byte value.
        const uint32_t bits = uint32_t(modulusLen * 8);
        if ((rv = SetAttr(CKA_MODULUS_BITS, &bits, 4)) != CKR_OK) return rv;
        const CK_BBOOL yes = CK_TRUE;
        if ((rv = SetAttr(CKA_TRUSTED, &yes, 1)) != CKR_OK) return rv;
    }
    if (GetAttr(CKA_PUBLIC_EXPONENT) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    if ((rv = SetAttr(CKA_PUBLIC_EXPONENT, exponent, exponentLen)) != CKR_OK) return rv;

    // The container found by the object id supplies the name. An object outside any container
    // keeps the name it loaded with.
    const CP11Obj_Container* container = slot->GetContainer(GetObjId());
    if (container == nullptr) return CKR_OK;
    const CP11ObjAttr* name = container->GetAttr(CKA_CONTAINER_NAME);
    if (name == nullptr || GetAttr(CKA_CONTAINER_NAME) == nullptr) return CKR_TEMPLATE_INCOMPLETE;
    return SetAttr(CKA_CONTAINER_NAME, name->Value(), name->Length());
}
