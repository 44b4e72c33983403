// The agent's expiry check of a certificate: is its end (notAfter) within the warning period
// of 90 days from now, and the notice text that says so.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace hm {

struct ExpiryResult {
    enum class Kind {
        NotDue,    // ends after now + 90 days
        Expiring,  // ends within the warning period
        Expired,   // ended before now
        NoDate,    // no readable end date
    };
    Kind kind = Kind::NoDate;
    std::string notice;  // the notice text for Expiring and Expired, else empty
};

constexpr time_t kExpiryWarningSeconds = 7776000;  // 90 days

// Logs the limit, the end date and their comparison as the agent always has; the notice
// gives the end date in local time.
ExpiryResult CheckExpiry(const std::vector<uint8_t>& der, const std::string& usage, time_t now);

}  // namespace hm
