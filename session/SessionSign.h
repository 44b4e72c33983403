// The signing operation of a session (with or without recovery): its mechanism, its private
// key's handle, the running hash of a multi-part sign and the transaction XML gathered for the
// token's display.
#pragma once

#include <memory>

#include "crypto/CDigestObj.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11.h"
#include "session/ByteBlob.h"
#include "session/OperationFlags.h"
#include "session/SessionKeyOperation.h"

class CSlot;
class CP11Obj_RSAPrvKey;

// Every call takes the session's own slot, null when it is gone.
class SessionSign : public SessionKeyOperation<OperationFlags::SIGN> {
public:
    using SessionKeyOperation::SessionKeyOperation;

    CK_RV Init(CSlot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool recover);
    // wholeMessage: the data is the whole message (C_Sign passes 1).
    CK_RV Sign(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
               CK_ULONG* sigLen, bool wholeMessage);
    CK_RV Update(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV Final(const CSlot* slot, CK_BYTE* sig, CK_ULONG* sigLen);
    CK_RV Recover(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                  CK_ULONG* sigLen);
    void End();

private:
    // The sign key, when this session may use it (the login rule); else null and *rv says why.
    CP11Obj_RSAPrvKey* Key(const CSlot* slot, CK_RV* rv) const;
    CK_RV LoginRule(const CSlot* slot, const CP11Obj_RSAPrvKey* key) const;
    CK_RV Once(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
               CK_ULONG* sigLen, bool wholeMessage, bool* lengthQuery);
    CK_RV UpdateStep(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV FinalStep(const CSlot* slot, CK_BYTE* sig, CK_ULONG* sigLen, bool* lengthQuery);
    CK_RV RecoverStep(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                      CK_ULONG* sigLen, bool* lengthQuery);

    std::unique_ptr<CDigestObj> m_digest;
    SecureBytes m_txData;
    CK_BYTE m_txFlag = 0;
};
