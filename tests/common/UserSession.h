// The way every client of the tests reaches the token as its user: the first slot with a
// token, a read-write session on it, and the user's login with the test PIN.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/pkcs11.h"

namespace hmtest {

// The user PIN of a fresh virtual token, unless HM_TEST_USER_PIN names another.
inline std::string TestUserPin() {
    const char* pin = std::getenv("HM_TEST_USER_PIN");
    return pin != nullptr && *pin != 0 ? pin : "730518";
}

// The first slot with a token; CKR_TOKEN_NOT_PRESENT when no slot has one.
inline CK_RV FirstTokenSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
    CK_SLOT_ID withToken[8];  // not "slots": Qt defines that word
    CK_ULONG count = 8;
    const CK_RV rv = f->C_GetSlotList(CK_TRUE, withToken, &count);
    if (rv != CKR_OK) return rv;
    if (count == 0) return CKR_TOKEN_NOT_PRESENT;
    *slot = withToken[0];
    return CKR_OK;
}

// The module finds a token it was just started beside in the background: up to 30 s.
inline bool WaitForTokenSlot(CK_FUNCTION_LIST* f, CK_SLOT_ID* slot) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (FirstTokenSlot(f, slot) == CKR_OK) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

inline CK_RV LoginUser(CK_FUNCTION_LIST* f, CK_SESSION_HANDLE session, std::string pin) {
    return f->C_Login(session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(&pin[0]), pin.size());
}

// A read-write session on the first slot with a token, logged in as the user when a PIN is
// given (a login another session of the process holds counts); 0 when a step fails.
inline CK_SESSION_HANDLE OpenUserSession(CK_FUNCTION_LIST* f, const char* pin) {
    CK_SLOT_ID slot = 0;
    CK_SESSION_HANDLE session = 0;
    if (FirstTokenSlot(f, &slot) != CKR_OK ||
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                         &session) != CKR_OK) {
        return 0;
    }
    if (pin != nullptr) {
        const CK_RV rv = LoginUser(f, session, pin);
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN) return 0;
    }
    return session;
}

}  // namespace hmtest
