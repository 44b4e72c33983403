#include "slot/SlotKeyGenerator.h"

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "crypto/MbedCrypto.h"
#include "object/CP11AsymKeyObj.h"
#include "object/CP11ObjAttr.h"
#include "object/CP11Obj_Container.h"
#include "object/ContainerName.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "slot/PairTemplateRules.h"
#include "slot/SlotEventGuard.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

namespace {

using Pub = std::unique_ptr<CP11Obj_RSAPubKey>;
using Prv = std::unique_ptr<CP11Obj_RSAPrvKey>;
using ObjPtr = std::unique_ptr<CP11ObjBase>;

constexpr CK_MECHANISM_TYPE kSsf33Mechanism = 0x80000021;
constexpr CK_MECHANISM_TYPE kScb2Mechanism = 0x80000029;

bool IsAsymKey(const CP11ObjBase* obj, bool rsaOnly) {
    CK_ULONG cls = 0, type = 0;
    if (!SlotObjectFactory::AttrULong(obj, CKA_CLASS, &cls) ||
        !SlotObjectFactory::AttrULong(obj, CKA_KEY_TYPE, &type))
        return false;
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) return false;
    return type == CKK_RSA || (!rsaOnly && type == CKK_SM2);
}

// The pair made from the templates, marked local; *onToken tells whether it goes to the token.
CK_RV MakePair(CSlotContext* slot, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
               CK_ULONG prvCount, Pub* pub, Prv* prv, bool* onToken) {
    *pub = std::make_unique<CP11Obj_RSAPubKey>(slot->GetSlotId());
    *prv = std::make_unique<CP11Obj_RSAPrvKey>(slot->GetSlotId());
    (*pub)->SetSlot(slot);
    (*prv)->SetSlot(slot);
    CK_RV rv = (*pub)->InitDefaultAttrs();
    if (rv == CKR_OK) rv = (*prv)->InitDefaultAttrs();
    if (rv == CKR_OK) rv = (*pub)->ApplyTemplate(pubTmpl, pubCount);
    if (rv == CKR_OK) rv = (*prv)->ApplyTemplate(prvTmpl, prvCount);
    const CK_BBOOL yes = CK_TRUE;
    if (rv == CKR_OK) rv = (*pub)->SetAttr(CKA_LOCAL, &yes, 1);
    if (rv == CKR_OK) rv = (*prv)->SetAttr(CKA_LOCAL, &yes, 1);
    if (rv != CKR_OK) return rv;
    // One half on the token takes the other there too; a pair wholly in the session stays.
    *onToken = (*pub)->IsOnToken() || (*prv)->IsOnToken();
    if (!*onToken) return CKR_OK;
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}};
    rv = (*pub)->ApplyTemplate(t, 1);
    if (rv == CKR_OK) rv = (*prv)->ApplyTemplate(t, 1);
    return rv;
}

CK_RV SetBoth(CP11ObjBase* a, CP11ObjBase* b, CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG length) {
    if (a->GetAttr(type) == nullptr || b->GetAttr(type) == nullptr) return CKR_GENERAL_ERROR;
    CK_RV rv = a->SetAttr(type, value, length);
    return rv == CKR_OK ? b->SetAttr(type, value, length) : rv;
}

// An on-token pair is named after its label once the token has made it: a pair that cannot be
// named is refused before the token is asked, so the refusal costs nothing on the token.
CK_RV CheckNameable(const CP11ObjBase* pub, const CP11ObjBase* prv) {
    return CanMakeContainerName(*pub) && CanMakeContainerName(*prv) ? CKR_OK
                                                                    : CKR_TEMPLATE_INCOMPLETE;
}

bool ModulusBits(const CP11ObjBase* pub, CK_ULONG* bits) {
    const CP11ObjAttr* a = pub->GetAttr(CKA_MODULUS_BITS);
    if (a == nullptr || a->Length() != sizeof(CK_ULONG)) return false;
    std::memcpy(bits, a->Value(), sizeof(CK_ULONG));
    return true;
}

}  // namespace

CK_RV SlotKeyGenerator::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pubTmpl,
                                        CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount,
                                        CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* prvHandle,
                                        const SlotSessionRef* session) {
    MessageLoggerFuncInOut trace("GenerateKeyPair");
    if (m_slot.GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (mechanism == nullptr || pubHandle == nullptr || prvHandle == nullptr) return CKR_ARGUMENTS_BAD;
    Pub pub;
    Prv prv;
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism->mechanism != CKM_SM2_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckPairTemplates(m_slot.GetToken(), mechanism->mechanism, pubTmpl, pubCount, prvTmpl, prvCount);
    if (rv != CKR_OK) return rv;
    ClaimPinHolder pin;
    rv = GeneratePair(mechanism->mechanism, pubTmpl, pubCount, prvTmpl, prvCount, &pub, &prv, &pin);
    // The key is made and read back: what follows goes under the store's own checks.
    pin.Release();
    if (rv != CKR_OK) return rv;
    if (session != nullptr && pub->IsOnToken() && !session->readWrite) return CKR_SESSION_READ_ONLY;
    if (session != nullptr) {
        if (!pub->IsOnToken()) pub->SetSessionHandle(session->handle);
        if (!prv->IsOnToken()) prv->SetSessionHandle(session->handle);
    }
    if (m_slot._AddObjToList(prv.get()) != CKR_OK) return CKR_GENERAL_ERROR;
    if (m_slot._AddObjToList(pub.get()) != CKR_OK) {
        m_slot.GetObjList().erase(prv->GetObjId());
        return CKR_GENERAL_ERROR;
    }
    CP11Obj_RSAPubKey* p = pub.release();
    CP11Obj_RSAPrvKey* q = prv.release();
    if (p->IsOnToken() || q->IsOnToken()) {
        CStoreBase* store = m_slot.GetStore();
        std::string newContainer = NewContainerName(p);
        rv = store != nullptr ? store->CreateObjectPair(p, q) : CKR_TOKEN_NOT_RECOGNIZED;
        // The store went on another claim than the generation's: before the pair's blocks named
        // the slot, another shared state may have generated there. A pair whose key is gone is
        // taken out again, as a destroy would.
        if (rv == CKR_OK && pin.Moved() && !KeyStayed(*p)) {
            for (const CK_OBJECT_HANDLE h : {p->GetObjId(), q->GetObjId()}) m_slot.DestroyObject(h, nullptr);
            *pubHandle = *prvHandle = 0;
            return CKR_DEVICE_ERROR;
        }
        if (rv != CKR_OK) {
            NoteFailedPair(p, q, std::move(newContainer));
            m_slot.GetObjList().erase(p->GetObjId());
            m_slot.GetObjList().erase(q->GetObjId());
            delete p;
            delete q;
            *pubHandle = *prvHandle = 0;
            // The caller is told the pair failed: what the store could not take back goes now,
            // or at the first sync that can write to the token again.
            m_slot.CheckUpdate();
            return rv;
        }
        HM_LOG_INFO("hPublicKey = %x,hPrivateKey = %x", static_cast<unsigned>(p->GetObjId()),
                    static_cast<unsigned>(q->GetObjId()));
    }
    *pubHandle = p->GetObjId();
    *prvHandle = q->GetObjId();
    return CKR_OK;
}

// Both kinds start alike: the pair from the templates, inside the kind's own trace.
CK_RV SlotKeyGenerator::GeneratePair(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                                     const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount, Pub* pub, Prv* prv,
                                     ClaimPinHolder* pin) {
    const bool rsa = mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    MessageLoggerFuncInOut trace(rsa ? "_GenerateRSAKeyPair" : "_GenerateSM2KeyPair");
    bool onToken = false;
    CK_RV rv = MakePair(&m_slot, pubTmpl, pubCount, prvTmpl, prvCount, pub, prv, &onToken);
    if (rv != CKR_OK) return rv;
    // Asked again within the hold the whole generation goes in: a logout that came after the
    // caller's own check (another thread's, or the idle time-out as the hold began) leaves
    // private keys out of this process's view, and nothing of the generation goes out.
    if (onToken && !m_slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    return rsa ? FinishRSAPair(pub->get(), prv->get(), onToken, pin)
               : FinishSM2Pair(pub->get(), prv->get(), onToken, pin);
}

CK_RV SlotKeyGenerator::FinishRSAPair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, bool onToken,
                                      ClaimPinHolder* pin) {
    if (!onToken) return GenerateRSAInSoftware(pub, prv);
    CK_RV rv = CKR_OK;
    CStoreBase* store = m_slot.GetStore();
    if (store != nullptr) rv = CheckNameable(pub, prv);
    if (rv == CKR_OK) rv = GenerateRSAWithToken(pub, prv, pin);
    if (rv == CKR_OK && store != nullptr) rv = store->PrepareContainerName(prv);
    if (rv == CKR_OK && store != nullptr) rv = store->PrepareContainerName(pub);
    return rv;
}

CK_RV SlotKeyGenerator::GenerateRSAWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv,
                                             ClaimPinHolder* pin) {
    MessageLoggerFuncInOut trace("_GenerateRSAKeyPairWithToken");
    CK_BYTE index = 0;
    CK_RV rv = ChooseKeySlot(0, &index, pin);
    if (rv != CKR_OK) return rv;
    CK_ULONG bits = 0;
    if (!ModulusBits(pub, &bits)) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    if (exp != nullptr && exp->Length() == 0) {
        const CK_BYTE f4[] = {1, 0, 1};
        pub->SetAttr(CKA_PUBLIC_EXPONENT, f4, sizeof(f4));
        exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    }
    CK_BYTE modulus[256], exponent[256];
    CK_ULONG modulusLength = sizeof(modulus), exponentLength = sizeof(exponent);
    {
        SlotEventGuard guard(m_slot.GetSlotId(), VZ_EVENT_GEN_KEYPAIR_BEGIN, 0, &rv, VZ_EVENT_GEN_KEYPAIR_END, 0,
                             VZ_EVENT_GEN_KEYPAIR_ERR, 0, "", "", 0);
        CTokenBase* token = m_slot.GetToken();
        rv = m_slot.GetStore() != nullptr ? token->CheckAccess(0x20000) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = token->RSAGenerateKeyPair(index, index, bits, exp ? exp->Value() : nullptr,
                                           exp ? exp->Length() : 0, nullptr, nullptr);
        if (rv == CKR_OK) rv = token->RSAReadPubKey(index, modulus, &modulusLength, exponent, &exponentLength, 0);
    }
    if (rv != CKR_OK) return rv;
    rv = SetBoth(pub, prv, CKA_MODULUS, modulus, modulusLength);
    if (rv == CKR_OK) rv = SetBoth(pub, prv, CKA_PUBLIC_EXPONENT, exponent, exponentLength);
    if (rv != CKR_OK) return rv;
    pub->SetKeyIndex(index);
    prv->SetKeyIndex(index);
    return CKR_OK;
}

CK_RV SlotKeyGenerator::GenerateRSAInSoftware(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv) {
    CK_ULONG bits = 0;
    if (!ModulusBits(pub, &bits)) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    if (exp == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    CP11Obj_RSAPrvKey temp(m_slot.GetSlotId());
    temp.SetSlot(&m_slot);
    if (temp.GenKeyPair(bits, exp->Value(), exp->Length()) != 1) return CKR_HOST_MEMORY;
    static constexpr struct {
        CK_ATTRIBUTE_TYPE type;
        RsaPart part;
        bool both;
    } kParts[] = {
        {CKA_MODULUS, RsaPart::N, true},          {CKA_PUBLIC_EXPONENT, RsaPart::E, true},
        {CKA_PRIVATE_EXPONENT, RsaPart::D, false}, {CKA_PRIME_1, RsaPart::P, false},
        {CKA_PRIME_2, RsaPart::Q, false},          {CKA_EXPONENT_1, RsaPart::DP, false},
        {CKA_EXPONENT_2, RsaPart::DQ, false},      {CKA_COEFFICIENT, RsaPart::QP, false},
    };
    for (const auto& p : kParts) {
        std::vector<uint8_t> bytes = temp.GetRsaPtr()->GetPart(p.part);
        if (bytes.empty()) return CKR_HOST_MEMORY;
        CK_RV rv = prv->SetAttr(p.type, bytes.data(), bytes.size());
        if (rv == CKR_OK && p.both) rv = pub->SetAttr(p.type, bytes.data(), bytes.size());
        SecureWipe(bytes.data(), bytes.size());
        if (rv != CKR_OK) return rv;
    }
    if (pub->SetModulus(pub->GetAttr(CKA_MODULUS)) == 0 || pub->SetPublicExponent(pub->GetAttr(CKA_PUBLIC_EXPONENT)) == 0)
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

CK_RV SlotKeyGenerator::FinishSM2Pair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, bool onToken,
                                      ClaimPinHolder* pin) {
    if (!onToken) return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_ULONG sm2 = CKK_SM2;
    CK_RV rv = pub->SetAttr(CKA_KEY_TYPE, &sm2, sizeof(sm2));
    if (rv == CKR_OK) rv = prv->SetAttr(CKA_KEY_TYPE, &sm2, sizeof(sm2));
    if (rv == CKR_OK && m_slot.GetStore() != nullptr) rv = CheckNameable(pub, prv);
    if (rv != CKR_OK) return rv;
    CK_BYTE index = 0;
    rv = ChooseKeySlot(CKM_SM2_KEY_PAIR_GEN, &index, pin);
    if (rv != CKR_OK) return rv;
    CTokenBase* token = m_slot.GetToken();
    {
        SlotEventGuard guard(m_slot.GetSlotId(), VZ_EVENT_GEN_KEYPAIR_BEGIN, 0, &rv, VZ_EVENT_GEN_KEYPAIR_END, 0,
                             VZ_EVENT_GEN_KEYPAIR_ERR, 0, "", "", 0);
        rv = token->SM2GenerateKeyPair(index, index, 0, nullptr, nullptr);
    }
    if (rv != CKR_OK) return rv;
    CK_BYTE point[256], second[100];
    CK_ULONG pointLength = sizeof(point), secondLength = sizeof(second);
    rv = token->SM2ReadPubKey(index, point, &pointLength, second, &secondLength);
    if (rv != CKR_OK) return rv;
    rv = SetBoth(pub, prv, CKA_MODULUS, point, pointLength);
    // The point's length in bits, as an imported SM2 public key and every process that loads
    // one report it.
    const CK_ULONG bits = pointLength * 8;
    if (rv == CKR_OK) rv = pub->SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    if (rv != CKR_OK) return rv;
    pub->SetKeyIndex(index);
    prv->SetKeyIndex(index);
    CStoreBase* store = m_slot.GetStore();
    if (store != nullptr) rv = store->PrepareContainerName(prv);
    if (rv == CKR_OK && store != nullptr) rv = store->PrepareContainerName(pub);
    return rv;
}

CK_RV SlotKeyGenerator::GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                                   CK_OBJECT_HANDLE* handle, const SlotSessionRef* session) {
    if (mechanism == nullptr || handle == nullptr) return CKR_ARGUMENTS_BAD;
    if (mechanism->mechanism == kSsf33Mechanism || mechanism->mechanism == kScb2Mechanism) {
        CTokenBase* token = m_slot.GetToken();
        if (token == nullptr || !token->IsHWMechanism(mechanism->mechanism)) return CKR_MECHANISM_INVALID;
    }
    CP11ObjBase* raw = nullptr;
    CK_RV rv = m_slot.CreateSecretKeyObject(mechanism, tmpl, count, &raw);
    if (rv != CKR_OK) return rv;
    ObjPtr key(raw);
    if (key->IsPrivate() && !m_slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    if (key->IsOnToken() && session != nullptr && !session->readWrite) return CKR_SESSION_READ_ONLY;
    if (!key->IsOnToken() && session != nullptr) key->SetSessionHandle(session->handle);
    if (m_slot._AddObjToList(key.get()) != CKR_OK) return CKR_GENERAL_ERROR;
    CP11ObjBase* listed = key.release();
    if (listed->IsOnToken()) {
        CStoreBase* store = m_slot.GetStore();
        rv = store != nullptr ? store->AddObject(listed) : CKR_TOKEN_NOT_RECOGNIZED;
        if (rv != CKR_OK) {
            HM_LOG_ERROR("can not store GenKey.");
            m_slot.GetObjList().erase(listed->GetObjId());
            delete listed;
            return rv;
        }
    }
    *handle = listed->GetObjId();
    return CKR_OK;
}

CK_RV SlotKeyGenerator::GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length, CK_BYTE* keyIndex) const {
    if (modulus == nullptr || length == 0 || keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
    for (const auto& entry : m_slot.GetObjList()) {
        const CP11ObjBase* obj = entry.second;
        if (!obj->IsOnToken() || !IsAsymKey(obj, true)) continue;
        const CP11ObjAttr* mod = obj->GetAttr(CKA_MODULUS);
        if (mod == nullptr || mod->Length() != length || std::memcmp(mod->Value(), modulus, length) != 0)
            continue;
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key != nullptr && key->GetKeyIndex() != 0xFF) {
            *keyIndex = key->GetKeyIndex();
            return CKR_OK;
        }
    }
    return CKR_KEY_HANDLE_INVALID;
}

bool SlotKeyGenerator::KeyStayed(const CP11Obj_RSAPubKey& pub) const {
    const CP11ObjAttr* half = pub.GetAttr(CKA_MODULUS);
    CK_ULONG type = 0;
    SlotObjectFactory::AttrULong(&pub, CKA_KEY_TYPE, &type);
    const CK_RV rv = m_slot.GetToken()->ConfirmKey(
        type == CKK_SM2 ? KeyHalfKind::Sm2 : KeyHalfKind::Rsa, pub.GetKeyIndex(),
        half != nullptr ? half->Value() : nullptr, half != nullptr ? half->Length() : 0);
    if (rv != CKR_KEY_HANDLE_INVALID) return true;  // kept where the slot could not be read
    HM_LOG_WARN("key index %u holds another key than the pair just stored: taken out",
                static_cast<unsigned>(pub.GetKeyIndex()));
    return false;
}

// RSA and SM2 keys share the token's key slots: every token key object of either type marks
// its index, so one kind never overwrites the other.
// The objects are first brought up to date with the token within this hold: a key slot that a
// process of another shared state filled is never generated over. A slot is taken while a key
// block on the token names it, whether or not this process lists the block (a private one while
// logged out, one the loader skipped): the key it names is still in use.
CK_RV SlotKeyGenerator::ChooseKeySlot(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex, ClaimPinHolder* pin) const {
    if (keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
    CTokenBase* token = m_slot.GetToken();
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    std::set<CK_BYTE> used;
    if (CStoreBase* store = m_slot.GetStore()) {
        CK_RV rv = store->FollowTokenIfChanged();
        if (rv == CKR_OK && pin != nullptr) pin->Pin(token);
        if (rv == CKR_OK) rv = store->KeySlotsNamed(&used);
        if (rv != CKR_OK) return rv;
    }
    for (const auto& entry : m_slot.GetObjList()) {
        const CP11ObjBase* obj = entry.second;
        if (!obj->IsOnToken() || !IsAsymKey(obj, false)) continue;
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key != nullptr) used.insert(key->GetKeyIndex());
    }
    const CK_BYTE max = token->GetMaxKeyIndex(bound);
    for (CK_BYTE i = 0; i < max; ++i) {
        if (used.count(i) == 0) {
            *keyIndex = i;
            return CKR_OK;
        }
    }
    return CKR_DEVICE_MEMORY;
}

std::string SlotKeyGenerator::NewContainerName(const CP11ObjBase* pub) const {
    const CP11ObjAttr* a = pub->GetAttr(CKA_CONTAINER_NAME);
    if (a == nullptr || a->Length() == 0) return std::string();
    std::string name(reinterpret_cast<const char*>(a->Value()), a->Length());
    name = name.substr(0, name.find('\0'));
    return m_slot.GetContainer(name) == nullptr ? name : std::string();
}

void SlotKeyGenerator::NoteFailedPair(const CP11Obj_RSAPubKey* pub, const CP11Obj_RSAPrvKey* prv,
                                      std::string newContainer) {
    const CP11ObjAttr* modulus = pub->GetAttr(CKA_MODULUS);
    // A pair made in software has no key slot: none of its failure can hold one.
    if (pub->GetKeyIndex() == CP11AsymKeyObj::kNoKeyIndex || modulus == nullptr ||
        modulus->Length() == 0)
        return;
    m_failedPairs.push_back({pub->GetKeyIndex(),
                             std::vector<CK_BYTE>(modulus->Value(), modulus->Value() + modulus->Length()),
                             pub->IsPrivate() || prv->IsPrivate(), std::move(newContainer)});
}

// A container whose pair failed is taken out only while every object is in view (a login):
// an entry that names a listed object means another key or certificate uses it now.
bool SlotKeyGenerator::RemoveContainer(const std::string& name) {
    CP11Obj_Container* container = m_slot.GetContainer(name);
    if (container == nullptr) return true;
    if (!m_slot.IsUserLoggedIn()) return false;
    for (CK_ULONG n = 1; n <= CP11Obj_Container::kEntries; ++n) {
        const CP11ObjBase* member = container->GetEntryObject(n);
        if (member != nullptr && dynamic_cast<const CP11Obj_Container*>(member) == nullptr) return true;
    }
    const CK_RV rv = m_slot.DestroyObject(container->GetObjId(), nullptr);
    if (rv != CKR_OK)
        HM_LOG_WARN("a failed generation's key container stays for now (0x%lX)",
                    static_cast<unsigned long>(rv));
    return rv == CKR_OK;
}

bool SlotKeyGenerator::RemovePair(const FailedPair& pair) {
    std::vector<CK_OBJECT_HANDLE> found;
    for (const auto& entry : m_slot.GetObjList()) {
        const CP11ObjBase* obj = entry.second;
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key == nullptr || !obj->IsOnToken() || !IsAsymKey(obj, false) ||
            key->GetKeyIndex() != pair.keyIndex)
            continue;
        const CP11ObjAttr* mod = obj->GetAttr(CKA_MODULUS);
        if (mod != nullptr && mod->Length() == pair.modulus.size() &&
            std::memcmp(mod->Value(), pair.modulus.data(), pair.modulus.size()) == 0)
            found.push_back(entry.first);
    }
    bool gone = true;
    for (CK_OBJECT_HANDLE handle : found) {
        const CK_RV rv = m_slot.DestroyObject(handle, nullptr);
        if (rv != CKR_OK) {
            HM_LOG_WARN("a failed generation's key object stays for now (0x%lX)",
                        static_cast<unsigned long>(rv));
            gone = false;
        }
    }
    if (gone && !pair.container.empty()) gone = RemoveContainer(pair.container);
    return gone && (!pair.privateHalf || m_slot.IsUserLoggedIn());
}

void SlotKeyGenerator::RemoveFailedPairs() {
    for (auto it = m_failedPairs.begin(); it != m_failedPairs.end();)
        it = RemovePair(*it) ? m_failedPairs.erase(it) : it + 1;
}
