/*
 * Builds a slot's PKCS#11 objects from templates and removes SM2 private scalars from the token
 * once no object uses them. Every creator follows the same path through Make: construct the object
 * with the slot id, attach the slot, set defaults, then run one step that applies the template.
 * Build hands the object to the caller only on success. Secret keys come from NewSecretKeyObj by
 * key type, and generated ones take their type and default length from kKeyGen. Wiping an SM2 key
 * slot needs three things: no listed object uses the index, the store does not name it, and the
 * token confirms the point under a pin claim.
 */
#include "slot/SlotObjectFactory.h"

#include <cstring>
#include <memory>

#include "crypto/RandomBytes.h"
#include "object/CObjectStore.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_Mech.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/CSlotContext.h"
#include "object/SecretKeyKinds.h"
#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenBase.h"

namespace {

// Vendor mechanism types. _objCreateSecretKey refuses SSF33 and SCB2 keys unless the token reports
// the matching one as a hardware mechanism, and kKeyGen maps each one to its key type.
constexpr CK_MECHANISM_TYPE kSsf33Mechanism = 0x80000021;
constexpr CK_MECHANISM_TYPE kScb2Mechanism = 0x80000029;

using ObjPtr = std::unique_ptr<CP11ObjBase>;

// The secret-key object of a key type, made for the slot; null for a type without a class.
ObjPtr MakeSecretKey(CSlotContext* slot, CK_KEY_TYPE type) {
    ObjPtr key = NewSecretKeyObj(slot->GetSlotId(), type);
    // SetSlot is skipped on null, so callers see an unknown key type as a null object and turn it
    // into CKR_ATTRIBUTE_TYPE_INVALID.
    if (key) key->SetSlot(slot);
    return key;
}

// One key-generation mechanism, the key type it makes, and the value length in bytes used when the
// key holds no usable CKA_VALUE_LEN.
struct KeyGenRow {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG length;
};
// Searched linearly by CreateGeneratedSecretKey, and the last matching row wins. For example,
// CKM_DES3_KEY_GEN gives a CKK_DES3 key of 24 bytes unless the template sets another length.
constexpr KeyGenRow kKeyGen[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 8},       {CKM_RC4_KEY_GEN, CKK_RC4, 8},
    {CKM_DES_KEY_GEN, CKK_DES, 8},       {CKM_DES2_KEY_GEN, CKK_DES2, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 8},
    {CKM_AES_KEY_GEN, CKK_AES, 16},      {kSsf33Mechanism, CKK_SSF33, 16},
    {kScb2Mechanism, CKK_SCB2, 32},
};

// Reads a CK_ULONG attribute of a listed object. It returns false when the attribute is absent or
// shorter than 4 bytes. Sm2PrivateKeySlot uses it for CKA_CLASS and CKA_KEY_TYPE.
bool ObjectULong(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
    const CP11ObjAttr* a = obj->GetAttr(type);
    if (a == nullptr || a->Length() < 4) return false;
    *out = a->ULONGValue();
    return true;
}

// A new object of the slot (args follow the slot id), its defaults set, then step with the
// template. *obj holds it even on failure, for the caller's clean-up.
template <typename T, typename... Args>
CK_RV Make(CSlotContext* slot, CK_RV (*step)(T*, const CK_ATTRIBUTE*, CK_ULONG), const CK_ATTRIBUTE* tmpl,
           CK_ULONG count, std::unique_ptr<T>* obj, Args... args) {
    *obj = std::make_unique<T>(slot->GetSlotId(), args...);
    (*obj)->SetSlot(slot);
    // Defaults come first so the template step can override them. The step runs only when the
    // defaults were set.
    CK_RV rv = (*obj)->InitDefaultAttrs();
    if (rv == CKR_OK) rv = step(obj->get(), tmpl, count);
    return rv;
}

// For creators with no work after the step. On failure the unique_ptr deletes the half-built
// object and *out is left untouched.
template <typename T>
CK_RV Build(CSlotContext* slot, CP11ObjBase** out, CK_RV (*step)(T*, const CK_ATTRIBUTE*, CK_ULONG),
            const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    // A null out pointer is refused before any object is made.
    if (!HM_CHECK(nullptr != out)) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<T> obj;
    CK_RV rv = Make(slot, step, tmpl, count, &obj);
    if (rv != CKR_OK) return rv;
    *out = obj.release();
    return CKR_OK;
}

// Adapts ApplyTemplate to the plain function-pointer step that Make takes. Being a template
// instance, its address converts without a lambda.
template <typename T>
CK_RV Apply(T* obj, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return obj->ApplyTemplate(tmpl, count);
}

// The same adapter for CreateOnToken, used by the public and private key creators.
template <typename T>
CK_RV OnToken(T* key, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return key->CreateOnToken(tmpl, count);
}

}  // namespace

// Accepts a value of CK_ULONG width or 4 bytes. Where CK_ULONG is 8 bytes, a 4-byte entry holding
// 3 is widened to 3. Where CK_ULONG is 4 bytes, the first branch already takes such entries. Any
// other length gives false.
bool SlotObjectFactory::TemplateULong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type,
                                      CK_ULONG* out) {
    CK_ATTRIBUTE a{};
    // An entry that names the type but has a null pValue counts as absent.
    if (!CP11ObjBase::FindAttrInTemplate(tmpl, count, type, &a) || a.pValue == nullptr) return false;
    if (a.ulValueLen == sizeof(CK_ULONG)) {
        std::memcpy(out, a.pValue, sizeof(CK_ULONG));
        return true;
    }
    if (a.ulValueLen == sizeof(uint32_t)) {
        uint32_t v;
        std::memcpy(&v, a.pValue, sizeof(v));
        *out = v;
        return true;
    }
    return false;
}

// Takes 4 or 8 stored bytes whatever the width of CK_ULONG. An 8-byte value is cast to CK_ULONG,
// which keeps only the low 32 bits where CK_ULONG is 4 bytes.
bool SlotObjectFactory::AttrULong(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* value) {
    const CP11ObjAttr* attr = obj->GetAttr(type);
    if (attr == nullptr || attr->Value() == nullptr) return false;
    if (attr->Length() == sizeof(uint32_t)) {
        uint32_t v;
        std::memcpy(&v, attr->Value(), sizeof(v));
        *value = v;
        return true;
    }
    if (attr->Length() == sizeof(uint64_t)) {
        uint64_t v;
        std::memcpy(&v, attr->Value(), sizeof(v));
        *value = static_cast<CK_ULONG>(v);
        return true;
    }
    return false;
}

// Containers have no class case here; _objCreateContainer is reached only by calling it directly.
CK_RV SlotObjectFactory::CreateOfClass(CK_ULONG cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                       CP11ObjBase** obj) const {
    switch (cls) {
        case CKO_DATA: return _objCreateData(tmpl, count, obj);
        case CKO_CERTIFICATE: return _objCreateCertificate(tmpl, count, obj);
        case CKO_PUBLIC_KEY: return _objCreatePublicKey(tmpl, count, obj);
        case CKO_PRIVATE_KEY: return _objCreatePrivateKey(tmpl, count, obj);
        case CKO_SECRET_KEY: return _objCreateSecretKey(tmpl, count, obj);
        case CKO_MECHANISM: return _objCreateMech(tmpl, count, obj);
        default: return CKR_ATTRIBUTE_VALUE_INVALID;
    }
}

// A CKA_PRIVATE entry in the template decides alone. A null or empty value gives false rather than
// falling back to the class default, and any nonzero first byte gives true.
bool SlotObjectFactory::WillBePrivate(CK_ULONG cls, const CK_ATTRIBUTE* tmpl, CK_ULONG count) const {
    CK_ATTRIBUTE given{};
    if (CP11ObjBase::FindAttrInTemplate(tmpl, count, CKA_PRIVATE, &given)) {
        return given.pValue != nullptr && given.ulValueLen >= 1 &&
               *static_cast<const CK_BBOOL*>(given.pValue) != CK_FALSE;
    }
    // The object as its creator starts it, its defaults set, the template not yet applied.
    const CK_SLOT_ID id = m_slot.GetSlotId();
    // A probe object used only to read the class default. It is never applied, listed or sent, and
    // it is freed on return.
    ObjPtr bare;
    CK_ULONG keyType = 0;
    switch (cls) {
        case CKO_DATA: bare = std::make_unique<CP11Obj_Data>(id); break;
        case CKO_CERTIFICATE: bare = std::make_unique<CP11Obj_Cert>(id); break;
        // Public and private keys are probed as RSA objects without a key index. The default is
        // therefore that of the RSA classes, whatever key type the template names.
        case CKO_PUBLIC_KEY: bare = std::make_unique<CP11Obj_RSAPubKey>(id, CP11AsymKeyObj::kNoKeyIndex); break;
        case CKO_PRIVATE_KEY: bare = std::make_unique<CP11Obj_RSAPrvKey>(id, CP11AsymKeyObj::kNoKeyIndex); break;
        case CKO_SECRET_KEY:
            // A secret key whose CKA_KEY_TYPE is unreadable or unknown leaves bare null, so the
            // answer is false.
            if (TemplateULong(tmpl, count, CKA_KEY_TYPE, &keyType)) bare = MakeSecretKey(&m_slot, keyType);
            break;
        case CKO_MECHANISM: bare = std::make_unique<CP11Obj_Mech>(id); break;
        default: break;
    }
    // Short-circuits: with no probe object or failed defaults, the result is false without asking
    // IsPrivate.
    return bare != nullptr && bare->InitDefaultAttrs() == CKR_OK && bare->IsPrivate();
}

CK_RV SlotObjectFactory::_objCreateData(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    // Data objects apply the template over their defaults with no check of their own.
    return Build<CP11Obj_Data>(&m_slot, obj, &Apply<CP11Obj_Data>, tmpl, count);
}

CK_RV SlotObjectFactory::_objCreateMech(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    // Mechanism objects are built the same way as data objects.
    return Build<CP11Obj_Mech>(&m_slot, obj, &Apply<CP11Obj_Mech>, tmpl, count);
}

CK_RV SlotObjectFactory::_objCreateContainer(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    return Build<CP11Obj_Container>(&m_slot, obj, &Apply<CP11Obj_Container>, tmpl, count);
}

CK_RV SlotObjectFactory::_objCreateCertificate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    CK_ULONG type = 0;
    if (!TemplateULong(tmpl, count, CKA_CERTIFICATE_TYPE, &type)) return CKR_TEMPLATE_INCONSISTENT;
    if (type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    HM_LOG_INFO("create x509 certificate object.");
    // The unary plus turns the captureless lambda into the function pointer that Build's step
    // parameter takes. CreateModify then applies the template to the certificate.
    return Build<CP11Obj_Cert>(&m_slot, obj,
                               +[](CP11Obj_Cert* c, const CK_ATTRIBUTE* t, CK_ULONG n) { return c->CreateModify(t, n); },
                               tmpl, count);
}

// Builds the key through CreateOnToken, then derives CKA_MODULUS_BITS from the stored modulus.
// This overwrites any value the template gave.
CK_RV SlotObjectFactory::_objCreatePublicKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    if (!HM_CHECK(nullptr != obj)) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<CP11Obj_RSAPubKey> key;
    // kNoKeyIndex: the new key is created without a token key slot.
    CK_RV rv = Make(&m_slot, &OnToken<CP11Obj_RSAPubKey>, tmpl, count, &key, CP11AsymKeyObj::kNoKeyIndex);
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
    // Bits are eight times the modulus byte length. A 256-byte modulus gives 2048, and no modulus
    // gives 0.
    const CK_ULONG bits = modulus != nullptr ? modulus->Length() * 8 : 0;
    key->SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    *obj = key.release();
    return CKR_OK;
}

// Same path as the public key but with no derived attribute.
CK_RV SlotObjectFactory::_objCreatePrivateKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    if (!HM_CHECK(nullptr != obj)) return CKR_ARGUMENTS_BAD;
    std::unique_ptr<CP11Obj_RSAPrvKey> key;
    // Nothing reaches the token here: the key goes into its slot with the store's write.
    CK_RV rv = Make(&m_slot, &OnToken<CP11Obj_RSAPrvKey>, tmpl, count, &key, CP11AsymKeyObj::kNoKeyIndex);
    if (rv != CKR_OK) return rv;
    *obj = key.release();
    return CKR_OK;
}

// Steps in order: key type from the template, a hardware check for SSF33 and SCB2, the object for
// the type, defaults and template, the presence of CKA_VALUE, and finally the value's length
// checked against the type.
CK_RV SlotObjectFactory::_objCreateSecretKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) const {
    if (!HM_CHECK(nullptr != obj)) return CKR_ARGUMENTS_BAD;
    CK_ULONG type = 0;
    if (!TemplateULong(tmpl, count, CKA_KEY_TYPE, &type)) return CKR_TEMPLATE_INCONSISTENT;
    CTokenBase* token = m_slot.GetToken();
    // Refused before any object is made when there is no token or it lacks the mechanism.
    if (type == CKK_SSF33 && (token == nullptr || !token->IsHWMechanism(kSsf33Mechanism)))
        return CKR_DEVICE_ERROR;
    if (type == CKK_SCB2 && (token == nullptr || !token->IsHWMechanism(kScb2Mechanism)))
        return CKR_DEVICE_ERROR;
    ObjPtr key = MakeSecretKey(&m_slot, type);
    // NewSecretKeyObj has no class for this key type.
    if (!key) return CKR_ATTRIBUTE_TYPE_INVALID;
    CK_RV rv = key->InitDefaultAttrs();
    if (rv == CKR_OK) rv = key->ApplyTemplate(tmpl, count);
    if (rv != CKR_OK) return rv;
    // A key is created with its value, and one the key type's cipher cannot key with makes a key
    // no call could use.
    CK_ATTRIBUTE given{};
    // Checked in the template itself, so a CKA_VALUE that only the defaults supply does not count.
    // Template errors reported by ApplyTemplate come before this one.
    if (!CP11ObjBase::FindAttrInTemplate(tmpl, count, CKA_VALUE, &given)) return CKR_TEMPLATE_INCOMPLETE;
    const CP11ObjAttr* value = key->GetAttr(CKA_VALUE);
    // The stored value's length, or 0 when the key holds no CKA_VALUE, must be one that
    // SecretKeyValueFits accepts for the type.
    if (!SecretKeyValueFits(type, value != nullptr ? value->Length() : 0))
        return CKR_ATTRIBUTE_VALUE_INVALID;
    *obj = key.release();
    return CKR_OK;
}

// Looks up the mechanism in kKeyGen, builds the key, and settles the length from CKA_VALUE_LEN or
// the row. It then checks the bounds and fills CKA_VALUE with random bytes.
CK_RV SlotObjectFactory::CreateGeneratedSecretKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl,
                                                  CK_ULONG count, CP11ObjBase** out) const {
    if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    const KeyGenRow* row = nullptr;
    for (const auto& r : kKeyGen)
        if (r.mechanism == mechanism->mechanism) row = &r;
    // A mechanism missing from kKeyGen gives CKR_MECHANISM_INVALID.
    if (row == nullptr) return CKR_MECHANISM_INVALID;
    ObjPtr key = MakeSecretKey(&m_slot, row->keyType);
    if (!key) return CKR_ATTRIBUTE_TYPE_INVALID;
    // A defaults failure is reported as CKR_GENERAL_ERROR, not as its own code.
    if (key->InitDefaultAttrs() != CKR_OK) return CKR_GENERAL_ERROR;
    // The template's own refusal, so the caller learns which entry is wrong.
    CK_RV rv = key->ApplyTemplate(tmpl, count);
    if (rv != CKR_OK) return rv;
    CK_ULONG length = row->length;
    const CP11ObjAttr* valueLen = key->GetAttr(CKA_VALUE_LEN);
    // CKA_VALUE_LEN is read only when stored at CK_ULONG width; otherwise the row's length stands.
    // For example, AES with CKA_VALUE_LEN 32 gives 32 bytes, and AES without it gives 16.
    if (valueLen != nullptr && valueLen->Length() == sizeof(CK_ULONG)) std::memcpy(&length, valueLen->Value(), sizeof(length));
    // An SCB2 key keeps its zeroed upper half, so it needs the full 32 bytes.
    if (row->keyType == CKK_SCB2 && length < 32) return CKR_KEY_SIZE_RANGE;
    // Zero or more than 4096 bytes is refused before anything is allocated, as is any length that
    // SecretKeyValueFits rejects for the type.
    if (length == 0 || length > 4096 || !SecretKeyValueFits(row->keyType, length))
        return CKR_KEY_SIZE_RANGE;
    // Generation only fills an existing CKA_VALUE attribute. A key object without one gives
    // CKR_TEMPLATE_INCONSISTENT.
    if (key->GetAttr(CKA_VALUE) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    SecureBytes value(length);
    GenRandomBytes(value.data(), static_cast<uint32_t>(length));
    // Bytes 16 to 31 are zeroed. At 32 bytes that is the upper half, and any bytes past 32 stay
    // random.
    if (row->keyType == CKK_SCB2) std::memset(value.data() + 16, 0, 16);
    rv = key->SetAttr(CKA_VALUE, value.data(), length);
    if (rv != CKR_OK) return rv;
    *out = key.release();
    return CKR_OK;
}

// Returns the key index only for an on-token asymmetric key object whose CKA_CLASS is
// CKO_PRIVATE_KEY and CKA_KEY_TYPE is CKK_SM2. Every other object, including one with an
// unreadable class or type, gives kNoKeyIndex.
CK_BYTE SlotObjectFactory::Sm2PrivateKeySlot(const CP11ObjBase* obj) {
    const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
    CK_ULONG cls = 0, type = 0;
    if (key == nullptr || !key->IsOnToken() || !ObjectULong(obj, CKA_CLASS, &cls) ||
        !ObjectULong(obj, CKA_KEY_TYPE, &type) || cls != CKO_PRIVATE_KEY || type != CKK_SM2) {
        return CP11AsymKeyObj::kNoKeyIndex;
    }
    return key->GetKeyIndex();
}

// Every early return leaves the token key slot as it is. The scalar is overwritten only when no
// listed object uses the index, the store does not name it, and the token confirms it holds this
// point.
void SlotObjectFactory::WipeUnusedSm2KeySlot(CK_BYTE keyIndex, const CK_BYTE* point,
                                             CK_ULONG pointLength) const {
    CTokenBase* token = m_slot.GetToken();
    if (keyIndex == CP11AsymKeyObj::kNoKeyIndex || token == nullptr || point == nullptr ||
        pointLength == 0)
        return;
    bool used = false;
    // The callback sets used for each object it is given and returns false as soon as an on-token
    // asymmetric key with this index is found.
    m_slot.ForEachObject([&](CP11ObjBase* obj) {
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        used = key != nullptr && key->IsOnToken() && key->GetKeyIndex() == keyIndex;
        return !used;
    });
    if (used) return;
    // Nor one a block on the token still names: a failed write that could be neither taken back
    // nor settled leaves its key block listed, which loads with this key and with no other.
    bool named = true;
    CObjectStore* store = m_slot.GetObjectStore();
    // Without a store, the named check is skipped and wiping goes ahead. With a store, an unknown
    // answer keeps the slot just as a yes does.
    const CK_RV known = store != nullptr ? store->KeySlotNamedOnToken(keyIndex, &named) : CKR_OK;
    if (store != nullptr && (known != CKR_OK || named)) {
        HM_LOG_WARN("store: key slot %u kept: %s", unsigned(keyIndex),
                    known == CKR_OK ? "a block on the token names it"
                                    : "whether a block on the token names it is not known");
        return;
    }
    // Only the key that was written there: the interface may have been free since, and another
    // shared state may have put its own key into the slot. The check and the write go under
    // one claim.
    const uint64_t previous = token->PinClaim(CTokenBase::kFirstClaim);
    // CKR_KEY_HANDLE_INVALID is left unlogged: the slot holds another key, which stays. Any other
    // failure is logged as a possibly orphaned key.
    CK_RV rv = token->ConfirmKey(KeyHalfKind::Sm2, keyIndex, point, pointLength);
    if (rv == CKR_OK) {
        // No object owns the slot any more: a random scalar replaces the one written there.
        SecureArray<32> scrap;
        // Thirty-two random bytes, written as the new scalar.
        GenRandomBytes(scrap.data(), scrap.size());
        rv = token->SM2WritePrvKey(keyIndex, scrap.data(), scrap.size());
        if (rv != CKR_OK)
            HM_LOG_ERROR("the token key slot %u keeps a key no object owns", unsigned(keyIndex));
    } else if (rv != CKR_KEY_HANDLE_INVALID) {
        HM_LOG_ERROR("the token key slot %u may keep a key no object owns: 0x%lX",
                     unsigned(keyIndex), static_cast<unsigned long>(rv));
    }
    token->PinClaim(previous);
}

// Uses CKA_MODULUS as the point. An object that is not an on-token SM2 private key yields
// kNoKeyIndex, so the call returns without touching the token.
void SlotObjectFactory::WipeUnusedSm2KeySlot(const CP11ObjBase* key) const {
    const CP11ObjAttr* point = key != nullptr ? key->GetAttr(CKA_MODULUS) : nullptr;
    if (point != nullptr)
        WipeUnusedSm2KeySlot(Sm2PrivateKeySlot(key), point->Value(), point->Length());
}
