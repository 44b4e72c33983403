// Key-pair generation of a slot: RSA on the token or in software, SM2 on the token.
#include <cstring>
#include <memory>
#include <vector>

#include "crypto/MbedCrypto.h"
#include "object/CP11ObjAttr.h"
#include "object/ContainerName.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "slot/CSlot.h"
#include "slot/SlotEventGuard.h"
#include "store/CStoreBase.h"
#include "token/CTokenBase.h"

namespace {

using Pub = std::unique_ptr<CP11Obj_RSAPubKey>;
using Prv = std::unique_ptr<CP11Obj_RSAPrvKey>;

// The pair made from the templates, marked local; *onToken tells whether it goes to the token.
CK_RV MakePair(CSlotContext* slot, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
               CK_ULONG prvCount, Pub* pub, Prv* prv, bool* onToken) {
    *pub = std::make_unique<CP11Obj_RSAPubKey>(slot->GetSlotId());
    *prv = std::make_unique<CP11Obj_RSAPrvKey>(slot->GetSlotId());
    (*pub)->SetSlot(slot);
    (*prv)->SetSlot(slot);
    // Each step runs only while the earlier ones returned CKR_OK, so the first failing call's code
    // is returned. The templates go on after the defaults, so a template value is written last.
    CK_RV rv = (*pub)->InitDefaultAttrs();
    if (rv == CKR_OK) rv = (*prv)->InitDefaultAttrs();
    if (rv == CKR_OK) rv = (*pub)->ApplyTemplate(pubTmpl, pubCount);
    if (rv == CKR_OK) rv = (*prv)->ApplyTemplate(prvTmpl, prvCount);
    const CK_BBOOL yes = CK_TRUE;
    // CKA_LOCAL is written after both templates, so a template cannot leave a generated key with
    // it false.
    if (rv == CKR_OK) rv = (*pub)->SetAttr(CKA_LOCAL, &yes, 1);
    if (rv == CKR_OK) rv = (*prv)->SetAttr(CKA_LOCAL, &yes, 1);
    if (rv != CKR_OK) return rv;
    // One half on the token takes the other there too; a pair wholly in the session stays.
    *onToken = (*pub)->IsOnToken() || (*prv)->IsOnToken();
    // For example, a public template with CKA_TOKEN true and a private one without it puts both
    // halves on the token. When neither asks, both stay session objects. *onToken is left
    // untouched on the early error return.
    if (!*onToken) return CKR_OK;
    // Sets CKA_TOKEN true on both halves, the one that already had it included, so the pair is
    // never split between token and session. The cast is needed because pValue is a non-const
    // pointer.
    CK_ATTRIBUTE t[] = {{CKA_TOKEN, const_cast<CK_BBOOL*>(&yes), 1}};
    rv = (*pub)->ApplyTemplate(t, 1);
    if (rv == CKR_OK) rv = (*prv)->ApplyTemplate(t, 1);
    return rv;
}

// Writes one value to both objects, but only when both already carry the attribute; otherwise it
// returns CKR_GENERAL_ERROR before any write. A failed first write skips the second, and a failed
// second write leaves a already changed.
CK_RV SetBoth(CP11ObjBase* a, CP11ObjBase* b, CK_ATTRIBUTE_TYPE type, const CK_BYTE* value, CK_ULONG length) {
    if (a->GetAttr(type) == nullptr || b->GetAttr(type) == nullptr) return CKR_GENERAL_ERROR;
    CK_RV rv = a->SetAttr(type, value, length);
    return rv == CKR_OK ? b->SetAttr(type, value, length) : rv;
}

// An on-token pair is named after its label once the token has made it: a pair that cannot be
// named is refused before the token is asked, so the refusal costs nothing on the token.
CK_RV CheckNameable(const CP11ObjBase* pub, const CP11ObjBase* prv) {
    // Both halves must pass; a failure of either one is CKR_TEMPLATE_INCOMPLETE.
    return CanMakeContainerName(*pub) && CanMakeContainerName(*prv) ? CKR_OK
                                                                    : CKR_TEMPLATE_INCOMPLETE;
}

// False when CKA_MODULUS_BITS is absent or its length is not exactly sizeof(CK_ULONG), for
// instance a 4-byte value where CK_ULONG is 8 bytes; both callers then answer
// CKR_TEMPLATE_INCONSISTENT.
bool ModulusBits(const CP11ObjBase* pub, CK_ULONG* bits) {
    const CP11ObjAttr* a = pub->GetAttr(CKA_MODULUS_BITS);
    if (a == nullptr || a->Length() != sizeof(CK_ULONG)) return false;
    std::memcpy(bits, a->Value(), sizeof(CK_ULONG));
    return true;
}

}  // namespace

// Generates a pair by mechanism and lists both keys in the slot. For a token pair it has the store
// create both halves in one call. On success the handles returned are the objects' ids.
CK_RV CSlot::GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                             const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount, CK_OBJECT_HANDLE* pubHandle,
                             CK_OBJECT_HANDLE* prvHandle, const SlotSessionRef* session) {
    MessageLoggerFuncInOut trace("GenerateKeyPair");
    if (m_pToken == nullptr) return CKR_TOKEN_NOT_PRESENT;
    if (mechanism == nullptr || pubHandle == nullptr || prvHandle == nullptr) return CKR_ARGUMENTS_BAD;
    Pub pub;
    Prv prv;
    CK_RV rv;
    // Only the RSA and SM2 pair mechanisms are handled; any other is refused before an object is
    // made.
    if (mechanism->mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN)
        rv = GenerateRSAPair(pubTmpl, pubCount, prvTmpl, prvCount, &pub, &prv);
    else if (mechanism->mechanism == CKM_SM2_KEY_PAIR_GEN)
        rv = GenerateSM2Pair(pubTmpl, pubCount, prvTmpl, prvCount, &pub, &prv);
    else
        return CKR_MECHANISM_INVALID;
    if (rv != CKR_OK) return rv;
    // Testing pub alone is enough, because MakePair gave both halves CKA_TOKEN true whenever
    // either asked for it. A read-only session can still generate a session pair.
    if (session != nullptr && pub->IsOnToken() && !session->readWrite) return CKR_SESSION_READ_ONLY;
    if (session != nullptr) {
        // Session objects are tied to the calling session's handle; token objects are not, and
        // with no session neither half is tied.
        if (!pub->IsOnToken()) pub->SetSessionHandle(session->handle);
        if (!prv->IsOnToken()) prv->SetSessionHandle(session->handle);
    }
    // The private key is listed first, and its entry is erased again if the public key cannot be
    // listed. Both unique_ptrs still own the objects here, so either early return frees them.
    if (_AddObjToList(prv.get()) != CKR_OK) return CKR_GENERAL_ERROR;
    if (_AddObjToList(pub.get()) != CKR_OK) {
        m_objs.erase(prv->GetObjId());
        return CKR_GENERAL_ERROR;
    }
    // From here the slot's list holds the raw pointers, and the unique_ptrs give up ownership.
    CP11ObjBase* p = pub.release();
    CP11ObjBase* q = prv.release();
    // If the store cannot create a token pair, both list entries are erased, both objects deleted
    // and both handles zeroed, so the caller gets no handle for a pair that was not stored.
    if (p->IsOnToken() || q->IsOnToken()) {
        CStoreBase* store = GetStore();
        rv = store != nullptr ? store->CreateObjectPair(p, q) : CKR_TOKEN_NOT_RECOGNIZED;
        if (rv != CKR_OK) {
            m_objs.erase(p->GetObjId());
            m_objs.erase(q->GetObjId());
            delete p;
            delete q;
            *pubHandle = *prvHandle = 0;
            return rv;
        }
        HM_LOG_INFO("hPublicKey = %x,hPrivateKey = %x", static_cast<unsigned>(p->GetObjId()),
                    static_cast<unsigned>(q->GetObjId()));
    }
    *pubHandle = p->GetObjId();
    *prvHandle = q->GetObjId();
    return CKR_OK;
}

// A session pair is generated in software. A token pair is generated on the token, and container
// names are prepared for both halves only after the token has made the keys.
CK_RV CSlot::GenerateRSAPair(const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
                             CK_ULONG prvCount, Pub* pub, Prv* prv) {
    MessageLoggerFuncInOut trace("_GenerateRSAKeyPair");
    bool onToken = false;
    CK_RV rv = MakePair(this, pubTmpl, pubCount, prvTmpl, prvCount, pub, prv, &onToken);
    if (rv != CKR_OK) return rv;
    if (!onToken) return GenerateRSAInSoftware(pub->get(), prv->get());
    CStoreBase* store = GetStore();
    // rv is still CKR_OK from MakePair, so without a store the name check and the naming are
    // skipped, yet the token generation still runs.
    if (store != nullptr) rv = CheckNameable(pub->get(), prv->get());
    if (rv == CKR_OK) rv = GenerateRSAWithToken(pub->get(), prv->get());
    // The private key is named first, and the public key's naming is skipped if that fails.
    if (rv == CKR_OK && store != nullptr) rv = store->PrepareContainerName(prv->get());
    if (rv == CKR_OK && store != nullptr) rv = store->PrepareContainerName(pub->get());
    return rv;
}

// Takes a free RSA key index, has the token generate the pair there and reads the public part
// back. It then copies modulus and exponent into both objects and records the index on both.
CK_RV CSlot::GenerateRSAWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv) {
    MessageLoggerFuncInOut trace("_GenerateRSAKeyPairWithToken");
    CK_BYTE index = 0;
    CK_RV rv = GetFreeRSAKeyIndex(&index);
    if (rv != CKR_OK) return rv;
    CK_ULONG bits = 0;
    if (!ModulusBits(pub, &bits)) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    // An exponent attribute present with length zero is replaced by the bytes 01 00 01, which read
    // big-endian give 65537. An absent attribute is passed on as null with length zero. exp is
    // looked up again so that it names the value just written.
    if (exp != nullptr && exp->Length() == 0) {
        const CK_BYTE f4[] = {1, 0, 1};
        pub->SetAttr(CKA_PUBLIC_EXPONENT, f4, sizeof(f4));
        exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    }
    // 256 bytes each is 2048 bits. The lengths start as the buffer sizes and are passed by pointer
    // to RSAReadPubKey; SetBoth then copies exactly that many bytes.
    CK_BYTE modulus[256], exponent[256];
    CK_ULONG modulusLength = sizeof(modulus), exponentLength = sizeof(exponent);
    {
        // The guard gets the address of rv along with the begin, end and error event codes, and it
        // lives only for this block, which ends after the last token call.
        SlotEventGuard guard(m_slotId, VZ_EVENT_GEN_KEYPAIR_BEGIN, 0, &rv, VZ_EVENT_GEN_KEYPAIR_END, 0,
                             VZ_EVENT_GEN_KEYPAIR_ERR, 0, "", "", 0);
        // Access is checked only when the slot has a store; without one the generation is refused
        // with CKR_GENERAL_ERROR and the token is not asked.
        rv = GetStore() != nullptr ? m_pToken->CheckAccess(0x20000) : CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            rv = m_pToken->RSAGenerateKeyPair(index, index, bits, exp ? exp->Value() : nullptr,
                                              exp ? exp->Length() : 0, nullptr, nullptr);
        // The public part is read from the same index at which the pair was just generated.
        if (rv == CKR_OK) rv = m_pToken->RSAReadPubKey(index, modulus, &modulusLength, exponent, &exponentLength, 0);
    }
    if (rv != CKR_OK) return rv;
    // SetBoth answers CKR_GENERAL_ERROR unless both objects already carry CKA_MODULUS and
    // CKA_PUBLIC_EXPONENT.
    rv = SetBoth(pub, prv, CKA_MODULUS, modulus, modulusLength);
    if (rv == CKR_OK) rv = SetBoth(pub, prv, CKA_PUBLIC_EXPONENT, exponent, exponentLength);
    if (rv != CKR_OK) return rv;
    // The index is recorded only after both values were copied, so a failed copy leaves neither
    // object tied to it.
    pub->SetKeyIndex(index);
    prv->SetKeyIndex(index);
    return CKR_OK;
}

// Generates the key inside a temporary private-key object and copies its parts out: all eight go
// to the private key, and the modulus and public exponent go to the public key as well. A missing
// exponent is refused here, unlike on the token path.
CK_RV CSlot::GenerateRSAInSoftware(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv) {
    CK_ULONG bits = 0;
    if (!ModulusBits(pub, &bits)) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* exp = pub->GetAttr(CKA_PUBLIC_EXPONENT);
    if (exp == nullptr) return CKR_TEMPLATE_INCONSISTENT;
    CP11Obj_RSAPrvKey temp(m_slotId);
    temp.SetSlot(this);
    // Any GenKeyPair result other than 1 is reported as CKR_HOST_MEMORY.
    if (temp.GenKeyPair(bits, exp->Value(), exp->Length()) != 1) return CKR_HOST_MEMORY;
    // Each row maps an attribute to one part of the generated key; both marks the two parts the
    // public key also gets.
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
        // An empty part counts as failure. The loop stops at the first failure, and the parts
        // already written stay in place.
        if (bytes.empty()) return CKR_HOST_MEMORY;
        CK_RV rv = prv->SetAttr(p.type, bytes.data(), bytes.size());
        if (rv == CKR_OK && p.both) rv = pub->SetAttr(p.type, bytes.data(), bytes.size());
        // The copy is wiped before the failure test, so it is wiped on the error path too.
        SecureWipe(bytes.data(), bytes.size());
        if (rv != CKR_OK) return rv;
    }
    // The public key's stored modulus and exponent are also handed to its setters; a zero result
    // from either is reported as CKR_HOST_MEMORY.
    if (pub->SetModulus(pub->GetAttr(CKA_MODULUS)) == 0 || pub->SetPublicExponent(pub->GetAttr(CKA_PUBLIC_EXPONENT)) == 0)
        return CKR_HOST_MEMORY;
    return CKR_OK;
}

// SM2 pairs are made only on the token, so a session-only pair returns CKR_FUNCTION_NOT_SUPPORTED.
// CKK_SM2 is set on both halves and nameability is checked before a key index is taken or the
// token is asked.
CK_RV CSlot::GenerateSM2Pair(const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl,
                             CK_ULONG prvCount, Pub* pub, Prv* prv) {
    MessageLoggerFuncInOut trace("_GenerateSM2KeyPair");
    bool onToken = false;
    CK_RV rv = MakePair(this, pubTmpl, pubCount, prvTmpl, prvCount, pub, prv, &onToken);
    if (rv != CKR_OK) return rv;
    if (!onToken) return CKR_FUNCTION_NOT_SUPPORTED;
    const CK_ULONG sm2 = CKK_SM2;
    // CKK_SM2 is written after the templates, replacing any key type they gave.
    rv = (*pub)->SetAttr(CKA_KEY_TYPE, &sm2, sizeof(sm2));
    if (rv == CKR_OK) rv = (*prv)->SetAttr(CKA_KEY_TYPE, &sm2, sizeof(sm2));
    if (rv == CKR_OK && GetStore() != nullptr) rv = CheckNameable(pub->get(), prv->get());
    if (rv != CKR_OK) return rv;
    CK_BYTE index = 0;
    rv = GetFreeSM2KeyIndex(&index);
    if (rv != CKR_OK) return rv;
    {
        SlotEventGuard guard(m_slotId, VZ_EVENT_GEN_KEYPAIR_BEGIN, 0, &rv, VZ_EVENT_GEN_KEYPAIR_END, 0,
                             VZ_EVENT_GEN_KEYPAIR_ERR, 0, "", "", 0);
        // Only the generation runs under the guard; the read-back below runs outside it.
        rv = m_pToken->SM2GenerateKeyPair(index, index, 0, nullptr, nullptr);
    }
    if (rv != CKR_OK) return rv;
    CK_BYTE point[256], second[100];
    CK_ULONG pointLength = sizeof(point), secondLength = sizeof(second);
    rv = m_pToken->SM2ReadPubKey(index, point, &pointLength, second, &secondLength);
    if (rv != CKR_OK) return rv;
    // The point read back is stored as CKA_MODULUS on both objects, which must both already carry
    // that attribute.
    rv = SetBoth(pub->get(), prv->get(), CKA_MODULUS, point, pointLength);
    if (rv != CKR_OK) return rv;
    (*pub)->SetKeyIndex(index);
    (*prv)->SetKeyIndex(index);
    // Naming comes last, after the index is recorded; the private key is named first, and the
    // public key is skipped if that fails.
    CStoreBase* store = GetStore();
    if (store != nullptr) rv = store->PrepareContainerName(prv->get());
    if (rv == CKR_OK && store != nullptr) rv = store->PrepareContainerName(pub->get());
    return rv;
}
