/*
 * Implements the public-key object for RSA and SM2 keys. RSA operations run in software on the
 * m_rsa context, which gets only the modulus and exponent, set by UpdateInternalKey or
 * CreateWriteKeyItem; Recover is the public operation shared by every verify path. SM2 encryption
 * and verification work only with a key on the token, through WithTokenKey with m_keyIndex. An RSA
 * public key is written to the slot's object store and an SM2 point to the token, each at the
 * index ChooseImportIndex picks.
 */
#include "object/CP11Obj_RSAPubKey.h"

#include <cstring>

#include "crypto/Pkcs1Padding.h"
#include "object/CObjectStore.h"
#include "object/CSlotContext.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenBase.h"

namespace {
// SM2Encrypt accepts only a CKA_MODULUS point of exactly this many bytes.
constexpr CK_ULONG kSM2PointLen = 65;

// Offset of the first non-zero byte (the length for an all-zero buffer).
CK_ULONG SkipZeros(const CK_BYTE* p, CK_ULONG len) {
    CK_ULONG i = 0;
    while (i < len && p[i] == 0) ++i;
    return i;
}
}  // namespace

CP11Obj_RSAPubKey::CP11Obj_RSAPubKey(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CP11AsymKeyObj(slotId, keyIndex) {
    m_strTypeName = "RSA Public Key Object";
    static const DefaultAttr kExt[] = {{CKA_WRAP_TEMPLATE, DefaultAttr::Empty, 0}};
    AddDefaultAttrs(kExt, true);
}

CK_RV CP11Obj_RSAPubKey::InitDefaultAttrs() {
    // The shared asymmetric defaults for the public-key class come first. A public key then allows
    // encryption, verification, recovery and wrapping, is trusted, and has no modulus bit count
    // until one is set.
    const CK_RV rv = AddAsymKeyDefaults(CKO_PUBLIC_KEY, CK_FALSE);
    if (rv != CKR_OK) return rv;
    static const DefaultAttr kDefaults[] = {
        {CKA_ENCRYPT, DefaultAttr::Bool, CK_TRUE},        {CKA_VERIFY, DefaultAttr::Bool, CK_TRUE},
        {CKA_VERIFY_RECOVER, DefaultAttr::Bool, CK_TRUE}, {CKA_WRAP, DefaultAttr::Bool, CK_TRUE},
        {CKA_MODULUS_BITS, DefaultAttr::Empty, 0},        {CKA_TRUSTED, DefaultAttr::Bool, CK_TRUE},
    };
    return AddDefaultAttrs(kDefaults);
}

// Reloads N and E from the attributes on every call, for token keys too, without resetting the
// context first. A missing attribute gives CKR_GENERAL_ERROR.
CK_RV CP11Obj_RSAPubKey::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    const CK_RV rv = CheckKeyMechanism(mechanism);
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
    if (n == nullptr || e == nullptr) return CKR_GENERAL_ERROR;
    SetModulus(n);
    SetPublicExponent(e);
    return CKR_OK;
}

// CKA_ENCRYPT true gives entry 1 (exchange public key), any other flag value gives 4 (signature
// public key), and a negative FlagAttr result gives 0 (no entry).
CK_BYTE CP11Obj_RSAPubKey::GetContainerEntry() {
    const int encrypt = FlagAttr(CKA_ENCRYPT);
    return encrypt < 0 ? 0 : encrypt == 1 ? 1 : 4;
}

// value must be as long as the modulus; an empty modulus makes every value fail.
bool CP11Obj_RSAPubKey::BelowModulus(const CK_BYTE* value) {
    const std::vector<CK_BYTE> n = GetRsaPtr()->GetPart(RsaPart::N);
    // Both big-endian and of the modulus's length: byte order is numeric order.
    return !n.empty() && std::memcmp(value, n.data(), n.size()) < 0;
}

// The signature must be exactly k bytes. block is resized to k and filled by the public operation;
// false means a bad length or a refused operation.
bool CP11Obj_RSAPubKey::Recover(const CK_BYTE* sig, CK_ULONG sigLen, std::vector<CK_BYTE>* block) {
    const CK_ULONG k = GetModulusLen();
    if (k == 0 || sig == nullptr || sigLen != k) return false;
    block->assign(k, 0);
    return m_rsa.Public(sig, block->data()) == 0;
}

// Left-pads the input with zeros to k bytes and encrypts; input longer than k fails. out must hold
// k bytes, because *outLen is only written.
bool CP11Obj_RSAPubKey::Encrypt_Pad_None(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                         CK_ULONG* outLen) {
    const CK_ULONG k = GetModulusLen();
    if (outLen == nullptr || in == nullptr || out == nullptr || k == 0 || inLen > k) return false;
    // The plaintext (often a key being wrapped) is wiped with its block.
    SecureBytes block(k, 0);
    std::memcpy(block.data() + (k - inLen), in, inLen);
    std::vector<CK_BYTE> result(k, 0);
    if (m_rsa.Public(block.data(), result.data()) != 0) return false;
    std::memcpy(out, result.data(), k);
    *outLen = k;
    return true;
}

// The PKCS#1 type-2 block is built here and encrypted straight into out, which must hold k bytes;
// input the padding step refuses fails.
bool CP11Obj_RSAPubKey::Encrypt_Pad_PKCS(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                         CK_ULONG* outLen) {
    const CK_ULONG k = GetModulusLen();
    if (outLen == nullptr || out == nullptr || k == 0) return false;
    SecureBytes block(k, 0);
    if (!pkcs1_add_padding_type2(block.data(), uint32_t(k), in, uint32_t(inLen))) return false;
    if (m_rsa.Public(block.data(), out) != 0) return false;
    *outLen = k;
    return true;
}

// Compares the recovered block and the data with leading zeros stripped from both, so the data
// need not be padded to k. A block ending 0A 0B after zeros matches data 00 0A 0B. A bad signature
// length gives CKR_SIGNATURE_INVALID before the data is looked at, and differing significant
// lengths give CKR_DATA_LEN_RANGE.
CK_RV CP11Obj_RSAPubKey::Verify_Pad_None(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data,
                                         CK_ULONG dataLen) {
    std::vector<CK_BYTE> block;
    if (!Recover(sig, sigLen, &block)) return CKR_SIGNATURE_INVALID;
    if (data == nullptr && dataLen != 0) return CKR_ARGUMENTS_BAD;
    const CK_ULONG rs = SkipZeros(block.data(), CK_ULONG(block.size()));
    const CK_ULONG ds = SkipZeros(data, dataLen);
    if (block.size() - rs != dataLen - ds) return CKR_DATA_LEN_RANGE;
    return std::memcmp(block.data() + rs, data + ds, dataLen - ds) == 0 ? CKR_OK
                                                                        : CKR_SIGNATURE_INVALID;
}

// Rebuilds the expected type-1 block from the data as given and compares it whole with the
// recovered block. The data checks come first: with k = 256 at most 245 bytes are accepted, and
// more gives CKR_GENERAL_ERROR. A signature that is not k bytes long then gives
// CKR_SIGNATURE_LEN_RANGE.
CK_RV CP11Obj_RSAPubKey::Verify_Pad_PKCS(const CK_BYTE* sig, CK_ULONG sigLen, const CK_BYTE* data,
                                         CK_ULONG dataLen) {
    const CK_ULONG k = GetModulusLen();
    if (k == 0 || dataLen + 11 > k || (data == nullptr && dataLen != 0)) return CKR_GENERAL_ERROR;
    std::vector<CK_BYTE> expected(k);
    if (!pkcs1_add_padding_type1(expected.data(), uint32_t(k), data, uint32_t(dataLen))) {
        return CKR_GENERAL_ERROR;
    }
    if (sig == nullptr || sigLen != k) return CKR_SIGNATURE_LEN_RANGE;
    // No signature of this key reaches the modulus: such a value is a wrong signature, which
    // the public operation would refuse as input.
    if (!BelowModulus(sig)) return CKR_SIGNATURE_INVALID;
    std::vector<CK_BYTE> block;
    if (!Recover(sig, sigLen, &block)) return CKR_GENERAL_ERROR;
    return block == expected ? CKR_OK : CKR_SIGNATURE_INVALID;
}

// Recovers the block, requires its leading zero and strips the type-1 padding after it. A null out
// asks for the length; a short buffer gets the needed length back with CKR_BUFFER_TOO_SMALL.
CK_RV CP11Obj_RSAPubKey::VerifyRecover_Pad_PKCS(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out,
                                                CK_ULONG* outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> block;
    if (!Recover(sig, sigLen, &block) || block[0] != 0x00) return CKR_SIGNATURE_INVALID;
    const uint32_t k = uint32_t(block.size());
    std::vector<CK_BYTE> data(k);
    const int n = pkcs1_check_padding_type1(data.data(), k, block.data() + 1, k - 1, k);
    if (n < 0) return CKR_SIGNATURE_INVALID;
    if (out == nullptr) {
        *outLen = CK_ULONG(n);
        return CKR_OK;
    }
    if (*outLen < CK_ULONG(n)) {
        *outLen = CK_ULONG(n);
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n > 0) std::memcpy(out, data.data(), size_t(n));
    *outLen = CK_ULONG(n);
    return CKR_OK;
}

// Returns the recovered block without its leading zeros. For k = 128 and 100 leading zeros the
// answer is 28 bytes, and an all-zero block gives 0. The length query and a short buffer behave as
// in VerifyRecover_Pad_PKCS.
CK_RV CP11Obj_RSAPubKey::VerifyRecover_Pad_None(const CK_BYTE* sig, CK_ULONG sigLen, CK_BYTE* out,
                                                CK_ULONG* outLen) {
    if (outLen == nullptr) return CKR_ARGUMENTS_BAD;
    std::vector<CK_BYTE> block;
    if (!Recover(sig, sigLen, &block)) return CKR_SIGNATURE_INVALID;
    const CK_ULONG skip = SkipZeros(block.data(), CK_ULONG(block.size()));
    const CK_ULONG n = CK_ULONG(block.size()) - skip;
    if (out == nullptr) {
        *outLen = n;
        return CKR_OK;
    }
    if (*outLen < n) {
        *outLen = n;
        return CKR_BUFFER_TOO_SMALL;
    }
    if (n > 0) std::memcpy(out, block.data() + skip, n);
    *outLen = n;
    return CKR_OK;
}

// SM2 encryption runs only on the token. A null input or outLen gives CKR_DATA_INVALID, and a
// missing slot or token gives CKR_DEVICE_REMOVED. A session key gives CKR_KEY_HANDLE_INVALID, and
// a point of another length gives CKR_DATA_INVALID. The point's bytes go to the token along with
// the key slot.
CK_RV CP11Obj_RSAPubKey::SM2Encrypt(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                    CK_ULONG* outLen) {
    HM_FUNC_TRACE("SM2Encrypt");
    if (in == nullptr || outLen == nullptr) return CKR_DATA_INVALID;
    CSlotContext* slot = GetSlot();
    if (slot == nullptr || slot->GetToken() == nullptr) return CKR_DEVICE_REMOVED;
    if (!IsOnToken()) return CKR_KEY_HANDLE_INVALID;
    const CP11ObjAttr* point = GetAttr(CKA_MODULUS);
    if (point == nullptr || point->Length() != kSM2PointLen) return CKR_DATA_INVALID;
    CTokenBase* token = slot->GetToken();
    return WithTokenKey(token, [&] {
        return token->SM2Encrypt(m_keyIndex, point->Value(), in, inLen, out, outLen);
    });
}

// Verification is token-only as well, but here a session key gives CKR_DATA_INVALID; the token's
// answer is the verification result.
CK_RV CP11Obj_RSAPubKey::SM2Verify(const CK_BYTE* data, CK_ULONG dataLen, const CK_BYTE* sig,
                                   CK_ULONG sigLen) {
    if (data == nullptr || sig == nullptr) return CKR_DATA_INVALID;
    CSlotContext* slot = GetSlot();
    if (slot == nullptr || slot->GetToken() == nullptr) return CKR_DEVICE_REMOVED;
    if (!IsOnToken()) return CKR_DATA_INVALID;
    CTokenBase* token = slot->GetToken();
    return WithTokenKey(token,
                        [&] { return token->SM2Verify(m_keyIndex, data, dataLen, sig, sigLen); });
}

CK_RV CP11Obj_RSAPubKey::CheckKeyItem() {
    const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
    // The template is complete when the modulus and exponent exist with non-zero length; their
    // sizes are not bounded here.
    return n == nullptr || e == nullptr || n->Length() == 0 || e->Length() == 0
               ? CKR_TEMPLATE_INCONSISTENT
               : CKR_OK;
}

CK_RV CP11Obj_RSAPubKey::CheckSM2Key() {
    const CP11ObjAttr* point = GetAttr(CKA_MODULUS);
    // An SM2 public key needs only a non-empty point in CKA_MODULUS.
    return point == nullptr || point->Length() == 0 ? CKR_TEMPLATE_INCONSISTENT : CKR_OK;
}

// Loads N and E into the context, then writes the key through the slot's object store at the
// chosen index; a missing store gives CKR_TOKEN_NOT_PRESENT. The index is set before the write and
// kept whatever the write returns.
CK_RV CP11Obj_RSAPubKey::CreateWriteKeyItem() {
    if (CheckKeyItem() != CKR_OK) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
    m_rsa.Reset();
    SetModulus(n);
    SetPublicExponent(e);
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_GENERAL_ERROR;
    if (slot->GetObjectStore() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    HM_LOG_HEX("improt PUB KEY", n->Value(), n->Length());
    CK_BYTE index = kNoKeyIndex;
    const CK_RV rv = ChooseImportIndex(n, false, &index);
    if (rv != CKR_OK) return rv;
    SetKeyIndex(index);
    return slot->GetObjectStore()->WritePublicKey(index, n->Value(), n->Length(), e->Value(),
                                            e->Length());
}

// Writes only the SM2 point to the token at the chosen index. A missing slot gives
// CKR_SLOT_ID_INVALID and a missing token CKR_TOKEN_NOT_PRESENT.
CK_RV CP11Obj_RSAPubKey::WriteSM2Key() {
    HM_FUNC_TRACE("RSAPUBKey__WriteSM2Key");
    if (CheckSM2Key() != CKR_OK) return CKR_TEMPLATE_INCONSISTENT;
    const CP11ObjAttr* point = GetAttr(CKA_MODULUS);
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    HM_LOG_HEX("improt PUB KEY", point->Value(), point->Length());
    CK_BYTE index = kNoKeyIndex;
    const CK_RV rv = ChooseImportIndex(point, true, &index);
    if (rv != CKR_OK) return rv;
    SetKeyIndex(index);
    return slot->GetToken()->SM2WritePubKey(index, point->Value(), point->Length());
}
