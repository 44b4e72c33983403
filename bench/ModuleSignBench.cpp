// On-token RSA signing through the module against the token driver's own sign call, in one
// run. The module (loaded with dlopen and C_GetFunctionList) logs in, generates a key pair on
// the token and signs with C_SignInit + C_Sign; the driver logs in, generates a key pair of the
// same size and signs with RSASign. Both use CKM_SHA1_RSA_PKCS with the hash on the host and one
// signature per exchange, so the ratio module/driver is the module's overhead over the same wire
// work. Each side runs in its own child process beside its own fresh virtual token (the token
// keeps one session key per device: a second connection's key exchange would end the first
// one's), so that the two can be measured in rounds taken in turn: a change of machine load
// touches both alike. The driver's calls are made as the slot makes them for the module: the
// token held once around the call (the token lock and the interface kept from its first
// command to its end) and the log records held and written together when the call returns.
// The virtual tokens run in their own processes: the host CPU time measured is the host's
// share only. A last round of each is counted, not timed: system calls and semaphore
// operations per call on the signing thread (bench/SyscallCounter.h; "n/a" without tracefs,
// which bench/with-tokens.sh mounts), and the bus round trips (command exchanges) and interface
// claims per call, as each virtual token counted them.
//
// Usage: bench_module_sign [libHollowmere.so] (default: the module of this build), e.g.
// bench/with-tokens.sh build/plain build/plain/bench/bench_module_sign 2>/dev/null
// User PIN: HM_TEST_USER_PIN, else the fresh token's "730518".
#include <dlfcn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/BestTime.h"
#include "bench/SyscallCounter.h"
#include "runtime/LogHoldScope.h"
#include "runtime/pkcs11.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/VirtualTokenProcess.h"
#include "token/CTokenc7kVAZO.h"

namespace {

using hmtest::Bytes;

constexpr const char* kModuleLocation = "14200000";
constexpr const char* kDriverLocation = "14300000";
constexpr CK_ULONG kBits = 2048;
constexpr CK_BYTE kDriverKeyIndex = 1;
constexpr int kRounds = 7;
constexpr int kCallsPerRound = 20;

const char* UserPin() {
    const char* pin = std::getenv("HM_TEST_USER_PIN");
    return pin != nullptr && *pin != 0 ? pin : "730518";
}

struct Cost {
    double wallUs;
    double cpuUs;  // this process, all threads
    double syscalls, semops;  // per call, on the calling thread; negative when not counted
    double busTrips = -1, claims = -1;  // per call, as the virtual token counted them
};

double Now(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Per call, one round of kCallsPerRound calls; false from a call ends it.
bool Round(const std::function<bool()>& call, Cost* cost) {
    const double wall = Now(CLOCK_MONOTONIC), cpu = Now(CLOCK_PROCESS_CPUTIME_ID);
    for (int i = 0; i < kCallsPerRound; ++i) {
        if (!call()) return false;
    }
    cost->wallUs = (Now(CLOCK_MONOTONIC) - wall) / kCallsPerRound;
    cost->cpuUs = (Now(CLOCK_PROCESS_CPUTIME_ID) - cpu) / kCallsPerRound;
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

// One side of the comparison, set up, measured and checked in a child process of its own.
class Side {
public:
    virtual ~Side() = default;
    virtual bool SetUp() = 0;
    virtual bool Sign(const Bytes& message, Bytes* signature) = 0;
    // The signature checked against the public key read back from the token.
    virtual bool Check(const Bytes& message, const Bytes& signature) = 0;
};

class ModuleSide : public Side {
public:
    explicit ModuleSide(const char* path) : m_path(path) {}
    bool SetUp() override { return m_module.Open(m_path) && m_module.GenerateKeyPair(); }
    bool Sign(const Bytes& message, Bytes* signature) override {
        signature->assign(kBits / 8, 0);
        return m_module.Sign(message, signature);
    }
    bool Check(const Bytes& message, const Bytes& signature) override {
        Bytes n, e;
        return m_module.PublicKey(&n, &e) && Verifies(n, e, message, signature, "module");
    }

private:
    const char* m_path;
    ModuleSigner m_module;
};

// The slot's hold of the token for one call (CSlot::Lock to CSlot::Unlock).
class TokenHold {
public:
    explicit TokenHold(CTokenBase& token) : m_token(token) { m_token.BeginHold(); }
    ~TokenHold() { m_token.EndHold(); }
    TokenHold(const TokenHold&) = delete;
    TokenHold& operator=(const TokenHold&) = delete;

private:
    CTokenBase& m_token;
};

class DriverSide : public Side {
public:
    ~DriverSide() override { m_token.DisconnectToken(); }
    bool SetUp() override {
        const char* pin = UserPin();
        uint16_t sw = 0;
        return Ok(m_token.ConnectToken(), "ConnectToken") &&
               Ok(m_token.VerifyPIN(false, CKU_USER, reinterpret_cast<const CK_BYTE*>(pin),
                                    std::strlen(pin), &sw),
                  "VerifyPIN") &&
               Ok(m_token.RSAGenerateKeyPair(kDriverKeyIndex, kDriverKeyIndex, kBits, nullptr, 0,
                                             nullptr, nullptr),
                  "RSAGenerateKeyPair");
    }
    // As the slot calls the token for a PKCS#11 call of the module: the token held from the
    // first command to the end of the call, and the call's log records written together when
    // it returns.
    bool Sign(const Bytes& message, Bytes* signature) override {
        LogHoldScope hold;
        TokenHold token(m_token);
        signature->assign(kBits / 8, 0);
        CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
        CK_ULONG length = CK_ULONG(signature->size());
        if (!Ok(m_token.RSASign(&mechanism, kDriverKeyIndex, kBits / 8, message.data(),
                                CK_ULONG(message.size()), signature->data(), &length, true),
                "RSASign")) {
            return false;
        }
        signature->resize(length);
        return true;
    }
    bool Check(const Bytes& message, const Bytes& signature) override {
        CK_ULONG nLength = kBits / 8, eLength = 8;
        Bytes n(nLength), e(eLength);
        if (!Ok(m_token.RSAReadPubKey(kDriverKeyIndex, n.data(), &nLength, e.data(), &eLength, 0),
                "RSAReadPubKey")) {
            return false;
        }
        n.resize(nLength);
        e.resize(eLength);
        return Verifies(n, e, message, signature, "driver");
    }

private:
    CTokenc7kVAZO m_token{nullptr, kDriverLocation, 0};
};

// A side in its child: answers "ready" (1 or 0) once set up, a Cost for each round asked
// ('r'; a negative time when a call failed) and the signature check (1 or 0) at 'q'.
[[noreturn]] void Serve(Side& side, int commands, int results) {
    const Bytes message(100, 0x5A);
    Bytes signature;
    char ok = side.SetUp() ? 1 : 0;
    if (write(results, &ok, 1) != 1) _exit(1);
    hmbench::SyscallCounter counter;
    char command = 0;
    while (read(commands, &command, 1) == 1 && (command == 'r' || command == 'c')) {
        auto sign = [&] { return side.Sign(message, &signature); };
        Cost cost{-1, -1, -1, -1};
        if (ok && !Round(sign, &cost)) ok = 0;
        if (ok && command == 'c') {
            const hmbench::CallCount count = counter.PerCall([&] { ok &= sign(); }, kCallsPerRound);
            cost.syscalls = count.syscalls;
            cost.semops = count.semops;
        }
        if (write(results, &cost, sizeof cost) != sizeof cost) _exit(1);
    }
    ok = ok && side.Check(message, signature) ? 1 : 0;
    if (write(results, &ok, 1) != 1) _exit(1);
    _exit(0);
}

// The parent's handle on a side's child.
class SideProcess {
public:
    // Starts the child; it makes its side there, so that only the child loads the module.
    bool Start(const std::function<std::unique_ptr<Side>()>& make) {
        int commands[2], results[2];
        if (pipe(commands) != 0 || pipe(results) != 0) return false;
        m_pid = fork();
        if (m_pid == 0) {
            close(commands[1]);
            close(results[0]);
            std::unique_ptr<Side> side = make();
            Serve(*side, commands[0], results[1]);
        }
        close(commands[0]);
        close(results[1]);
        m_commands = commands[1];
        m_results = results[0];
        char ok = 0;
        return m_pid > 0 && read(m_results, &ok, 1) == 1 && ok == 1;
    }
    // A timed round; counted: then one more round whose system calls are counted.
    bool Round(Cost* cost, bool counted = false) {
        return write(m_commands, counted ? "c" : "r", 1) == 1 && read(m_results, cost, sizeof *cost) == sizeof *cost &&
               cost->wallUs >= 0;
    }
    // Ends the child; true when the last signature verified.
    bool Finish() {
        if (m_pid <= 0) return false;
        char ok = 0;
        const bool checked = write(m_commands, "q", 1) == 1 && read(m_results, &ok, 1) == 1 && ok;
        close(m_commands);
        close(m_results);
        waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        return checked;
    }
    ~SideProcess() { Finish(); }

private:
    pid_t m_pid = -1;
    int m_commands = -1, m_results = -1;
};

// The counted round, with the bus round trips and interface claims the token saw meanwhile.
bool CountedRound(SideProcess& side, VirtualTokenProcess& token, const char* location,
                  Cost* cost) {
    const long trips = token.Stat("commands", location), claims = token.Stat("opens", location);
    if (!side.Round(cost, true)) return false;
    // A counted round is a timed round and a counted one, kCallsPerRound calls each.
    const double calls = 2.0 * kCallsPerRound;
    if (trips >= 0) cost->busTrips = (token.Stat("commands", location) - trips) / calls;
    if (claims >= 0) cost->claims = (token.Stat("opens", location) - claims) / calls;
    return true;
}

void Report(const char* name, const std::vector<double>& wall, const std::vector<double>& cpu,
            const Cost& counts) {
    std::printf("%-26s %9.1f %9.1f %12.1f %12.1f %9s %9s %9s %9s\n", name,
                hmbench::MedianOf(wall), *std::min_element(wall.begin(), wall.end()),
                hmbench::MedianOf(cpu), *std::min_element(cpu.begin(), cpu.end()),
                hmbench::CountText(counts.syscalls).c_str(),
                hmbench::CountText(counts.semops).c_str(),
                hmbench::CountText(counts.busTrips).c_str(),
                hmbench::CountText(counts.claims).c_str());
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

    // Each token's bus becomes HOLLOWMERE_VUSB_DIR when it starts: the child started next
    // inherits it.
    VirtualTokenProcess moduleToken({{kModuleLocation}, {"--fresh"}});
    VirtualTokenProcess driverToken({{kDriverLocation}, {"--fresh"}});
    SideProcess module, driver;
    std::string error;
    bool ok = moduleToken.StartPressingOk(&error) &&
              module.Start([&] { return std::make_unique<ModuleSide>(modulePath); }) &&
              driverToken.StartPressingOk(&error) &&
              driver.Start([] { return std::make_unique<DriverSide>(); });
    std::vector<double> wall[2], cpu[2];
    Cost cost{};
    ok = ok && module.Round(&cost) && driver.Round(&cost);  // warm-up
    for (int r = 0; ok && r < kRounds; ++r) {
        SideProcess* sides[2] = {&module, &driver};
        for (int i = 0; ok && i < 2; ++i) {
            ok = sides[i]->Round(&cost);
            wall[i].push_back(cost.wallUs);
            cpu[i].push_back(cost.cpuUs);
        }
    }
    Cost counts[2] = {};
    ok = ok && CountedRound(module, moduleToken, kModuleLocation, &counts[0]) &&
         CountedRound(driver, driverToken, kDriverLocation, &counts[1]);
    ok = module.Finish() && driver.Finish() && ok;
    moduleToken.Stop();
    driverToken.Stop();
    if (!ok) {
        if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    std::printf("RSA-%lu CKM_SHA1_RSA_PKCS, %d-byte message, %d rounds of %d calls, taken in turn; "
                "per call in us\n",
                kBits, 100, kRounds, kCallsPerRound);
    std::printf("%-26s %9s %9s %12s %12s %9s %9s %9s %9s\n", "", "wall med", "wall min",
                "host CPU med", "host CPU min", "syscalls", "semops", "bus trips", "claims");
    Report("module C_SignInit+C_Sign", wall[0], cpu[0], counts[0]);
    Report("driver RSASign, held", wall[1], cpu[1], counts[1]);
    std::printf("ratio (module / driver), medians: wall %.3f, host CPU %.3f\n",
                hmbench::MedianOf(wall[0]) / hmbench::MedianOf(wall[1]),
                hmbench::MedianOf(cpu[0]) / hmbench::MedianOf(cpu[1]));
    std::printf("goal: the same bus round trips per call: module %s, driver %s, %s\n",
                hmbench::CountText(counts[0].busTrips).c_str(),
                hmbench::CountText(counts[1].busTrips).c_str(),
                counts[0].busTrips < 0 ? "not counted"
                : counts[0].busTrips == counts[1].busTrips ? "met" : "NOT met");
    return 0;
}
