// The decoded view of one X.509 certificate read from the token: serial, version, names,
// validity texts, public key text and key length, with the caller's usage text ("exh" or
// "sig") and certificate number. Built once per certificate and not changed afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "monitord/CertTimeText.h"

namespace hm {

class VZCertInfo {
public:
    // `form` picks the validity text form: the agent's date and time, or the tool's date.
    VZCertInfo(std::vector<uint8_t> der, std::string certType, long certNum,
               CertTextForm form = CertTextForm::Agent);

    bool isDecoded() const { return m_decoded; }
    const std::vector<uint8_t>& getCertData() const { return m_certData; }
    // Upper-case hex; absent when the certificate has no convertible serial number.
    const std::optional<std::string>& getSerialNumber() const { return m_serialNumber; }
    // "V1" to "V4"; absent without a version field.
    const std::optional<std::string>& getVersion() const { return m_version; }
    const std::string& getCertName() const { return m_name; }
    const std::string& getPubkey() const { return m_pubkey; }
    const std::string& getSubjectName() const { return m_subjectName; }
    const std::string& getSubjectDetailName() const { return m_subjectDetailName; }
    const std::string& getIssureName() const { return m_issureName; }
    const std::string& getNotBefore() const { return m_notBefore; }
    const std::string& getNotAfter() const { return m_notAfter; }
    // The end of the validity as seconds since the epoch; absent when it cannot be read.
    const std::optional<int64_t>& getNotAfterTime() const { return m_notAfterTime; }
    const std::string& getCertType() const { return m_isEncrypt; }
    long getCertNum() const { return m_certNum; }
    int getModuleLen() const { return moduleLen; }
    std::string getCertModule() const { return std::to_string(moduleLen); }

private:
    std::vector<uint8_t> m_certData;
    std::optional<std::string> m_serialNumber;
    std::optional<std::string> m_version;
    std::string m_name;
    std::string m_pubkey;
    std::string m_subjectName;
    std::string m_subjectDetailName;
    std::string m_issureName;
    std::string m_notBefore;
    std::string m_notAfter;
    std::optional<int64_t> m_notAfterTime;
    int moduleLen = 0;
    std::string m_isEncrypt;
    long m_certNum = 0;
    bool m_decoded = false;
};

}  // namespace hm
