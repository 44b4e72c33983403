// One PKCS#11 session: its slot, read-write flag and the state of every operation it runs
// (search, digest, encryption, decryption, signing, verification).
//
// The session never keeps an object pointer across calls: the search keeps handles and an
// operation keeps its key's handle, looking the object up again at every step. The caller holds
// the slot lock (CSlot::Lock) around every call, which serialises all users of one session.
//
// Ending rule: a length query (null output) answered with CKR_OK and CKR_BUFFER_TOO_SMALL keep
// an operation; every other result of a single-part or final call ends it, and every failed
// update ends it.
#pragma once

#include <memory>
#include <vector>

#include "object/CP11ObjBase.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"
#include "session/ByteBlob.h"
#include "session/DataSlicer.h"

class CSlot;
class CSlotManager;
class CTokenBase;
class CKeyObject;
class CDigestObj;
class CP11Obj_RSAPrvKey;
class CP11Obj_RSAPubKey;
struct SessionCipherState;

class CSession {
public:
    // Operation flag bits.
    enum : CK_ULONG {
        OP_FIND = 1,
        OP_DIGEST = 2,
        OP_ENCRYPT = 4,
        OP_DECRYPT = 8,
        OP_SIGN = 16,
        OP_VERIFY = 32,
        OP_DATA = 64,
    };

    CSession(CK_SLOT_ID slotId, CSlotManager* slots);
    virtual ~CSession();
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;

    // ---- record --------------------------------------------------------------------------
    CK_SLOT_ID GetSlotID() const { return m_slotId; }
    void SetReadWrite(bool rw) { m_readWrite = rw ? 1 : 0; }
    bool IsReadWrite() const { return m_readWrite != 0; }
    // The slot of the session, or null when it is gone.
    CSlot* GetSlot() const;
    CTokenBase* GetToken() const;
    CK_RV GetSessionInfo(CK_SESSION_INFO* info) const;
    CK_ULONG GetOperationFlags() const { return m_flags; }
    // Exactly one cipher or sign operation is active.
    bool IsCryptoOperationActive() const;
    // The key object of that operation (looked up now), or null.
    CP11ObjBase* GetOperationKey() const;
    void SetContextLogin() { m_contextLogin = 1; }
    bool IsContextLogin() const { return m_contextLogin != 0; }
    void ClearContextLogin() { m_contextLogin = 0; }

    // ---- search and attributes -----------------------------------------------------------
    CK_RV FindObjectsInit(const CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV FindObjects(CK_OBJECT_HANDLE* handles, CK_ULONG max, CK_ULONG* count);
    CK_RV FindObjectsFinal();
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE object, CK_ATTRIBUTE* tmpl, CK_ULONG count);
    // The first byte of a present 1-byte attribute.
    CK_RV GetObjectBoolAttr(CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, CK_BYTE* out);

    // ---- encryption ----------------------------------------------------------------------
    // usage: the attribute that must allow the key's use (the wrap body passes CKA_WRAP).
    CK_RV EncryptInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      CK_ATTRIBUTE_TYPE usage = CKA_ENCRYPT);
    CK_RV Encrypt(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                  CK_ULONG* outLen);
    CK_RV EncryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptFinal(CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SM2Encrypt(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key, const CK_BYTE* data,
                     CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);

    // ---- decryption ----------------------------------------------------------------------
    // usage: the attribute that must allow the key's use (the unwrap body passes CKA_UNWRAP).
    CK_RV DecryptInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      CK_ATTRIBUTE_TYPE usage = CKA_DECRYPT);
    CK_RV Decrypt(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                  CK_ULONG* outLen);
    CK_RV DecryptUpdate(const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptFinal(CK_BYTE* out, CK_ULONG* outLen);
    CK_RV SM2Decrypt(CK_SLOT_ID slotId, CK_OBJECT_HANDLE key, const CK_BYTE* data,
                     CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);

    // ---- digest --------------------------------------------------------------------------
    CK_RV DigestInit(const CK_MECHANISM* mechanism);
    CK_RV Digest(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest, CK_ULONG* digestLen);
    CK_RV DigestUpdate(const CK_BYTE* part, CK_ULONG partLen);
    CK_RV DigestFinal(CK_BYTE* digest, CK_ULONG* digestLen);

    // ---- signing -------------------------------------------------------------------------
    // Each call comes in two forms: with the slot the caller holds locked (the PKCS#11 frame
    // has it already, so nothing here looks it up again), or with a slot id that must be the
    // session's own (looked up once).
    CK_RV SignInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV SignInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    // wholeMessage: the data is the whole message (C_Sign passes 1).
    CK_RV Sign(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
               CK_ULONG* sigLen, bool wholeMessage);
    CK_RV Sign(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
               CK_ULONG* sigLen, bool wholeMessage);
    CK_RV SignUpdate(CSlot& slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV SignUpdate(const CK_BYTE* part, CK_ULONG partLen);
    CK_RV SignFinal(CSlot& slot, CK_BYTE* sig, CK_ULONG* sigLen);
    CK_RV SignFinal(CK_BYTE* sig, CK_ULONG* sigLen);
    CK_RV SignRecoverInit(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV SignRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV SignRecover(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                      CK_ULONG* sigLen);
    CK_RV SignRecover(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                      CK_ULONG* sigLen);
    // The CKA_VALUE... of the signer's public key (see the .cpp): false when none fits.
    bool FindPublicKey(CK_BYTE* buffer, CK_ULONG* length, CK_KEY_TYPE keyType);
    // Z of the SM2 signature standard for a 65-byte uncompressed public point.
    static CK_RV ComputeSM2Z(const CK_BYTE* publicKey, CK_ULONG publicKeyLen, const CK_BYTE* userId,
                             CK_ULONG userIdLen, CK_BYTE* z, CK_ULONG* zLen);
    CK_RV SetOperationData(const CK_BYTE* data, CK_ULONG length);

    // ---- verification --------------------------------------------------------------------
    CK_RV VerifyInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key);
    CK_RV Verify(CK_SLOT_ID slotId, const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig,
                 CK_ULONG sigLen);
    CK_RV VerifyUpdate(const CK_BYTE* part, CK_ULONG partLen);
    CK_RV VerifyFinal(const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV VerifyRecoverInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                            CK_OBJECT_HANDLE key);
    CK_RV VerifyRecover(CK_SLOT_ID slotId, const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* data,
                        CK_ULONG* dataLen);

    // CKR_KEY_FUNCTION_NOT_PERMITTED unless the key's usage attribute is a true 1-byte value.
    static CK_RV CheckKeyUsage(const CP11ObjBase* key, CK_ATTRIBUTE_TYPE usage);

    // Runs whole blocks of the active cipher operation through its key (see the .cpp).
    CK_RV CreateCipherContext(CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                              CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism);

private:
    // Where ending an operation leaves it: the result tells whether it stays.
    static bool KeepsOperation(CK_RV rv, bool lengthQuery) {
        return rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && lengthQuery);
    }
    // One call of the cipher operation of that flag: while the operation is active and the
    // step's checks (CipherStepKey) pass, step runs with the key; the operation ends unless the
    // result keeps it. An update passes lengthQuery true, as there every success keeps it.
    template <class Step>
    CK_RV RunCipherCall(CK_ULONG flag, bool lengthQuery, const CK_BYTE* data, CK_ULONG dataLen,
                        const CK_ULONG* outLen, Step step) {
        if ((m_flags & flag) == 0) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv;
        CKeyObject* key = CipherStepKey(data, dataLen, outLen, &rv);
        if (key != nullptr) rv = step(key);
        if (!KeepsOperation(rv, lengthQuery)) EndCipher();
        return rv;
    }
    // The slot of that id when it is the session's own, else null.
    CSlot* GetSlotOf(CK_SLOT_ID slotId) const { return slotId == m_slotId ? GetSlot() : nullptr; }
    // The object of that handle on the session's own slot, or null with *rv set.
    CP11ObjBase* SlotObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CK_RV* rv) const;
    // That object as the key class its kind label names: label first, then a checked cast.
    template <class Key>
    Key* SlotKeyOfKind(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, const char* label,
                       CK_RV* rv) const {
        CP11ObjBase* obj = SlotObject(slotId, handle, rv);
        if (obj == nullptr) return nullptr;
        Key* key = obj->IsObjOfClass(label) ? dynamic_cast<Key*>(obj) : nullptr;
        *rv = key != nullptr ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
        return key;
    }
    // The key of the active cipher operation, found again by handle; null ends with *rv set.
    CKeyObject* CipherKey(CK_RV* rv) const;
    // The same on a slot already looked up for this call.
    CKeyObject* CipherKeyOn(CSlot* slot, CK_RV* rv) const;
    // slot: the session's slot looked up for this call.
    CK_RV CipherLoginRule(const CKeyObject* key, CSlot* slot) const;
    // The checks every data step starts with: its arguments, then the key found again and the
    // login rule. Null ends with *rv set.
    CKeyObject* CipherStepKey(const CK_BYTE* data, CK_ULONG dataLen, const CK_ULONG* outLen,
                              CK_RV* rv) const;
    CK_RV StartCipher(CK_ULONG flag, CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                      CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage);
    // The block size of the operation's key; 0 is refused.
    CK_RV CipherBlockSize(CKeyObject* key, CK_ULONG* blockSize) const;
    // The padded part of a final step, after the shared start.
    using CipherFinalStep = CK_RV (CSession::*)(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out,
                                                CK_ULONG* outLen);
    // A final call of either direction: the key, the login rule and the padding; without
    // padding nothing may be left (leftoverRv) and nothing comes out, else step runs.
    CK_RV CipherFinal(CK_ULONG flag, CK_RV leftoverRv, CK_BYTE* out, CK_ULONG* outLen,
                      CipherFinalStep step);
    void EndCipher();
    // Whole blocks through the operation's key (found by the caller for this call) under the
    // working mechanism, whose parameter carries the chaining value on.
    CK_RV RunBlocks(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                    CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism);
    CK_RV RunBlocks(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                    CK_ULONG length, bool encrypt, ByteBlob* mechanism);
    // All of in through a copy of the mechanism (the operation's own chaining value stays)
    // straight into the caller's output, under the length protocol.
    CK_RV RunBlocksToOutput(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in,
                            CK_ULONG length, bool encrypt, CK_BYTE* out, CK_ULONG* outLen);
    // One multi-part step: the whole blocks of the held bytes and the part, leaving `reserve`
    // bytes and any partial block held; the bulk runs straight from the caller's buffer.
    CK_RV CipherUpdate(CKeyObject* key, CK_ULONG blockSize, CK_ULONG reserve, bool encrypt,
                       const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptPkcs1(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data, CK_ULONG dataLen,
                       CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptOnce(CKeyObject* key, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                      CK_ULONG* outLen);
    CK_RV EncryptUpdateStep(CKeyObject* key, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                            CK_ULONG* outLen);
    CK_RV EncryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptOnce(CKeyObject* key, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
                      CK_ULONG* outLen);
    CK_RV DecryptUpdateStep(CKeyObject* key, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                            CK_ULONG* outLen);
    CK_RV DecryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptPadded(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data,
                        CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptPkcs1Blocks(const CK_BYTE* plain, CK_ULONG length, CK_ULONG k,
                             SecureBytes* result) const;

    CK_RV DigestOnce(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* digest, CK_ULONG* digestLen,
                     bool* lengthQuery);
    void EndDigest();

    // The sign steps run on the slot the call was given (null: the session's slot is gone).
    // The sign key, when this session may use it (the login rule); else null and *rv says why.
    CP11Obj_RSAPrvKey* SignKey(const CSlot* slot, CK_RV* rv) const;
    CK_RV SignLoginRule(const CSlot* slot, const CP11ObjBase* key) const;
    // The slot and token checks of the sign data steps.
    static CK_RV CheckSignSlot(const CSlot* slot);
    CK_RV SignOnce(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                   CK_ULONG* sigLen, bool wholeMessage, bool* lengthQuery);
    CK_RV SignRawX509(CP11Obj_RSAPrvKey* key, const CK_BYTE* data, CK_ULONG dataLen,
                      CK_BYTE* sig, CK_ULONG* sigLen, bool* lengthQuery);
    CK_RV SignOn(CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                 CK_ULONG* sigLen, bool wholeMessage);
    CK_RV SignUpdateOn(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV SignFinalOn(const CSlot* slot, CK_BYTE* sig, CK_ULONG* sigLen);
    CK_RV SignRecoverOn(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                        CK_ULONG* sigLen);
    CK_RV SignFinalStep(const CSlot* slot, CK_BYTE* sig, CK_ULONG* sigLen, bool* lengthQuery);
    CK_RV SignRecoverStep(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                          CK_ULONG* sigLen, bool* lengthQuery);
    CK_RV BuildSM2Message(const CSlot* slot, const CP11Obj_RSAPrvKey* key, const CK_BYTE* data,
                          CK_ULONG dataLen, SecureBytes* message);
    static const CP11ObjBase* FindSignerPublicKey(const CSlot* slot, const CP11ObjBase* signKey,
                                                  CK_KEY_TYPE keyType);
    void EndSign();

    CP11Obj_RSAPubKey* VerifyKey(CK_RV* rv) const;
    CK_RV VerifyOnce(const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV VerifyFinalStep(const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV VerifyRecoverStep(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* data,
                            CK_ULONG* dataLen, bool* lengthQuery);
    CK_RV StartVerify(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                      bool recover);
    CK_RV StartSign(CSlot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                    bool recover);
    CK_RV SignUpdateStep(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV VerifyUpdateStep(const CK_BYTE* part, CK_ULONG partLen);
    void EndVerify();

    // The final digest of a hash-with-RSA operation behind its DigestInfo prefix; a missing
    // digest object stands for empty data. *hashOffset: where the bare digest begins.
    static CK_RV FinishDigestInfo(std::unique_ptr<CDigestObj>* digest, CK_MECHANISM_TYPE mechanism,
                                  std::vector<CK_BYTE>* digestInfo, CK_ULONG* hashOffset);

    CSlotManager* m_slots;
    CK_SLOT_ID m_slotId;
    CK_BYTE m_readWrite = 0;
    CK_ULONG m_flags = 0;
    CK_BYTE m_contextLogin = 0;

    // cipher (encryption or decryption)
    ByteBlob m_cipherMech;
    CK_OBJECT_HANDLE m_cipherKey = 0;
    DataSlicer m_cipherQueue;
    std::unique_ptr<SessionCipherState> m_cipherState;

    // signing
    ByteBlob m_signMech;
    CK_OBJECT_HANDLE m_signKey = 0;
    SecureBytes m_txData;
    CK_BYTE m_txFlag = 0;

    // verification
    ByteBlob m_verifyMech;
    CK_OBJECT_HANDLE m_verifyKey = 0;

    // Digest objects of the digest, multi-part sign and multi-part verify operations: each has
    // its own, so one operation starting never drops another's running hash.
    std::unique_ptr<CDigestObj> m_digest;
    std::unique_ptr<CDigestObj> m_signDigest;
    std::unique_ptr<CDigestObj> m_verifyDigest;

    SecureBytes m_opData;

    // search
    CP11ObjBase m_searchTmpl;
    std::vector<CK_OBJECT_HANDLE> m_searchHandles;
    size_t m_searchCursor = 0;
};
