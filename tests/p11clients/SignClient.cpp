// A small PKCS#11 client for the multi-process scenarios: signs with the token key of id 01,
// holds a logged-in session until told to go, or signs across an unplug and a re-plug. It
// talks on stdout ("ready" lines) and waits for a line on stdin where the script must act.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "runtime/pkcs11.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/UserSession.h"

namespace {

CK_FUNCTION_LIST* f = nullptr;
std::string g_pin;

bool Load(const char* path) {
    f = hmtest::LoadModule(path);
    return f != nullptr;
}

void Say(const char* line) {
    std::cout << line << std::endl;
}

void WaitForGo() {
    std::string line;
    std::getline(std::cin, line);
}

// A logged-in read-write session on the first slot with a token; 0 when there is none.
CK_SESSION_HANDLE OpenLoggedIn() { return hmtest::OpenUserSession(f, g_pin.c_str()); }

CK_RV SignInit(CK_SESSION_HANDLE session) {
    CK_OBJECT_CLASS cls = CKO_PRIVATE_KEY;
    CK_BYTE id = 1;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof(cls)}, {CKA_ID, &id, 1}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    CK_RV rv = f->C_FindObjectsInit(session, tmpl, 2);
    if (rv == CKR_OK) rv = f->C_FindObjects(session, &key, 1, &found);
    f->C_FindObjectsFinal(session);
    if (rv != CKR_OK) return rv;
    if (found != 1) return CKR_KEY_HANDLE_INVALID;
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    return f->C_SignInit(session, &mechanism, key);
}

CK_RV Sign(CK_SESSION_HANDLE session, std::vector<CK_BYTE>& data, const char* out) {
    CK_BYTE signature[512];
    CK_ULONG length = sizeof(signature);
    CK_RV rv = f->C_Sign(session, data.data(), data.size(), signature, &length);
    if (rv == CKR_OK) std::ofstream(out, std::ios::binary).write(
        reinterpret_cast<char*>(signature), static_cast<std::streamsize>(length));
    return rv;
}

std::vector<CK_BYTE> ReadFile(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<CK_BYTE>(std::istreambuf_iterator<char>(in), {});
}

int SignOnce(const char* in, const char* out) {
    CK_SESSION_HANDLE session = OpenLoggedIn();
    if (session == 0) return 2;
    std::vector<CK_BYTE> data = ReadFile(in);
    if (SignInit(session) != CKR_OK || Sign(session, data, out) != CKR_OK) return 3;
    f->C_CloseSession(session);
    return 0;
}

int Hold() {
    CK_SESSION_HANDLE session = OpenLoggedIn();
    if (session == 0) return 2;
    Say("held");
    WaitForGo();
    CK_SESSION_INFO info;
    // The other process's signing did not disturb this session.
    if (f->C_GetSessionInfo(session, &info) != CKR_OK || info.state != CKS_RW_USER_FUNCTIONS) {
        return 3;
    }
    return f->C_CloseSession(session) == CKR_OK ? 0 : 4;
}

int AcrossUnplug(const char* in, const char* out) {
    std::vector<CK_BYTE> data = ReadFile(in);
    CK_SESSION_HANDLE session = OpenLoggedIn();
    if (session == 0 || SignInit(session) != CKR_OK) return 2;
    Say("inited");
    WaitForGo();  // the token is unplugged now
    CK_RV rv = Sign(session, data, out);
    std::cout << "sign after unplug: 0x" << std::hex << rv << std::dec << std::endl;
    if (rv == CKR_OK) return 3;
    Say("refused");
    WaitForGo();  // plugged in again
    // The slot comes back through the monitor; bounded by a deadline.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while ((session = OpenLoggedIn()) == 0) {
        if (std::chrono::steady_clock::now() > deadline) return 4;
        CK_SLOT_ID slot = 0;
        f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (SignInit(session) != CKR_OK || Sign(session, data, out) != CKR_OK) return 5;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: hm_p11_sign_client sign|hold|unplug <module> <pin> [in out]\n";
        return 64;
    }
    g_pin = argv[3];
    if (!Load(argv[2])) return 1;
    const std::string mode = argv[1];
    int code = 64;
    if (mode == "sign" && argc == 6) code = SignOnce(argv[4], argv[5]);
    if (mode == "hold") code = Hold();
    if (mode == "unplug" && argc == 6) code = AcrossUnplug(argv[4], argv[5]);
    f->C_Finalize(nullptr);
    return code;
}
