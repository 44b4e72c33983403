// Makes a slot's new keys: RSA pairs on the token or in software, SM2 pairs on the token and
// secret keys, and chooses the token key slots they take. It works on the slot's objects, token
// and store under the caller's slot lock, and stands apart because none of the slot's other
// work needs its steps. Its one state is the pairs of generations that answered an error and
// may still be on the token: the slot keeps it across a pull of the token.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/pkcs11.h"
#include "slot/SlotSessionRef.h"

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
    // token key object of the slot uses and no key block on the token names. Called inside the
    // store's write of the key that takes it, after that write's check.
    CK_RV GetFreeKeyIndex(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex) const {
        return ChooseKeySlot(bound, keyIndex);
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

    // The key a generation made on the token within its write: whether a command that makes it
    // went out (answered or not), its key slot and, once read back, its public half.
    struct MadeKey {
        bool sent = false;
        CK_BYTE index = 0;
        std::vector<CK_BYTE> half;
        // The key container the pair's write makes (empty: it files the pair in one listed).
        std::string container;
    };

    // The key slots in use: named by a key block on the token or by a listed key object.
    CK_RV SlotsInUse(std::set<CK_BYTE>* used) const;
    CK_RV ChooseKeySlot(CK_MECHANISM_TYPE bound, CK_BYTE* keyIndex) const;
    // What a token pair's templates need before anything goes to the token.
    CK_RV StartRSAPair(CP11Obj_RSAPubKey* pub);
    CK_RV StartSM2Pair(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);
    // Inside the store's write of the pair (its BeforeRecords): the slot, the key, its half.
    CK_RV MakeTokenKey(bool rsa, CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv, MadeKey* made);
    // The write placed again after its key went out: the key goes on only while no record names
    // its slot and the slot still holds it.
    CK_RV KeepMadeKey(bool rsa, const MadeKey& made);
    CK_RV GenerateRSAInSoftware(CP11Obj_RSAPubKey* pub, CP11Obj_RSAPrvKey* prv);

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
