// What a reader of a module process's memory finds: after C_Logout and after the last
// C_Finalize, no value of a private token object (secret keys, a private data object) stays
// anywhere in the process, neither in live objects nor in freed or shared memory; the next
// login finds the objects again under the same handles, and after C_Initialize the public ones
// too. A private key imported into a token key slot (SM2 by C_CreateObject, an SM2 pair by
// C_UnwrapKey) leaves the process as soon as the call that put it there returns, while the
// user stays logged in and signs with it. A buffer freed without a wipe shows most surely under
// AddressSanitizer, whose quarantine keeps freed memory from reuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "crypto/RC2Cipher.h"
#include "tests/common/OpenSslCheck.h"
#include "tests/common/ProcessChild.h"
#include "tests/slot/SecretSentinel.h"

namespace {

using slottest::Ask;
using slottest::Child;

constexpr uint32_t kLoc1 = 0x14200000;
const char* const kPin = "730518";
constexpr unsigned long kSeed = 20240613;
// A sanitizer's shadow spans terabytes and holds only its own marks.
constexpr uint64_t kLargestMapping = uint64_t(64) << 30;
// Quarters of a value are searched: a freed block's first bytes are the allocator's.
constexpr size_t kQuarter = sentinel::kLength / 4;

struct Mapping {
    uint64_t start = 0, end = 0;
    std::string name;
};

std::vector<Mapping> ReadableMappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<Mapping> out;
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        Mapping m;
        fields >> range >> perms >> offset >> dev >> inode;
        std::getline(fields >> std::ws, m.name);
        if (perms.empty() || perms[0] != 'r') continue;
        std::sscanf(range.c_str(), "%lx-%lx", &m.start, &m.end);
        if (m.end - m.start <= kLargestMapping) out.push_back(m);
    }
    return out;
}

// Where the bytes lie in the process's readable memory, found by pieces of `piece` bytes: each
// copy once, as "mapping+offset of the bytes: pieces found".
std::vector<std::string> FindInProcess(pid_t pid, const uint8_t* bytes, size_t length, size_t piece) {
    std::map<std::string, int> copies;
    const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    if (mem < 0) return {"cannot open the process's memory"};
    std::vector<uint8_t> chunk(1 << 20);
    for (const Mapping& m : ReadableMappings(pid)) {
        // Chunks overlap by a piece less one byte, so no piece is cut in two.
        for (uint64_t at = m.start; at < m.end; at += chunk.size() - (piece - 1)) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(chunk.size(), m.end - at));
            const ssize_t got = pread(mem, chunk.data(), want, static_cast<off_t>(at));
            if (got < static_cast<ssize_t>(piece)) break;
            for (size_t from = 0; from + piece <= length; from += piece) {
                const uint8_t* look = chunk.data();
                const uint8_t* const end = chunk.data() + got;
                while (const void* hit = memmem(look, end - look, bytes + from, piece)) {
                    const auto* h = static_cast<const uint8_t*>(hit);
                    char where[32];
                    std::snprintf(where, sizeof where, "+0x%lx",
                                  static_cast<unsigned long>(at - m.start + (h - chunk.data()) - from));
                    ++copies[(m.name.empty() ? "[anon]" : m.name) + where];
                    look = h + 1;
                }
            }
            if (at + want >= m.end) break;
        }
    }
    close(mem);
    std::vector<std::string> hits;
    for (const auto& c : copies)
        hits.push_back(c.first + ": " + std::to_string(c.second) + " of " +
                       std::to_string(length / piece) + " pieces");
    return hits;
}

std::vector<std::string> FindSentinel(pid_t pid, const uint8_t* value) {
    return FindInProcess(pid, value, sentinel::kLength, kQuarter);
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n  " + l;
    return out;
}

class ProcessMemoryTest : public ::testing::Test {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};
    uint8_t key[sentinel::kLength], data[sentinel::kLength], rc2Key[sentinel::kLength];
    // The RC2 key's schedule for all 1024 effective bits: 16-bit words of key and expansion in
    // 32-bit cells. Its middle is searched whole (half of its bytes are zero).
    RC2KeySchedule rc2Schedule;
    static constexpr size_t kScheduleFrom = 64, kScheduleLength = 64;

    void SetUp() override {
        bus.Serve("/tmp/hmmemory.XXXXXX", {kLoc1});
        sentinel::Fill(kSeed, sentinel::kKey, key);
        sentinel::Fill(kSeed, sentinel::kData, data);
        sentinel::Fill(kSeed, sentinel::kRc2Key, rc2Key);
        rc2_set_key(&rc2Schedule, sentinel::kLength, rc2Key, 1024);
    }
    std::unique_ptr<Child> Module() { return slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH); }
    void ExpectNoSecretIn(Child& c, const char* when) {
        EXPECT_EQ(Joined(FindSentinel(c.Pid(), key)), "") << "the AES key's value " << when;
        EXPECT_EQ(Joined(FindSentinel(c.Pid(), data)), "") << "the data object's value " << when;
        EXPECT_EQ(Joined(FindSentinel(c.Pid(), rc2Key)), "") << "the RC2 key's value " << when;
        const auto* schedule = reinterpret_cast<const uint8_t*>(rc2Schedule.key) + kScheduleFrom;
        EXPECT_EQ(Joined(FindInProcess(c.Pid(), schedule, kScheduleLength, kScheduleLength)), "")
            << "the RC2 key's schedule " << when;
    }
};

// An SM2 key pair of OpenSSL's: the key, its point 04 || x || y and its scalar.
struct Sm2Pair {
    EVP_PKEY* key = nullptr;
    hmtest::Bytes point, scalar;
    Sm2Pair() {
        key = EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2");
        if (key == nullptr) return;
        point.resize(65);
        size_t length = 0;
        BIGNUM* d = nullptr;
        if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                            &length) <= 0 ||
            length != 65 || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) <= 0) {
            point.clear();
            return;
        }
        scalar.resize(32);
        BN_bn2binpad(d, scalar.data(), 32);
        BN_clear_free(d);
    }
    ~Sm2Pair() { EVP_PKEY_free(key); }
    Sm2Pair(const Sm2Pair&) = delete;
    Sm2Pair& operator=(const Sm2Pair&) = delete;
    bool Made() const { return !point.empty() && scalar.size() == 32; }
};

// "WORD RV H": the handle, where RV is 0.
std::string HandleOf(const std::string& answer, const std::string& word) {
    std::istringstream in(answer);
    std::string w, rv, handle;
    in >> w >> rv >> handle;
    return w == word && rv == "0" ? handle : "";
}

}  // namespace

// The scalar of an imported SM2 private key is in no byte of the module's process once the
// call that put it into a token key slot returned, though the user stays logged in and signs
// with it: neither in the key object, nor in a copy the import made on the way.
TEST_F(ProcessMemoryTest, AnImportedPrivateKeyLeavesTheProcessOnceOnTheToken) {
    Sm2Pair created, unwrapped;
    ASSERT_TRUE(created.Made() && unwrapped.Made()) << "OpenSSL makes no SM2 key here";
    auto p = Module();
    ASSERT_EQ(Ask(*p, "login 1 " + std::string(kPin)), "login 0");
    const hmtest::Bytes message = {'m', 'e', 'm', 'o', 'r', 'y'};
    auto signsAs = [&](const std::string& handle, EVP_PKEY* key) {
        std::istringstream answer(Ask(*p, "sm2sign " + handle));
        std::string word, rv, rs;
        answer >> word >> rv >> rs;
        return rv == "0" && hmtest::Sm2VerifyMessage(key, message, hmtest::Hex(rs));
    };
    // The search finds what the process keeps: the public half of the key it lists.
    auto findScalar = [&](const Sm2Pair& pair) {
        return Joined(FindInProcess(p->Pid(), pair.scalar.data(), pair.scalar.size(), kQuarter));
    };

    // By C_CreateObject.
    const std::string imported = HandleOf(
        Ask(*p, "sm2import " + hmtest::ToHex(created.scalar) + " " + hmtest::ToHex(created.point)), "sm2import");
    ASSERT_NE(imported, "");
    ASSERT_NE(FindInProcess(p->Pid(), created.point.data() + 1, 32, kQuarter).size(), 0u)
        << "the search does not find the key's point";
    EXPECT_EQ(findScalar(created), "") << "the scalar after C_CreateObject";
    EXPECT_TRUE(signsAs(imported, created.key)) << "the imported key does not sign";
    EXPECT_EQ(findScalar(created), "") << "the scalar after a signature";

    // By C_UnwrapKey: x || y || d encrypted to a key pair the token made.
    std::istringstream made(Ask(*p, "sm2gen"));
    std::string word, rv, unwrapping, pointHex;
    made >> word >> rv >> unwrapping >> pointHex;
    ASSERT_EQ(word + " " + rv, "sm2gen 0");
    EVP_PKEY* to = hmtest::Sm2Public(hmtest::Hex(pointHex));
    ASSERT_NE(to, nullptr);
    const hmtest::Bytes envelope = hmtest::Sm2Envelope(
        to, hmtest::Cat(hmtest::Bytes(unwrapped.point.begin() + 1, unwrapped.point.end()), unwrapped.scalar));
    EVP_PKEY_free(to);
    ASSERT_EQ(envelope.size(), 195u);
    const std::string pair =
        HandleOf(Ask(*p, "sm2unwrap " + unwrapping + " " + hmtest::ToHex(envelope)), "sm2unwrap");
    ASSERT_NE(pair, "");
    EXPECT_EQ(findScalar(unwrapped), "") << "the scalar after C_UnwrapKey";
    EXPECT_TRUE(signsAs(pair, unwrapped.key)) << "the unwrapped key does not sign";
    EXPECT_EQ(findScalar(unwrapped), "") << "the scalar after a signature";
    EXPECT_EQ(findScalar(created), "") << "the first scalar at the end";
}

TEST_F(ProcessMemoryTest, NoPrivateValueStaysAfterLogoutOrTheLastFinalize) {
    const std::string login = "login 1 " + std::string(kPin);
    const std::string secrets = "secrets 1 " + std::to_string(kSeed);
    auto p = Module();
    ASSERT_EQ(Ask(*p, login), "login 0");
    const std::string created = Ask(*p, "mksecrets 1 " + std::to_string(kSeed));
    ASSERT_EQ(created.rfind("created ", 0), 0u) << created;
    const std::string cipher = created.substr(8);
    // "secrets KEY DATA PUBLIC CIPHER same": the handles the next logins must find again.
    const std::string before = Ask(*p, secrets);
    std::istringstream words(before);
    std::string word, keyHandle, dataHandle, publicHandle, cipherSeen, same;
    words >> word >> keyHandle >> dataHandle >> publicHandle >> cipherSeen >> same;
    ASSERT_EQ(cipherSeen + " " + same, cipher + " same") << before;
    for (const std::string& h : {keyHandle, dataHandle, publicHandle}) ASSERT_NE(h, "0") << before;
    // The search works: the objects of a logged-in process hold the values.
    ASSERT_NE(FindSentinel(p->Pid(), key).size(), 0u);
    ASSERT_NE(FindSentinel(p->Pid(), data).size(), 0u);
    ASSERT_NE(FindSentinel(p->Pid(), rc2Key).size(), 0u);

    ASSERT_EQ(Ask(*p, "logout 1"), "logout 0");
    ExpectNoSecretIn(*p, "after C_Logout");
    // The next login reads them again, under the same handles.
    ASSERT_EQ(Ask(*p, login), "login 0");
    EXPECT_EQ(Ask(*p, secrets), before);

    ASSERT_EQ(Ask(*p, "logout 1"), "logout 0");
    ASSERT_EQ(Ask(*p, "finalize"), "finalize 0");
    ExpectNoSecretIn(*p, "after C_Logout and C_Finalize");

    // The last C_Finalize of a process still logged in.
    ASSERT_EQ(Ask(*p, "init"), "init 0");
    ASSERT_EQ(Ask(*p, login), "login 0");
    EXPECT_EQ(Ask(*p, secrets), before);
    ASSERT_EQ(Ask(*p, "finalize"), "finalize 0");
    ExpectNoSecretIn(*p, "after C_Finalize while logged in");

    ASSERT_EQ(Ask(*p, "init"), "init 0");
    ASSERT_EQ(Ask(*p, login), "login 0");
    EXPECT_EQ(Ask(*p, secrets), before);
}
