// A token for the object, store, slot, session and p11 tests: records what the objects ask of
// it and answers from small tables; a software RSA key plays the on-token private key for raw
// operations.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "crypto/MbedCrypto.h"
#include "runtime/pkcs11_vendor.h"
#include "tests/common/TokenStub.h"

class FakeToken : public TokenStub {
public:
    FakeToken() : TokenStub("fake") {}

    struct SignCall {
        CK_MECHANISM_TYPE mechanism;
        CK_BYTE keyIndex;
        std::vector<CK_BYTE> data;
        bool wholeMessage;
    };

    std::set<CK_MECHANISM_TYPE> hwMechanisms;
    // Lists the mechanisms as hardware mechanisms of the token.
    void SetHwMechanisms(std::set<CK_MECHANISM_TYPE> types) {
        hwMechanisms = types;
        m_mechanisms.clear();
        for (CK_MECHANISM_TYPE t : types) m_mechanisms[t] = CK_MECHANISM_INFO{512, 2048, CKF_HW};
    }
    std::map<CK_BYTE, std::pair<std::vector<CK_BYTE>, std::vector<CK_BYTE>>> rsaPublic;
    std::map<CK_BYTE, std::vector<CK_BYTE>> sm2Public;
    std::vector<SignCall> signCalls;
    std::vector<std::vector<CK_BYTE>> rawInputs;
    std::vector<CK_BYTE> lastWrittenIndex;
    int rsaPrvWrites = 0;
    int sm2Writes = 0;
    int cipherCalls = 0;
    CK_RV sm2WriteResult = CKR_OK;
    MbedRsa* rawKey = nullptr;  // private key behind RSAPrvRawCipher
    // The key check asks the slots above (rsaPublic, sm2Public) as the token would be asked;
    // otherwise every slot holds whatever key an object names.
    bool checkKeySlots = false;
    CK_RV ConfirmKey(KeyHalfKind kind, CK_BYTE index, const CK_BYTE* half, CK_ULONG length) override {
        return checkKeySlots ? CTokenBase::ConfirmKey(kind, index, half, length)
                             : TokenStub::ConfirmKey(kind, index, half, length);
    }

    CK_RV GetMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) override {
        if (hwMechanisms.count(type) == 0) return CKR_MECHANISM_INVALID;
        *info = CK_MECHANISM_INFO{512, 2048, CKF_HW};
        return CKR_OK;
    }
    CK_BYTE GetMaxKeyIndex(CK_MECHANISM_TYPE) override { return 8; }
    // What the public-key reads answer for a key slot without such a key, and what the key
    // check's read answers then. The display token's driver answers the first CKR_DEVICE_ERROR
    // whether the token refused or the exchange broke; the second tells them apart
    // (CKR_KEY_HANDLE_INVALID, CKR_DEVICE_ERROR).
    CK_RV missingKeyRead = CKR_KEY_HANDLE_INVALID;
    CK_RV missingKeyHalf = CKR_KEY_HANDLE_INVALID;
    CK_RV ReadKeyHalf(KeyHalfKind kind, CK_BYTE index, std::vector<CK_BYTE>* half) override {
        const bool held = kind == KeyHalfKind::Sm2 ? sm2Public.count(index) != 0
                                                   : rsaPublic.count(index) != 0;
        return held ? TokenStub::ReadKeyHalf(kind, index, half) : missingKeyHalf;
    }
    CK_RV RSAReadPubKey(CK_BYTE index, CK_BYTE* mod, CK_ULONG* modLen, CK_BYTE* exp,
                        CK_ULONG* expLen, CK_BYTE) override {
        auto it = rsaPublic.find(index);
        if (it == rsaPublic.end()) return missingKeyRead;
        *modLen = Copy(it->second.first, mod);
        *expLen = Copy(it->second.second, exp);
        return CKR_OK;
    }
    CK_RV SM2ReadPubKey(CK_BYTE index, CK_BYTE* point, CK_ULONG* pointLen, CK_BYTE*,
                        CK_ULONG* secondLen) override {
        auto it = sm2Public.find(index);
        if (it == sm2Public.end()) return missingKeyRead;
        *pointLen = Copy(it->second, point);
        if (secondLen) *secondLen = 0;
        return CKR_OK;
    }
    CK_RV RSASign(const CK_MECHANISM* mechanism, CK_BYTE keyIndex, CK_ULONG sigLen,
                  const CK_BYTE* data, CK_ULONG dataLen, CK_BYTE* sig, CK_ULONG* sigLenOut,
                  bool whole) override {
        signCalls.push_back(
            {mechanism->mechanism, keyIndex, std::vector<CK_BYTE>(data, data + dataLen), whole});
        if (sig != nullptr) std::fill(sig, sig + sigLen, 0x5A);
        *sigLenOut = sigLen;
        return CKR_OK;
    }
    CK_RV RSAPrvRawCipher(CK_BYTE, const CK_BYTE* in, CK_ULONG inLen, CK_BYTE* out,
                          CK_ULONG* outLen) override {
        rawInputs.emplace_back(in, in + inLen);
        if (rawKey == nullptr || inLen != rawKey->Length()) return CKR_DEVICE_ERROR;
        if (rawKey->Private(in, out) != 0) return CKR_DEVICE_ERROR;
        *outLen = inLen;
        return CKR_OK;
    }
    CK_RV RSAWritePrvKey(CK_BYTE index, const CK_BYTE*, CK_ULONG, CK_ULONG, const CK_BYTE*,
                         const CK_BYTE*, const CK_BYTE*, const CK_BYTE*, const CK_BYTE*,
                         const CK_BYTE*, const CK_BYTE*) override {
        ++rsaPrvWrites;
        lastWrittenIndex.push_back(index);
        return CKR_OK;
    }
    CK_RV SM2WritePubKey(CK_BYTE index, const CK_BYTE* point, CK_ULONG length) override {
        ++sm2Writes;
        lastWrittenIndex.push_back(index);
        if (sm2WriteResult == CKR_OK) sm2Public[index].assign(point, point + length);
        return sm2WriteResult;
    }
    CK_RV SM2WritePrvKey(CK_BYTE index, const CK_BYTE*, CK_ULONG) override {
        ++sm2Writes;
        lastWrittenIndex.push_back(index);
        return sm2WriteResult;
    }
    CK_RV SM2Encrypt(CK_BYTE, const CK_BYTE*, const CK_BYTE*, CK_ULONG, CK_BYTE*,
                     CK_ULONG*) override {
        ++cipherCalls;
        return CKR_OK;
    }
    CK_RV SM2Decrypt(CK_BYTE, const CK_BYTE*, CK_ULONG, CK_BYTE*, CK_ULONG*) override {
        ++cipherCalls;
        return CKR_OK;
    }
    CK_RV SM2Verify(CK_BYTE, const CK_BYTE*, CK_ULONG, const CK_BYTE*, CK_ULONG) override {
        ++cipherCalls;
        return CKR_OK;
    }
    // The symmetric "token ciphers" XOR the data with the first key byte.
    CK_RV SSF33EcbCrypt(CK_BYTE, const CK_BYTE* key, CK_ULONG, const CK_BYTE* in, CK_BYTE* out,
                        CK_ULONG length, CK_BYTE, CK_BYTE) override {
        return Xor(key, in, out, length);
    }
    CK_RV SCB2EcbCrypt(CK_BYTE, const CK_BYTE* key, CK_ULONG, const CK_BYTE* in, CK_BYTE* out,
                       CK_ULONG length, CK_BYTE, CK_BYTE) override {
        return Xor(key, in, out, length);
    }
    CK_RV SSF33CbcEncrypt(CK_BYTE, const CK_BYTE* key, CK_ULONG, CK_BYTE*, CK_BYTE* in,
                          CK_BYTE* out, CK_ULONG length) override {
        return Xor(key, in, out, length);
    }
    CK_RV SCB2CbcEncrypt(CK_BYTE, const CK_BYTE* key, CK_ULONG, CK_BYTE*, CK_BYTE* in, CK_BYTE* out,
                         CK_ULONG length) override {
        return Xor(key, in, out, length);
    }

private:
    static CK_ULONG Copy(const std::vector<CK_BYTE>& v, CK_BYTE* out) {
        std::copy(v.begin(), v.end(), out);
        return CK_ULONG(v.size());
    }
    CK_RV Xor(const CK_BYTE* key, const CK_BYTE* in, CK_BYTE* out, CK_ULONG length) {
        ++cipherCalls;
        if (length % 16 != 0) return CKR_DATA_LEN_RANGE;
        for (CK_ULONG i = 0; i < length; ++i) out[i] = CK_BYTE(in[i] ^ key[0]);
        return CKR_OK;
    }
};
