// The path of a PKCS#15-style file layout; no store of this module uses it.
#pragma once

#include <cstdint>

#include "object/CPath.h"

class CP15Path : public CPath {
public:
    CP15Path() : CPath(kP15) {}

private:
    uint64_t m_value = 0;
    uint8_t m_first[40] = {};
    uint8_t m_second[40] = {};
    uint8_t m_flag = 0;
};
