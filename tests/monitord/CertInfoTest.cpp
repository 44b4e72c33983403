// Certificate decoding over certificates that OpenSSL makes at test time, and the validity
// texts over a table of times.
#include <gtest/gtest.h>

#include "monitord/VZCertInfo.h"
#include "tests/common/CertFactory.h"

using hm::CertTextForm;
using hm::VZCertInfo;
using testcerts::CertSpec;
using testcerts::KeyKind;

namespace {

VZCertInfo Decode(const CertSpec& spec, CertTextForm form = CertTextForm::Agent) {
    return VZCertInfo(testcerts::MakeCert(spec), "sig", 2, form);
}

TEST(CertInfo, RsaCertificateFields) {
    CertSpec spec;
    spec.notBefore = "991231160000Z";
    spec.notAfter = "291231235959Z";
    const VZCertInfo info = Decode(spec);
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
    EXPECT_EQ(info.getNotBefore(), "1999.12.31 24:00:00");
    EXPECT_EQ(info.getNotAfter(), "2029.12.31 31:59:59");
    EXPECT_EQ(info.getCertType(), "sig");
    EXPECT_EQ(info.getCertNum(), 2);

    const VZCertInfo tool = Decode(spec, CertTextForm::Tool);
    EXPECT_EQ(tool.getNotBefore(), "1999-12-31");
    EXPECT_EQ(tool.getNotAfter(), "2029-12-31");
}

TEST(CertInfo, Sm2KeyCountsAsNotDecodable) {
    CertSpec spec;
    spec.key = KeyKind::Sm2;
    const VZCertInfo info = Decode(spec);
    EXPECT_EQ(info.getCertModule(), "65");
    const std::string& hex = info.getPubkey();
    ASSERT_EQ(hex.size(), 65u * 3 - 1);
    EXPECT_EQ(hex.substr(0, 3), "04 ");
    EXPECT_NE(hex.back(), ' ');
}

TEST(CertInfo, OtherKeyKindsHaveNoLength) {
    CertSpec spec;
    spec.key = KeyKind::P256;
    const VZCertInfo info = Decode(spec);
    EXPECT_EQ(info.getCertModule(), "0");
    EXPECT_EQ(info.getPubkey(), "");
}

TEST(CertInfo, NamesWithoutCommonNameOrVersion) {
    CertSpec spec;
    spec.subject = {{"C", "CN"}, {"O", "Bank"}};
    spec.version = 0;
    const VZCertInfo info = Decode(spec);
    EXPECT_EQ(info.getSubjectName(), "Bank");
    EXPECT_EQ(info.getSubjectDetailName(), "C=CN, O=Bank, ");
    EXPECT_FALSE(info.getVersion().has_value());
}

TEST(CertInfo, ChineseCommonNameIsUtf8) {
    CertSpec spec;
    spec.subject = {{"CN", "张三"}};
    const VZCertInfo info = Decode(spec);
    EXPECT_EQ(info.getSubjectName(), "张三");
    EXPECT_EQ(info.getSubjectDetailName(), "CN=张三");
}

TEST(CertInfo, LongNameEntriesAreKeptWhole) {
    const std::string c(255, 'c'), o(255, 'o'), ou(255, 'u'), cn(255, 'n');
    CertSpec spec;
    spec.subject = {{"C", c}, {"O", o}, {"OU", ou}, {"CN", cn}};
    const VZCertInfo info = Decode(spec);
    EXPECT_EQ(info.getSubjectDetailName(), "C=" + c + ", O=" + o + ", OU=" + ou + ", CN=" + cn);
    EXPECT_EQ(info.getSubjectName(), cn);
}

TEST(CertInfo, GeneralizedTimeReadsFourDigitYears) {
    CertSpec spec;
    spec.notAfter = "20510630120000Z";
    EXPECT_EQ(Decode(spec).getNotAfter(), "2051.06.30 20:00:00");
    EXPECT_EQ(Decode(spec, CertTextForm::Tool).getNotAfter(), "2051-6-30");
}

TEST(CertInfo, NotACertificate) {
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
