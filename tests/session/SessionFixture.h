// A slot with the session test token and a session manager over the process's slot list;
// objects are added under handles the test picks, as the slot would hand them out.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <list>
#include <memory>
#include <vector>

#include "SessionToken.h"
#include "object/CKeyObject.h"
#include "object/CP11Obj_RSAPrvKey.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "p11/VZCSP11Env.h"
#include "session/CP11SessionManager.h"
#include "slot/CSlot.h"
#include "tests/common/FakeStore.h"
#include "tests/common/RsaTestKey.h"
#include "tests/common/SlotTestPeer.h"

using Bytes = std::vector<CK_BYTE>;
using Template = std::vector<CK_ATTRIBUTE>;

inline CK_BBOOL g_true = CK_TRUE;
inline CK_BBOOL g_false = CK_FALSE;

using hmtest::Pkey;

inline Bytes HexBytes(const char* hex) {
    Bytes out;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        out.push_back(CK_BYTE(std::stoul(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

// An OpenSSL RSA key and its parts.
struct RsaKeyPair : hmtest::RsaTestKey {
    using RsaTestKey::RsaTestKey;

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
        auto slot = std::make_unique<CSlot>(kSlot, CSlot::BorrowedParts{&token, &store});
        m_slot = slot.get();
        Slots()->AttachSlot(std::move(slot));
        session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    }
    ~SessionTest() override { Slots()->DetachSlot(kSlot); }

    static CSlotManager* Slots() { return VZCSP11Env::GetInstance()->GetSlotManager(); }
    CSlot* slot() { return m_slot; }
    void SetLoginState(CSlot::LoginState state) { SlotTestPeer::SetLoginState(*m_slot, state); }
    void LendStore(CStoreBase* other) { SlotTestPeer::LendStore(*m_slot, other); }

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
        SlotTestPeer::AddObject(*m_slot, h, obj);
        return h;
    }
    // A session secret key of the class with the value.
    template <class Key>
    CK_OBJECT_HANDLE AddSecret(const Bytes& value, Template extra = {}) {
        extra.push_back({CKA_VALUE, const_cast<CK_BYTE*>(value.data()), CK_ULONG(value.size())});
        return Add<Key>(extra);
    }
    // An on-token key object of the class at the token key index.
    template <class Obj>
    CK_OBJECT_HANDLE AddTokenKey(CK_BYTE index, Template tmpl) {
        tmpl.push_back({CKA_TOKEN, &g_true, 1});
        tmpl.push_back({CKA_KEY_INDEX, &m_indexes.emplace_back(index), 1});
        const CK_OBJECT_HANDLE h = Add<Obj>(tmpl);
        static_cast<Obj*>(slot()->GetObject(h))->SetKeyIndex(index);
        return h;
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
    std::list<CK_BYTE> m_indexes;  // the key indexes the templates point at, never moved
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
