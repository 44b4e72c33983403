#include "session/Sm2Cipher.h"

#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "slot/CSlot.h"

namespace {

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

}  // namespace

CK_RV Sm2EncryptWithKey(CSlot* slot, CK_OBJECT_HANDLE key, const CK_BYTE* data, CK_ULONG dataLen,
                        CK_BYTE* out, CK_ULONG* outLen) {
    HM_FUNC_TRACE("SM2Encrypt");
    CK_RV rv;
    auto* pub = SlotKeyOfKind<CP11Obj_RSAPubKey>(slot, key, "RSA Public Key Object", &rv);
    if (pub == nullptr) return rv;
    return pub->SM2Encrypt(data, dataLen, out, outLen);
}

CK_RV Sm2DecryptWithKey(CSlot* slot, CK_OBJECT_HANDLE key, const CK_BYTE* data, CK_ULONG dataLen,
                        CK_BYTE* out, CK_ULONG* outLen) {
    HM_FUNC_TRACE("CSession_SM2Decrypt");
    CK_RV rv;
    auto* prv = SlotKeyOfKind<CP11Obj_RSAPrvKey>(slot, key, "RSA Private Key Object", &rv);
    if (prv == nullptr) return rv;
    if (dataLen <= kSm2Overhead) return CKR_ENCRYPTED_DATA_LEN_RANGE;
    return prv->SM2Decrypt(data, dataLen, out, outLen);
}
