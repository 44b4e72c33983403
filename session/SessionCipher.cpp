// What encryption and decryption share: the calls of either direction, starting, finding the
// key again, the login rule, the whole-block runs of the update and final steps, and ending.
#include <cstring>
#include <optional>

#include "object/CKeyObject.h"
#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "session/CSession.h"
#include "session/CipherMechanisms.h"
#include "session/OutputLength.h"
#include "session/SessionCipher.h"
#include "session/SessionCipherState.h"
#include "session/Sm2Cipher.h"
#include "session/WorkingMechanism.h"
#include "slot/CSlot.h"

namespace {

// Each direction has its own operation bit, though both share the fields that End clears.
CK_ULONG FlagOf(CipherDirection way) {
    return way == CipherDirection::Encrypt ? OperationFlags::ENCRYPT : OperationFlags::DECRYPT;
}

}  // namespace

// Finds the operation key again by handle on every step. When operation state exists, the checked
// cast is memoised there, so repeated steps on the same object skip the dynamic_cast.
CKeyObject* SessionCipher::Key(CSlot* slot, CK_RV* rv) const {
    // With no slot, the answer is that the device was removed, not that the key is invalid.
    if (slot == nullptr) {
        *rv = CKR_DEVICE_REMOVED;
        return nullptr;
    }
    CP11ObjBase* obj = slot->GetObject(m_key);
    if (!IsOperationKey(obj)) {
        *rv = CKR_KEY_HANDLE_INVALID;
        return nullptr;
    }
    auto asKey = [](CP11ObjBase* o) { return dynamic_cast<CKeyObject*>(o); };
    CKeyObject* key = m_state != nullptr ? m_state->asKey.Cast<CKeyObject>(obj, asKey) : asKey(obj);
    *rv = key != nullptr ? CKR_OK : CKR_KEY_HANDLE_INVALID;
    return key;
}

bool SessionCipher::StaysInProcess(const CSlot* slot) const {
    const CP11ObjBase* obj = slot != nullptr && m_key != 0 ? slot->GetObject(m_key) : nullptr;
    // True when no operation key is found for the handle (no slot, a zero handle, or a non-key
    // object), or when the object reports that it ciphers this mechanism in process.
    return !IsOperationKey(obj) || obj->CiphersInProcess(m_mech.tag);
}

CK_RV SessionCipher::LoginRule(const CKeyObject* key, CSlot* slot) const {
    // A key that is not private, or a set context-specific login mark, passes without checking the
    // user login.
    if (!key->IsPrivate() || m_flags.contextLogin != 0) return CKR_OK;
    return slot != nullptr && slot->IsUserLoggedIn() ? CKR_OK : CKR_USER_NOT_LOGGED_IN;
}

CKeyObject* SessionCipher::StepKey(CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen,
                                   const CK_ULONG* outLen, CK_RV* rv) const {
    // A null data pointer is accepted only with zero length; argument errors are answered before
    // the key is looked up.
    if (outLen == nullptr || (data == nullptr && dataLen != 0)) {
        *rv = CKR_ARGUMENTS_BAD;
        return nullptr;
    }
    CKeyObject* key = Key(slot, rv);
    if (key == nullptr) return nullptr;
    if ((*rv = LoginRule(key, slot)) != CKR_OK) return nullptr;
    return key;
}

CK_RV SessionCipher::BlockSize(CKeyObject* key, CK_ULONG* blockSize) const {
    const CK_MECHANISM mech = m_mech.AsMechanism();
    CK_RV rv = key->GetBlockSize(&mech, blockSize);
    // A zero block size is refused here, so the divisions and the fill arithmetic in UpdateBlocks
    // never divide by zero.
    if (rv == CKR_OK && *blockSize == 0) rv = CKR_KEY_SIZE_RANGE;
    return rv;
}

CK_RV SessionCipher::Start(CK_ULONG flag, CSlot* slot, const CK_MECHANISM* mechanism,
                           CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage) {
    // Every check and every piece of new state comes before End below, so a failing start returns
    // with any running operation's session fields still in place.
    if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
    if (slot == nullptr) return CKR_SESSION_HANDLE_INVALID;
    CP11ObjBase* obj = slot->GetObject(key);
    if (obj == nullptr) return CKR_OBJECT_HANDLE_INVALID;
    auto* keyObj = dynamic_cast<CKeyObject*>(obj);
    if (keyObj == nullptr) return CKR_KEY_TYPE_INCONSISTENT;
    CK_RV rv = CSession::CheckKeyUsage(keyObj, usage);
    if (rv != CKR_OK) return rv;
    // The DES and triple-DES CBC forms need exactly an 8-byte IV; other mechanisms' parameters are
    // not checked here.
    if (NeedsDesIv(mechanism->mechanism) &&
        (mechanism->pParameter == nullptr || mechanism->ulParameterLen != 8)) {
        return CKR_MECHANISM_PARAM_INVALID;
    }
    rv = keyObj->UpdateInternalKey(mechanism);
    if (rv != CKR_OK) return rv;
    auto state = std::make_unique<SessionCipherState>();
    // An RC2 key gets its schedule built from the mechanism parameter, and an RC4 key gets a fresh
    // stream, both kept in the new state; other key types add nothing.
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
    End();
    m_mech.Swap(copy);
    TakeKey(key, *keyObj);
    m_state = std::move(state);
    // Only this direction's bit is set; End has just cleared both.
    m_flags.bits |= flag;
    return CKR_OK;
}

void SessionCipher::End() {
    DropKey();
    // Both bits are cleared because the two directions share the mechanism, key, queue and state.
    m_flags.bits &= ~static_cast<CK_ULONG>(OperationFlags::ENCRYPT | OperationFlags::DECRYPT);
    m_flags.contextLogin = 0;
    m_mech.Assign(static_cast<const CK_MECHANISM*>(nullptr));
    // Clearing the queue wipes any buffered data before its memory is released.
    m_queue.Clear();
    m_state.reset();
}

CK_RV SessionCipher::Init(CipherDirection way, CSlot* slot, const CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key, CK_ATTRIBUTE_TYPE usage) {
    const bool encrypt = way == CipherDirection::Encrypt;
    // Only decryption runs extra start checks, and it runs them before the mechanism is logged.
    if (!encrypt) {
        const CK_RV rv = DecryptStartChecks(slot, key);
        if (rv != CKR_OK) return rv;
    }
    if (mechanism != nullptr) {
        HM_LOG_INFO("%s->Mechanishm: 0x%lx", encrypt ? "EncryptInit" : "DecryptInit",
                    mechanism->mechanism);
    }
    return Start(FlagOf(way), slot, mechanism, key, usage);
}

CK_RV SessionCipher::Run(CipherDirection way, CSlot* slot, const CK_BYTE* data, CK_ULONG dataLen,
                         CK_BYTE* out, CK_ULONG* outLen) {
    // Only decryption has ever been traced here.
    std::optional<MessageLoggerFuncInOut> trace;
    if (way == CipherDirection::Decrypt) trace.emplace("CSession_Decrypt");
    // A null output marks the call as a length query.
    return RunCall(slot, FlagOf(way), out == nullptr, data, dataLen, outLen, [&](CKeyObject* key) {
        return Once(way, slot, key, data, dataLen, out, outLen);
    });
}

CK_RV SessionCipher::Once(CipherDirection way, CSlot* slot, CKeyObject* key, const CK_BYTE* data,
                          CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    // SM2 is tested before Invalid, since only SinglePartPadding recognises it; the block size is
    // needed only by the other mechanisms.
    const CipherPadding padding = SinglePartPadding(m_mech.tag);
    if (padding == CipherPadding::Sm2) return Sm2Once(way, slot, data, dataLen, out, outLen);
    if (padding == CipherPadding::Invalid) return CKR_MECHANISM_INVALID;
    CK_ULONG blockSize;
    const CK_RV rv = BlockSize(key, &blockSize);
    if (rv != CKR_OK) return rv;
    return way == CipherDirection::Encrypt
               ? EncryptOnce(key, blockSize, padding, data, dataLen, out, outLen)
               : DecryptOnce(key, blockSize, padding, data, dataLen, out, outLen);
}

// The token does SM2; only the lengths are answered here.
CK_RV SessionCipher::Sm2Once(CipherDirection way, CSlot* slot, const CK_BYTE* data,
                             CK_ULONG dataLen, CK_BYTE* out, CK_ULONG* outLen) {
    CK_RV rv;
    if (way == CipherDirection::Encrypt) {
        // A query or a short buffer is answered with dataLen + kSm2Overhead, and nothing reaches
        // the token.
        if (AnswerLength(dataLen + kSm2Overhead, out, outLen, &rv)) return rv;
    } else {
        // Ciphertext no longer than the overhead cannot hold any plaintext.
        if (dataLen <= kSm2Overhead) return CKR_ENCRYPTED_DATA_LEN_RANGE;
        // A query gets the bound; a short buffer is the token's to refuse.
        if (out == nullptr) {
            *outLen = dataLen - kSm2Overhead;
            return CKR_OK;
        }
    }
    return Sm2WithKey(way, slot, m_key, data, dataLen, out, outLen);
}

CK_RV SessionCipher::Update(CipherDirection way, CSlot* slot, const CK_BYTE* part, CK_ULONG partLen,
                            CK_BYTE* out, CK_ULONG* outLen) {
    const CK_ULONG flag = FlagOf(way);
    // Read before RunCall, so a failure is logged only when an encryption was actually running.
    const bool active = (m_flags.bits & flag) != 0;
    const CK_MECHANISM_TYPE mech = m_mech.tag;  // ending the operation clears it
    const CK_RV rv = RunCall(slot, flag, true, part, partLen, outLen, [&](CKeyObject* key) {
        return UpdateStep(way, key, part, partLen, out, outLen);
    });
    // Traced only when an encryption fails: a log line per step would cost more than the cipher.
    if (way == CipherDirection::Encrypt && active && !KeepsOperation(rv, true)) {
        LogEncryptUpdateFailure(mech, rv);
    }
    return rv;
}

CK_RV SessionCipher::UpdateStep(CipherDirection way, CKeyObject* key, const CK_BYTE* part,
                                CK_ULONG partLen, CK_BYTE* out, CK_ULONG* outLen) {
    const bool encrypt = way == CipherDirection::Encrypt;
    const CK_MECHANISM_TYPE mech = m_mech.tag;
    const CipherPadding padding = MultiPartPadding(mech);
    // The raw RSA mechanisms encrypt whole modulus blocks here; they have no final step.
    const bool rawRsa = encrypt && (mech == CKM_RSA_PKCS || mech == CKM_RSA_X_509);
    // Only the raw RSA mechanisms get past an Invalid padding, and only when encrypting.
    if (padding == CipherPadding::Invalid && !rawRsa) return CKR_MECHANISM_INVALID;
    CK_ULONG blockSize;
    const CK_RV rv = BlockSize(key, &blockSize);
    if (rv != CKR_OK) return rv;
    // A padded decryption keeps its last block for the final step, which removes the pad.
    const CK_ULONG reserve = !encrypt && padding == CipherPadding::Block ? blockSize : 0;
    return UpdateBlocks(key, blockSize, reserve, encrypt, part, partLen, out, outLen);
}

CK_RV SessionCipher::RunBlocksToOutput(CKeyObject* key, CK_ULONG blockSize, const CK_BYTE* in,
                                       CK_ULONG length, bool encrypt, CK_BYTE* out,
                                       CK_ULONG* outLen) {
    CK_RV rv;
    // A length answer runs no cipher. Unlike UpdateBlocks, the working copy made next is never
    // committed back into m_mech.
    if (AnswerLength(length, out, outLen, &rv)) return rv;
    WorkingMechanism working(m_mech);
    if ((rv = working.Status()) != CKR_OK) return rv;
    rv = RunBlocks(key, blockSize, in, out, length, encrypt, working.Get());
    if (rv != CKR_OK) return rv;
    *outLen = length;
    return CKR_OK;
}

CK_RV SessionCipher::UpdateBlocks(CKeyObject* key, CK_ULONG blockSize, CK_ULONG reserve,
                                  bool encrypt, const CK_BYTE* part, CK_ULONG partLen, CK_BYTE* out,
                                  CK_ULONG* outLen) {
    const CK_ULONG held = m_queue.GetAvailable();
    const CK_ULONG total = held + partLen;
    // Example with blockSize 16 and reserve 0: 5 held plus 30 new make 35, so 32 bytes go out and
    // 3 stay queued. With reserve 16, the same 35 bytes give 16.
    const CK_ULONG whole =
        total >= reserve + blockSize ? (total - reserve) / blockSize * blockSize : 0;
    CK_RV rv;
    if (AnswerLength(whole, out, outLen, &rv)) return rv;
    WorkingMechanism working(m_mech);
    if ((rv = working.Status()) != CKR_OK) return rv;
    CK_ULONG used = 0;  // bytes of the part consumed
    // All the output comes from held bytes, and the whole part is then queued behind what remains.
    if (whole != 0 && whole <= held) {
        rv = RunBlocks(key, blockSize, m_queue.Peek(whole), out, whole, encrypt, working.Get());
        if (rv != CKR_OK) return rv;
        m_queue.Consume(whole);
    } else if (whole != 0) {
        // The held bytes completed to whole blocks, then the rest straight from the part.
        const CK_ULONG fill = (blockSize - held % blockSize) % blockSize;
        // Example with 5 held: fill is 11 and head 16, so one block holds the 5 held bytes plus 11
        // part bytes. Output continues from part+11, used becomes 27, and 3 part bytes are queued.
        // With 0 held, head is 0 and nothing is copied.
        const CK_ULONG head = held + fill;
        if (head != 0) {
            // The mixed block is built in SecureBytes because it may hold plaintext.
            SecureBytes first(head);
            if (held != 0) std::memcpy(first.data(), m_queue.Peek(held), held);
            std::memcpy(first.data() + held, part, fill);
            rv = RunBlocks(key, blockSize, first.data(), out, head, encrypt, working.Get());
            if (rv != CKR_OK) return rv;
        }
        used = whole - held;
        rv = RunBlocks(key, blockSize, part + fill, out + head, whole - head, encrypt,
                       working.Get());
        if (rv != CKR_OK) return rv;
        // Every held byte went into the first block, so the queue is emptied before the rest of
        // the part is appended.
        m_queue.Clear();
    }
    // The chaining value is committed only after the leftover is queued, so a failure anywhere
    // above leaves m_mech as it was.
    if ((rv = m_queue.Append(part + used, partLen - used)) != CKR_OK) return rv;
    working.CommitTo(&m_mech);  // carries the CBC chaining value
    *outLen = whole;
    return CKR_OK;
}

CK_RV SessionCipher::Final(CipherDirection way, CSlot* slot, CK_BYTE* out, CK_ULONG* outLen) {
    const bool encrypt = way == CipherDirection::Encrypt;
    // Bytes left without padding: the input was not whole blocks.
    const CK_RV leftoverRv = encrypt ? CKR_DATA_LEN_RANGE : CKR_ENCRYPTED_DATA_LEN_RANGE;
    return RunCall(slot, FlagOf(way), out == nullptr, nullptr, 0, outLen, [&](CKeyObject* key) {
        const CipherPadding padding = MultiPartPadding(m_mech.tag);
        // Example: AES_ECB with 4 bytes still queued answers the length-range error instead of
        // producing output.
        if (padding == CipherPadding::None) {
            if (m_queue.GetAvailable() != 0) return leftoverRv;
            *outLen = 0;
            return CKR_OK;
        }
        // The RSA and SM2 mechanisms land here, since MultiPartPadding gives them Invalid.
        if (padding != CipherPadding::Block) return CKR_MECHANISM_INVALID;
        CK_ULONG blockSize = 0;
        const CK_RV rv = BlockSize(key, &blockSize);
        if (rv != CKR_OK) return rv;
        return encrypt ? EncryptFinalStep(key, blockSize, out, outLen)
                       : DecryptFinalStep(key, blockSize, out, outLen);
    });
}
