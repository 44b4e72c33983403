// The cipher step: runs whole blocks of an encryption or decryption through the operation's
// key, chosen by mechanism and checked by kind.
#include "object/C3DESKeyObj.h"
#include "object/CAESKeyObj.h"
#include "object/CDESKeyObj.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "object/CSCB2KeyObj.h"
#include "object/CSSF33KeyObj.h"
#include "runtime/pkcs11_vendor.h"
#include "session/KeyUseFailure.h"
#include "session/SessionCipher.h"
#include "session/SessionCipherState.h"
#include "slot/CSlot.h"

namespace {

// The object as the key class that the kind label names, or null: label first, then a
// checked cast, so a label copied onto another class never reaches the wrong methods. The
// operation remembers a passed check for its key object (the label is fixed by the class).
template <class Key>
Key* OfKind(CKeyObject* key, const char* label, SessionCipherState* state) {
    auto check = [label](CKeyObject* k) {
        return k->IsObjOfClass(label) ? dynamic_cast<Key*>(k) : nullptr;
    };
    if (key == nullptr) return nullptr;
    return state != nullptr ? state->asKind.Cast<Key>(key, check) : check(key);
}

CK_RV RsaBlocks(CKeyObject* key, SessionCipherState* state, CK_ULONG k, const CK_BYTE* in,
                CK_BYTE* out, CK_ULONG length, bool encrypt) {
    auto* pub = encrypt ? OfKind<CP11Obj_RSAPubKey>(key, "RSA Public Key Object", state) : nullptr;
    auto* prv = encrypt ? nullptr : OfKind<CP11Obj_RSAPrvKey>(key, "RSA Private Key Object", state);
    if (pub == nullptr && prv == nullptr) return CKR_KEY_HANDLE_INVALID;
    for (CK_ULONG off = 0; off < length; off += k) {
        CK_ULONG outLen = k;
        CK_RV tokenResult = CKR_OK;
        const bool ok =
            pub != nullptr ? pub->Encrypt_Pad_None(in + off, k, out + off, &outLen)
                           : prv->Decrypt_Pad_None(in + off, k, out + off, &outLen, &tokenResult);
        if (!ok) return KeyUseFailure(tokenResult, CKR_GENERAL_ERROR);
        if (outLen != k) return CKR_GENERAL_ERROR;
    }
    return CKR_OK;
}

CK_RV Rc2Blocks(CKeyObject* key, SessionCipherState* state, const CK_BYTE* in, CK_BYTE* out,
                CK_ULONG length, bool encrypt, CK_MECHANISM* mech) {
    if (OfKind<CRC2KeyObj>(key, "RC2 Object", state) == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (state == nullptr || !state->rc2) return CKR_OPERATION_NOT_INITIALIZED;
    if (mech->mechanism == CKM_RC2_ECB) {
        for (CK_ULONG off = 0; off < length; off += 8) {
            rc2_crypt_ecb(in + off, out + off, &*state->rc2, encrypt);
        }
        return CKR_OK;
    }
    if (mech->pParameter == nullptr || mech->ulParameterLen != sizeof(CK_RC2_CBC_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    auto* params = static_cast<CK_RC2_CBC_PARAMS*>(mech->pParameter);
    rc2_crypt_cbc(in, out, length, &*state->rc2, params->iv, encrypt);
    return CKR_OK;
}

CK_RV Rc4Stream(CKeyObject* key, SessionCipherState* state, const CK_BYTE* in, CK_BYTE* out,
                CK_ULONG length) {
    if (OfKind<CRC4KeyObj>(key, "RC4 Object", state) == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (state == nullptr || !state->rc4) return CKR_OPERATION_NOT_INITIALIZED;
    return CRC4KeyObj::Crypt(*state->rc4, in, out, length);
}

bool HasIv(const CK_MECHANISM* mech, CK_ULONG size) {
    return mech->pParameter != nullptr && mech->ulParameterLen == size;
}

struct BlockCipherKind;
using BlockCipherRun = CK_RV (*)(CKeyObject* key, const BlockCipherKind& kind,
                                 SessionCipherState* state, const CK_BYTE* in, CK_BYTE* out,
                                 CK_ULONG length, bool encrypt, CK_MECHANISM* mech);

// DES, 3DES, AES and the token ciphers share one shape: ECB, or CBC (plain or padded) with an
// IV of a size, on the key class that the kind label names.
struct BlockCipherKind {
    CK_MECHANISM_TYPE ecb, cbc, cbcPad;
    CK_ULONG ivSize;
    const char* label;
    BlockCipherRun run;
};

template <class Key>
CK_RV BlockCipher(CKeyObject* object, const BlockCipherKind& kind, SessionCipherState* state,
                  const CK_BYTE* in, CK_BYTE* out, CK_ULONG length, bool encrypt,
                  CK_MECHANISM* mech) {
    Key* key = OfKind<Key>(object, kind.label, state);
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (mech->mechanism == kind.ecb)
        return encrypt ? key->ecb_Encrypt(in, out, length) : key->ecb_Decrypt(in, out, length);
    if (!HasIv(mech, kind.ivSize)) return CKR_MECHANISM_PARAM_INVALID;
    auto* iv = static_cast<CK_BYTE*>(mech->pParameter);
    // The token routines restore their input but take it writable.
    auto* input = const_cast<CK_BYTE*>(in);
    return encrypt ? key->cbc_Encrypt(input, out, length, iv)
                   : key->cbc_Decrypt(input, out, length, iv);
}

const BlockCipherKind kBlockCiphers[] = {
    {CKM_DES_ECB, CKM_DES_CBC, CKM_DES_CBC_PAD, 8, "DES Object", BlockCipher<CDESKeyObj>},
    {CKM_DES3_ECB, CKM_DES3_CBC, CKM_DES3_CBC_PAD, 8, "3DES Object", BlockCipher<C3DESKeyObj>},
    {CKM_AES_ECB, CKM_AES_CBC, CKM_AES_CBC_PAD, 16, "AES Object", BlockCipher<CAESKeyObj>},
    {CKM_SSF33_ECB, CKM_SSF33_CBC, CKM_SSF33_CBC_PAD, 16, "SSF33 Obj", BlockCipher<CSSF33KeyObj>},
    {CKM_SCB2_ECB, CKM_SCB2_CBC, CKM_SCB2_CBC_PAD, 16, "SCB2 Obj", BlockCipher<CSCB2KeyObj>},
};

const BlockCipherKind* FindBlockCipher(CK_MECHANISM_TYPE mechanism) {
    for (const BlockCipherKind& kind : kBlockCiphers) {
        if (mechanism == kind.ecb || mechanism == kind.cbc || mechanism == kind.cbcPad) {
            return &kind;
        }
    }
    return nullptr;
}

}  // namespace

CK_RV SessionCipher::CreateContext(CSlot* slot, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                                   CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism) {
    CK_RV rv;
    CKeyObject* key = Key(slot, &rv);
    if (key == nullptr) return rv;
    return RunBlocks(key, blockSize, in, out, length, encrypt, mechanism);
}

// The steps found the key once for the call: looking it up again per run of blocks would
// cost a slot search for every few hundred bytes.
CK_RV SessionCipher::RunBlocks(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                               CK_ULONG length, bool encrypt, CK_MECHANISM* mechanism) {
    if (key == nullptr) return CKR_KEY_HANDLE_INVALID;
    if (mechanism == nullptr || blockSize == 0) return CKR_ARGUMENTS_BAD;
    if (length == 0) return CKR_OK;
    if (in == nullptr || out == nullptr) return CKR_ARGUMENTS_BAD;
    SessionCipherState* state = m_state.get();
    switch (mechanism->mechanism) {
        case CKM_RSA_PKCS:
        case CKM_RSA_X_509:
            return RsaBlocks(key, state, blockSize, in, out, length, encrypt);
        case CKM_RC2_ECB:
        case CKM_RC2_CBC:
        case CKM_RC2_CBC_PAD:
            return Rc2Blocks(key, state, in, out, length, encrypt, mechanism);
        case CKM_RC4:
            return Rc4Stream(key, state, in, out, length);
        default:
            break;
    }
    const BlockCipherKind* kind = FindBlockCipher(mechanism->mechanism);
    if (kind == nullptr) return CKR_MECHANISM_INVALID;
    return kind->run(key, *kind, state, in, out, length, encrypt, mechanism);
}

CK_RV SessionCipher::RunBlocks(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in, CK_BYTE* out,
                               CK_ULONG length, bool encrypt, ByteBlob* mechanism) {
    CK_MECHANISM working = mechanism->AsMechanism();
    return RunBlocks(key, blockSize, in, out, length, encrypt, &working);
}
