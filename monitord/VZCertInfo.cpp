#include "monitord/VZCertInfo.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <memory>

namespace hm {

namespace {

struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct OsslFree {
    void operator()(char* p) const { OPENSSL_free(p); }
};

// The entry value as UTF-8 whatever its ASN.1 string type (UTF8String, BMPString, ...).
std::optional<std::string> Utf8Of(const ASN1_STRING* value) {
    unsigned char* out = nullptr;
    const int n = ASN1_STRING_to_UTF8(&out, value);
    if (n < 0) return std::nullopt;
    std::string text(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return text;
}

// The value of the last organizationName or commonName entry; unchanged when none.
void GetX509Name(const X509_NAME* name, std::string& text) {
    const int count = X509_NAME_entry_count(name);
    for (int i = 0; i < count; ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = entry ? X509_NAME_ENTRY_get_object(entry) : nullptr;
        const ASN1_STRING* data = entry ? X509_NAME_ENTRY_get_data(entry) : nullptr;
        if (object == nullptr || data == nullptr) return;
        const int nid = OBJ_obj2nid(object);
        if (nid != NID_organizationName && nid != NID_commonName) continue;
        const auto value = Utf8Of(data);
        if (!value) return;
        text = *value;
    }
}

std::optional<std::string> FirstEntry(const X509_NAME* name, int nid) {
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    if (at < 0) return std::nullopt;
    return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

// "C=.., O=.., OU=.., CN=.." from the first entry of each; a missing one adds nothing.
std::string SubjectDetail(const X509_NAME* name) {
    struct Part {
        int nid;
        const char* prefix;
        const char* suffix;
    };
    static const Part kParts[] = {{NID_countryName, "C=", ", "},
                                  {NID_organizationName, "O=", ", "},
                                  {NID_organizationalUnitName, "OU=", ", "},
                                  {NID_commonName, "CN=", ""}};
    std::string text;
    for (const Part& part : kParts) {
        if (auto value = FirstEntry(name, part.nid)) text += part.prefix + *value + part.suffix;
    }
    return text;
}

std::string TimeText(const ASN1_TIME* time, CertTextForm form) {
    if (time == nullptr) return {};
    const std::string digits(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                             static_cast<size_t>(ASN1_STRING_length(time)));
    return CertTimeText(digits, ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME, form);
}

std::optional<int64_t> AbsoluteTime(const ASN1_TIME* time) {
    struct tm parts {};
    if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
    return static_cast<int64_t>(timegm(&parts));
}

// Keys decoded by a provider report no legacy id, so they are asked by name.
bool IsSm2Key(const EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    if (!EVP_PKEY_is_a(key, "EC")) return false;
    char group[64] = {0};
    size_t len = 0;
    if (EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) return false;
    return OPENSSL_strcasecmp(group, "SM2") == 0;
}

// Length of the DER header (tag and length bytes) at `at`, or 0 when it does not fit.
size_t DerHeaderLength(const std::vector<uint8_t>& der, size_t at) {
    if (at + 2 > der.size()) return 0;
    const uint8_t first = der[at + 1];
    if (first < 0x80) return 2;
    const size_t extra = first & 0x7F;
    return extra >= 1 && extra <= 4 && at + 2 + extra <= der.size() ? 2 + extra : 0;
}

// True when the TBSCertificate starts with the explicit [0] version field.
bool HasVersionField(const std::vector<uint8_t>& der) {
    const size_t outer = DerHeaderLength(der, 0);
    if (outer == 0) return false;
    const size_t inner = DerHeaderLength(der, outer);
    return inner != 0 && outer + inner < der.size() && der[outer + inner] == 0xA0;
}

}  // namespace

VZCertInfo::VZCertInfo(std::vector<uint8_t> der, std::string certType, long certNum,
                       CertTextForm form)
    : m_certData(std::move(der)), m_isEncrypt(std::move(certType)), m_certNum(certNum) {
    const unsigned char* p = m_certData.data();
    std::unique_ptr<X509, X509Free> cert(
        d2i_X509(nullptr, &p, static_cast<long>(m_certData.size())));
    if (!cert) return;
    m_decoded = true;

    // Key length. An SM2 key counts as not decodable, as in the token's own objects: its
    // length is that of the 65-byte point, which tells the tool to use its own sheet.
    const EVP_PKEY* key = X509_get0_pubkey(cert.get());
    if (key != nullptr && EVP_PKEY_is_a(key, "RSA")) {
        moduleLen = (EVP_PKEY_get_bits(key) + 7) / 8;
    } else if (key == nullptr || IsSm2Key(key)) {
        const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert.get());
        if (bits != nullptr) {
            const unsigned char* b = ASN1_STRING_get0_data(bits);
            moduleLen = ASN1_STRING_length(bits);
            for (int i = 0; i < moduleLen; ++i) {
                char pair[4];
                std::snprintf(pair, sizeof pair, i ? " %02x" : "%02x", b[i]);
                m_pubkey += pair;
            }
        }
    }

    const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.get());
    std::unique_ptr<BIGNUM, BnFree> bn(serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr);
    if (bn) {
        std::unique_ptr<char, OsslFree> hex(BN_bn2hex(bn.get()));
        if (hex) m_serialNumber = hex.get();
    }

    const X509_NAME* subject = X509_get_subject_name(cert.get());
    std::unique_ptr<char, OsslFree> oneline(X509_NAME_oneline(subject, nullptr, 0));
    if (oneline) m_name = oneline.get();

    // A v1 certificate carries no version field; OpenSSL then reports 0 as well, so the
    // field's presence is read from the encoding: [0] right after the TBS header.
    const long version = X509_get_version(cert.get());
    static const char* const kVersions[] = {"V1", "V2", "V3", "V4"};
    if (version >= 0 && version <= 3 && (version > 0 || HasVersionField(m_certData)))
        m_version = kVersions[version];

    m_notBefore = TimeText(X509_get0_notBefore(cert.get()), form);
    m_notAfter = TimeText(X509_get0_notAfter(cert.get()), form);
    m_notAfterTime = AbsoluteTime(X509_get0_notAfter(cert.get()));
    GetX509Name(X509_get_issuer_name(cert.get()), m_issureName);
    GetX509Name(subject, m_subjectName);
    m_subjectDetailName = SubjectDetail(subject);
}

}  // namespace hm
