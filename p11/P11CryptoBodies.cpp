// Bodies of the encrypt, decrypt, digest, sign and verify functions: the slot locked around
// the session's operation, with the login gates of decryption and signing.
#include "object/CP11ObjBase.h"
#include "p11/P11Bodies.h"
#include "p11/P11Frame.h"
#include "runtime/MessageLogger.h"
#include "token/TransactionText.h"

using namespace p11frame;

namespace {

// A signature step that sends the key's index to the token: the full lock, objects synced first.
constexpr unsigned kTokenKeyStep = kCheckUpdate;

// No initialisation test: before C_Initialize no session exists. steps and key: what the work
// does, for the frame to choose its lock (a start checks its key; the software verification
// and the digests keep to this process; a cipher step asks its key and mechanism; a signature
// is the token's).
template <typename Work>
CK_RV WithSession(CK_SESSION_HANDLE hSession, unsigned steps, CK_OBJECT_HANDLE key, Work work) {
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, steps, key);
    if (rv != CKR_OK) return rv;
    return work(frame.target, *frame.target.session);
}
template <typename Work>
CK_RV WithSession(CK_SESSION_HANDLE hSession, unsigned steps, Work work) {
    return WithSession(hSession, steps, CK_INVALID_HANDLE, work);
}

// Whether a call of a running operation that answered rv leaves it running: a length told
// (the bodies keep a length query's CKR_OK themselves) or a lock that kept the call from the
// token with nothing sent (the same call goes on once the lock is had).
bool KeepsRunning(CK_RV rv) {
    return rv == CKR_OK || rv == CKR_BUFFER_TOO_SMALL || rv == CKR_CANT_LOCK;
}

// A call of the session's running operation of bit `op` (a single-part, update, final or
// recover call). Every other answer ends that operation, whether the frame gave it (a claim, a
// lock's bound, a removal, the check of the objects) or the body: the one place that decides
// it for every kind, so that no failed call leaves its operation to refuse the next start.
template <typename Work>
CK_RV WithOperation(CK_SESSION_HANDLE hSession, unsigned steps, CK_ULONG op, Work work) {
    SessionFrame frame;
    CK_RV rv = frame.Enter(hSession, steps);
    if (rv == CKR_OK) rv = work(frame.target, *frame.target.session);
    if (!KeepsRunning(rv)) frame.EndOperation(op);
    return rv;
}

// The start of an operation whose key may go to the token. A handle that names no object
// (never did, or its key was destroyed, by another process too: the start syncs first) is
// an invalid key handle, so a caller holding a stale handle learns its key is gone.
template <typename Work>
CK_RV WithKeyStart(CK_SESSION_HANDLE hSession, unsigned steps, CK_OBJECT_HANDLE key, Work work) {
    return WithSession(hSession, steps, key, [&](const SessionTarget& t, CSession& s) {
        const CK_RV rv = work(t, s);
        return rv == CKR_OBJECT_HANDLE_INVALID && t.slot->GetObject(key) == nullptr
                   ? CKR_KEY_HANDLE_INVALID
                   : rv;
    });
}

// A private token key that a log-off dropped: it comes back with the next login under the
// same handle, so until then the handle asks for the login as the key itself would.
bool IsLoggedOffTokenKey(const SessionTarget& target, CK_OBJECT_HANDLE hKey) {
    bool onToken = false;
    return target.slot->GetObject(hKey) == nullptr &&
           target.slot->IsLoggedOffObject(hKey, &onToken) && onToken;
}

// Decryption and signing with a token key need a user login; a session key does not.
CK_RV KeyGate(const SessionTarget& target, CK_OBJECT_HANDLE hKey) {
    CK_BYTE onToken = CK_FALSE;
    const CK_RV read = target.session->GetObjectBoolAttr(*target.slot, hKey, CKA_TOKEN, &onToken);
    const bool loggedOff = read == CKR_OBJECT_HANDLE_INVALID && IsLoggedOffTokenKey(target, hKey);
    if (read != CKR_OK && !loggedOff) return read;
    CK_STATE state;
    CK_RV rv = SessionState(target, &state);
    if (rv != CKR_OK) return rv;
    if (state == CKS_RW_SO_FUNCTIONS) return CKR_USER_TYPE_INVALID;
    if ((onToken || loggedOff) && IsPublicState(state)) return CKR_USER_NOT_LOGGED_IN;
    return read;
}

// Encryption needs no login to start, but a private token key does: outside the login it is
// dropped (or goes when the call that logged off ends), and its steps would refuse it anyway.
CK_RV EncryptKeyGate(const SessionTarget& target, CK_OBJECT_HANDLE hKey) {
    const CP11ObjBase* key = target.slot->GetObject(hKey);
    const bool privateTokenKey = key != nullptr ? key->IsOnToken() && key->IsPrivate()
                                                : IsLoggedOffTokenKey(target, hKey);
    if (!privateTokenKey) return CKR_OK;
    CK_STATE state;
    CK_RV rv = SessionState(target, &state);
    if (rv != CKR_OK) return rv;
    return IsPublicState(state) ? CKR_USER_NOT_LOGGED_IN : CKR_OK;
}

// A refusal here ends the session's operation, as a failed step of it would (WithOperation): the
// operation cannot be finished later, nor block the next start.
CK_RV UserGate(const SessionTarget& target) {
    CK_STATE state;
    CK_RV rv = SessionState(target, &state);
    if (rv == CKR_OK && state == CKS_RW_SO_FUNCTIONS) rv = CKR_USER_TYPE_INVALID;
    if (rv == CKR_OK && IsPublicState(state)) rv = CKR_USER_NOT_LOGGED_IN;
    return rv;
}

}  // namespace

namespace p11body {

// ---- encryption ----------------------------------------------------------------------------

CK_RV C_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithKeyStart(hSession, kKeyStart, hKey, [&](const SessionTarget& t, CSession& s) {
        CK_RV rv = EncryptKeyGate(t, hKey);
        return rv != CKR_OK ? rv : s.EncryptInit(*t.slot, pMechanism, hKey);
    });
}

CK_RV C_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
    return WithOperation(
        hSession, kCipherStep, CSession::OP_ENCRYPT, [&](const SessionTarget& t, CSession& s) {
            return s.Encrypt(*t.slot, pData, ulDataLen, pEncryptedData, pulEncryptedDataLen);
        });
}

CK_RV C_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                      CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
    return WithOperation(
        hSession, kCipherStep, CSession::OP_ENCRYPT, [&](const SessionTarget& t, CSession& s) {
            return s.EncryptUpdate(*t.slot, pPart, ulPartLen, pEncryptedPart, pulEncryptedPartLen);
        });
}

CK_RV C_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                     CK_ULONG_PTR pulLastEncryptedPartLen) {
    return WithOperation(
        hSession, kCipherStep, CSession::OP_ENCRYPT, [&](const SessionTarget& t, CSession& s) {
            return s.EncryptFinal(*t.slot, pLastEncryptedPart, pulLastEncryptedPartLen);
        });
}

// ---- decryption ----------------------------------------------------------------------------

CK_RV C_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithKeyStart(hSession, kKeyStart, hKey, [&](const SessionTarget& t, CSession& s) {
        CK_RV rv = KeyGate(t, hKey);
        return rv != CKR_OK ? rv : s.DecryptInit(*t.slot, pMechanism, hKey);
    });
}

CK_RV C_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return WithOperation(
        hSession, kCipherStep, CSession::OP_DECRYPT, [&](const SessionTarget& t, CSession& s) {
            CK_RV rv = UserGate(t);
            return rv != CKR_OK
                       ? rv
                       : s.Decrypt(*t.slot, pEncryptedData, ulEncryptedDataLen, pData, pulDataLen);
        });
}

CK_RV C_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                      CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
    return WithOperation(
        hSession, kCipherStep, CSession::OP_DECRYPT, [&](const SessionTarget& t, CSession& s) {
            return s.DecryptUpdate(*t.slot, pEncryptedPart, ulEncryptedPartLen, pPart, pulPartLen);
        });
}

CK_RV C_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
    return WithOperation(hSession, kCipherStep, CSession::OP_DECRYPT,
                         [&](const SessionTarget& t, CSession& s) {
                             return s.DecryptFinal(*t.slot, pLastPart, pulLastPartLen);
                         });
}

// ---- digest --------------------------------------------------------------------------------

CK_RV C_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithSession(hSession, kViewOnly,
                       [&](const SessionTarget&, CSession& s) { return s.DigestInit(pMechanism); });
}

CK_RV C_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return WithOperation(hSession, kViewOnly, CSession::OP_DIGEST,
                         [&](const SessionTarget&, CSession& s) {
                             return s.Digest(pData, ulDataLen, pDigest, pulDigestLen);
                         });
}

CK_RV C_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return WithOperation(
        hSession, kViewOnly, CSession::OP_DIGEST,
        [&](const SessionTarget&, CSession& s) { return s.DigestUpdate(pPart, ulPartLen); });
}

CK_RV C_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
    return WithOperation(
        hSession, kViewOnly, CSession::OP_DIGEST,
        [&](const SessionTarget&, CSession& s) { return s.DigestFinal(pDigest, pulDigestLen); });
}

// ---- signing -------------------------------------------------------------------------------

CK_RV C_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithKeyStart(hSession, kKeyStart, hKey, [&](const SessionTarget& t, CSession& s) {
        CK_RV rv = KeyGate(t, hKey);
        return rv != CKR_OK ? rv : s.SignInit(*t.slot, pMechanism, hKey);
    });
}

CK_RV C_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
             CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    // A transaction is read before the slot is locked: its parse holds up no other caller.
    const TransactionReadAhead transaction(pData, ulDataLen);
    return WithOperation(
        hSession, kTokenKeyStep, CSession::OP_SIGN, [&](const SessionTarget& t, CSession& s) {
            HM_LOG_INFO("pSession->Sign : ulDataLen = %d", static_cast<int>(ulDataLen));
            CK_RV rv = UserGate(t);
            return rv != CKR_OK
                       ? rv
                       : s.Sign(*t.slot, pData, ulDataLen, pSignature, pulSignatureLen, true);
        });
}

CK_RV C_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return WithOperation(hSession, 0, CSession::OP_SIGN, [&](const SessionTarget& t, CSession& s) {
        return s.SignUpdate(*t.slot, pPart, ulPartLen);
    });
}

CK_RV C_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return WithOperation(hSession, kTokenKeyStep, CSession::OP_SIGN,
                         [&](const SessionTarget& t, CSession& s) {
                             return s.SignFinal(*t.slot, pSignature, pulSignatureLen);
                         });
}

CK_RV C_SignRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                        CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithKeyStart(hSession, kCheckUpdate, hKey, [&](const SessionTarget& t, CSession& s) {
        return s.SignRecoverInit(*t.slot, pMechanism, hKey);
    });
}

CK_RV C_SignRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                    CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
    return WithOperation(
        hSession, kTokenKeyStep, CSession::OP_SIGN, [&](const SessionTarget& t, CSession& s) {
            return s.SignRecover(*t.slot, pData, ulDataLen, pSignature, pulSignatureLen);
        });
}

// ---- verification --------------------------------------------------------------------------

CK_RV C_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithKeyStart(hSession, kKeyStart, hKey, [&](const SessionTarget& t, CSession& s) {
        return s.VerifyInit(*t.slot, pMechanism, hKey);
    });
}

CK_RV C_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
               CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return WithOperation(hSession, kViewOnly, CSession::OP_VERIFY,
                         [&](const SessionTarget& t, CSession& s) {
                             return s.Verify(*t.slot, pData, ulDataLen, pSignature, ulSignatureLen);
                         });
}

CK_RV C_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
    return WithOperation(hSession, kViewOnly, CSession::OP_VERIFY,
                         [&](const SessionTarget& t, CSession& s) {
                             return s.VerifyUpdate(*t.slot, pPart, ulPartLen);
                         });
}

CK_RV C_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
    return WithOperation(hSession, kViewOnly, CSession::OP_VERIFY,
                         [&](const SessionTarget& t, CSession& s) {
                             return s.VerifyFinal(*t.slot, pSignature, ulSignatureLen);
                         });
}

CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey) {
    if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
    return WithKeyStart(hSession, kKeyStart, hKey, [&](const SessionTarget& t, CSession& s) {
        return s.VerifyRecoverInit(*t.slot, pMechanism, hKey);
    });
}

CK_RV C_VerifyRecover(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen,
                      CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
    return WithOperation(
        hSession, kViewOnly, CSession::OP_VERIFY, [&](const SessionTarget& t, CSession& s) {
            return s.VerifyRecover(*t.slot, pSignature, ulSignatureLen, pData, pulDataLen);
        });
}

}  // namespace p11body
