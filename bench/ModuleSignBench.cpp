// On-token RSA signing through the module against the token driver's own sign call, on one
// fresh virtual token in one run. The module (loaded with dlopen and C_GetFunctionList) logs
// in, generates a key pair on the token and signs with C_SignInit + C_Sign; the driver, linked
// here, logs in, generates a key pair of the same size and signs with RSASign. Both use
// CKM_SHA1_RSA_PKCS with the hash on the host and one signature per exchange, so the ratio
// module/driver is the module's overhead over the same wire work. The virtual token runs in
// its own process: the host CPU time measured here is the host's share only.
//
// The two are measured one after the other, never side by side: the token keeps one session
// key per device, and a second connection's key exchange would end the first one's.
//
// Usage: bench_module_sign [libHollowmere.so] (default: the module of this build).
// User PIN: HM_TEST_USER_PIN, else the fresh token's "730518".
#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "runtime/pkcs11.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/VirtualTokenProcess.h"
#include "token/CTokenc7kVAZO.h"

namespace {

using hmtest::Bytes;

constexpr const char* kLocation = "14200000";
constexpr CK_ULONG kBits = 2048;
constexpr CK_BYTE kDriverKeyIndex = 1;
constexpr int kRounds = 5;
constexpr int kCallsPerRound = 20;

const char* UserPin() {
    const char* pin = std::getenv("HM_TEST_USER_PIN");
    return pin != nullptr && *pin != 0 ? pin : "730518";
}

struct Cost {
    double wallUs;
    double cpuUs;  // this process, all threads
};

double Now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Per call, the best of several rounds (after one warm-up call); false from a call ends it.
bool Measure(const std::function<bool()>& call, Cost* best) {
    if (!call()) return false;
    *best = {1e18, 1e18};
    for (int r = 0; r < kRounds; ++r) {
        const double wall = Now(CLOCK_MONOTONIC), cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
        for (int i = 0; i < kCallsPerRound; ++i) {
            if (!call()) return false;
        }
        best->wallUs = std::min(best->wallUs, (Now(CLOCK_MONOTONIC) - wall) / kCallsPerRound);
        best->cpuUs =
            std::min(best->cpuUs, (Now(CLOCK_PROCESS_CPUTIME_ID) - cpu) / kCallsPerRound);
    }
    return true;
}

bool Ok(CK_RV rv, const char* what) {
    if (rv != CKR_OK) std::fprintf(stderr, "%s failed: 0x%lx\n", what, rv);
    return rv == CKR_OK;
}

// The signature checked with OpenSSL against the public key read from the token.
bool Verifies(const Bytes& n, const Bytes& e, const Bytes& message, const Bytes& signature,
              const char* who) {
    EVP_PKEY* key = hmtest::RsaPublic(n, e);
    const bool ok = key != nullptr && hmtest::RsaVerify(key, EVP_sha1(), message, signature);
    EVP_PKEY_free(key);
    if (!ok) std::fprintf(stderr, "%s: the signature does not verify\n", who);
    return ok;
}

// The module's side: a session logged in as the user and a key pair generated on the token.
class ModuleSigner {
public:
    ~ModuleSigner() {
        if (m_f == nullptr) return;
        if (m_session != 0) {
            m_f->C_Logout(m_session);
            m_f->C_CloseSession(m_session);
        }
        m_f->C_Finalize(nullptr);
    }

    bool Open(const char* path) {
        void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            std::fprintf(stderr, "dlopen %s: %s\n", path, dlerror());
            return false;
        }
        auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(lib, "C_GetFunctionList"));
        if (get == nullptr || !Ok(get(&m_f), "C_GetFunctionList")) return false;
        if (!Ok(m_f->C_Initialize(nullptr), "C_Initialize")) {
            m_f = nullptr;
            return false;
        }
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (!Ok(m_f->C_GetSlotList(CK_TRUE, slots, &count), "C_GetSlotList")) return false;
        if (count == 0) {
            std::fprintf(stderr, "the module sees no token\n");
            return false;
        }
        const char* pin = UserPin();
        return Ok(m_f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                     nullptr, &m_session),
                  "C_OpenSession") &&
               Ok(m_f->C_Login(m_session, CKU_USER, (CK_UTF8CHAR_PTR)pin, std::strlen(pin)),
                  "C_Login");
    }

    bool GenerateKeyPair() {
        return Ok(hmtest::RsaKeyPairRequest("bench-sign", kBits).Generate(m_f, m_session, &m_public,
                                                                         &m_private),
                  "C_GenerateKeyPair");
    }

    bool Sign(const Bytes& message, Bytes* signature) {
        CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        if (!Ok(m_f->C_SignInit(m_session, &mechanism, m_private), "C_SignInit")) return false;
        CK_ULONG length = CK_ULONG(signature->size());
        if (!Ok(m_f->C_Sign(m_session, const_cast<CK_BYTE*>(message.data()),
                            CK_ULONG(message.size()), signature->data(), &length),
                "C_Sign")) {
            return false;
        }
        signature->resize(length);
        return true;
    }

    bool PublicKey(Bytes* n, Bytes* e) {
        n->assign(kBits / 8, 0);
        e->assign(8, 0);
        CK_ATTRIBUTE t[] = {{CKA_MODULUS, n->data(), CK_ULONG(n->size())},
                            {CKA_PUBLIC_EXPONENT, e->data(), CK_ULONG(e->size())}};
        if (!Ok(m_f->C_GetAttributeValue(m_session, m_public, t, 2), "C_GetAttributeValue"))
            return false;
        n->resize(t[0].ulValueLen);
        e->resize(t[1].ulValueLen);
        return true;
    }

private:
    CK_FUNCTION_LIST* m_f = nullptr;
    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_public = 0, m_private = 0;
};

bool MeasureModule(const char* path, const Bytes& message, Cost* cost) {
    ModuleSigner module;
    if (!module.Open(path) || !module.GenerateKeyPair()) return false;
    Bytes signature(kBits / 8), n, e;
    const bool measured = Measure(
        [&] {
            signature.assign(kBits / 8, 0);
            return module.Sign(message, &signature);
        },
        cost);
    return measured && module.PublicKey(&n, &e) && Verifies(n, e, message, signature, "module");
}

bool DriverSign(CTokenc7kVAZO& token, const Bytes& message, Bytes* signature) {
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    CK_ULONG length = CK_ULONG(signature->size());
    if (!Ok(token.RSASign(&mechanism, kDriverKeyIndex, kBits / 8, message.data(),
                          CK_ULONG(message.size()), signature->data(), &length, true),
            "RSASign")) {
        return false;
    }
    signature->resize(length);
    return true;
}

bool MeasureDriver(const Bytes& message, Cost* cost) {
    CTokenc7kVAZO token(nullptr, kLocation, 0);
    const char* pin = UserPin();
    uint16_t sw = 0;
    if (!Ok(token.ConnectToken(), "ConnectToken") ||
        !Ok(token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin),
                            std::strlen(pin), &sw),
            "VerifyPIN") ||
        !Ok(token.RSAGenerateKeyPair(kDriverKeyIndex, kDriverKeyIndex, kBits, nullptr, 0,
                                     nullptr, nullptr),
            "RSAGenerateKeyPair")) {
        return false;
    }
    Bytes signature(kBits / 8);
    const bool measured = Measure(
        [&] {
            signature.assign(kBits / 8, 0);
            return DriverSign(token, message, &signature);
        },
        cost);
    CK_ULONG nLength = kBits / 8, eLength = 8;
    Bytes n(nLength), e(eLength);
    const bool read = measured && Ok(token.RSAReadPubKey(kDriverKeyIndex, n.data(), &nLength,
                                                         e.data(), &eLength, 0),
                                     "RSAReadPubKey");
    n.resize(nLength);
    e.resize(eLength);
    token.DisconnectToken();
    return read && Verifies(n, e, message, signature, "driver");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::fprintf(stderr, "usage: bench_module_sign [libHollowmere.so]\n");
        return 64;
    }
    const char* modulePath = argc == 2 ? argv[1] : HM_MODULE_PATH;
    // Neither side shows a dialog for these calls; should one come up, it needs no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);

    VirtualTokenProcess vtoken({{kLocation}, {"--fresh"}});
    std::string error;
    if (!vtoken.StartPressingOk(&error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const Bytes message(100, 0x5A);
    Cost module{}, driver{};
    const bool ok = MeasureModule(modulePath, message, &module) && MeasureDriver(message, &driver);
    vtoken.Stop();
    if (!ok) return 1;

    std::printf("RSA-%lu CKM_SHA1_RSA_PKCS, %d-byte message, best of %d rounds of %d calls\n",
                kBits, int(message.size()), kRounds, kCallsPerRound);
    std::printf("module C_SignInit+C_Sign: %9.1f us wall, %9.1f us host CPU per call\n",
                module.wallUs, module.cpuUs);
    std::printf("driver RSASign:           %9.1f us wall, %9.1f us host CPU per call\n",
                driver.wallUs, driver.cpuUs);
    std::printf("ratio (module / driver):  wall %.3f, host CPU %.3f\n",
                module.wallUs / driver.wallUs, module.cpuUs / driver.cpuUs);
    return 0;
}
