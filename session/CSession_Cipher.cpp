// What encryption and decryption share: starting, finding the key again, the login rule, the
// whole-block runs of the update and final steps, and ending.
#include <cstring>

#include "object/CKeyObject.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "runtime/MessageLogger.h"
#include "runtime/SecureBytes.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionCipherState.h"
#include "session/WorkingMechanism.h"
#include "slot/CSlot.h"

CK_RV CSession::CheckKeyUsage(const CP11ObjBase* key, CK_ATTRIBUTE_TYPE usage) {
    const CP11ObjAttr* attr = key->GetAttr(usage);
    const bool allowed = attr != nullptr && attr->Length() == 1 && attr->Value()[0] != 0;
    return allowed ? CKR_OK : CKR_KEY_FUNCTION_NOT_PERMITTED;
}

CP11ObjBase* CSession::SlotObject(CK_SLOT_ID slotId, CK_OBJECT_HANDLE handle, CK_RV* rv) const {
    CSlot* slot = GetSlotOf(slotId);
    if (slot == nullptr) {
        *rv = CKR_SESSION_HANDLE_INVALID;
        return nullptr;
    }
    CP11ObjBase* obj = slot->GetObject(handle);
    *rv = obj != nullptr ? CKR_OK : CKR_OBJECT_HANDLE_INVALID;
    return obj;
}

CKeyObject* CSession::CipherKey(CK_RV* rv) const { return CipherKeyOn(GetSlot(), rv); }

CKeyObject* CSession::CipherKeyOn(CSlot* slot, CK_RV* rv) const {
    if (slot == nullptr) {
        *rv = CKR_DEVICE_REMOVED;
        return nullptr;
    }
    CP11ObjBase* obj = slot->GetObject(m_cipherKey);
    auto asKey = [](CP11ObjBase* o) { return dynamic_cast<CKeyObject*>(o); };
    CKeyObject* key = m_cipherState != nullptr
                          ? m_cipherState->asKey.Cast<CKeyObject>(obj, asKey)
                          : asKey(obj);
    *rv = key != nullptr ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    return key;
}

CK_RV CSession::CipherLoginRule(const CKeyObject* key, CSlot* slot) const {
    if (!key->IsPrivate() || m_contextLogin != 0) return CKR_OK;
    return slot != nullptr && slot->IsUserLoggedIn() ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CKeyObject* CSession::CipherStepKey(const CK_BYTE* data, CK_ULONG dataLen,
                                    const CK_ULONG* outLen, CK_RV* rv) const {
    if (outLen == nullptr || (data == nullptr && dataLen != 0)) {
        *rv = CKR_ARGUMENTS_BAD;
        return nullptr;
    }
    // One slot look-up serves the key and the login rule.
    CSlot* slot = GetSlot();
    CKeyObject* key = CipherKeyOn(slot, rv);
    if (key == nullptr) return nullptr;
    if ((*rv = CipherLoginRule(key, slot)) != CKR_OK) return nullptr;
    return key;
}

CK_RV CSession::CipherBlockSize(CKeyObject* key, CK_ULONG* blockSize) const {
    const CK_MECHANISM mech = m_cipherMech.AsMechanism();
    CK_RV rv = key->GetBlockSize(&mech, blockSize);
    if (rv == CKR_OK && *blockSize == 0) rv = CKR_KEY_SIZE_RANGE;
    return rv;
}

CK_RV CSession::StartCipher(CK_ULONG flag, CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                            CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage) {
    (void)slotId;  // always the session's own slot
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(key);
    if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    auto* keyObj = dynamic_cast<CKeyObject*>(obj);
    if (keyObj == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
    CK_RV rv = CheckKeyUsage(keyObj, usage);
    if (rv != CKR_OK) return rv;
    if (NeedsDesIv(mechanism->mechanism) &&
        (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 8)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    rv = keyObj->UpdateInternalKey(mechanism);
    if (rv != CKR_OK) return rv;
    auto state = std::make_unique<SessionCipherState>();
    if (auto* rc2 = dynamic_cast<CRC2KeyObj*>(keyObj)) {
        state->rc2.emplace();
        rv = rc2->BuildSchedule(mechanism, &*state->rc2);
        if (rv != CKR_OK) return rv;
    } else if (auto* rc4 = dynamic_cast<CRC4KeyObj*>(keyObj)) {
        state->rc4.emplace(rc4->NewStream());
    }
    ByteBlob copy;
    rv = copy.Assign(mechanism);
    if (rv != CKR_OK) return rv;
    // Encryption and decryption share these fields: a new start replaces either.
    EndCipher();
    m_cipherMech.Swap(copy);
    m_cipherKey = key;
    m_cipherState = std::move(state);
    m_flags |= flag;
    return CKR_OK;
}

void CSession::EndCipher() {
    m_cipherKey = 0;
    m_flags &= ~static_cast<CK_ULONG>(OP_ENCRYPT | OP_DECRYPT);
    m_contextLogin = 0;
    m_cipherMech.Assign(static_cast<const CK_MECHANISM*>(nullptr));
    m_cipherQueue.Clear();
    m_cipherState.reset();
}

CK_RV CSession::EncryptInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                            CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage) {
    if (mechanism != nullptr) HM_LOG_INFO("EncryptInit->Mechanishm: 0x%lx", mechanism->mechanism);
    return StartCipher(OP_ENCRYPT, slotId, mechanism, key, usage);
}

CK_RV CSession::DecryptInit(CK_SLOT_ID slotId, const CK_MECHANISM* mechanism,
                            CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage) {
    CSlot* slot = GetSlot();
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    if (slot->GetObject(key) == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    if (!slot->IsTokenPresent() || !slot->IsTokenRecognized() || slot->GetToken() == nullptr) {
        return CKR_DEVICE_ERROR;
    }
    if (m_flags != 0 && (m_flags & (OP_DIGEST | OP_VERIFY | OP_DATA)) == 0) {
        return CKR_OPERATION_ACTIVE;
    }
    if (mechanism != nullptr) HM_LOG_INFO("DecryptInit->Mechanishm: 0x%lx", mechanism->mechanism);
    return StartCipher(OP_DECRYPT, slotId, mechanism, key, usage);
}

CK_RV CSession::RunBlocksToOutput(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in,
                                  CK_ULONG length, bool encrypt, CK_BYTE* out, CK_ULONG* outLen) {
    CK_RV rv;
    if (AnswerLength(length, out, outLen, &rv)) return rv;
    WorkingMechanism working(m_cipherMech);
    if ((rv = working.Status()) != CKR_OK) return rv;
    rv = RunBlocks(key, blockSize, in, out, length, encrypt, working.Get());
    if (rv != CKR_OK) return rv;
    *outLen = length;
    return CKR_OK;
}

CK_RV CSession::CipherUpdate(CKeyObject* key, CK_ULONG blockSize, CK_ULONG reserve, bool encrypt,
                             const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                             CK_ULONG* outLen) {
    const CK_ULONG held = m_cipherQueue.GetAvailable();
    const CK_ULONG total = held + partLen;
    const CK_ULONG whole =
        total >= reserve + blockSize ? (total - reserve) / blockSize * blockSize : 0;
    CK_RV rv;
    if (AnswerLength(whole, out, outLen, &rv)) return rv;
    WorkingMechanism working(m_cipherMech);
    if ((rv = working.Status()) != CKR_OK) return rv;
    CK_ULONG used = 0;  // bytes of the part consumed
    if (whole != 0 && whole <= held) {
        rv = RunBlocks(key, blockSize, m_cipherQueue.Peek(whole), out, whole, encrypt,
                       working.Get());
        if (rv != CKR_OK) return rv;
        m_cipherQueue.Consume(whole);
    } else if (whole != 0) {
        // The held bytes completed to whole blocks, then the rest straight from the part.
        const CK_ULONG fill = (blockSize - held % blockSize) % blockSize;
        const CK_ULONG head = held + fill;
        if (head != 0) {
            SecureBytes first(head);
            if (held != 0) std::memcpy(first.data(), m_cipherQueue.Peek(held), held);
            std::memcpy(first.data() + held, part, fill);
            rv = RunBlocks(key, blockSize, first.data(), out, head, encrypt, working.Get());
            if (rv != CKR_OK) return rv;
        }
        used = whole - held;
        rv = RunBlocks(key, blockSize, part + fill, out + head, whole - head, encrypt,
                       working.Get());
        if (rv != CKR_OK) return rv;
        m_cipherQueue.Clear();
    }
    if ((rv = m_cipherQueue.Append(part + used, partLen - used)) != CKR_OK) return rv;
    working.CommitTo(&m_cipherMech);  // carries the CBC chaining value
    *outLen = whole;
    return CKR_OK;
}

CK_RV CSession::CipherFinal(CK_ULONG flag, CK_RV leftoverRv, CK_BYTE* out, CK_ULONG* outLen,
                            CipherFinalStep step) {
    return RunCipherCall(flag, out == nullptr, nullptr, 0, outLen, [&](CKeyObject* key) {
        const CipherPadding padding = MultiPartPadding(m_cipherMech.tag);
        if (padding == CipherPadding::None) {
            if (m_cipherQueue.GetAvailable() != 0) return leftoverRv;
            *outLen = 0;
            return CKR_OK;
        }
        if (padding != CipherPadding::Block) return CKR_MECHANISM_INVALID;
        CK_ULONG blockSize = 0;
        const CK_RV rv = CipherBlockSize(key, &blockSize);
        if (rv != CKR_OK) return rv;
        return (this->*step)(key, blockSize, out, outLen);
    });
}
