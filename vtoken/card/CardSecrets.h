// The virtual token's own secrets: its factory user PIN and retry limit, and the primes of its
// RSA-1024 auth key (PIN encryption, public exponent 65537). Build settings (HM_VTOKEN_* CMake
// cache variables, vtoken/card/CMakeLists.txt) compiled into CardSecrets.cpp, which only the
// virtual token and the tests link: the module's libraries never carry them. Test values: the
// virtual token is not a security boundary.
#pragma once

#include <cstdint>

namespace vtoken {

struct CardSecrets {
    const char* defaultUserPin;
    uint8_t pinMaxTries;
    const char* authKeyP;  // hex
    const char* authKeyQ;  // hex
};

const CardSecrets& GetCardSecrets();

}  // namespace vtoken
