// One token, four processes at once: a long-lived signer (one session, logged in, signing on
// the token and verifying each signature with the module and with OpenSSL), a process that
// logs in and out in a loop, one that creates and deletes token objects, and one that lists
// slots, token information, mechanisms and PIN information. Every call must succeed.
//
// Beside them the soak runs victims, one after the other: processes that log in and list in a
// loop and are killed (SIGKILL) in the middle of an exchange with the token, so while they
// hold the token lock. The virtual token's exchange hold tells the driver when: armed for the
// victim's process id, it holds back the reply to the victim's next command wrapper (after a
// data-out wrapper, leaving a half command on the device, and after a data-in wrapper, leaving
// an answer unread, in turn) until the victim is gone. A victim's own calls are not counted;
// the four roles' calls must all succeed all the same.
//
// The program is its own driver: it starts a fresh virtual token (buttons auto-OK), starts
// the roles as child processes of itself, lets them all run for the same time and adds up
// what they report.
//
//   test_p11clients_soak [milliseconds]        the soak; exit 0 only without any failure
//   bench_sharing [milliseconds [rounds]]      signatures per second alone and shared
//   <program> role <name> <module> <pin>        one role, driven over stdin and stdout
//
// A role answers "ready" once set up, then for each "go MS" runs for MS milliseconds, or
// until a "stop" line comes, and answers "result NAME CALLS FAILED BADSIGS SIGNATURES";
// "quit" or "stop" ends it. Failed calls go to stderr.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/RsaKeyPairRequest.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"
#include "token/PinInfoRecord.h"

namespace {

using hmtest::Bytes;
using Clock = std::chrono::steady_clock;

#ifdef HM_SOAK_BENCH
constexpr bool kBenchBuild = true;
#else
constexpr bool kBenchBuild = false;
#endif
constexpr int kReadyDeadlineMs = 120000;
constexpr int kMaxLoggedFailures = 8;
// The soak's roles and victims run until they are stopped or killed, at most this long; the
// soak goes on past its time until it has killed this many victims.
constexpr long kSoakCapMs = 150000;
constexpr int kMinKills = 3;

// ---- the roles ---------------------------------------------------------------------------

CK_FUNCTION_LIST* f = nullptr;
_AUX_FUNC_LIST* aux = nullptr;

struct Tally {
    unsigned long calls = 0;
    unsigned long failed = 0;
    unsigned long badSignatures = 0;
    unsigned long signatures = 0;
};

class Role {
public:
    explicit Role(std::string name, std::string pin) : m_name(std::move(name)), m_pin(std::move(pin)) {}
    virtual ~Role() = default;
    virtual CK_RV SetUp() { return CKR_OK; }
    // One round of the role's calls.
    virtual void Round() = 0;
    const std::string& Name() const { return m_name; }
    Tally& Counts() { return m_tally; }

protected:
    // Counts the call; a failure is logged with its function and code.
    bool Check(CK_RV rv, const char* what) {
        ++m_tally.calls;
        if (rv == CKR_OK) return true;
        if (++m_tally.failed <= kMaxLoggedFailures) {
            std::fprintf(stderr, "%s: %s failed: 0x%lx\n", m_name.c_str(), what,
                         static_cast<unsigned long>(rv));
        }
        return false;
    }
    CK_RV FirstSlot(CK_SLOT_ID* slot) { return hmtest::FirstTokenSlot(f, slot); }
    CK_RV Login(CK_SESSION_HANDLE session) { return hmtest::LoginUser(f, session, m_pin); }

    std::string m_name;
    std::string m_pin;
    Tally m_tally;
};

// One session, logged in once, signing and verifying back to back.
class Signer : public Role {
public:
    using Role::Role;
    ~Signer() override { EVP_PKEY_free(m_key); }

    CK_RV SetUp() override {
        CK_SLOT_ID slot = 0;
        CK_RV rv = FirstSlot(&slot);
        if (rv == CKR_OK) {
            rv = f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &m_session);
        }
        if (rv == CKR_OK) rv = Login(m_session);
        if (rv == CKR_OK) rv = GenerateKeyPair();
        if (rv == CKR_OK) rv = ReadPublicKey();
        return rv;
    }

    void Round() override {
        Bytes message(64);
        RAND_bytes(message.data(), static_cast<int>(message.size()));
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        if (!Check(f->C_SignInit(m_session, &mechanism, m_private), "C_SignInit")) return;
        Bytes signature(256);
        CK_ULONG length = signature.size();
        if (!Check(f->C_Sign(m_session, message.data(), message.size(), signature.data(), &length),
                   "C_Sign")) {
            return;
        }
        signature.resize(length);
        ++m_tally.signatures;
        if (!hmtest::RsaVerify(m_key, EVP_sha256(), message, signature)) {
            ++m_tally.badSignatures;
            std::fprintf(stderr, "signer: OpenSSL does not verify a signature\n");
        }
        if (!Check(f->C_VerifyInit(m_session, &mechanism, m_public), "C_VerifyInit")) return;
        Check(f->C_Verify(m_session, message.data(), message.size(), signature.data(),
                          signature.size()),
              "C_Verify");
    }

private:
    CK_RV GenerateKeyPair() {
        return hmtest::RsaKeyPairRequest("soak-signer", 2048).Generate(f, m_session, &m_public,
                                                                     &m_private);
    }

    CK_RV ReadPublicKey() {
        Bytes n(512), e(16);
        CK_ATTRIBUTE t[] = {{CKA_MODULUS, n.data(), n.size()},
                            {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
        CK_RV rv = f->C_GetAttributeValue(m_session, m_public, t, 2);
        if (rv != CKR_OK) return rv;
        n.resize(t[0].ulValueLen);
        e.resize(t[1].ulValueLen);
        m_key = hmtest::RsaPublic(n, e);
        return m_key != nullptr ? CKR_OK : CKR_GENERAL_ERROR;
    }

    CK_SESSION_HANDLE m_session = 0;
    CK_OBJECT_HANDLE m_public = 0, m_private = 0;
    EVP_PKEY* m_key = nullptr;
};

// A session opened, logged in, logged out and closed, over and over.
class LoginLoop : public Role {
public:
    using Role::Role;
    CK_RV SetUp() override { return FirstSlot(&m_slot); }
    void Round() override {
        CK_SESSION_HANDLE session = 0;
        if (!Check(f->C_OpenSession(m_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
                   "C_OpenSession")) {
            return;
        }
        if (Check(Login(session), "C_Login")) Check(f->C_Logout(session), "C_Logout");
        Check(f->C_CloseSession(session), "C_CloseSession");
    }

private:
    CK_SLOT_ID m_slot = 0;
};

// A public data object created on the token, found and destroyed again.
class ObjectLoop : public Role {
public:
    using Role::Role;
    CK_RV SetUp() override {
        CK_SLOT_ID slot = 0;
        CK_RV rv = FirstSlot(&slot);
        if (rv != CKR_OK) return rv;
        return f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                &m_session);
    }
    void Round() override {
        std::string label = "soak-" + std::to_string(getpid()) + "-" + std::to_string(++m_round);
        CK_OBJECT_CLASS cls = CKO_DATA;
        CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
        CK_BYTE value[48];
        RAND_bytes(value, sizeof value);
        CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &cls, sizeof cls},
                               {CKA_TOKEN, &yes, 1},
                               {CKA_PRIVATE, &no, 1},
                               {CKA_LABEL, &label[0], label.size()},
                               {CKA_VALUE, value, sizeof value}};
        CK_OBJECT_HANDLE object = 0;
        if (!Check(f->C_CreateObject(m_session, tmpl, 5, &object), "C_CreateObject")) return;
        CK_OBJECT_HANDLE found[2] = {};
        CK_ULONG count = 0;
        if (Check(f->C_FindObjectsInit(m_session, &tmpl[3], 1), "C_FindObjectsInit")) {
            Check(f->C_FindObjects(m_session, found, 2, &count), "C_FindObjects");
            Check(f->C_FindObjectsFinal(m_session), "C_FindObjectsFinal");
            Check(count == 1 && found[0] == object ? CKR_OK : CKR_GENERAL_ERROR,
                  "finding the object just made");
        }
        Check(f->C_DestroyObject(m_session, object), "C_DestroyObject");
    }

private:
    CK_SESSION_HANDLE m_session = 0;
    unsigned long m_round = 0;
};

// The slot list, slot and token information, the mechanisms and the PIN information.
class Lister : public Role {
public:
    using Role::Role;
    void Round() override {
        CK_SLOT_ID slot = 0;
        if (!Check(FirstSlot(&slot), "C_GetSlotList with a token")) return;
        CK_SLOT_INFO slotInfo{};
        Check(f->C_GetSlotInfo(slot, &slotInfo), "C_GetSlotInfo");
        CK_TOKEN_INFO tokenInfo{};
        Check(f->C_GetTokenInfo(slot, &tokenInfo), "C_GetTokenInfo");
        CK_MECHANISM_TYPE mechanisms[128];
        CK_ULONG count = 128;
        if (Check(f->C_GetMechanismList(slot, mechanisms, &count), "C_GetMechanismList")) {
            for (CK_ULONG i = 0; i < count && i < 4; ++i) {
                CK_MECHANISM_INFO info{};
                Check(f->C_GetMechanismInfo(slot, mechanisms[i], &info), "C_GetMechanismInfo");
            }
        }
        PinInfoRecord pin{};
        Check(aux->E_GetPinInfo(slot, &pin), "E_GetPinInfo");
    }
};

// The process killed inside an exchange: a login and log-out, then the lister's calls, so
// commands of several lengths are under way when it dies.
class Victim : public Role {
public:
    using Role::Role;
    CK_RV SetUp() override { return m_login.SetUp(); }
    void Round() override {
        m_login.Round();
        m_lister.Round();
    }

private:
    LoginLoop m_login{m_name, m_pin};
    Lister m_lister{m_name, m_pin};
};

std::unique_ptr<Role> MakeRole(const std::string& name, const std::string& pin) {
    if (name == "signer") return std::make_unique<Signer>(name, pin);
    if (name == "login") return std::make_unique<LoginLoop>(name, pin);
    if (name == "objects") return std::make_unique<ObjectLoop>(name, pin);
    if (name == "lister") return std::make_unique<Lister>(name, pin);
    if (name == "victim") return std::make_unique<Victim>(name, pin);
    return nullptr;
}

bool LoadModule(const char* path) {
    f = hmtest::LoadModule(path);
    aux = hmtest::ModuleAuxFunctions(path);
    return f != nullptr && aux != nullptr;
}

// A line is waiting on standard input: the driver ends the run early.
bool StopAsked() {
    pollfd in{0, POLLIN, 0};
    return poll(&in, 1, 0) == 1;
}

int RunRole(const std::string& name, const char* module, const std::string& pin) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::unique_ptr<Role> role = MakeRole(name, pin);
    if (!role || !LoadModule(module)) {
        std::printf("setup-failed load\n");
        return 1;
    }
    CK_RV rv = role->SetUp();
    if (rv != CKR_OK) {
        std::printf("setup-failed 0x%lx\n", static_cast<unsigned long>(rv));
        f->C_Finalize(nullptr);
        return 1;
    }
    std::printf("ready\n");
    std::string line;
    while (std::getline(std::cin, line) && line.rfind("go ", 0) == 0) {
        const auto end = Clock::now() + std::chrono::milliseconds(std::atol(line.c_str() + 3));
        role->Counts() = Tally{};
        while (Clock::now() < end && !StopAsked()) role->Round();
        const Tally& t = role->Counts();
        std::printf("result %s %lu %lu %lu %lu\n", name.c_str(), t.calls, t.failed,
                    t.badSignatures, t.signatures);
    }
    f->C_Finalize(nullptr);
    return 0;
}

// ---- the driver --------------------------------------------------------------------------

// A role in a child process of this program, on pipes.
class RoleProcess : public hmtest::PipedProcess {
public:
    RoleProcess(const std::string& role, const std::string& module, const std::string& pin)
        : PipedProcess("/proc/self/exe", {"soak-role", "role", role, module, pin}) {}
    ~RoleProcess() {
        Send("quit");
        CloseInput();
        // A role that does not end by itself within its deadline is killed.
        Reap(10000);
    }
};

struct RoleResult {
    std::string name;
    Tally tally;
    bool reported = false;
};

bool ParseResult(const std::string& line, RoleResult* out) {
    std::istringstream words(line);
    std::string word;
    words >> word >> out->name >> out->tally.calls >> out->tally.failed >>
        out->tally.badSignatures >> out->tally.signatures;
    out->reported = word == "result" && !words.fail();
    return out->reported;
}

void StartTogether(const std::vector<RoleProcess*>& roles, long ms) {
    for (RoleProcess* role : roles) role->Send("go " + std::to_string(ms));
}

// The results of roles that run for `ms` more at the most.
std::vector<RoleResult> Collect(const std::vector<RoleProcess*>& roles, long ms) {
    std::vector<RoleResult> results;
    for (RoleProcess* role : roles) {
        RoleResult result;
        const std::string line = role->ReadLine(static_cast<int>(ms) + kReadyDeadlineMs);
        if (!ParseResult(line, &result)) std::fprintf(stderr, "a role answered '%s'\n", line.c_str());
        results.push_back(result);
    }
    return results;
}

// Runs the given roles for `ms` at once and collects their results.
std::vector<RoleResult> RunTogether(const std::vector<RoleProcess*>& roles, long ms) {
    StartTogether(roles, ms);
    return Collect(roles, ms);
}

struct Driver {
    VirtualTokenProcess token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    std::string module = HM_SOAK_MODULE;
    std::string pin;
    std::vector<std::unique_ptr<RoleProcess>> roles;

    bool Start() {
        pin = hmtest::TestUserPin();
        std::string error;
        if (!token.Start(&error)) {
            std::fprintf(stderr, "virtual token: %s\n", error.c_str());
            return false;
        }
        token.Control("buttons auto-ok");
        // The roles start together: their module instances initialise at the same moment.
        for (const char* name : {"signer", "login", "objects", "lister"}) {
            roles.push_back(std::make_unique<RoleProcess>(name, module, pin));
        }
        bool ready = true;
        for (size_t i = 0; i < roles.size(); ++i) {
            const std::string line = roles[i]->ReadLine(kReadyDeadlineMs);
            if (line != "ready") {
                std::fprintf(stderr, "role %zu not ready: %s\n", i, line.c_str());
                ready = false;
            }
        }
        return ready;
    }
    std::vector<RoleProcess*> All() {
        std::vector<RoleProcess*> all;
        for (auto& role : roles) all.push_back(role.get());
        return all;
    }
};

// Starts victims one after the other until `end` has passed and kMinKills were killed (at
// most until `cap`), each killed inside an exchange; the number of kills, or -1 when a victim
// did not get ready or was never caught inside an exchange.
int KillVictims(Driver& driver, Clock::time_point end, Clock::time_point cap) {
    int kills = 0;
    while ((Clock::now() < end || kills < kMinKills) && Clock::now() < cap) {
        RoleProcess victim("victim", driver.module, driver.pin);
        const std::string ready = victim.ReadLine(kReadyDeadlineMs);
        if (ready != "ready") {
            std::fprintf(stderr, "victim not ready: %s\n", ready.c_str());
            return -1;
        }
        const char* stage = kills % 2 == 0 ? "out" : "in";
        driver.token.Control("hold " + std::to_string(victim.Pid()) + " " + stage);
        victim.Send("go " + std::to_string(kSoakCapMs));
        const std::string held = "OK held " + std::to_string(victim.Pid());
        if (!hmtest::WaitUntil([&] { return driver.token.Control("held") == held; },
                               kReadyDeadlineMs)) {
            std::fprintf(stderr, "victim never caught inside an exchange\n");
            return -1;
        }
        victim.Kill9();
        ++kills;
    }
    return kills;
}

int RunSoak(long ms) {
    Driver driver;
    if (!driver.Start()) return 1;
    // The roles run until the victims are done with: a slow machine kills fewer per second.
    const Clock::time_point start = Clock::now();
    StartTogether(driver.All(), kSoakCapMs);
    const int kills = KillVictims(driver, start + std::chrono::milliseconds(ms),
                                  start + std::chrono::milliseconds(kSoakCapMs / 2));
    for (RoleProcess* role : driver.All()) role->Send("stop");
    unsigned long calls = 0, failed = 0, bad = 0;
    for (const RoleResult& r : Collect(driver.All(), 0)) {
        if (!r.reported) return 1;
        std::printf("%-8s %8lu calls %6lu failed %4lu signatures that do not verify\n",
                    r.name.c_str(), r.tally.calls, r.tally.failed, r.tally.badSignatures);
        calls += r.tally.calls;
        failed += r.tally.failed;
        bad += r.tally.badSignatures;
    }
    std::printf("all      %8lu calls %6lu failed %4lu signatures that do not verify\n", calls,
                failed, bad);
    std::printf("victims  %8d killed inside an exchange\n", kills);
    return failed == 0 && bad == 0 && calls > 0 && kills >= kMinKills ? 0 : 1;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double SignaturesPerSecond(const RoleResult& signer, long ms) {
    return signer.tally.signatures * 1000.0 / static_cast<double>(ms);
}

// Rounds of the signer alone and of all four together, taken in turn so that a change of
// machine load touches both alike; medians of the rounds and their ratio.
int RunBench(long ms, int rounds) {
    Driver driver;
    if (!driver.Start()) return 1;
    std::vector<double> alone, shared;
    unsigned long failed = 0;
    std::vector<RoleResult> beside;
    for (int r = 0; r < rounds; ++r) {
        const std::vector<RoleResult> one = RunTogether({driver.roles[0].get()}, ms);
        const std::vector<RoleResult> all = RunTogether(driver.All(), ms);
        if (!one[0].reported || !all[0].reported) return 1;
        alone.push_back(SignaturesPerSecond(one[0], ms));
        shared.push_back(SignaturesPerSecond(all[0], ms));
        failed += one[0].tally.failed;
        for (const RoleResult& result : all) failed += result.tally.failed + result.tally.badSignatures;
        beside = all;
    }
    const double a = Median(alone), s = Median(shared);
    std::printf("on-token RSA-2048 signatures (CKM_SHA256_RSA_PKCS), %ld ms each, median of %d "
                "rounds taken in turn:\n", ms, rounds);
    std::printf("  signer alone                  %8.1f signatures/s\n", a);
    std::printf("  signer with three others      %8.1f signatures/s\n", s);
    std::printf("  ratio shared/alone            %8.2f   (goal: at least 0.20)\n", a > 0 ? s / a : 0.0);
    for (size_t i = 1; i < beside.size(); ++i) {
        std::printf("  %-8s %8lu calls beside it in the last round, %lu failed\n",
                    beside[i].name.c_str(), beside[i].tally.calls, beside[i].tally.failed);
    }
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::strcmp(argv[1], "role") == 0) return RunRole(argv[2], argv[3], argv[4]);
    signal(SIGPIPE, SIG_IGN);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // One source, two programs; both entries are compiled in each, so neither is unused.
    const long ms = argc > 1 ? std::atol(argv[1]) : kBenchBuild ? 3000 : 4000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    return kBenchBuild ? RunBench(ms, rounds) : RunSoak(ms);
}
