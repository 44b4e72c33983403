// One PKCS#11 session: its slot, read-write flag and the state of every operation it runs
// (search, digest, encryption, decryption, signing, verification).
//
// The session never keeps an object pointer across calls: the search keeps handles and an
// operation keeps its key's handle, looking the object up again at every step. The caller holds
// the slot lock (CSlot::Lock) around every call, which serialises all users of one session.
// Each operation's state is a small struct of its own (SessionSearch, SessionDigest, ...) that
// ends itself by the rule in OperationFlags.h.
#pragma once

#include <atomic>

#include "object/CP11ObjBase.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"
#include "session/CipherDirection.h"
#include "session/OperationFlags.h"
#include "session/SessionCipher.h"
#include "session/SessionDigest.h"
#include "session/SessionSearch.h"
#include "session/SessionSign.h"
#include "session/SessionVerify.h"

class CSlot;
class CSlotManager;
class CTokenBase;

class CSession {
public:
    // Operation flag bits.
    enum : CK_ULONG {
        OP_FIND = OperationFlags::FIND,
        OP_DIGEST = OperationFlags::DIGEST,
        OP_ENCRYPT = OperationFlags::ENCRYPT,
        OP_DECRYPT = OperationFlags::DECRYPT,
        OP_SIGN = OperationFlags::SIGN,
        OP_VERIFY = OperationFlags::VERIFY,
        OP_DATA = OperationFlags::DATA,
    };

    CSession(CK_SLOT_ID slotId, CSlotManager* slots);
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // ---- record --------------------------------------------------------------------------
    CK_SLOT_ID GetSlotID() const { return m_slotId; }
    void SetReadWrite(bool rw) { m_readWrite = rw ? 1 : 0; }
    bool IsReadWrite() const { return m_readWrite != 0; }
    // The slot's token epoch (CSlot::TokenEpoch) when the session opened.
    void SetTokenEpoch(uint64_t epoch) { m_tokenEpoch = epoch; }
    uint64_t TokenEpoch() const { return m_tokenEpoch; }
    // The slot of the session found by id, or null when it is gone: for callers that hold no
    // slot (the session info). Every operation below takes the slot its caller holds locked
    // instead, so nothing looks it up again; a slot that is not the session's own counts as
    // a missing one.
    CSlot* GetSlot() const;
    CTokenBase* GetToken(const CSlot& slot) const;
    CK_RV GetSessionInfo(CK_SESSION_INFO* info) const;
    CK_ULONG GetOperationFlags() const { return m_ops.bits; }
    // Ends the operation of that bit (OP_ENCRYPT, OP_DECRYPT, OP_DIGEST, OP_SIGN or OP_VERIFY)
    // when it runs: a call of it that failed before or after the operation saw it ends it as a
    // failed step would. The caller holds the slot's lock.
    void EndOperation(CK_ULONG op);
    // The same from a call that could not have the slot's lock (it gave up waiting for it): the
    // operation ends at the session's next call that holds the lock, before anything else of it
    // (EndOperationsDue). Any thread may call it.
    void EndOperationLater(CK_ULONG op) { m_endDue.fetch_or(op, std::memory_order_acq_rel); }
    void EndOperationsDue();
    // The next step of the encryption or decryption (if any) keeps to this process: nothing it
    // may do sends a command to the token (SessionCipher::StaysInProcess).
    bool CipherStaysInProcess(const CSlot& slot) const;
    // Exactly one cipher or sign operation is active.
    bool IsCryptoOperationActive() const;
    // The key object of that operation (looked up now), or null.
    CP11ObjBase* GetOperationKey(const CSlot& slot) const;
    void SetContextLogin() { m_ops.contextLogin = 1; }
    bool IsContextLogin() const { return m_ops.contextLogin != 0; }
    void ClearContextLogin() { m_ops.contextLogin = 0; }

    // ---- search and attributes -----------------------------------------------------------
    CK_RV FindObjectsInit(CSlot& slot, const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV FindObjects(CSlot& slot, CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count);
    CK_RV FindObjectsFinal();
    CK_RV GetAttributeValue(CSlot& slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                            CK_ULONG count);
    CK_RV SetAttributeValue(CSlot& slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl,
                            CK_ULONG count);
    // The first byte of a present 1-byte attribute.
    CK_RV GetObjectBoolAttr(CSlot& slot, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                            CK_BYTE* out);

    // ---- encryption and decryption -------------------------------------------------------
    // One operation that runs either way (SessionCipher): a new start replaces either. Both
    // directions' calls are defined from one list (CSession_Cipher.cpp).
    // usage: the attribute that must allow the key's use (the wrap bodies pass CKA_WRAP and
    // CKA_UNWRAP).
    CK_RV EncryptInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      CK_ATTRIBUTE_TYPE usage = CKA_ENCRYPT);
    CK_RV DecryptInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      CK_ATTRIBUTE_TYPE usage = CKA_DECRYPT);
    CK_RV Encrypt(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                  CK_ULONG* outLen);
    CK_RV Decrypt(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                  CK_ULONG* outLen);
    CK_RV EncryptUpdate(CSlot& slot, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                        CK_ULONG* outLen);
    CK_RV DecryptUpdate(CSlot& slot, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                        CK_ULONG* outLen);
    CK_RV EncryptFinal(CSlot& slot, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptFinal(CSlot& slot, CK_BYTE* out, CK_ULONG* outLen);
    // SM2 with a key of the slot, outside any operation.
    CK_RV SM2Encrypt(CSlot& slot, CK_OBJECT_HANDLE key, const CK_BYTE* data, CK_ULONG dataLen,
                     CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SM2Decrypt(CSlot& slot, CK_OBJECT_HANDLE key, const CK_BYTE* data, CK_ULONG dataLen,
                     CK_BYTE* out, CK_ULONG* outLen);

    // ---- digest --------------------------------------------------------------------------
    CK_RV DigestInit(const CK_MECHANISM* mechanism) { return m_digest.Init(mechanism); }
    CK_RV Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest, CK_ULONG* digestLen) {
        return m_digest.Digest(data, dataLen, digest, digestLen);
    }
    CK_RV DigestUpdate(const CK_BYTE* part, CK_ULONG partLen) {
        return m_digest.Update(part, partLen);
    }
    CK_RV DigestFinal(CK_BYTE* digest, CK_ULONG* digestLen) {
        return m_digest.Final(digest, digestLen);
    }

    // ---- signing and verification -------------------------------------------------------
    CK_RV SignInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        return m_sign.Init(Own(slot), mechanism, key, false);
    }
    CK_RV VerifyInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        return m_verify.Init(Own(slot), mechanism, key, false);
    }
    // wholeMessage: the data is the whole message (C_Sign passes 1).
    CK_RV Sign(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen,
               bool wholeMessage) {
        return m_sign.Sign(Own(slot), data, dataLen, sig, sigLen, wholeMessage);
    }
    CK_RV Verify(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig,
                 CK_ULONG sigLen) {
        return m_verify.Verify(Own(slot), data, dataLen, sig, sigLen);
    }
    CK_RV SignUpdate(CSlot& slot, const CK_BYTE* part, CK_ULONG partLen) {
        return m_sign.Update(Own(slot), part, partLen);
    }
    CK_RV VerifyUpdate(CSlot& slot, const CK_BYTE* part, CK_ULONG partLen) {
        return m_verify.Update(Own(slot), part, partLen);
    }
    CK_RV SignFinal(CSlot& slot, CK_BYTE* sig, CK_ULONG* sigLen) {
        return m_sign.Final(Own(slot), sig, sigLen);
    }
    CK_RV VerifyFinal(CSlot& slot, const CK_BYTE* sig, CK_ULONG sigLen) {
        return m_verify.Final(Own(slot), sig, sigLen);
    }
    CK_RV SignRecoverInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        return m_sign.Init(Own(slot), mechanism, key, true);
    }
    CK_RV VerifyRecoverInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        return m_verify.Init(Own(slot), mechanism, key, true);
    }
    CK_RV SignRecover(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                      CK_ULONG* sigLen) {
        return m_sign.Recover(Own(slot), data, dataLen, sig, sigLen);
    }
    CK_RV VerifyRecover(CSlot& slot, const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* data,
                        CK_ULONG* dataLen) {
        return m_verify.Recover(Own(slot), sig, sigLen, data, dataLen);
    }
    // The CKA_VALUE... of the signer's public key (see the .cpp): false when none fits.
    bool FindPublicKey(CK_BYTE* buffer, CK_ULONG* length, CK_KEY_TYPE keyType);
    // Z of the SM2 signature standard for a 65-byte uncompressed public point.
    static CK_RV ComputeSM2Z(const CK_BYTE* publicKey, CK_ULONG publicKeyLen, const CK_BYTE* userId,
                             CK_ULONG userIdLen, CK_BYTE* z, CK_ULONG* zLen);
    CK_RV SetOperationData(const CK_BYTE* data, CK_ULONG length);

    // CKR_KEY_FUNCTION_NOT_PERMITTED unless the key's usage attribute is a true 1-byte value.
    static CK_RV CheckKeyUsage(const CP11ObjBase* key, CK_ATTRIBUTE_TYPE usage);

    // Runs whole blocks of the active cipher operation through its key (see SessionCipher).
    CK_RV CreateCipherContext(CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length,
                              bool encrypt, CK_MECHANISM* mechanism) {
        return m_cipher.CreateContext(GetSlot(), blockSize, in, out, length, encrypt, mechanism);
    }

private:
    // The caller's slot when it is the session's own, else null (as a slot that is gone).
    CSlot* Own(CSlot& slot) const;

    CSlotManager* m_slots;
    CK_SLOT_ID m_slotId;
    CK_BYTE m_readWrite = 0;
    uint64_t m_tokenEpoch = 0;
    OperationFlags m_ops;
    // Operations whose end a call left for the next hold (EndOperationLater).
    std::atomic<CK_ULONG> m_endDue{0};

    SecureBytes m_opData;

    SessionSearch m_search;
    SessionCipher m_cipher;
    SessionDigest m_digest;
    // The digest, sign and verify operations each have their own digest object, so one
    // operation starting never drops another's running hash.
    SessionSign m_sign;
    SessionVerify m_verify;
};
