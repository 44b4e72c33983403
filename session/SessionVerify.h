// The verification operation of a session (with or without recovery): its mechanism, its
// public key's handle and the running hash of a multi-part hash-with-RSA verification.
#pragma once

#include <memory>

#include "crypto/CDigestObj.h"
#include "runtime/pkcs11.h"
#include "session/ByteBlob.h"
#include "session/OperationFlags.h"
#include "session/SessionKeyOperation.h"

class CSlot;
class CP11Obj_RSAPubKey;

// Every call takes the session's own slot, null when it is gone.
class SessionVerify : public SessionKeyOperation<OperationFlags::VERIFY> {
public:
    using SessionKeyOperation::SessionKeyOperation;

    CK_RV Init(CSlot* slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key, bool recover);
    CK_RV Verify(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig,
                 CK_ULONG sigLen);
    CK_RV Update(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV Final(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV Recover(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* data,
                  CK_ULONG* dataLen);
    void End();

private:
    CP11Obj_RSAPubKey* Key(const CSlot* slot, CK_RV* rv) const;
    CK_RV Once(const CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig,
               CK_ULONG sigLen);
    CK_RV UpdateStep(const CSlot* slot, const CK_BYTE* part, CK_ULONG partLen);
    CK_RV FinalStep(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen);
    CK_RV RecoverStep(const CSlot* slot, const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* data,
                      CK_ULONG* dataLen, bool* lengthQuery);

    std::unique_ptr<CDigestObj> m_digest;
};
