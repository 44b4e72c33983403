// The display token with its session key settable and readable, for tests of secure
// messaging.
#pragma once

#include <cstring>

#include "token/CTokenc7kVAZO.h"

class TestableToken : public CTokenc7kVAZO {
public:
    explicit TestableToken(const std::string& name = "14200000")
        : CTokenc7kVAZO(nullptr, name, 0) {}
    void SetSessionKey(const uint8_t key[8]) {
        memcpy(m_sessionKey, key, 8);
        m_keyValid = 1;
    }
    void GetSessionKey(uint8_t key[8]) const { memcpy(key, m_sessionKey, 8); }
};
