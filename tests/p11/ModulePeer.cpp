// Another process on the token, for the tests that need one: it loads the module, opens a
// read-write session on the first slot with a token and makes one call, then leaves.
//   test_p11_module_peer MODULE login PIN      C_Login as the user
//   test_p11_module_peer MODULE setpin OLD NEW C_SetPIN in the public session
// Prints "rv 0x..." with the call's result and exits 0; exits 1 when it could not get that far.
#include <cstdio>
#include <string>

#include "runtime/pkcs11.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/UserSession.h"

namespace {

CK_UTF8CHAR_PTR Chars(std::string& text) { return reinterpret_cast<CK_UTF8CHAR_PTR>(&text[0]); }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 1;
    CK_FUNCTION_LIST* f = hmtest::LoadModule(argv[1]);
    CK_SLOT_ID slot = 0;
    if (f == nullptr || !hmtest::WaitForTokenSlot(f, &slot)) return 1;
    CK_SESSION_HANDLE session = 0;
    if (f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 1;
    const std::string action = argv[2];
    std::string first = argv[3];
    CK_RV rv;
    if (action == "login") {
        rv = f->C_Login(session, CKU_USER, Chars(first), first.size());
    } else if (action == "setpin" && argc >= 5) {
        std::string second = argv[4];
        rv = f->C_SetPIN(session, Chars(first), first.size(), Chars(second), second.size());
    } else {
        return 1;
    }
    std::printf("rv 0x%lx\n", rv);
    std::fflush(stdout);
    f->C_Finalize(nullptr);
    return 0;
}
