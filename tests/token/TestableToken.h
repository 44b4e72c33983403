// The display token with its session key settable and readable, for tests of secure
// messaging.
#pragma once

#include <cstring>

#include "token/CTokenc7kVAZO.h"

class TestableToken : public CTokenc7kVAZO {
public:
    explicit TestableToken(const std::string& name = "14200000")
        : CTokenc7kVAZO(nullptr, name, 0) {}
    void SetSessionKey(const uint8_t key[8]) { Channel().SetSessionKey(key); }
    void GetSessionKey(uint8_t key[8]) { Channel().CopySessionKey(key); }
    int EncryptApdu(const CK_BYTE* apdu, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) {
        return Channel().EncryptApdu(apdu, length, out, outLength);
    }
    int UnpadDecApdu(const CK_BYTE* in, CK_ULONG length, CK_BYTE* out, CK_ULONG* outLength) {
        return Channel().UnpadDecApdu(in, length, out, outLength);
    }
};
