// Validity texts of a certificate from its ASN.1 time digits.
#pragma once

#include <string>

namespace hm {

enum class CertTextForm {
    Agent,  // "2049.12.31 24:00:00": date and time, the hour moved 8 hours ahead of UTC
    Tool,   // "2049-12-31": the date only, without leading zeros
};

// `digits` is the time value as stored (e.g. "491231160000Z"); `generalized` tells a
// GeneralizedTime (four-digit year) from a UTCTime (two-digit year: below 50 means 20xx).
// Fewer than 12 leading digits (14 for GeneralizedTime) or a month outside 1 to 12 give "".
std::string CertTimeText(const std::string& digits, bool generalized, CertTextForm form);

}  // namespace hm
