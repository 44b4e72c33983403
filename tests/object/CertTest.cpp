// Certificate objects from fixture RSA and SM2 certificates (made once with the openssl command
// line, see fixtures/make-fixtures.sh).
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>

#include "TestSlot.h"
#include "crypto/MbedCrypto.h"
#include "object/CP11Obj_Cert.h"
#include "object/CP11Obj_Container.h"
#include "object/CP11Obj_RSAPubKey.h"
#include "object/TokenObjectBlock.h"
#include "tests/common/TestBytes.h"

using hmtest::Hex;

namespace {

// A missing fixture gives an empty vector. The first tests assert against that before they use the
// bytes.
std::vector<CK_BYTE> ReadFixture(const std::string& name) {
    std::ifstream in(std::string(OBJ_FIXTURES) + "/" + name, std::ios::binary);
    return std::vector<CK_BYTE>(std::istreambuf_iterator<char>(in), {});
}

std::string ReadText(const std::string& name) {
    const auto bytes = ReadFixture(name);
    return std::string(bytes.begin(), bytes.end());
}

// The DER fields an application hands over with a certificate.
struct CertFields {
    std::vector<CK_BYTE> subject, issuer, serial;
};

// Re-encodes the certificate's subject, issuer and serial number with OpenSSL. These are the bytes
// an application passes as CKA_SUBJECT, CKA_ISSUER and CKA_SERIAL_NUMBER. The serial keeps its
// INTEGER tag and length.
CertFields Decode(const std::vector<CK_BYTE>& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, long(der.size()));
    CertFields f;
    // Each i2d function is called twice. With a null output it returns the encoded length, which
    // sizes the vector. The second call writes through q and advances it. A negative length gives
    // an empty vector.
    auto take = [](int len, auto writer) {
        std::vector<CK_BYTE> out(size_t(len > 0 ? len : 0));
        unsigned char* q = out.data();
        writer(&q);
        return out;
    };
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME* issuer = X509_get_issuer_name(x);
    ASN1_INTEGER* serial = X509_get_serialNumber(x);
    f.subject = take(i2d_X509_NAME(subject, nullptr),
                     [&](unsigned char** q) { i2d_X509_NAME(subject, q); });
    f.issuer =
        take(i2d_X509_NAME(issuer, nullptr), [&](unsigned char** q) { i2d_X509_NAME(issuer, q); });
    f.serial = take(i2d_ASN1_INTEGER(serial, nullptr),
                    [&](unsigned char** q) { i2d_ASN1_INTEGER(serial, q); });
    X509_free(x);
    return f;
}

// Builds a certificate object from a full template. The container name's length counts its
// terminating NUL (strlen(name) + 1), and CKA_TOKEN points at the caller's flag.
std::unique_ptr<CP11Obj_Cert> MakeCert(const std::vector<CK_BYTE>& der, const char* name,
                                       CK_BBOOL* token) {
    auto cert = std::make_unique<CP11Obj_Cert>(1);
    AttachToScopedSlot(*cert);
    EXPECT_EQ(cert->InitDefaultAttrs(), CKR_OK);
    const CertFields f = Decode(der);
    std::vector<CK_ATTRIBUTE> tmpl = {
        {CKA_TOKEN, token, 1},
        {CKA_LABEL, (void*)"cert", 4},
        {CKA_SUBJECT, (void*)f.subject.data(), CK_ULONG(f.subject.size())},
        {CKA_ISSUER, (void*)f.issuer.data(), CK_ULONG(f.issuer.size())},
        {CKA_SERIAL_NUMBER, (void*)f.serial.data(), CK_ULONG(f.serial.size())},
        {CKA_VALUE, (void*)der.data(), CK_ULONG(der.size())},
        {CKA_CONTAINER_NAME, (void*)name, CK_ULONG(strlen(name) + 1)}};
    EXPECT_EQ(cert->CreateModify(tmpl.data(), CK_ULONG(tmpl.size())), CKR_OK);
    return cert;
}

// A key object in the slot that carries the public key and the container name.
void AddKey(ScopedSlot& slot, CK_OBJECT_HANDLE handle, const std::vector<CK_BYTE>& material,
            const char* name, CK_BBOOL encrypt, CK_ULONG keyType) {
    // The key material goes into CKA_MODULUS even for SM2, and CKA_KEY_TYPE tells the two kinds
    // apart. The tests vary the container name and CKA_ENCRYPT to steer which key the certificate
    // matches.
    auto* key = new CP11Obj_RSAPubKey(1);
    AttachToScopedSlot(*key);
    ASSERT_EQ(key->InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE tmpl[] = {{CKA_MODULUS, (void*)material.data(), CK_ULONG(material.size())},
                           {CKA_CONTAINER_NAME, (void*)name, CK_ULONG(strlen(name) + 1)},
                           {CKA_ENCRYPT, &encrypt, 1},
                           {CKA_KEY_TYPE, &keyType, sizeof(keyType)}};
    // An ASSERT in a void helper returns from it on failure, so the key is then never added to the
    // slot.
    ASSERT_EQ(key->ApplyTemplate(tmpl, 4), CKR_OK);
    slot.AddObject(handle, key);
}

}  // namespace

TEST(ObjCert, RsaFixtureFields) {
    const auto der = ReadFixture("rsa_cert.der");
    ASSERT_FALSE(der.empty());
    std::vector<CK_BYTE> key;
    bool isRsa = false, isSm2 = false;
    // CertKeyMaterial extracts the key from the certificate and reports its type. For RSA the key
    // is the modulus, which is checked against the fixture and against the mbed TLS parse.
    ASSERT_TRUE(
        CP11Obj_Cert::CertKeyMaterial(der.data(), CK_ULONG(der.size()), &key, &isRsa, &isSm2));
    EXPECT_TRUE(isRsa);
    EXPECT_FALSE(isSm2);
    EXPECT_EQ(key, Hex(ReadText("rsa_modulus.hex")));
    std::vector<CK_BYTE> viaMbed;
    ASSERT_TRUE(MbedCertRsaModulus(der.data(), der.size(), &viaMbed));
    EXPECT_EQ(viaMbed, key);

    CK_BBOOL session = CK_FALSE;
    auto cert = MakeCert(der, "c1", &session);
    const CertFields f = Decode(der);
    // Each buffer is at least as large as its value. GetAttributeValue sets every ulValueLen to
    // the real length, and the vectors are cut to it.
    std::vector<CK_BYTE> subject(200), issuer(200), serial(20), value(der.size());
    CK_ATTRIBUTE get[] = {{CKA_SUBJECT, subject.data(), 200},
                          {CKA_ISSUER, issuer.data(), 200},
                          {CKA_SERIAL_NUMBER, serial.data(), 20},
                          {CKA_VALUE, value.data(), CK_ULONG(value.size())}};
    ASSERT_EQ(cert->GetAttributeValue(get, 4), CKR_OK);
    subject.resize(get[0].ulValueLen);
    issuer.resize(get[1].ulValueLen);
    serial.resize(get[2].ulValueLen);
    EXPECT_EQ(subject, f.subject);
    EXPECT_EQ(issuer, f.issuer);
    EXPECT_EQ(serial, Hex("02 04 12 34 AB CD"));
    EXPECT_EQ(value, der);
    EXPECT_NE(std::string(subject.begin(), subject.end()).find("RSA Fixture"), std::string::npos);

    // Mode 0 names the container after the SHA-1 of the modulus.
    auto unnamed = MakeCert(der, "", &session);
    // The container name is emptied, so MakeContainerName has to produce one.
    ASSERT_EQ(unnamed->SetAttr(CKA_CONTAINER_NAME, nullptr, 0), CKR_OK);
    ASSERT_EQ(unnamed->MakeContainerName(0), CKR_OK);
    CK_BYTE digest[20];
    MbedDigest::Hash(MbedHashKind::SHA1, key.data(), key.size(), digest);
    char expected[41];
    // Each snprintf writes two uppercase hex digits and a NUL into a 3-byte window. The 20 bytes
    // fill 40 characters, and the last NUL lands at expected[40].
    for (int i = 0; i < 20; ++i) snprintf(expected + 2 * i, 3, "%02X", digest[i]);
    EXPECT_STREQ(reinterpret_cast<const char*>(unnamed->GetAttr(CKA_CONTAINER_NAME)->Value()),
                 expected);
}

TEST(ObjCert, RsaContainerEntryFollowsTheKey) {
    ScopedSlot slot;
    const auto der = ReadFixture("rsa_cert.der");
    const auto modulus = Hex(ReadText("rsa_modulus.hex"));
    CK_BBOOL session = CK_FALSE;
    auto cert = MakeCert(der, "c1", &session);
    EXPECT_EQ(cert->GetContainerIndex(), 0u);                // no key yet
    AddKey(slot, 0x20, modulus, "other", CK_TRUE, CKK_RSA);  // other container: no match
    EXPECT_EQ(cert->GetContainerIndex(), 0u);
    // A key in the same container with CKA_ENCRYPT false gives entry 6.
    AddKey(slot, 0x21, modulus, "c1", CK_FALSE, CKK_RSA);
    EXPECT_EQ(cert->GetContainerIndex(), 6u);
    AddKey(slot, 0x10, modulus, "c1", CK_TRUE, CKK_RSA);  // lower handle walks first
    // With both keys in c1, the key at 0x10 with CKA_ENCRYPT true decides the result: 3 instead of
    // 6.
    EXPECT_EQ(cert->GetContainerIndex(), 3u);
    // CKK_RSA is 0 in PKCS#11.
    EXPECT_EQ(cert->GetKeyType(), 0u);
    EXPECT_TRUE(cert->HasKeyPair());
}

TEST(ObjCert, Sm2FixturePointAndEntry) {
    ScopedSlot slot;
    const auto der = ReadFixture("sm2_cert.der");
    ASSERT_FALSE(der.empty());
    const auto point = Hex(ReadText("sm2_point.hex"));
    ASSERT_EQ(point.size(), 65u);
    std::vector<CK_BYTE> key;
    // isRsa starts true, so the checks below prove that CertKeyMaterial clears it for SM2.
    bool isRsa = true, isSm2 = false;
    ASSERT_TRUE(
        CP11Obj_Cert::CertKeyMaterial(der.data(), CK_ULONG(der.size()), &key, &isRsa, &isSm2));
    EXPECT_FALSE(isRsa);
    EXPECT_TRUE(isSm2);
    EXPECT_EQ(key, point);

    CK_BBOOL session = CK_FALSE;
    auto cert = MakeCert(der, "sm2box", &session);
    // The SM2 point sits in the key's CKA_MODULUS, and the matching name with CKA_ENCRYPT false
    // gives entry 6, as for RSA.
    AddKey(slot, 0x30, point, "sm2box", CK_FALSE, CKK_SM2);
    EXPECT_EQ(cert->GetContainerIndex(), 6u);
    EXPECT_EQ(cert->GetKeyType(), CKK_SM2);
    const CertFields f = Decode(der);
    EXPECT_EQ(f.serial, Hex("02 02 56 78"));
    EXPECT_NE(std::string(f.subject.begin(), f.subject.end()).find("SM2 Fixture"),
              std::string::npos);
    EXPECT_EQ(f.issuer, f.subject);  // self-signed
    // The stored serial number is the same full DER encoding that Decode produced.
    const CP11ObjAttr* serial = cert->GetAttr(CKA_SERIAL_NUMBER);
    EXPECT_EQ(std::vector<CK_BYTE>(serial->Value(), serial->Value() + serial->Length()), f.serial);
    // Mode 0 needs an RSA modulus.
    ASSERT_EQ(cert->SetAttr(CKA_CONTAINER_NAME, nullptr, 0), CKR_OK);
    EXPECT_EQ(cert->MakeContainerName(0), CKR_TEMPLATE_INCONSISTENT);
    EXPECT_EQ(cert->MakeContainerName(1), CKR_OK);
}

TEST(ObjCert, CreationNamesTheContainer) {
    const auto der = ReadFixture("rsa_cert.der");
    struct Case {
        std::vector<CK_ATTRIBUTE> tmpl;
        CK_RV rv;
        std::string name;
    } cases[] = {
        {{{CKA_CONTAINER_NAME, (void*)"c1", 3}}, CKR_OK, "c1"},
        {{{CKA_LABEL, (void*)"abc", 3}}, CKR_OK, "A9993E364706816ABA3E25717850C26C9CD0D89D"},
        {{}, CKR_TEMPLATE_INCOMPLETE, ""},
        {{{CKA_CHECK_VALUE, (void*)"abc", 3}}, CKR_TEMPLATE_INCONSISTENT, ""},
    };
    // A given container name is kept. A label alone gives a generated name of 40 hex digits
    // instead of the label. A template with neither fails as incomplete, and CKA_CHECK_VALUE is
    // refused as inconsistent. Each case uses a new object.
    for (auto& c : cases) {
        CP11Obj_Cert cert(1);
        AttachToScopedSlot(cert);
        ASSERT_EQ(cert.InitDefaultAttrs(), CKR_OK);
        EXPECT_EQ(cert.CreateModify(c.tmpl.data(), CK_ULONG(c.tmpl.size())), c.rv);
        if (c.rv == CKR_OK) {
            EXPECT_EQ(std::string(
                          reinterpret_cast<const char*>(cert.GetAttr(CKA_CONTAINER_NAME)->Value())),
                      c.name);
        }
    }
    // The category is supplementary and read-only.
    CP11Obj_Cert cert(1);
    AttachToScopedSlot(cert);
    ASSERT_EQ(cert.InitDefaultAttrs(), CKR_OK);
    CK_ULONG category = 0;
    CK_ATTRIBUTE get = {CKA_CERTIFICATE_CATEGORY, &category, sizeof(category)};
    EXPECT_EQ(cert.GetAttributeValue(&get, 1), CKR_OK);
    // Writing back the very value just read still fails as read-only.
    EXPECT_EQ(cert.SetAttrs(&get, 1), CKR_ATTRIBUTE_READ_ONLY);
}

TEST(ObjCert, BlockAndLoadRestoreContainerAttributes) {
    ScopedSlot slot;
    const auto der = ReadFixture("rsa_cert.der");
    CK_BBOOL token = CK_TRUE;
    auto cert = MakeCert(der, "c1", &token);
    // This object ID, 0x31, is the value the container refers to further down.
    ASSERT_EQ(cert->SetObjId(0x31), CKR_OK);
    CK_BYTE* block = nullptr;
    CK_ULONG size = 0;
    ASSERT_TRUE(cert->GetObjBlock(&block, &size));
    // The block is copied at once, and the copy is what both loads use.
    std::vector<CK_BYTE> stored(block, block + size);
    CK_ATTRIBUTE found;
    // CKA_TRUSTED and the container name are left out of the block, while CKA_VALUE is stored in
    // full.
    EXPECT_FALSE(FindAttrInBlock(block, size, CKA_TRUSTED, &found));
    EXPECT_FALSE(FindAttrInBlock(block, size, CKA_CONTAINER_NAME, &found));
    ASSERT_TRUE(FindAttrInBlock(block, size, CKA_VALUE, &found));
    EXPECT_EQ(found.ulValueLen, der.size());
    EXPECT_FALSE(cert->IsAttrInBlock(CKA_TRUSTED));
    EXPECT_TRUE(cert->IsAttrInBlock(CKA_VALUE));

    CK_BBOOL untrusted = CK_FALSE;
    CP11Obj_Cert outside(1);
    AttachToScopedSlot(outside);
    ASSERT_EQ(outside.InitDefaultAttrs(), CKR_OK);
    CK_ATTRIBUTE t = {CKA_TRUSTED, &untrusted, 1};
    ASSERT_EQ(outside.ApplyTemplate(&t, 1), CKR_OK);
    // No container is in the slot yet. After the load, CKA_TRUSTED keeps the template's false and
    // the container name is empty.
    ASSERT_EQ(outside.LoadUpdateObject(true, stored.data(), CK_ULONG(stored.size())), CKR_OK);
    EXPECT_EQ(outside.GetAttr(CKA_TRUSTED)->BoolValue(), CK_FALSE);
    EXPECT_EQ(outside.GetAttr(CKA_CONTAINER_NAME)->Length(), 0u);

    auto* container = new CP11Obj_Container(1);
    AttachToScopedSlot(*container);
    ASSERT_EQ(container->InitDefaultAttrs(), CKR_OK);
    // Byte 8 of the 24-byte value is set to 0x31, the same value as the certificate's object ID.
    CK_BYTE value[24] = {0};
    value[8] = 0x31;  // entry 3
    CK_ATTRIBUTE cv[] = {{CKA_VALUE, value, 24}, {CKA_CONTAINER_NAME, (void*)"c1", 3}};
    ASSERT_EQ(container->ApplyTemplate(cv, 2), CKR_OK);
    slot.AddObject(0x100, container);
    CP11Obj_Cert inside(1);
    AttachToScopedSlot(inside);
    ASSERT_EQ(inside.InitDefaultAttrs(), CKR_OK);
    ASSERT_EQ(inside.ApplyTemplate(&t, 1), CKR_OK);
    // With that container, named c1, in the slot, loading the same block turns CKA_TRUSTED to true
    // over the template's false and restores the name c1.
    ASSERT_EQ(inside.LoadUpdateObject(true, stored.data(), CK_ULONG(stored.size())), CKR_OK);
    EXPECT_EQ(inside.GetAttr(CKA_TRUSTED)->BoolValue(), CK_TRUE);
    EXPECT_STREQ(reinterpret_cast<const char*>(inside.GetAttr(CKA_CONTAINER_NAME)->Value()), "c1");
}
