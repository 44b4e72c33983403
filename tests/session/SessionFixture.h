// A slot with the session test token and a session manager over the process's slot list;
// objects are added under handles the test picks, as the slot would hand them out.
#pragma once

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include "SessionToken.h"
#include "object/CKeyObject.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "p11/VZCSP11Env.h"
#include "session/CP11SessionManager.h"
#include "slot/CSlot.h"
#include "tests/object/FakeStore.h"

using Bytes = std::vector<CK_BYTE>;
using Template = std::vector<CK_ATTRIBUTE>;

inline CK_BBOOL g_true = CK_TRUE;
inline CK_BBOOL g_false = CK_FALSE;

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline Bytes HexBytes(const char* hex) {
    Bytes out;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        out.push_back(CK_BYTE(std::stoul(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

// An OpenSSL RSA key and its parts.
struct RsaKeyPair {
    Pkey pkey;
    Bytes n, e, d, p, q, dp, dq, qp;

    explicit RsaKeyPair(unsigned bits) : pkey(EVP_RSA_gen(bits)) {
        n = Param(OSSL_PKEY_PARAM_RSA_N);
        e = Param(OSSL_PKEY_PARAM_RSA_E);
        d = Param(OSSL_PKEY_PARAM_RSA_D);
        p = Param(OSSL_PKEY_PARAM_RSA_FACTOR1);
        q = Param(OSSL_PKEY_PARAM_RSA_FACTOR2);
        dp = Param(OSSL_PKEY_PARAM_RSA_EXPONENT1);
        dq = Param(OSSL_PKEY_PARAM_RSA_EXPONENT2);
        qp = Param(OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    }
    Bytes Param(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(pkey.get(), name, &bn);
        Bytes out(size_t(BN_num_bytes(bn)));
        BN_bn2bin(bn, out.data());
        BN_free(bn);
        return out;
    }
    Template Public() {
        return {{CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())}};
    }
    Template Private() {
        return {{CKA_MODULUS, n.data(), CK_ULONG(n.size())},
                {CKA_PUBLIC_EXPONENT, e.data(), CK_ULONG(e.size())},
                {CKA_PRIVATE_EXPONENT, d.data(), CK_ULONG(d.size())},
                {CKA_PRIME_1, p.data(), CK_ULONG(p.size())},
                {CKA_PRIME_2, q.data(), CK_ULONG(q.size())},
                {CKA_EXPONENT_1, dp.data(), CK_ULONG(dp.size())},
                {CKA_EXPONENT_2, dq.data(), CK_ULONG(dq.size())},
                {CKA_COEFFICIENT, qp.data(), CK_ULONG(qp.size())}};
    }
    // One PKCS#1 v1.5 operation (decrypt, sign ...); empty when OpenSSL refuses the input.
    using Init = int (*)(EVP_PKEY_CTX*);
    using Op = int (*)(EVP_PKEY_CTX*, unsigned char*, size_t*, const unsigned char*, size_t);
    Bytes Pkcs1(Init init, Op op, const Bytes& in, int padding = RSA_PKCS1_PADDING) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pkey.get(), nullptr);
        init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
        Bytes out(n.size());
        size_t len = out.size();
        if (op(ctx, out.data(), &len, in.data(), in.size()) != 1) len = 0;
        EVP_PKEY_CTX_free(ctx);
        out.resize(len);
        return out;
    }
    Bytes Decrypt(const Bytes& ct) const { return Pkcs1(EVP_PKEY_decrypt_init, EVP_PKEY_decrypt, ct); }
    Bytes SignSha256(const Bytes& msg) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        size_t len = n.size();
        Bytes sig(len);
        EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, pkey.get());
        EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
        EVP_MD_CTX_free(ctx);
        sig.resize(len);
        return sig;
    }
};

class SessionTest : public ::testing::Test {
protected:
    static constexpr CK_SLOT_ID kSlot = 1;

    SessionTest() : manager(Slots()) {
        auto slot = std::make_unique<CSlot>(kSlot);
        m_slot = slot.get();
        m_slot->SetToken(&token);
        m_slot->SetStore(&store);
        m_slot->SetTokenPresent(true, true);
        Slots()->AttachSlot(std::move(slot));
        session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    ~SessionTest() override { Slots()->DetachSlot(kSlot); }

    static CSlotManager* Slots() { return VZCSP11Env::GetInstance()->GetSlotManager(); }
    CSlot* slot() { return m_slot; }

    std::shared_ptr<CP11Session> Open(CK_FLAGS flags, CK_SESSION_HANDLE* handle = nullptr) {
        CK_SESSION_HANDLE h = 0;
        EXPECT_EQ(manager.CreateSession(kSlot, flags, &h), CKR_OK);
        if (handle != nullptr) *handle = h;
        return manager.GetSession(h);
    }

    // Adds a new object of the class with its defaults and the template; returns its handle.
    template <class Obj>
    CK_OBJECT_HANDLE Add(const Template& tmpl) {
        auto obj = std::make_unique<Obj>(kSlot);
        EXPECT_EQ(obj->InitDefaultAttrs(), CKR_OK);
        EXPECT_EQ(obj->ApplyTemplate(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
        return AddObject(obj.release());
    }
    CK_OBJECT_HANDLE AddObject(CP11ObjBase* obj) {
        const CK_OBJECT_HANDLE h = m_nextHandle++;
        m_slot->AddObject(h, obj);
        return h;
    }
    // A session secret key of the class with the value.
    template <class Key>
    CK_OBJECT_HANDLE AddSecret(const Bytes& value, Template extra = {}) {
        extra.push_back({CKA_VALUE, const_cast<CK_BYTE*>(value.data()), CK_ULONG(value.size())});
        return Add<Key>(extra);
    }
    void Destroy(CK_OBJECT_HANDLE h) {
        auto& list = m_slot->GetObjList();
        delete list.at(h);
        list.erase(h);
    }

    SessionToken token;
    FakeStore store;
    CP11SessionManager manager;
    std::shared_ptr<CP11Session> session;

private:
    CSlot* m_slot = nullptr;
    CK_OBJECT_HANDLE m_nextHandle = 0x100;
};

// Runs a call with the output-length protocol: length query, then the call itself.
template <class Call>
CK_RV CallForBytes(Call call, Bytes* out) {
    CK_ULONG len = 0;
    CK_RV rv = call(nullptr, &len);
    if (rv != CKR_OK) return rv;
    out->assign(len + 1, 0);  // never a null buffer: that would be another length query
    rv = call(out->data(), &len);
    if (rv == CKR_OK) out->resize(len);
    return rv;
}
