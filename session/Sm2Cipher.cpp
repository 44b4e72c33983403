#include "session/Sm2Cipher.h"

#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "slot/CSlot.h"

namespace {

// One direction: the key class it needs (by kind label), the shortest input the token may get,
// the token call, and the trace it has always carried.
template <class Key>
struct Sm2Road {
    const char* trace;
    const char* label;
    CK_ULONG minInput;
    CK_RV (Key::*call)(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out, CK_ULONG* outLen);
};

const Sm2Road<CP11Obj_RSAPubKey> kEncryptRoad{"SM2Encrypt", "RSA Public Key Object", 0,
                                              &CP11Obj_RSAPubKey::SM2Encrypt};
// A cipher text holds C1 and C3 and at least one byte of C2.
const Sm2Road<CP11Obj_RSAPrvKey> kDecryptRoad{"CSession_SM2Decrypt", "RSA Private Key Object",
                                              kSm2Overhead + 1, &CP11Obj_RSAPrvKey::SM2Decrypt};

// The object of that handle as the key class its kind label names: label first, then a
// checked cast.
template <class Key>
Key* SlotKeyOfKind(CSlot* slot, CK_OBJECT_HANDLE handle, const char* label, CK_RV* rv) {
    if (slot == nullptr) {
        *rv = CKR_SESSION_HANDLE_INVALID;
        return nullptr;
    }
    CP11ObjBase* obj = slot->GetObject(handle);
    if (obj == nullptr) {
        *rv = CKR_OBJECT_HANDLE_INVALID;
        return nullptr;
    }
    Key* key = obj->IsObjOfClass(label) ? dynamic_cast<Key*>(obj) : nullptr;
    *rv = key != nullptr ? CKR_OK : CKR_KEY_TYPE_INCONSISTENT;
    return key;
}

template <class Key>
CK_RV RunRoad(const Sm2Road<Key>& road, CSlot* slot, CK_OBJECT_HANDLE handle, const CK_BYTE* data,
              CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    HM_FUNC_TRACE(road.trace);
    CK_RV rv;
    Key* key = SlotKeyOfKind<Key>(slot, handle, road.label, &rv);
    if (key == nullptr) return rv;
    if (dataLen < road.minInput) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    return (key->*road.call)(data, dataLen, out, outLen);
}

}  // namespace

CK_RV Sm2WithKey(CipherDirection way, CSlot* slot, CK_OBJECT_HANDLE key, const CK_BYTE* data,
                 CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    if (way == CipherDirection::Encrypt) {
        return RunRoad(kEncryptRoad, slot, key, data, dataLen, out, outLen);
    }
    return RunRoad(kDecryptRoad, slot, key, data, dataLen, out, outLen);
}
