// Makes a slot's new keys: RSA pairs on the token or in software, SM2 pairs on the token and
// secret keys, and chooses the token key slots they take. It works on the slot's objects, token
// and store under the caller's slot lock, and stands apart because none of the slot's other
// work needs its steps. Its one state is the pairs of generations that answered an error and
// may still be on the token: the slot keeps it across a pull of the token.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "slot/SlotSessionRef.h"
#include "token/ClaimPinHolder.h"

class CSlot;
class CTokenBase;
class CP11ObjBase;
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
    // token key object of the slot uses and no key block on the token names.
    CK_RV GetFreeKeyIndex(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex) const {
        return ChooseKeySlot(bound, keyIndex, nullptr);
    }

    // Destroys the key objects that generations of this process which answered an error left
    // on the token: a store step that failed may have written them there, or could not take
    // them back while the token was gone or failing. Called under the slot lock right after a
    // sync; a pair is forgotten once this process's objects, the private ones among them, show
    // none of it.
    void RemoveFailedPairs();
    bool HasFailedPairs() const { return !m_failedPairs.empty(); }

private:
    // A pair the token made for a generation that failed: its key slot and the modulus (the
    // point of an SM2 key) that both halves carry, which no other key shares.
    struct FailedPair {
        CK_BYTE keyIndex;
        std::vector<CK_BYTE> modulus;
        bool privateHalf;  // a half lies in the private area: only a login shows it
        // The key container the generation made for the pair (empty: it filed the pair in one
        // that was there): it goes too unless an entry of it names an object that is listed.
        std::string container;
    };

    using Pub = std::unique_ptr<CP11Obj_RSAPubKey>;
    using Prv = std::unique_ptr<CP11Obj_RSAPrvKey>;

    // GetFreeKeyIndex; with a pin, the claim is pinned once the token is followed, before the
    // key blocks are read for the choice, and stays pinned until the new key is read back: where
    // a transport recovery needs a new claim, another shared state may have filled the slot while
    // the interface was free, so nothing more of the generation goes out (CKR_DEVICE_ERROR).
    CK_RV ChooseKeySlot(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex, ClaimPinHolder* pin) const;
    CK_RV GeneratePair(CK_MECHANISM_TYPE mechanism, const CK_ATTRIBUTE* pubTmpl, CK_ULONG pubCount,
                       const CK_ATTRIBUTE* prvTmpl, CK_ULONG prvCount, Pub* pub, Prv* prv,
                       ClaimPinHolder* pin);
    CK_RV FinishRSAPair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, bool onToken, ClaimPinHolder* pin);
    CK_RV FinishSM2Pair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, bool onToken, ClaimPinHolder* pin);
    CK_RV GenerateRSAWithToken(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, ClaimPinHolder* pin);
    CK_RV GenerateRSAInSoftware(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);

    // The pair's key slot holds its key (or cannot be read); false when it holds another.
    bool KeyStayed(const CP11Obj_RSAPubKey& pub) const;
    void NoteFailedPair(const CP11Obj_RSAPubKey* pub, const CP11Obj_RSAPrvKey* prv,
                        std::string newContainer);
    // The pair's container when the slot lists none of that name yet; empty otherwise.
    std::string NewContainerName(const CP11ObjBase* pub) const;
    bool RemoveContainer(const std::string& name);
    // True when the pair is gone: no object of it is listed, and the listing covers its halves.
    bool RemovePair(const FailedPair& pair);

    CSlot& m_slot;
    std::vector<FailedPair> m_failedPairs;
};
