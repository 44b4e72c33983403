// The numbers the agent gives the tokens it sees: the lowest free number from 1 to 9; a token
// beyond nine gets "10" and marks nothing. Numbers travel as decimal text.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace hm {

class DeviceNumbers {
public:
    // getEmptySlotId: marks and returns the lowest free number, or "10" when 1 to 9 are taken.
    std::string Take();
    // freeSlotId: clears the flag of the number; text that is not a number of the table is
    // ignored.
    void Free(const std::string& number);
    bool InUse(int number) const;

private:
    static constexpr int kFirst = 1;
    static constexpr int kLast = 9;
    static constexpr int kOverflow = 10;
    std::array<int32_t, 12> m_slots{};
};

}  // namespace hm
