// Creating objects of a slot: from a template (C_CreateObject, key import) and secret keys
// for key generation.
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/RandomBytes.h"
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CGenericSKObj.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_Data.h"
#include "object/CP11Obj_Mech.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "object/CSCB2KeyObj.h"
#include "object/CSSF33KeyObj.h"
#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

namespace {

constexpr CK_MECHANISM_TYPE kSsf33Mechanism = 0x80000021;
constexpr CK_MECHANISM_TYPE kScb2Mechanism = 0x80000029;
const char kLabelTable25[] = "3AEBAB25";
const char kLabelList26[] = "3AEBAB26";

using ObjPtr = std::unique_ptr<CP11ObjBase>;

bool TemplateULong(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
    CK_ATTRIBUTE a{};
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

bool TemplateBool(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{};
    if (!CP11ObjBase::FindAttrInTemplate(tmpl, count, type, &a) || a.pValue == nullptr || a.ulValueLen < 1)
        return false;
    return *static_cast<const CK_BBOOL*>(a.pValue) != CK_FALSE;
}

// What a template costs on the token, as compared with its free memory: each attribute counts
// 24 bytes (type, pointer and length) besides its value.
constexpr CK_ULONG kAttributeCost = 24;
CK_ULONG TemplateSize(const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    CK_ULONG size = count * kAttributeCost;
    for (CK_ULONG i = 0; i < count; ++i) size += tmpl[i].ulValueLen;
    return size;
}

// The secret-key object of a key type, made for the slot; null for a type without a class.
ObjPtr MakeSecretKey(CSlotContext* slot, CK_KEY_TYPE type) {
    const CK_SLOT_ID id = slot->GetSlotId();
    ObjPtr key;
    switch (type) {
        case CKK_GENERIC_SECRET: key = std::make_unique<CGenericSKObj>(id); break;
        case CKK_RC2: key = std::make_unique<CRC2KeyObj>(id); break;
        case CKK_RC4: key = std::make_unique<CRC4KeyObj>(id); break;
        case CKK_DES: key = std::make_unique<CDESKeyObj>(id); break;
        case CKK_DES3: key = std::make_unique<C3DESKeyObj>(id); break;
        case CKK_AES: key = std::make_unique<CAESKeyObj>(id); break;
        case CKK_SSF33: key = std::make_unique<CSSF33KeyObj>(id); break;
        case CKK_SCB2: key = std::make_unique<CSCB2KeyObj>(id); break;
        default: return nullptr;
    }
    key->SetSlot(slot);
    return key;
}

struct KeyGenRow {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
    CK_ULONG length;
};
constexpr KeyGenRow kKeyGen[] = {
    {CKM_RC2_KEY_GEN, CKK_RC2, 8},       {CKM_RC4_KEY_GEN, CKK_RC4, 8},
    {CKM_DES_KEY_GEN, CKK_DES, 8},       {CKM_DES2_KEY_GEN, CKK_DES2, 16},
    {CKM_DES3_KEY_GEN, CKK_DES3, 24},    {CKM_GENERIC_SECRET_KEY_GEN, CKK_GENERIC_SECRET, 8},
    {CKM_AES_KEY_GEN, CKK_AES, 16},      {kSsf33Mechanism, CKK_SSF33, 16},
    {kScb2Mechanism, CKK_SCB2, 32},
};

bool TemplateValue(const CP11ObjBase* obj, CK_ATTRIBUTE_TYPE type, CK_ULONG* out) {
    const CP11ObjAttr* a = obj->GetAttr(type);
    if (a == nullptr || a->Length() < 4) return false;
    *out = a->ULONGValue();
    return true;
}

// The label starts with the reserved text and its NUL; what follows does not matter (the store
// files such an object in the same fixed entry).
bool IsLabelled(const CP11ObjBase* obj, const char* label) {
    const CP11ObjAttr* a = obj->GetAttr(CKA_LABEL);
    const size_t n = std::strlen(label) + 1;  // with its NUL
    return a != nullptr && a->Length() >= n && std::memcmp(a->Value(), label, n) == 0;
}

}  // namespace

CK_RV CSlot::CreateObject(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CK_OBJECT_HANDLE* handle,
                          const SlotSessionRef* session) {
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    if (handle == nullptr || (tmpl == nullptr && count != 0)) return CKR_ARGUMENTS_BAD;
    CK_ULONG cls = 0;
    if (!TemplateULong(tmpl, count, CKA_CLASS, &cls)) return CKR_TEMPLATE_INCONSISTENT;
    const bool onToken = TemplateBool(tmpl, count, CKA_TOKEN);
    if (session != nullptr && !session->readWrite && onToken) return CKR_SESSION_READ_ONLY;
    const bool isPrivate = TemplateBool(tmpl, count, CKA_PRIVATE);
    if (!IsUserLoggedIn() && isPrivate) return CKR_USER_NOT_LOGGED_IN;
    if (onToken) {
        CK_TOKEN_INFO info{};
        if (store->GetTokenInfo(&info) != CKR_OK) return CKR_DEVICE_ERROR;
        const CK_ULONG room = isPrivate ? info.ulFreePrivateMemory : info.ulFreePublicMemory;
        if (TemplateSize(tmpl, count) > room) return CKR_DEVICE_MEMORY;
    }
    *handle = 0;
    CP11ObjBase* raw = nullptr;
    CK_RV rv = CKR_ATTRIBUTE_VALUE_INVALID;
    switch (cls) {
        case CKO_DATA: rv = _objCreateData(tmpl, count, &raw); break;
        case CKO_CERTIFICATE: rv = _objCreateCertificate(tmpl, count, &raw); break;
        case CKO_PUBLIC_KEY: rv = _objCreatePublicKey(tmpl, count, &raw); break;
        case CKO_PRIVATE_KEY: rv = _objCreatePrivateKey(tmpl, count, &raw); break;
        case CKO_SECRET_KEY: rv = _objCreateSecretKey(tmpl, count, &raw); break;
        case CKO_MECHANISM: rv = _objCreateMech(tmpl, count, &raw); break;
        default: break;
    }
    ObjPtr obj(raw);
    if (rv != CKR_OK) return rv;
    if (!obj->IsOnToken()) {
        if (session != nullptr) obj->SetSessionHandle(session->handle);
        if (_AddObjToList(obj.get()) != CKR_OK) return CKR_GENERAL_ERROR;
        *handle = obj.release()->GetObjId();
        return CKR_OK;
    }
    const CK_BYTE sm2Slot = Sm2PrivateKeySlot(obj.get());
    rv = StoreNewTokenObject(std::move(obj), cls, handle);
    if (rv != CKR_OK) WipeUnusedSm2KeySlot(sm2Slot);
    return rv;
}

CK_BYTE CSlot::Sm2PrivateKeySlot(const CP11ObjBase* obj) {
    const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
    CK_ULONG cls = 0, type = 0;
    if (key == nullptr || !key->IsOnToken() || !TemplateValue(obj, CKA_CLASS, &cls) ||
        !TemplateValue(obj, CKA_KEY_TYPE, &type) || cls != CKO_PRIVATE_KEY || type != CKK_SM2) {
        return CP11AsymKeyObj::kNoKeyIndex;
    }
    return key->GetKeyIndex();
}

void CSlot::WipeUnusedSm2KeySlot(CK_BYTE keyIndex) {
    if (keyIndex == CP11AsymKeyObj::kNoKeyIndex || m_pToken == nullptr) return;
    for (const auto& entry : m_objs) {
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(entry.second);
        if (key != nullptr && key->IsOnToken() && key->GetKeyIndex() == keyIndex) return;
    }
    // No object owns the slot any more: a random scalar replaces the one written there.
    SecureArray<32> scrap;
    GenRandomBytes(scrap.data(), scrap.size());
    if (m_pToken->SM2WritePrvKey(keyIndex, scrap.data(), scrap.size()) != CKR_OK) {
        HM_LOG_ERROR("the token key slot %u keeps a key no object owns", unsigned(keyIndex));
    }
}

CK_RV CSlot::StoreNewTokenObject(std::unique_ptr<CP11ObjBase> obj, CK_ULONG cls, CK_OBJECT_HANDLE* handle) {
    CStoreBase* store = GetStore();
    if (_AddObjToList(obj.get()) != CKR_OK) return CKR_GENERAL_ERROR;
    CP11ObjBase* raw = obj.release();  // the list owns it now
    const CK_OBJECT_HANDLE h = raw->GetObjId();
    const bool labelled = cls == CKO_DATA && (IsLabelled(raw, kLabelTable25) || IsLabelled(raw, kLabelList26));
    CK_RV rv = labelled ? store->CreateLabelledDataObject(raw) : store->CreateObject(raw);
    if (rv != CKR_OK) {
        m_objs.erase(h);
        delete raw;
        return rv;
    }
    *handle = h;
    if (cls == CKO_CERTIFICATE) {
        rv = store->WriteNewObject(h);
        if (rv != CKR_OK) {
            // A certificate that could not be announced is taken off the token again.
            *handle = 0;
            if (store->DeleteObject(raw) == CKR_OK) {
                m_objs.erase(h);
                delete raw;
            }
            return rv;
        }
    }
    return CKR_OK;
}

namespace {

template <typename T>
CK_RV Build(CSlotContext* slot, CP11ObjBase** out, CK_RV (*step)(T*, const CK_ATTRIBUTE*, CK_ULONG),
            const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    if (!HM_CHECK(nullptr != out)) return CKR_ARGUMENTS_BAD;
    auto obj = std::make_unique<T>(slot->GetSlotId());
    obj->SetSlot(slot);
    CK_RV rv = obj->InitDefaultAttrs();
    if (rv == CKR_OK) rv = step(obj.get(), tmpl, count);
    if (rv != CKR_OK) return rv;
    *out = obj.release();
    return CKR_OK;
}

template <typename T>
CK_RV Apply(T* obj, const CK_ATTRIBUTE* tmpl, CK_ULONG count) {
    return obj->ApplyTemplate(tmpl, count);
}

}  // namespace

CK_RV CSlot::_objCreateData(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    return Build<CP11Obj_Data>(this, obj, &Apply<CP11Obj_Data>, tmpl, count);
}

CK_RV CSlot::_objCreateMech(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    return Build<CP11Obj_Mech>(this, obj, &Apply<CP11Obj_Mech>, tmpl, count);
}

CK_RV CSlot::_objCreateContainer(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    return Build<CP11Obj_Container>(this, obj, &Apply<CP11Obj_Container>, tmpl, count);
}

CK_RV CSlot::_objCreateCertificate(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    CK_ULONG type = 0;
    if (!TemplateULong(tmpl, count, CKA_CERTIFICATE_TYPE, &type)) return CKR_TEMPLATE_INCONSISTENT;
    if (type != CKC_X_509) return CKR_ATTRIBUTE_VALUE_INVALID;
    HM_LOG_INFO("create x509 certificate object.");
    return Build<CP11Obj_Cert>(this, obj,
                               +[](CP11Obj_Cert* c, const CK_ATTRIBUTE* t, CK_ULONG n) { return c->CreateModify(t, n); },
                               tmpl, count);
}

CK_RV CSlot::_objCreatePublicKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    if (!HM_CHECK(nullptr != obj)) return CKR_ARGUMENTS_BAD;
    auto key = std::make_unique<CP11Obj_RSAPubKey>(m_slotId, CP11AsymKeyObj::kNoKeyIndex);
    key->SetSlot(this);
    CK_RV rv = key->InitDefaultAttrs();
    if (rv == CKR_OK) rv = key->CreateOnToken(tmpl, count);
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* modulus = key->GetAttr(CKA_MODULUS);
    const CK_ULONG bits = modulus != nullptr ? modulus->Length() * 8 : 0;
    key->SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    *obj = key.release();
    return CKR_OK;
}

CK_RV CSlot::_objCreatePrivateKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    if (!HM_CHECK(nullptr != obj)) return CKR_ARGUMENTS_BAD;
    auto key = std::make_unique<CP11Obj_RSAPrvKey>(m_slotId, CP11AsymKeyObj::kNoKeyIndex);
    key->SetSlot(this);
    CK_RV rv = key->InitDefaultAttrs();
    if (rv == CKR_OK) rv = key->CreateOnToken(tmpl, count);
    if (rv != CKR_OK) {
        // A scalar may already be in the token key slot the key was given.
        const CK_BYTE sm2Slot = Sm2PrivateKeySlot(key.get());
        key.reset();
        WipeUnusedSm2KeySlot(sm2Slot);
        return rv;
    }
    *obj = key.release();
    return CKR_OK;
}

CK_RV CSlot::_objCreateSecretKey(const CK_ATTRIBUTE* tmpl, CK_ULONG count, CP11ObjBase** obj) {
    if (!HM_CHECK(nullptr != obj)) return CKR_ARGUMENTS_BAD;
    CK_ULONG type = 0;
    if (!TemplateULong(tmpl, count, CKA_KEY_TYPE, &type)) return CKR_TEMPLATE_INCONSISTENT;
    if (type == CKK_SSF33 && (m_pToken == nullptr || !m_pToken->IsHWMechanism(kSsf33Mechanism)))
        return CKR_DEVICE_ERROR;
    if (type == CKK_SCB2 && (m_pToken == nullptr || !m_pToken->IsHWMechanism(kScb2Mechanism)))
        return CKR_DEVICE_ERROR;
    ObjPtr key = MakeSecretKey(this, type);
    if (!key) return CKR_ATTRIBUTE_TYPE_INVALID;
    CK_RV rv = key->InitDefaultAttrs();
    if (rv == CKR_OK) rv = key->ApplyTemplate(tmpl, count);
    if (rv != CKR_OK) return rv;
    *obj = key.release();
    return CKR_OK;
}

CK_RV CSlot::CreateSecretKeyObject(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                   CP11ObjBase** out) {
    if (mechanism == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    const KeyGenRow* row = nullptr;
    for (const auto& r : kKeyGen)
        if (r.mechanism == mechanism->mechanism) row = &r;
    if (row == nullptr) return CKR_MECHANISM_INVALID;
    ObjPtr key = MakeSecretKey(this, row->keyType);
    if (!key) return CKR_ATTRIBUTE_TYPE_INVALID;
    if (key->InitDefaultAttrs() != CKR_OK || key->ApplyTemplate(tmpl, count) != CKR_OK) return CKR_GENERAL_ERROR;
    CK_ULONG length = row->length;
    const CP11ObjAttr* valueLen = key->GetAttr(CKA_VALUE_LEN);
    if (valueLen != nullptr && valueLen->Length() == sizeof(CK_ULONG)) std::memcpy(&length, valueLen->Value(), sizeof(length));
    // An SCB2 key keeps its zeroed upper half, so it needs the full 32 bytes.
    if (row->keyType == CKK_SCB2 && length < 32) return CKR_KEY_SIZE_RANGE;
    if (length == 0 || length > 4096) return CKR_KEY_SIZE_RANGE;
    if (key->GetAttr(CKA_VALUE) == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    SecureBytes value(length);
    GenRandomBytes(value.data(), static_cast<uint32_t>(length));
    if (row->keyType == CKK_SCB2) std::memset(value.data() + 16, 0, 16);
    const CK_RV rv = key->SetAttr(CKA_VALUE, value.data(), length);
    if (rv != CKR_OK) return rv;
    *out = key.release();
    return CKR_OK;
}

CK_RV CSlot::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                         CK_OBJECT_HANDLE* handle, const SlotSessionRef* session) {
    if (mechanism == nullptr || handle == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism == kSsf33Mechanism || mechanism->mechanism == kScb2Mechanism) {
        if (m_pToken == nullptr || !m_pToken->IsHWMechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    }
    CP11ObjBase* raw = nullptr;
    CK_RV rv = CreateSecretKeyObject(mechanism, tmpl, count, &raw);
    if (rv != CKR_OK) return rv;
    ObjPtr key(raw);
    if (key->IsPrivate() && !IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    if (key->IsOnToken() && session != nullptr && !session->readWrite) return CKR_SESSION_READ_ONLY;
    if (!key->IsOnToken() && session != nullptr) key->SetSessionHandle(session->handle);
    if (_AddObjToList(key.get()) != CKR_OK) return CKR_GENERAL_ERROR;
    CP11ObjBase* listed = key.release();
    if (listed->IsOnToken()) {
        CStoreBase* store = GetStore();
        rv = store != nullptr ? store->AddObject(listed) : CKR_TOKEN_NOT_RECOGNIZED;
        if (rv != CKR_OK) {
            HM_LOG_ERROR("can not store GenKey.");
            m_objs.erase(listed->GetObjId());
            delete listed;
            return rv;
        }
    }
    *handle = listed->GetObjId();
    return CKR_OK;
}
