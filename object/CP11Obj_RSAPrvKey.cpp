/*
 * Implements the private-key object for RSA and SM2 keys. A key held on the token (IsOnToken)
 * sends each operation to CTokenBase through WithTokenKey with m_keyIndex. A session RSA key is
 * loaded from its attributes into the m_rsa context by LoadPrivateContext and used through
 * SoftwarePrivate, which loads it on first use if the private exponent is still missing. Signing
 * and decryption pick their path on that test; for PKCS#1 they either let the token pad or build
 * and check the block here. Import runs CheckKeyItem or CheckSM2Key, then the matching CreateWrite
 * method picks a key slot and writes the key, and DropSentKey clears the component attributes.
 */
#include "object/CP11Obj_RSAPrvKey.h"

#include <strings.h>

#include <cstring>

#include "crypto/DigestInfo.h"
#include "crypto/MbedCrypto.h"
#include "crypto/Pkcs1Padding.h"
#include "object/CSlotContext.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/SecureBytes.h"
#include "runtime/pkcs11_vendor.h"
#include "token/CTokenBase.h"

namespace {

// The order is fixed. Entry 0 is the private exponent, sized to the whole modulus, and entries 1
// to 5 are the CRT values, sized to half of it. CheckKeyItem, CreateWriteKeyItem and the argument
// order of RSAWritePrvKey all index by this position.
constexpr CK_ATTRIBUTE_TYPE kComponents[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                             CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

}  // namespace

CP11Obj_RSAPrvKey::CP11Obj_RSAPrvKey(CK_SLOT_ID slotId, CK_BYTE keyIndex)
    : CP11AsymKeyObj(slotId, keyIndex) {
    m_strTypeName = "RSA Private Key Object";
    static const DefaultAttr kExt[] = {
        {CKA_ALWAYS_AUTHENTICATE, DefaultAttr::Bool, CK_FALSE},
        {CKA_WRAP_WITH_TRUSTED, DefaultAttr::Bool, CK_FALSE},
        {CKA_UNWRAP_TEMPLATE, DefaultAttr::Empty, 0},
    };
    // These extension attributes are added at construction rather than in InitDefaultAttrs, with
    // the true flag of AddDefaultAttrs.
    AddDefaultAttrs(kExt, true);
}

CK_RV CP11Obj_RSAPrvKey::InitDefaultAttrs() {
    // The shared asymmetric defaults come first, for the private-key class; a failure there
    // returns before any RSA default is added.
    const CK_RV rv = AddAsymKeyDefaults(CKO_PRIVATE_KEY, CK_TRUE);
    if (rv != CKR_OK) return rv;
    // A new private key is sensitive, never extractable and allowed every private use; its six
    // components stay empty until a template or import fills them.
    static const DefaultAttr kDefaults[] = {
        {CKA_SENSITIVE, DefaultAttr::Bool, CK_TRUE},
        {CKA_DECRYPT, DefaultAttr::Bool, CK_TRUE},
        {CKA_SIGN, DefaultAttr::Bool, CK_TRUE},
        {CKA_SIGN_RECOVER, DefaultAttr::Bool, CK_TRUE},
        {CKA_UNWRAP, DefaultAttr::Bool, CK_TRUE},
        {CKA_EXTRACTABLE, DefaultAttr::Bool, CK_FALSE},
        {CKA_ALWAYS_SENSITIVE, DefaultAttr::Bool, CK_TRUE},
        {CKA_NEVER_EXTRACTABLE, DefaultAttr::Bool, CK_TRUE},
        {CKA_PRIVATE_EXPONENT, DefaultAttr::Empty, 0},
        {CKA_PRIME_1, DefaultAttr::Empty, 0},
        {CKA_PRIME_2, DefaultAttr::Empty, 0},
        {CKA_EXPONENT_1, DefaultAttr::Empty, 0},
        {CKA_EXPONENT_2, DefaultAttr::Empty, 0},
        {CKA_COEFFICIENT, DefaultAttr::Empty, 0},
    };
    return AddDefaultAttrs(kDefaults);
}

// Returns false for a missing attribute or when the context refuses the bytes; LoadPrivateContext
// reports that refusal as CKR_HOST_MEMORY.
bool CP11Obj_RSAPrvKey::SetPart(RsaPart part, const CP11ObjAttr* attr) {
    if (attr == nullptr) return false;
    return m_rsa.SetPart(part, attr->Value(), attr->Length());
}

// Copies the part out of the context. Returns true for any non-null out, even when the part has
// not been set.
bool CP11Obj_RSAPrvKey::GetPart(RsaPart part, std::vector<CK_BYTE>* out) const {
    if (out == nullptr) return false;
    *out = m_rsa.GetPart(part);
    return true;
}

CK_RV CP11Obj_RSAPrvKey::LoadPrivateContext() {
    static constexpr struct {
        CK_ATTRIBUTE_TYPE type;
        RsaPart part;
    } kParts[] = {
        {CKA_MODULUS, RsaPart::N},          {CKA_PUBLIC_EXPONENT, RsaPart::E},
        {CKA_PRIVATE_EXPONENT, RsaPart::D}, {CKA_PRIME_1, RsaPart::P},
        {CKA_PRIME_2, RsaPart::Q},          {CKA_EXPONENT_1, RsaPart::DP},
        {CKA_EXPONENT_2, RsaPart::DQ},      {CKA_COEFFICIENT, RsaPart::QP},
    };
    // The context is reset first so that no part of an earlier key survives. On a failure it keeps
    // only the parts read before the failing attribute.
    m_rsa.Reset();
    // The table also reads the modulus and public exponent, so all eight attributes must exist for
    // a session key to load.
    for (const auto& p : kParts) {
        const CP11ObjAttr* attr = GetAttr(p.type);
        if (attr == nullptr) return CKR_GENERAL_ERROR;
        if (!SetPart(p.part, attr)) return CKR_HOST_MEMORY;
    }
    return CKR_OK;
}

CK_RV CP11Obj_RSAPrvKey::UpdateInternalKey(const CK_MECHANISM* mechanism) {
    // The mechanism check runs before the token test, so token keys are refused on a wrong
    // mechanism too.
    const CK_RV rv = CheckKeyMechanism(mechanism);
    if (rv != CKR_OK) return rv;
    // A token key works on the token; a session key needs its context in software.
    if (IsOnToken()) return CKR_OK;
    // SM2 keys share this class but have no software context, so their key type skips the RSA
    // load.
    const CP11ObjAttr* keyType = GetAttr(CKA_KEY_TYPE);
    if (keyType != nullptr && keyType->ULONGValue() == CKK_SM2) return CKR_OK;
    return LoadPrivateContext();
}

// Maps the key's use to a container entry. CKA_DECRYPT true gives 2 (exchange private key), any
// other flag value gives 5 (signature private key), and a negative FlagAttr result gives 0 (no
// entry).
CK_BYTE CP11Obj_RSAPrvKey::GetContainerEntry() {
    const int decrypt = FlagAttr(CKA_DECRYPT);
    return decrypt < 0 ? 0 : decrypt == 1 ? 2 : 5;
}

// Each listed DigestInfo is tried first. A row matches only when the length is exactly prefix plus
// hash and the prefix bytes agree; the hash then starts at the prefix length. Input that matches
// no row is judged by length alone, as a bare hash with offset 0. Either output pointer may be
// null.
CK_RV CP11Obj_RSAPrvKey::ParseDigestInfo(const CK_BYTE* data, CK_ULONG dataLen,
                                         CK_MECHANISM_TYPE* mechanism, CK_ULONG* hashOffset) {
    if (data == nullptr || dataLen == 0) return CKR_ARGUMENTS_BAD;
    CK_MECHANISM_TYPE mech = 0;
    CK_ULONG offset = 0;
    bool found = false;
    // SHA-224 has no row here: the token does not sign it.
    static constexpr CK_MECHANISM_TYPE kRows[] = {CKM_MD2_RSA_PKCS,    CKM_MD5_RSA_PKCS,
                                                  CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                                  CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
    for (CK_MECHANISM_TYPE row : kRows) {
        const DigestInfoPrefix* info = FindDigestInfo(row);
        if (dataLen == info->prefixLength + info->hashLength &&
            std::memcmp(data, info->prefix, info->prefixLength) == 0) {
            mech = row;
            offset = info->prefixLength;
            found = true;
            break;
        }
    }
    // Example: a 20-byte input that matches no prefix yields CKM_SHA1_RSA_PKCS with offset 0. A
    // 36-byte input yields CKM_RSA_PKCS, and 17 bytes give CKR_DATA_INVALID.
    if (!found) {
        if (dataLen == 36) {
            mech = CKM_RSA_PKCS;
        } else if (dataLen == 20) {
            mech = CKM_SHA1_RSA_PKCS;
        } else if (dataLen == 16) {
            mech = CKM_MD5_RSA_PKCS;
        } else {
            return CKR_DATA_INVALID;
        }
    }
    if (mechanism) *mechanism = mech;
    if (hashOffset) *hashOffset = offset;
    return CKR_OK;
}

// Runs the private operation on a block of exactly k bytes, k being the modulus length, and copies
// k bytes to out. out must hold k bytes, because *outLen is only written here, never compared. The
// result goes through a SecureBytes buffer, so nothing reaches out on failure.
bool CP11Obj_RSAPrvKey::SoftwarePrivate(const CK_BYTE* block, CK_BYTE* out, CK_ULONG* outLen) {
    const CK_ULONG k = GetModulusLen();
    if (k == 0 || out == nullptr || outLen == nullptr) return false;
    // The session key's components are loaded on first use, which is detected by an empty private
    // exponent.
    if (m_rsa.PartSize(RsaPart::D) == 0 && LoadPrivateContext() != CKR_OK) return false;
    SecureBytes result(k, 0);
    if (m_rsa.Private(block, result.data()) != 0) return false;
    std::memcpy(out, result.data(), k);
    *outLen = k;
    return true;
}

// Runs the token's raw private operation inside WithTokenKey and copies its code into tokenResult
// when given, so callers can report the token's own answer.
CK_RV CP11Obj_RSAPrvKey::TokenRawCipher(CTokenBase* token, const CK_BYTE* in, CK_ULONG inLen,
                                       CK_BYTE* out, CK_ULONG* outLen, CK_RV* tokenResult) {
    const CK_RV rv = WithTokenKey(
        token, [&] { return token->RSAPrvRawCipher(m_keyIndex, in, inLen, out, outLen); });
    if (tokenResult) *tokenResult = rv;
    return rv;
}

// There are three paths. A token key with a hash mechanism lets the token do the work. A token key
// with CKM_RSA_PKCS parses the data as a DigestInfo or bare hash. A session key builds the PKCS#1
// type-1 block here and runs SoftwarePrivate. false covers bad arguments and every failure;
// tokenResult carries the token's code wherever the token was asked.
bool CP11Obj_RSAPrvKey::Sign_Pad_PKCS(const CK_MECHANISM* mechanism, const CK_BYTE* data,
                                      CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLen,
                                      bool wholeMessage, CK_RV* tokenResult) {
    HM_FUNC_TRACE("Sign_Pad_PKCS");
    CSlotContext* slot = GetSlot();
    if (sigLen == nullptr || mechanism == nullptr || slot == nullptr ||
        slot->GetToken() == nullptr) {
        return false;
    }
    if (data == nullptr && dataLen != 0) return false;
    CTokenBase* token = slot->GetToken();
    const CK_ULONG k = GetModulusLen();

    if (IsOnToken()) {
        HM_LOG_INFO("ulSize = %d,ulDataLen = %d\n", int(k), int(dataLen));
        // The token handles the hash mechanisms itself and receives wholeMessage as passed.
        if (mechanism->mechanism != CKM_RSA_PKCS) {
            const CK_RV rv = WithTokenKey(token, [&] {
                return token->RSASign(mechanism, m_keyIndex, k, data, dataLen, sig, sigLen,
                                      wholeMessage);
            });
            if (tokenResult) *tokenResult = rv;
            return rv == CKR_OK;
        }
        HM_LOG_INFO("DS_FIREFOX_CKM_RSA_PKCS");
        CK_MECHANISM_TYPE hashMech = 0;
        CK_ULONG offset = 0;
        // With CKM_RSA_PKCS the data must be a DigestInfo or a bare 16-, 20- or 36-byte value;
        // anything else fails here.
        if (ParseDigestInfo(data, dataLen, &hashMech, &offset) != CKR_OK) return false;
        // Offset 0 with a hash mechanism means a bare MD5 or SHA-1 value. The 36-byte case keeps
        // CKM_RSA_PKCS and goes to the token's sign call below.
        if (offset == 0 && hashMech != CKM_RSA_PKCS) {
            // A bare 16- or 20-byte input is signed exactly as given: type-1 block, raw op.
            if (k == 0 || k < dataLen + 11) return false;
            // A null sig is a size query, answered with k without asking the token.
            if (sig == nullptr) {
                *sigLen = k;
                return true;
            }
            SecureBytes block(k);
            pkcs1_add_padding_type1(block.data(), uint32_t(k), data, uint32_t(dataLen));
            return TokenRawCipher(token, block.data(), CK_ULONG(block.size()), sig, sigLen,
                                  tokenResult) == CKR_OK;
        }
        // The token gets only the hash part, starting at offset, with the mechanism found and
        // wholeMessage false. For example, a DigestInfo of p prefix bytes and h hash bytes sends h
        // bytes from offset p.
        CK_MECHANISM inner = {hashMech, nullptr, 0};
        const CK_RV rv = WithTokenKey(token, [&] {
            return token->RSASign(&inner, m_keyIndex, k, data + offset, dataLen - offset, sig,
                                  sigLen, false);
        });
        if (tokenResult) *tokenResult = rv;
        return rv == CKR_OK;
    }

    // Session key: the PKCS#1 block is built here unless the caller already padded it.
    if (k == 0) return false;
    // Size query for a session key: the answer is k.
    if (sig == nullptr) {
        *sigLen = k;
        return true;
    }
    // The session path itself compares the output room with k, since SoftwarePrivate does not.
    if (*sigLen < k) return false;
    // The input is recognised only by its length: any k-byte CKM_RSA_PKCS input skips padding and
    // gets the raw operation.
    if (mechanism->mechanism == CKM_RSA_PKCS && dataLen == k) {
        return SoftwarePrivate(data, sig, sigLen);
    }
    SecureBytes payload;
    // Other CKM_RSA_PKCS data is padded exactly as given, with no DigestInfo added.
    if (mechanism->mechanism == CKM_RSA_PKCS) {
        payload.assign(data, data + dataLen);
    } else {
        // For a hash mechanism the digest comes from one of three sources: hashing the data
        // (wholeMessage), data of exactly the hash length, or a complete DigestInfo whose prefix
        // matches. Any other input fails.
        const DigestInfoPrefix* info = FindDigestInfo(mechanism->mechanism);
        if (info == nullptr) return false;
        SecureBytes digest(info->hashLength);
        if (wholeMessage) {
            MbedDigest::Hash(info->hash, data, dataLen, digest.data());
        } else if (dataLen == info->hashLength) {
            std::memcpy(digest.data(), data, dataLen);
        } else if (dataLen == info->prefixLength + info->hashLength &&
                   std::memcmp(data, info->prefix, info->prefixLength) == 0) {
            std::memcpy(digest.data(), data + info->prefixLength, info->hashLength);
        } else {
            return false;
        }
        // The DigestInfo is rebuilt from the table's prefix, so a supplied prefix and a computed
        // digest lead to the same block.
        payload.assign(info->prefix, info->prefix + info->prefixLength);
        payload.insert(payload.end(), digest.begin(), digest.end());
    }
    SecureBytes block(k);
    if (!pkcs1_add_padding_type1(block.data(), uint32_t(k), payload.data(),
                                 uint32_t(payload.size()))) {
        return false;
    }
    return SoftwarePrivate(block.data(), sig, sigLen);
}

// Left-pads the data with zeros to k bytes and runs the raw private operation; for k = 256 and 200
// bytes of data, 56 zero bytes come first. Data longer than k fails, and a null sig only asks for
// the length k.
bool CP11Obj_RSAPrvKey::Sign_Pad_None(const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig,
                                      CK_ULONG* sigLen, CK_RV* tokenResult) {
    HM_FUNC_TRACE("Sign_Pad_None");
    CSlotContext* slot = GetSlot();
    if (sigLen == nullptr || slot == nullptr || slot->GetToken() == nullptr) return false;
    const CK_ULONG k = GetModulusLen();
    if (k == 0 || dataLen > k || (data == nullptr && dataLen != 0)) return false;
    if (sig == nullptr) {
        *sigLen = k;
        return true;
    }
    SecureBytes block(k, 0);
    if (dataLen) std::memcpy(block.data() + (k - dataLen), data, dataLen);
    // Only the session path compares *sigLen with k; the token path passes sigLen on to the token.
    if (IsOnToken()) {
        return TokenRawCipher(slot->GetToken(), block.data(), CK_ULONG(block.size()), sig, sigLen,
                              tokenResult) == CKR_OK;
    }
    if (*sigLen < k) return false;
    return SoftwarePrivate(block.data(), sig, sigLen);
}

// A token key must offer CKM_RSA_X_509 and receives the input as given, without padding to k. A
// session key left-pads the input to k bytes and needs a non-null out with *outLen of at least k.
bool CP11Obj_RSAPrvKey::Decrypt_Pad_None(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                         CK_ULONG* outLen, CK_RV* tokenResult) {
    HM_FUNC_TRACE("Decrypt_Pad_None");
    CSlotContext* slot = GetSlot();
    if (slot == nullptr || slot->GetToken() == nullptr || outLen == nullptr) return false;
    if (in == nullptr) return false;
    CTokenBase* token = slot->GetToken();
    if (IsOnToken()) {
        if (!token->IsHWMechanism(CKM_RSA_X_509)) return false;
        return TokenRawCipher(token, in, inLen, out, outLen, tokenResult) == CKR_OK;
    }
    const CK_ULONG k = GetModulusLen();
    if (k == 0 || inLen > k || out == nullptr || *outLen < k) return false;
    SecureBytes block(k, 0);
    std::memcpy(block.data() + (k - inLen), in, inLen);
    return SoftwarePrivate(block.data(), out, outLen);
}

// Removes PKCS#1 type-2 padding after a private operation. A token that offers CKM_RSA_PKCS but
// not CKM_RSA_X_509 decrypts and unpads by itself. Otherwise the token, or SoftwarePrivate for a
// session key, returns the raw block and the padding is checked here.
bool CP11Obj_RSAPrvKey::Decrypt_Pad_PKCS(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                         CK_ULONG* outLen, CK_RV* tokenResult) {
    HM_FUNC_TRACE("CRSAKeyObj_Decrypt_Pad_PKCS");
    CSlotContext* slot = GetSlot();
    if (outLen == nullptr || in == nullptr || slot == nullptr || slot->GetToken() == nullptr) {
        return false;
    }
    CTokenBase* token = slot->GetToken();
    const CK_ULONG k = GetModulusLen();
    SecureBytes block;
    if (IsOnToken()) {
        const bool raw = token->IsHWMechanism(CKM_RSA_X_509);
        if (!raw && token->IsHWMechanism(CKM_RSA_PKCS)) {
            return TokenRawCipher(token, in, inLen, out, outLen, tokenResult) == CKR_OK;
        }
        block.assign(inLen, 0);
        CK_ULONG blockLen = inLen;
        // A raw result whose length differs from the input fails, since the block is then read as
        // inLen bytes with its leading byte first.
        if (TokenRawCipher(token, in, inLen, block.data(), &blockLen, tokenResult) != CKR_OK ||
            blockLen != inLen) {
            return false;
        }
    } else {
        // A session key takes only ciphertext of exactly the modulus length.
        if (k == 0 || inLen != k) return false;
        block.assign(k, 0);
        CK_ULONG blockLen = k;
        if (!SoftwarePrivate(in, block.data(), &blockLen)) return false;
    }
    const uint32_t size = uint32_t(block.size());
    // 11 bytes is the smallest type-2 block: 00 02, eight padding bytes, then 00.
    if (size < 11) return false;
    SecureBytes data(size);
    // The leading byte is judged together with the rest, so that no malformed block answers
    // sooner than another.
    const int n = pkcs1_check_padding_type2(data.data(), size, block.data() + 1, size - 1, size);
    if ((block[0] != 0x00) | (n < 0)) return false;
    // There is no length query: a null out fails, and so does an out shorter than the message,
    // leaving *outLen unchanged. An empty message (n = 0) succeeds with *outLen set to 0.
    if (out == nullptr || CK_ULONG(n) > *outLen) return false;
    if (n > 0) std::memcpy(out, data.data(), size_t(n));
    *outLen = CK_ULONG(n);
    return true;
}

// Checks sigLen and the slot's token, logs sizes for a token key, and returns false on every path;
// data and sig are never read.
bool CP11Obj_RSAPrvKey::Sign_SHA_PKCS(const CK_BYTE*, CK_ULONG dataLen, CK_BYTE*,
                                      CK_ULONG* sigLen) {
    HM_FUNC_TRACE("Sign_SHA_PKCS");
    CSlotContext* slot = GetSlot();
    if (sigLen == nullptr || slot == nullptr || slot->GetToken() == nullptr) return false;
    if (IsOnToken()) {
        HM_LOG_INFO("ulSize = %d, ulDataLen = %d\n", int(GetModulusLen()), int(dataLen));
    }
    // Nothing is signed on this path: it must never report a signature it did not make.
    return false;
}

// SM2 decryption exists only on the token, so a session key gives CKR_KEY_HANDLE_INVALID. A null
// input or outLen gives CKR_DATA_INVALID, and a missing slot or token gives CKR_DEVICE_REMOVED.
// The CKA_ID is logged when present, before the token check.
CK_RV CP11Obj_RSAPrvKey::SM2Decrypt(const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                                    CK_ULONG* outLen) {
    HM_FUNC_TRACE("CP11Obj_RSAPrvKey_SM2Decrypt");
    if (in == nullptr || outLen == nullptr) return CKR_DATA_INVALID;
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_DEVICE_REMOVED;
    const CP11ObjAttr* id = GetAttr(CKA_ID);
    if (id != nullptr && id->Length() != 0) {
        HM_LOG_HEX("SM2 exchange ...  ckid", id->Value(), id->Length());
    }
    if (slot->GetToken() == nullptr) return CKR_DEVICE_REMOVED;
    if (!IsOnToken()) return CKR_KEY_HANDLE_INVALID;
    CTokenBase* token = slot->GetToken();
    return WithTokenKey(token,
                        [&] { return token->SM2Decrypt(m_keyIndex, in, inLen, out, outLen); });
}

CK_RV CP11Obj_RSAPrvKey::CheckKeyItem() {
    const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
    // The modulus and public exponent must exist with non-zero length; every failure in this check
    // reports CKR_TEMPLATE_INCONSISTENT.
    if (n == nullptr || n->Length() == 0 || e == nullptr || e->Length() == 0) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    // An empty component would put a broken key on the token; one longer than its place
    // (D: the modulus length, the CRT values: half of it) is no component of that modulus.
    const CK_ULONG k = n->Length();
    // For a 256-byte modulus, D may have up to 256 bytes and each CRT value up to 128. For a
    // 129-byte modulus, (k + 1) / 2 allows 65.
    for (size_t i = 0; i < 6; ++i) {
        const CP11ObjAttr* attr = GetAttr(kComponents[i]);
        if (attr == nullptr || attr->Length() == 0) return CKR_TEMPLATE_INCONSISTENT;
        if (attr->Length() > (i == 0 ? k : (k + 1) / 2)) return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

// Writes an RSA private key to the token. It checks the template, puts N and E into the context,
// and pads the six components to fixed sizes. It then sends them, with the key size in bits (k *
// 8, so 2048 for a 256-byte modulus), to the key slot that ChooseImportIndex picks.
CK_RV CP11Obj_RSAPrvKey::CreateWriteKeyItem() {
    CK_RV rv = CheckKeyItem();
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* n = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* e = GetAttr(CKA_PUBLIC_EXPONENT);
    // Only the public parts go into the context; the private components are sent to the token
    // alone.
    m_rsa.Reset();
    SetModulus(n);
    SetPublicExponent(e);
    const CK_ULONG k = n->Length();
    // Components go to the token at full length: D at the modulus length, the CRT values at
    // half of it, with leading zeros.
    SecureBytes padded[6];
    for (int i = 0; i < 6; ++i) {
        const CP11ObjAttr* attr = GetAttr(kComponents[i]);
        const CK_ULONG full = i == 0 ? k : (k + 1) / 2;
        padded[i].assign(full, 0);
        // CheckKeyItem has already bounded each length by full, so this offset cannot underflow.
        // For example, a 255-byte D in a 256-byte modulus gets one leading zero.
        std::memcpy(padded[i].data() + (full - attr->Length()), attr->Value(), attr->Length());
    }
    CSlotContext* slot = GetSlot();
    if (slot == nullptr) return CKR_GENERAL_ERROR;
    if (slot->GetToken() == nullptr) return CKR_TOKEN_NOT_PRESENT;
    HM_LOG_HEX("improt PRI KEY", n->Value(), n->Length());
    CK_BYTE index = kNoKeyIndex;
    rv = ChooseImportIndex(n, false, &index);
    if (rv != CKR_OK) return rv;
    // The index is recorded before the write and is kept whatever RSAWritePrvKey returns.
    SetKeyIndex(index);
    return slot->GetToken()->RSAWritePrvKey(index, e->Value(), e->Length(), k * 8, n->Value(),
                                            padded[0].data(), padded[1].data(), padded[2].data(),
                                            padded[3].data(), padded[4].data(), padded[5].data());
}

CK_RV CP11Obj_RSAPrvKey::CheckSM2Key() {
    const CP11ObjAttr* point = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* scalar = GetAttr(CKA_PRIVATE_EXPONENT);
    // For SM2, CKA_MODULUS holds the public point and CKA_PRIVATE_EXPONENT the private scalar. The
    // point must be non-empty, while for the scalar only its presence is required.
    if (point == nullptr || point->Length() == 0 || scalar == nullptr) {
        return CKR_TEMPLATE_INCONSISTENT;
    }
    return CKR_OK;
}

// Writes the private scalar and then the public point to the same key slot. The point is written
// only when the scalar write succeeded, and the first failing code is returned.
CK_RV CP11Obj_RSAPrvKey::CreateWriteSM2Key() {
    CK_RV rv = CheckSM2Key();
    if (rv != CKR_OK) return rv;
    const CP11ObjAttr* point = GetAttr(CKA_MODULUS);
    const CP11ObjAttr* scalar = GetAttr(CKA_PRIVATE_EXPONENT);
    CSlotContext* slot = GetSlot();
    // A missing slot gives CKR_SLOT_ID_INVALID and a missing token CKR_DEVICE_REMOVED, unlike the
    // RSA import's codes.
    if (slot == nullptr) return CKR_SLOT_ID_INVALID;
    CTokenBase* token = slot->GetToken();
    if (token == nullptr) return CKR_DEVICE_REMOVED;
    HM_LOG_HEX("improt PRI KEY", point->Value(), point->Length());
    // The private scalar is key material: only its length is logged.
    HM_LOG_INFO("improt PRI D: %lu bytes", static_cast<unsigned long>(scalar->Length()));
    CK_BYTE index = kNoKeyIndex;
    rv = ChooseImportIndex(point, true, &index);
    if (rv != CKR_OK) return rv;
    SetKeyIndex(index);
    rv = token->SM2WritePrvKey(index, scalar->Value(), scalar->Length());
    return rv == CKR_OK ? token->SM2WritePubKey(index, point->Value(), point->Length()) : rv;
}

// The private values never stay in the object (nor in its block), whatever the write's result
// (SetAttr wipes them).
void CP11Obj_RSAPrvKey::DropSentKey() {
    CP11AsymKeyObj::DropSentKey();
    // Attributes the object lacks are skipped; each present component is set to empty.
    for (CK_ATTRIBUTE_TYPE type : kComponents)
        if (GetAttr(type) != nullptr) SetAttr(type, nullptr, 0);
}
