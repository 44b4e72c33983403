// A token as the tool's window shows it: its slot, its certificates with their usage
// ("exh" or "sig"), and the PIN change, rename and retry count operations.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "monitord/VZCertInfo.h"
#include "p11/AuxFunctionList.h"
#include "tool/VZSlot.h"

namespace hm {

// Results of a token operation as the sheets see them.
enum TokenResultCode : long {
    kTokenOk = 0x8000,
    kTokenPinIncorrect = 0x8001,
    kTokenOtherError = 0x8002,
    kTokenBadInput = 0x8003,     // missing argument, or no session could be opened
    kTokenCancelled = 0x8004,    // also any failure of the rename
    kTokenPinLocked = 0x8005,
};

long TokenResultOf(CK_RV rv);

class VZToken {
public:
    using CertEntry = std::pair<std::string, std::unique_ptr<VZCertInfo>>;

    VZToken(CK_FUNCTION_LIST* functions, _AUX_FUNC_LIST* aux);

    // Reads the slot, the token and its certificates.
    void setSlotId(CK_SLOT_ID id);
    VZSlot& getSlot() { return *m_slot; }
    const VZSlot& getSlot() const { return *m_slot; }
    // Certificates keyed "<slot>-<number>-<kind>", in the order the token lists them.
    const std::vector<CertEntry>& getCertArray() const { return m_certsArray; }
    const VZCertInfo* findCert(const std::string& key) const;

    // The user PIN's remaining tries; 6 when unknown (no session, or the query failed).
    long getRetryTimes();
    long changeTokenName(const std::string& label);
    // Both PINs are wiped before returning; lengths are their UTF-8 byte counts.
    long changePassword(std::string& oldPin, std::string& newPin);

private:
    struct RawCert {
        std::vector<uint8_t> value;
        std::vector<uint8_t> id;
    };
    void readCerts();
    std::vector<RawCert> readCertificates(CK_SESSION_HANDLE session);
    std::string certKind(CK_SESSION_HANDLE session, const std::vector<uint8_t>& id);
    void addCert(std::vector<uint8_t> der, const std::string& kind, unsigned long number);

    CK_FUNCTION_LIST* m_pFunc;
    _AUX_FUNC_LIST* m_pAuxFunc;
    std::unique_ptr<VZSlot> m_slot;
    std::vector<CertEntry> m_certsArray;
};

}  // namespace hm
