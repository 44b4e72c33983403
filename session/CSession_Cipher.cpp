// The cipher calls of a session: each is one forward into the operation both directions share.
#include "session/CSession.h"
#include "session/Sm2Cipher.h"

// Both directions' calls from one list, so the two cannot drift apart.
#define HM_CIPHER_CALLS_(Name, way)                                                                \
    CK_RV CSession::Name##Init(CSlot& slot, const CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key,   \
                               CK_ATTRIBUTE_TYPE usage) {                                          \
        return m_cipher.Init(way, Own(slot), mechanism, key, usage);                               \
    }                                                                                              \
    CK_RV CSession::Name(CSlot& slot, const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* out,         \
                         CK_ULONG* outLen) {                                                       \
        return m_cipher.Run(way, Own(slot), data, dataLen, out, outLen);                           \
    }                                                                                              \
    CK_RV CSession::Name##Update(CSlot& slot, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out, \
                                 CK_ULONG* outLen) {                                               \
        return m_cipher.Update(way, Own(slot), part, partLen, out, outLen);                        \
    }                                                                                              \
    CK_RV CSession::Name##Final(CSlot& slot, CK_BYTE* out, CK_ULONG* outLen) {                     \
        return m_cipher.Final(way, Own(slot), out, outLen);                                        \
    }                                                                                              \
    CK_RV CSession::SM2##Name(CSlot& slot, CK_OBJECT_HANDLE key, const CK_BYTE* data,              \
                              CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {                  \
        return Sm2WithKey(way, Own(slot), key, data, dataLen, out, outLen);                        \
    }
// Each expansion defines five members for one direction: Init, the one-shot call, Update, Final
// and the SM2 call. Each passes the caller's slot through Own, so a slot other than the session's
// own reaches the cipher as null. Each then forwards to the single m_cipher, or to Sm2WithKey,
// with the direction tag. The Encrypt line yields EncryptInit, Encrypt, EncryptUpdate,
// EncryptFinal and SM2Encrypt, and the Decrypt line yields the matching Decrypt members, with the
// usage attribute defaulted per direction in the header.
HM_CIPHER_CALLS_(Encrypt, CipherDirection::Encrypt)
HM_CIPHER_CALLS_(Decrypt, CipherDirection::Decrypt)
#undef HM_CIPHER_CALLS_
