// Base of the RSA/SM2 public and private key objects: the token key index, a software RSA
// context for keys used in software, the key's token object block (public key and private
// components left out), and the rebuild of a loaded key from the key slot on the token.
#pragma once

#include <vector>

#include "object/CKeyObject.h"
#include "crypto/MbedCrypto.h"
#include "object/TokenKeyUse.h"

class CP11AsymKeyObj : public CKeyObject {
public:
    static constexpr CK_BYTE kNoKeyIndex = 0xFF;

    CP11AsymKeyObj(CK_SLOT_ID slotId, CK_BYTE keyIndex);

    bool BuildObjBlock(CK_BYTE** ppObjBlock, CK_ULONG* pulSize, bool keepPublic) override;
    CK_RV LoadUpdateObject(bool bPublic, const CK_BYTE* block, CK_ULONG size) override;
    // Both key kinds work on blocks of the modulus length.
    CK_RV GetBlockSize(const CK_MECHANISM* mechanism, CK_ULONG* size) override;

    // The values of an RSA / SM2 key made by value: CKR_TEMPLATE_INCONSISTENT where they make
    // no key. Nothing is sent.
    virtual CK_RV CheckKeyItem() = 0;
    virtual CK_RV CheckSM2Key() = 0;
    // Write an RSA / SM2 key into a token key slot chosen now (the values checked first).
    virtual CK_RV CreateWriteKeyItem() = 0;
    virtual CK_RV CreateWriteSM2Key() = 0;
    CK_RV SendKeyToToken() override;
    void DropSentKey() override { m_keyToSend = false; }
    // Which of the six container entries the key fills (0 when undetermined).
    virtual CK_BYTE GetContainerEntry() = 0;

    // Stores the index; mirrors it into CKA_KEY_INDEX only when that holds no real index yet.
    void SetKeyIndex(CK_BYTE index);
    CK_BYTE GetKeyIndex() const { return m_keyIndex; }

    MbedRsa* GetRsaPtr() { return &m_rsa; }
    // Load N / E from an attribute; 0 for a null attribute (or allocation failure), else 1.
    int SetModulus(const CP11ObjAttr* attr);
    int SetPublicExponent(const CP11ObjAttr* attr);
    // Big-endian N / E at their own size; 0 when empty, else 1.
    int GetModulus(std::vector<CK_BYTE>* out) const;
    int GetPublicExponent(std::vector<CK_BYTE>* out) const;
    // Modulus bytes; loads N and E from the attributes first when N is empty (0 when either
    // attribute is missing).
    CK_ULONG GetModulusLen();
    // Software key generation (exponent 65537) into the context; 1 on success.
    int GenKeyPair(CK_ULONG bits);
    // The same with the public exponent as big-endian bytes (none: 65537). An exponent that is
    // even, below 3 or wider than 31 bits gives 0.
    int GenKeyPair(CK_ULONG bits, const CK_BYTE* exponent, CK_ULONG exponentLen);
    int VerifyPkcs1(const CK_BYTE* sig, MbedHashKind hash, const CK_BYTE* digest,
                    CK_ULONG digestLen);

    // Create step: applies the template; a token key's values are checked here and go into a
    // key slot with the store's write of the object (SendKeyToToken).
    CK_RV CreateOnToken(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // Mode 0: SHA-1 of the label; mode 1: the label. Only when no name is set.
    CK_RV MakeContainerName(int mode);

protected:
    // A token command that names this key's index, run once the key slot is checked in the
    // same hold of the token (TokenKeyUse); the check's refusal otherwise. Where the claim the
    // check ran under went before the key was used, the check and the command run again.
    template <class Command>
    CK_RV WithTokenKey(CTokenBase* token, Command command) {
        for (int run = 1;; ++run) {
            TokenKeyUse use(*this, token);
            if (use.Result() != CKR_OK) return use.Result();
            const CK_RV rv = command();
            if (rv == CKR_OK || run >= TokenKeyUse::kMaxRuns || !use.MayRunAgain()) return rv;
        }
    }
    BlockRules StoreBlockRules() const override { return BlockRules::Key; }
    // CKR_OK for the mechanisms the key objects prepare for (PKCS#1 and raw RSA, SM2
    // encryption); CKR_ARGUMENTS_BAD for none, else CKR_MECHANISM_INVALID.
    static CK_RV CheckKeyMechanism(const CK_MECHANISM* mechanism);
    // The defaults both key kinds share, with the kind's class and CKA_PRIVATE; each kind adds
    // the attributes of its role.
    CK_RV AddAsymKeyDefaults(CK_OBJECT_CLASS objectClass, CK_BBOOL isPrivate);
    // Picks the key index for an import: the index of a key with the same modulus, or a free
    // one from the slot (RSA or SM2 by flag).
    CK_RV ChooseImportIndex(const CP11ObjAttr* modulus, bool sm2, CK_BYTE* index) const;
    // After a read of the key slot failed: whether the token answered that the slot holds no
    // key of that kind (another kind, or none), not that the exchange broke.
    bool SlotRefusesKind(CTokenBase* token, KeyHalfKind kind) const;

    CK_BYTE m_keyIndex;
    MbedRsa m_rsa;
    // Made by value on the token, its key not yet in a slot.
    bool m_keyToSend = false;
};
