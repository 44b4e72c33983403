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
    if (mechanism->mechanism != CKM_RSA_PKCS_KEY_PAIR_GEN && mechanism->mechanism != CKM_SM2_KEY_PAIR_GEN)
        return CKR_MECHANISM_INVALID;
    CK_RV rv = CheckPairTemplates(m_slot.GetToken(), mechanism->mechanism, pubTmpl, pubCount, prvTmpl, prvCount);
    if (rv != CKR_OK) return rv;
    const bool rsa = mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN;
    MessageLoggerFuncInOut kind(rsa ? "_GenerateRSAKeyPair" : "_GenerateSM2KeyPair");
    Pub pub;
    Prv prv;
    bool onToken = false;
    rv = MakePair(&m_slot, pubTmpl, pubCount, prvTmpl, prvCount, &pub, &prv, &onToken);
    if (rv != CKR_OK) return rv;
    // Refused before anything goes to the token.
    if (session != nullptr && onToken && !session->readWrite) return CKR_SESSION_READ_ONLY;
    if (!onToken) {
        rv = rsa ? GenerateRSAInSoftware(pub.get(), prv.get()) : CKR_FUNCTION_NOT_SUPPORTED;
        if (rv != CKR_OK) return rv;
        if (session != nullptr) {
            pub->SetSessionHandle(session->handle);
            prv->SetSessionHandle(session->handle);
        }
        if (m_slot._AddObjToList(prv.get()) != CKR_OK) return CKR_GENERAL_ERROR;
        if (m_slot._AddObjToList(pub.get()) != CKR_OK) {
            m_slot.GetObjList().erase(prv->GetObjId());
            return CKR_GENERAL_ERROR;
        }
        *prvHandle = prv.release()->GetObjId();
        *pubHandle = pub.release()->GetObjId();
        return CKR_OK;
    }
    rv = rsa ? StartRSAPair(pub.get()) : StartSM2Pair(pub.get(), prv.get());
    CStoreBase* store = m_slot.GetStore();
    if (rv == CKR_OK && store != nullptr) rv = CheckNameable(pub.get(), prv.get());
    if (rv != CKR_OK) return rv;
    if (store == nullptr) return CKR_TOKEN_NOT_RECOGNIZED;
    // The key slot is chosen, the key made and read back, and both halves stored, in the store's
    // one write: under the claim its check ran under, from the view the check confirmed.
    MadeKey made;
    rv = store->CreateObjectPair(pub.get(), prv.get(), [&] {
        return MakeTokenKey(rsa, pub.get(), prv.get(), &made);
    });
    if (rv != CKR_OK) {
        // The caller is told the pair failed: what the store could not take back goes now,
        // or at the first sync that can write to the token again.
        if (made.half.size() != 0) NoteFailedPair(pub.get(), prv.get(), made.container);
        *pubHandle = *prvHandle = 0;
        m_slot.CheckUpdate();
        return rv;
    }
    *pubHandle = pub->GetObjId();
    *prvHandle = prv->GetObjId();
    pub.release();  // listed by the store
    prv.release();
    HM_LOG_INFO("hPublicKey = %x,hPrivateKey = %x", static_cast<unsigned>(*pubHandle),
                static_cast<unsigned>(*prvHandle));
    return CKR_OK;
}

CK_RV SlotKeyGenerator::StartRSAPair(CP11Obj_RSAPubKey* pub) {
    CK_ULONG bits = 0;
    if (!ModulusBits(pub, &bits)) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    if (exp != nullptr && exp->Length() == 0) {
        const CK_BYTE f4[] = {1, 0, 1};
        pub->SetAttr(CKA_PUBLIC_EXPONENT, f4, sizeof(f4));
    }
    return CKR_OK;
}

CK_RV SlotKeyGenerator::StartSM2Pair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv) {
    const CK_ULONG sm2 = CKK_SM2;
    CK_RV rv = pub->SetAttr(CKA_KEY_TYPE, &sm2, sizeof(sm2));
    return rv == CKR_OK ? prv->SetAttr(CKA_KEY_TYPE, &sm2, sizeof(sm2)) : rv;
}

// Inside the store's write of the pair, after its check: the login asked again (a logout that
// came after the caller's own check, from another thread or the idle time-out as the hold
// began, leaves private keys out of this process's view), then the key slot, the key and its
// public half. Where the write is placed again, the key made before goes on only while no record
// names its slot and the slot still holds it: a key command that went out is never sent again.
CK_RV SlotKeyGenerator::MakeTokenKey(bool rsa, CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv,
                                     MadeKey* made) {
    if (!m_slot.IsUserLoggedIn()) return CKR_USER_NOT_LOGGED_IN;
    CTokenBase* token = m_slot.GetToken();
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (made->sent) return KeepMadeKey(rsa, *made);
    CK_BYTE index = 0;
    CK_RV rv = ChooseKeySlot(rsa ? 0 : CKM_SM2_KEY_PAIR_GEN, &index);
    if (rv != CKR_OK) return rv;
    CK_BYTE half[256], second[256];
    CK_ULONG halfLength = sizeof(half), secondLength = sizeof(second);
    {
        SlotEventGuard guard(m_slot.GetSlotId(), VZ_EVENT_GEN_KEYPAIR_BEGIN, 0, &rv, VZ_EVENT_GEN_KEYPAIR_END, 0,
                             VZ_EVENT_GEN_KEYPAIR_ERR, 0, "", "", 0);
        if (rsa) {
            CK_ULONG bits = 0;
            ModulusBits(pub, &bits);
            const CP11ObjAttr* exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
            rv = token->CheckAccess(0x20000);
            if (rv == CKR_OK)
                rv = token->RSAGenerateKeyPair(index, index, bits, exp ? exp->Value() : nullptr,
                                               exp ? exp->Length() : 0, nullptr, nullptr);
        } else {
            rv = token->SM2GenerateKeyPair(index, index, 0, nullptr, nullptr);
        }
        // A command refused for its claim alone never went out: the write runs again on a new
        // claim, choosing again.
        made->sent = rv == CKR_OK || !token->PinnedClaimLost();
        made->index = index;
        if (rv == CKR_OK)
            rv = rsa ? token->RSAReadPubKey(index, half, &halfLength, second, &secondLength, 0)
                     : token->SM2ReadPubKey(index, half, &halfLength, second, &secondLength);
    }
    if (rv != CKR_OK) return rv;
    if (halfLength > sizeof(half) || (rsa && secondLength > sizeof(second))) return CKR_DEVICE_ERROR;
    made->half.assign(half, half + halfLength);
    rv = SetBoth(pub, prv, CKA_MODULUS, half, halfLength);
    if (rv == CKR_OK && rsa) rv = SetBoth(pub, prv, CKA_PUBLIC_EXPONENT, second, secondLength);
    // An SM2 point's length in bits, as an imported SM2 public key and every process that loads
    // one report it.
    const CK_ULONG bits = halfLength * 8;
    if (rv == CKR_OK && !rsa) rv = pub->SetAttr(CKA_MODULUS_BITS, &bits, sizeof(bits));
    if (rv != CKR_OK) return rv;
    pub->SetKeyIndex(index);
    prv->SetKeyIndex(index);
    CStoreBase* store = m_slot.GetStore();
    rv = store->PrepareContainerName(prv);
    if (rv == CKR_OK) rv = store->PrepareContainerName(pub);
    if (rv == CKR_OK) made->container = NewContainerName(pub);
    return rv;
}

CK_RV SlotKeyGenerator::KeepMadeKey(bool rsa, const MadeKey& made) {
    if (made.half.empty()) return CKR_DEVICE_ERROR;
    std::set<CK_BYTE> used;
    CK_RV rv = SlotsInUse(&used);
    if (rv != CKR_OK) return rv;
    if (used.count(made.index) != 0) {
        HM_LOG_WARN("key index %u was named by another record meanwhile: the pair is not stored",
                    static_cast<unsigned>(made.index));
        return CKR_DEVICE_ERROR;
    }
    rv = m_slot.GetToken()->ConfirmKey(rsa ? KeyHalfKind::Rsa : KeyHalfKind::Sm2, made.index,
                                       made.half.data(), made.half.size());
    return rv == CKR_KEY_HANDLE_INVALID ? CKR_DEVICE_ERROR : rv;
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
    if (!key->IsOnToken()) {
        if (session != nullptr) key->SetSessionHandle(session->handle);
        if (m_slot._AddObjToList(key.get()) != CKR_OK) return CKR_GENERAL_ERROR;
        *handle = key.release()->GetObjId();
        return CKR_OK;
    }
    // The store gives the key its id within its write and lists it once it is on the token.
    CStoreBase* store = m_slot.GetStore();
    rv = store != nullptr ? store->AddObject(key.get()) : CKR_TOKEN_NOT_RECOGNIZED;
    if (rv != CKR_OK) {
        HM_LOG_ERROR("can not store GenKey.");
        return rv;
    }
    *handle = key.release()->GetObjId();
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

// RSA and SM2 keys share the token's key slots: every token key object of either type marks
// its index, so one kind never overwrites the other. A slot is taken while a key block on the
// token names it, whether or not this process lists the block (a private one while logged out,
// one the loader skipped): the key it names is still in use. Called inside the store's write,
// after its check: the blocks are those the token holds.
CK_RV SlotKeyGenerator::SlotsInUse(std::set<CK_BYTE>* used) const {
    if (CStoreBase* store = m_slot.GetStore()) {
        CK_RV rv = store->KeySlotsNamed(used);
        if (rv != CKR_OK) return rv;
    }
    for (const auto& entry : m_slot.GetObjList()) {
        const CP11ObjBase* obj = entry.second;
        if (!obj->IsOnToken() || !IsAsymKey(obj, false)) continue;
        const auto* key = dynamic_cast<const CP11AsymKeyObj*>(obj);
        if (key != nullptr) used->insert(key->GetKeyIndex());
    }
    return CKR_OK;
}

CK_RV SlotKeyGenerator::ChooseKeySlot(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex) const {
    if (keyIndex == nullptr) return CKR_ARGUMENTS_BAD;
    CTokenBase* token = m_slot.GetToken();
    if (token == nullptr) return CKR_TOKEN_NOT_PRESENT;
    std::set<CK_BYTE> used;
    CK_RV rv = SlotsInUse(&used);
    if (rv != CKR_OK) return rv;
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
        CK_RV rv = m_slot.DestroyObject(handle, nullptr);
        // One broken exchange does not leave the pair for a later call: the object stays
        // listed where its removal did not reach the token, and is removed once more.
        if (rv == CKR_DEVICE_ERROR && m_slot.GetObject(handle) != nullptr)
            rv = m_slot.DestroyObject(handle, nullptr);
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
