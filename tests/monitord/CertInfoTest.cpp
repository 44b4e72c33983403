// Certificate decoding over certificates that OpenSSL makes at test time, and the validity
// texts over a table of times.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "monitord/VZCertInfo.h"
#include "tests/common/CertFactory.h"

using hm::CertTextForm;
using hm::VZCertInfo;
using testcerts::CertSpec;
using testcerts::KeyKind;

namespace {

// Every certificate here carries type "sig" and number 2, in agent form unless another is given.
VZCertInfo Decode(const CertSpec& spec, CertTextForm form = CertTextForm::Agent) {
    return VZCertInfo(testcerts::MakeCert(spec), "sig", 2, form);
}

TEST(CertInfo, RsaCertificateFields) {
    CertSpec spec;
    spec.notBefore = "991231160000Z";
    spec.notAfter = "291231235959Z";
    const VZCertInfo info = Decode(spec);
    // The default spec gives an RSA key with a 256-byte modulus; an RSA key leaves the hex public
    // key empty.
    ASSERT_TRUE(info.isDecoded());
    EXPECT_EQ(info.getModuleLen(), 256);
    EXPECT_EQ(info.getCertModule(), "256");
    EXPECT_EQ(info.getPubkey(), "");
    EXPECT_EQ(info.getSerialNumber().value_or("?"), "1234ABCD");
    EXPECT_EQ(info.getVersion().value_or("?"), "V3");
    EXPECT_EQ(info.getCertName(), "/C=CN/O=Bank/CN=Alice");
    EXPECT_EQ(info.getSubjectName(), "Alice");
    EXPECT_EQ(info.getSubjectDetailName(), "C=CN, O=Bank, CN=Alice");
    EXPECT_EQ(info.getIssureName(), "Bank CA");
    // Agent form adds eight to the hour without carrying into the day: 16:00 shows as 24:00 and
    // 23:59:59 as 31:59:59 on the same date.
    EXPECT_EQ(info.getNotBefore(), "1999.12.31 24:00:00");
    EXPECT_EQ(info.getNotAfter(), "2029.12.31 31:59:59");
    EXPECT_EQ(info.getCertType(), "sig");
    EXPECT_EQ(info.getCertNum(), 2);

    const VZCertInfo tool = Decode(spec, CertTextForm::Tool);
    EXPECT_EQ(tool.getNotBefore(), "1999-12-31");
    EXPECT_EQ(tool.getNotAfter(), "2029-12-31");
}

// An SM2 key shows its 65-byte point in hex, its length as the module; other keys that are
// not RSA show neither.
TEST(CertInfo, KeyKindsTable) {
    const struct {
        const char* what;
        KeyKind key;
        const char* module;
        size_t hexLength;
        const char* hexStart;
    } cases[] = {
        {"SM2", KeyKind::Sm2, "65", 65 * 3 - 1, "04 "},
        {"P-256", KeyKind::P256, "0", 0, ""},
    };
    for (const auto& c : cases) {
        CertSpec spec;
        spec.key = c.key;
        const VZCertInfo info = Decode(spec);
        EXPECT_EQ(info.getCertModule(), c.module) << c.what;
        const std::string& hex = info.getPubkey();
        EXPECT_EQ(hex.size(), c.hexLength) << c.what;
        EXPECT_EQ(hex.substr(0, 3), c.hexStart) << c.what;
        if (!hex.empty()) {
            EXPECT_NE(hex.back(), ' ') << c.what;
        }
    }
}

// The subject's name is its common name, or its last entry without one; UTF-8 and long
// entries are kept whole.
TEST(CertInfo, SubjectNamesTable) {
    const std::string c(255, 'c'), o(255, 'o'), ou(255, 'u'), cn(255, 'n');
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> subject;
        std::string name;
        std::string detail;
    } cases[] = {
        {"no common name", {{"C", "CN"}, {"O", "Bank"}}, "Bank", "C=CN, O=Bank, "},
        {"Chinese common name", {{"CN", "张三"}}, "张三", "CN=张三"},
        {"long entries", {{"C", c}, {"O", o}, {"OU", ou}, {"CN", cn}}, cn,
         "C=" + c + ", O=" + o + ", OU=" + ou + ", CN=" + cn},
    };
    for (const auto& k : cases) {
        CertSpec spec;
        spec.subject = k.subject;
        const VZCertInfo info = Decode(spec);
        EXPECT_EQ(info.getSubjectName(), k.name) << k.what;
        EXPECT_EQ(info.getSubjectDetailName(), k.detail) << k.what;
    }
}

TEST(CertInfo, AVersionOneCertificateHasNoVersion) {
    CertSpec spec;
    // Version field 0 marks an X.509 v1 certificate, which yields no version text.
    spec.version = 0;
    EXPECT_FALSE(Decode(spec).getVersion().has_value());
}

TEST(CertInfo, GeneralizedTimeReadsFourDigitYears) {
    CertSpec spec;
    spec.notAfter = "20510630120000Z";
    // 12:00 plus eight gives 20:00; the tool form drops leading zeros from month and day.
    EXPECT_EQ(Decode(spec).getNotAfter(), "2051.06.30 20:00:00");
    EXPECT_EQ(Decode(spec, CertTextForm::Tool).getNotAfter(), "2051-6-30");
}

TEST(CertInfo, NotACertificate) {
    // Bytes that don't parse as a certificate, and an empty buffer, both leave the info undecoded,
    // with module "0" and no serial.
    const VZCertInfo info({0x30, 0x03, 0x02, 0x01, 0x01}, "exh", 1);
    EXPECT_FALSE(info.isDecoded());
    EXPECT_EQ(info.getCertModule(), "0");
    EXPECT_FALSE(info.getSerialNumber().has_value());
    const VZCertInfo empty({}, "exh", 1);
    EXPECT_FALSE(empty.isDecoded());
}

TEST(CertTimeText, Table) {
    struct Case {
        const char* digits;
        bool generalized;
        const char* agent;
        const char* tool;
    };
    // Two-digit years below 50 read as 20xx and from 50 as 19xx; UTC time needs 12 digits and
    // generalized time 14, and any other count or a month outside 1 to 12 gives empty text in both
    // forms.
    const Case cases[] = {
        {"491231160000Z", false, "2049.12.31 24:00:00", "2049-12-31"},
        {"500101000000Z", false, "1950.01.01 08:00:00", "1950-1-1"},
        {"991301000000Z", false, "", ""},          // month 13
        {"990001000000Z", false, "", ""},          // month 0
        {"9912310000Z", false, "", ""},            // 10 digits
        {"99123100000Z", false, "", ""},           // 11 digits
        {"20501231235959Z", true, "2050.12.31 31:59:59", "2050-12-31"},
        {"205012312359Z", true, "", ""},           // generalized needs 14 digits
        {"", false, "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hm::CertTimeText(c.digits, c.generalized, CertTextForm::Agent), c.agent) << c.digits;
        EXPECT_EQ(hm::CertTimeText(c.digits, c.generalized, CertTextForm::Tool), c.tool) << c.digits;
    }
}

}  // namespace
