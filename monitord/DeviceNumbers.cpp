/*
 * Keeps one flag per number in a 12-entry array. Take scans 1 to 9 for the first clear flag. Free
 * parses decimal text back into an index and clears that flag. Index 0 and indexes 10 and 11 are
 * never set by Take, so the overflow "10" marks nothing, and freeing it clears a flag that is
 * already clear.
 */
#include "monitord/DeviceNumbers.h"

#include <cerrno>
#include <cstdlib>

namespace hm {

std::string DeviceNumbers::Take() {
    for (int n = kFirst; n <= kLast; ++n) {
        if (m_slots[n] == 0) {
            m_slots[n] = 1;
            return std::to_string(n);
        }
    }
    return std::to_string(kOverflow);
}

void DeviceNumbers::Free(const std::string& number) {
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(number.c_str(), &end, 10);
    // The whole text must parse: "" and "3x" are ignored, because end has to reach the terminating
    // NUL.
    if (number.empty() || errno != 0 || *end != '\0') return;
    if (n < 0 || n >= static_cast<long>(m_slots.size())) return;
    m_slots[static_cast<size_t>(n)] = 0;
}

bool DeviceNumbers::InUse(int number) const {
    return number >= 0 && number < static_cast<int>(m_slots.size()) &&
           m_slots[static_cast<size_t>(number)] != 0;
}

}  // namespace hm
