// The cipher operation of a session, encryption or decryption (they share it: a new start
// replaces either): its mechanism with the chaining value, its key's handle, the bytes held
// back between multi-part steps and the running state of its key.
#pragma once

#include <memory>

#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"
#include "session/ByteBlob.h"
#include "session/CipherDirection.h"
#include "session/CipherMechanisms.h"
#include "session/DataSlicer.h"
#include "session/OperationFlags.h"
#include "session/SessionCipherState.h"
#include "session/SessionKeyOperation.h"

class CSlot;
class CKeyObject;

// Every call takes the session's own slot, null when it is gone.
class SessionCipher
    : public SessionKeyOperation<OperationFlags::ENCRYPT | OperationFlags::DECRYPT> {
public:
    using SessionKeyOperation::SessionKeyOperation;

    // usage: the attribute that must allow the key's use (the wrap bodies pass CKA_WRAP and
    // CKA_UNWRAP).
    CK_RV Init(CipherDirection way, CSlot* slot, const CK_MECHANISM* mechanism,
               CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage);
    // The single-part call.
    CK_RV Run(CipherDirection way, CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,
              CK_ULONG* outLen);
    CK_RV Update(CipherDirection way, CSlot* slot, const CK_BYTE* part, CK_ULONG partLen,
                 CK_BYTE* out, CK_ULONG* outLen);
    CK_RV Final(CipherDirection way, CSlot* slot, CK_BYTE* out, CK_ULONG* outLen);
    // Whether the next step keeps to this process: false when the key its handle names now may
    // send anything to the token under the operation's mechanism (CP11ObjBase::CiphersInProcess).
    // Without an operation, or with a key that is gone or another, the step answers by itself.
    bool StaysInProcess(const CSlot* slot) const;
    // Runs whole blocks of the active operation through its key (see the .cpp).
    CK_RV CreateContext(CSlot* slot, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                        CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism);
    void End();

private:
    // One call of the operation of that flag: while the operation is active and the step's
    // checks (StepKey) pass, step runs with the key; the operation ends unless the result keeps
    // it. An update passes lengthQuery true, as there every success keeps it.
    template <class Step>
    CK_RV RunCall(CSlot* slot, CK_ULONG flag, bool lengthQuery, const CK_BYTE* data,
                  CK_ULONG dataLen, const CK_ULONG* outLen, Step step) {
        if ((m_flags.bits & flag) == 0) return CKR_OPERATION_NOT_INITIALIZED;
        CK_RV rv;
        CKeyObject* key = StepKey(slot, data, dataLen, outLen, &rv);
        if (key != nullptr) rv = step(key);
        if (!KeepsOperation(rv, lengthQuery)) End();
        return rv;
    }
    // The key of the active operation, found again by handle; null ends with *rv set.
    CKeyObject* Key(CSlot* slot, CK_RV* rv) const;
    CK_RV LoginRule(const CKeyObject* key, CSlot* slot) const;
    // The checks every data step starts with: its arguments, then the key found again and the
    // login rule. Null ends with *rv set.
    CKeyObject* StepKey(CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, const CK_ULONG* outLen,
                        CK_RV* rv) const;
    CK_RV Start(CK_ULONG flag, CSlot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,
                CK_ATTRIBUTE_TYPE usage);
    // The block size of the operation's key; 0 is refused.
    CK_RV BlockSize(CKeyObject* key, CK_ULONG* blockSize) const;
    // Whole blocks through the operation's key (found by the caller for this call) under the
    // working mechanism, whose parameter carries the chaining value on.
    CK_RV RunBlocks(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                    CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism);
    CK_RV RunBlocks(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                    CK_ULONG length, bool encrypt, ByteBlob* mechanism);
    // All of in through a copy of the mechanism (the operation's own chaining value stays)
    // straight into the caller's output, under the length protocol.
    CK_RV RunBlocksToOutput(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_ULONG length,
                            bool encrypt, CK_BYTE* out, CK_ULONG* outLen);
    // One multi-part step: the whole blocks of the held bytes and the part, leaving `reserve`
    // bytes and any partial block held; the bulk runs straight from the caller's buffer.
    CK_RV UpdateBlocks(CKeyObject* key, CK_ULONG blockSize, CK_ULONG reserve, bool encrypt,
                       const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV UpdateStep(CipherDirection way, CKeyObject* key, const CK_BYTE* part, CK_ULONG partLen,
                     CK_BYTE* out, CK_ULONG* outLen);
    // The single-part step: the padding of the mechanism decides, SM2 goes to the token.
    CK_RV Once(CipherDirection way, CSlot* slot, CKeyObject* key, const CK_BYTE* data,
               CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV Sm2Once(CipherDirection way, CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen,
                  CK_BYTE* out, CK_ULONG* outLen);

    // Where the directions part: the padding added (SessionCipher_Encrypt.cpp) or removed
    // (SessionCipher_Decrypt.cpp), and the checks decryption makes before it starts.
    CK_RV DecryptStartChecks(CSlot* slot, CK_OBJECT_HANDLE key) const;
    CK_RV EncryptOnce(CKeyObject* key, CK_ULONG blockSize, CipherPadding padding,
                      const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptOnce(CKeyObject* key, CK_ULONG blockSize, CipherPadding padding,
                      const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptPkcs1(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data, CK_ULONG dataLen,
                       CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptPadded(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* data, CK_ULONG dataLen,
                        CK_BYTE* out, CK_ULONG* outLen);
    CK_RV EncryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out, CK_ULONG* outLen);
    CK_RV DecryptFinalStep(CKeyObject* key, CK_ULONG blockSize, CK_BYTE* out, CK_ULONG* outLen);
    // Kept with the encryption steps: the record names the file it is written from.
    static void LogEncryptUpdateFailure(CK_MECHANISM_TYPE mechanism, CK_RV rv);

    DataSlicer m_queue;
    std::unique_ptr<SessionCipherState> m_state;
};
