// An operation of a session goes on only with the object its key handle named when it started.
// When the key is destroyed and another key takes its handle (another process did it, and a
// sync or a reload brought it here), the next step ends the operation with
// CKR_KEY_HANDLE_INVALID and the other key is never used: not sent to the token, not used in
// software.
#include <functional>
#include <string>
#include <vector>

#include "SessionFixture.h"
#include "object/CAESKeyObj.h"
#include "runtime/pkcs11_vendor.h"

namespace {

class OperationKeyTest : public SessionTest {
protected:
    OperationKeyTest() {
        SetLoginState(CSlot::LOGIN_USER);
        token.SetHwMechanisms({CKM_RSA_PKCS, CKM_SHA256_RSA_PKCS, CKM_RSA_PKCS_KEY_PAIR_GEN});
    }

    // The object under `from` goes under `to`, in place of the one there.
    void MoveUnder(CK_OBJECT_HANDLE from, CK_OBJECT_HANDLE to) {
        auto& list = slot()->GetObjList();
        CP11ObjBase* moved = list.at(from);
        list.erase(from);
        Destroy(to);
        SlotTestPeer::AddObject(*slot(), to, moved);
    }

    CK_KEY_TYPE m_sm2 = CKK_SM2;
};

// One operation: its start with a key, a step, and what the token or the key has done so far.
struct Row {
    const char* name;
    CK_OBJECT_HANDLE key = 0, other = 0;  // other: a key of the same kind
    std::function<CK_RV(CK_OBJECT_HANDLE)> start;
    std::function<CK_RV()> step;
    std::function<size_t()> reached;
    CK_RV kept;  // the step's answer with the key it started with
};

TEST_F(OperationKeyTest, AStepWithAnotherObjectUnderTheHandleEndsTheOperation) {
    RsaKeyPair rsaA(1024), rsaB(1024);
    const Bytes data = {'p', 'a', 'y', ' ', '1', '0', '0'};
    Bytes point(65, 0x21);
    point[0] = 0x04;
    CK_MECHANISM sha = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sm2 = {CKM_SM2_CRYPT, nullptr, 0};
    CK_MECHANISM ecb = {CKM_AES_ECB, nullptr, 0};
    Bytes out(512);
    CK_ULONG outLen = 0;
    size_t enciphered = 0;  // bytes the session-key cipher put out
    auto rsaTemplate = [](const RsaKeyPair& k) {
        return Template{{CKA_MODULUS, const_cast<CK_BYTE*>(k.n.data()), CK_ULONG(k.n.size())},
                        {CKA_PUBLIC_EXPONENT, const_cast<CK_BYTE*>(k.e.data()), CK_ULONG(k.e.size())}};
    };
    const Bytes signedByA = rsaA.SignSha256(data), signedByB = rsaB.SignSha256(data);

    for (const bool replaced : {false, true}) {
        std::vector<Row> rows;
        rows.push_back({"on-token signature", AddTokenKey<CP11Obj_RSAPrvKey>(2, rsaTemplate(rsaA)),
                        AddTokenKey<CP11Obj_RSAPrvKey>(3, rsaTemplate(rsaB)),
                        [&](CK_OBJECT_HANDLE k) { return session->SignInit(*slot(), &sha, k); },
                        [&] {
                            outLen = out.size();
                            return session->Sign(*slot(), data.data(), data.size(), out.data(),
                                                 &outLen, true);
                        },
                        [&] { return token.signCalls.size(); }, CKR_OK});
        const Template sm2Pub = {{CKA_KEY_TYPE, &m_sm2, sizeof m_sm2},
                                 {CKA_MODULUS, point.data(), CK_ULONG(point.size())}};
        rows.push_back({"on-token SM2 encryption", AddTokenKey<CP11Obj_RSAPubKey>(4, sm2Pub),
                        AddTokenKey<CP11Obj_RSAPubKey>(5, sm2Pub),
                        [&](CK_OBJECT_HANDLE k) { return session->EncryptInit(*slot(), &sm2, k); },
                        [&] {
                            outLen = out.size();
                            return session->Encrypt(*slot(), data.data(), data.size(), out.data(),
                                                    &outLen);
                        },
                        [&] { return size_t(token.cipherCalls); }, CKR_OK});
        rows.push_back({"session-key cipher", AddSecret<CAESKeyObj>(Bytes(16, 0x11)),
                        AddSecret<CAESKeyObj>(Bytes(16, 0x22)),
                        [&](CK_OBJECT_HANDLE k) { return session->EncryptInit(*slot(), &ecb, k); },
                        [&] {
                            outLen = out.size();
                            const CK_RV rv = session->EncryptUpdate(*slot(), Bytes(16, 0).data(),
                                                                    16, out.data(), &outLen);
                            if (rv == CKR_OK) enciphered += outLen;
                            return rv;
                        },
                        [&] { return enciphered; }, CKR_OK});
        rows.push_back({"software verification", Add<CP11Obj_RSAPubKey>(rsaTemplate(rsaA)),
                        Add<CP11Obj_RSAPubKey>(rsaTemplate(rsaB)),
                        [&](CK_OBJECT_HANDLE k) { return session->VerifyInit(*slot(), &sha, k); },
                        // Each key's own signature: a step with B's key verifies B's.
                        [&, replaced] {
                            const Bytes& sig = replaced ? signedByB : signedByA;
                            return session->Verify(*slot(), data.data(), data.size(), sig.data(),
                                                   sig.size());
                        },
                        [] { return size_t(0); }, CKR_OK});
        for (Row& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (replaced ? ", replaced" : ", kept"));
            // The other key ready for use, as another session's start leaves it.
            session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            ASSERT_EQ(row.start(row.other), CKR_OK);
            session = Open(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            outLen = 0;
            ASSERT_EQ(row.start(row.key), CKR_OK);
            const size_t before = row.reached();
            if (replaced) MoveUnder(row.other, row.key);
            const CK_RV rv = row.step();
            if (replaced) {
                EXPECT_EQ(rv, CKR_KEY_HANDLE_INVALID);
                EXPECT_EQ(row.reached(), before) << "the other key was used";
                EXPECT_EQ(session->GetOperationFlags(), 0u) << "the operation goes on";
            } else {
                EXPECT_EQ(rv, row.kept);
            }
            for (CK_OBJECT_HANDLE h : {row.key, row.other}) {
                if (slot()->GetObject(h) != nullptr) Destroy(h);
            }
        }
    }
}

}  // namespace
