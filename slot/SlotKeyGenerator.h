// Makes a slot's new keys: RSA pairs on the token or in software, SM2 pairs on the token and
// secret keys, and chooses the token key slots they take. It keeps no state of its own: it works
// on the slot's objects, token and store under the caller's slot lock, and stands apart because
// none of the slot's other work needs its steps.
#pragma once

#include <memory>

#include "runtime/pkcs11.h"
#include "slot/SlotSessionRef.h"

class CSlot;
class CP11Obj_RSAPubKey;
class CP11Obj_RSAPrvKey;

class SlotKeyGenerator {
public:
    explicit SlotKeyGenerator(CSlot& slot) : m_slot(slot) {}
    SlotKeyGenerator(const SlotKeyGenerator&) = delete;
    SlotKeyGenerator& operator=(const SlotKeyGenerator&) = delete;

    // A new pair listed in the slot (and stored when either half is a token object).
    CK_RV GenerateKeyPair(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* pubTmpl,
                          CK_ULONG pubCount, const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount,
                          CK_OBJECT_HANDLE* pubHandle, CK_OBJECT_HANDLE* prvHandle,
                          const SlotSessionRef* session);
    // A new secret key listed in the slot (and stored when it is a token object).
    CK_RV GenerateKey(const CK_MECHANISM* mechanism, const CK_ATTRIBUTE* tmpl, CK_ULONG count,
                      CK_OBJECT_HANDLE* handle, const SlotSessionRef* session);

    // Key index of a token RSA key object whose modulus equals the bytes.
    CK_RV GetKeyIndexByModulus(const CK_BYTE* modulus, CK_ULONG length, CK_BYTE* keyIndex) const;
    // The lowest token key slot, below the token's bound for the mechanism (0: RSA), that no
    // token key object uses.
    CK_RV GetFreeKeyIndex(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex) const;

private:
    using Pub = std::unique_ptr<CP11Obj_RSAPubKey>;
    using Prv = std::unique_ptr<CP11Obj_RSAPrvKey>;

    CK_RV GeneratePair(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                       const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount, Pub* pub, Prv* prv);
    CK_RV FinishRSAPair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, bool onToken);
    CK_RV FinishSM2Pair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, bool onToken);
    CK_RV GenerateRSAWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);
    CK_RV GenerateRSAInSoftware(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);

    CSlot& m_slot;
};
