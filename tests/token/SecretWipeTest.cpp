// Key bytes never stay in memory the driver lets go: this program replaces operator delete and
// looks for a marked key in every block freed while it watches.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "token/ApduCommand.h"
#include "token/CTokenc7kVAZO.h"
#include "token/StatusWords.h"

namespace {

const uint8_t kMarker[8] = {0xC7, 0x3A, 0x91, 0x5E, 0x2D, 0xB4, 0x68, 0xF0};
std::atomic<bool> g_watch{false};
std::atomic<int> g_unwiped{0};

bool HoldsMarker(const void* block, size_t size) {
    const uint8_t* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i + sizeof(kMarker) <= size; ++i) {
        if (memcmp(bytes + i, kMarker, sizeof(kMarker)) == 0) return true;
    }
    return false;
}

}  // namespace

void* operator new(size_t size) {
    void* p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
namespace {
void ReleaseBlock(void* p) {
    if (p && g_watch && HoldsMarker(p, malloc_usable_size(p))) ++g_unwiped;
    free(p);
}
}  // namespace
void operator delete(void* p) noexcept { ReleaseBlock(p); }
void operator delete(void* p, size_t) noexcept { ReleaseBlock(p); }

namespace {

// A display token whose commands are answered at once with as many bytes as they carry data.
class AnsweringToken : public CTokenc7kVAZO {
public:
    AnsweringToken() : CTokenc7kVAZO(nullptr, "00000001", 0) {}
    using CTokenc7kVAZO::Transmit;
    uint16_t Transmit(const ApduCommand& c, CK_BYTE* response, CK_ULONG* responseLength,
                      const CK_BYTE*, CK_ULONG, CK_ULONG, CK_ULONG, bool) override {
        // The probes answer 00; a cipher chunk answers its data without the key.
        const CK_ULONG n = c.m_p1 == 0 && c.m_p2 == 0 ? 1 : c.m_data.size() - keyLength;
        if (response && responseLength) {
            memset(response, 0, n);
            *responseLength = n;
        }
        return sw::kSuccess;
    }
    CK_ULONG keyLength = 16;
};

// A key made of the marker, so that any copy of it can be found.
std::vector<uint8_t> MarkedKey(size_t length) {
    std::vector<uint8_t> key(length);
    for (size_t i = 0; i < length; ++i) key[i] = kMarker[i % sizeof(kMarker)];
    return key;
}

class Watch {
public:
    Watch() {
        g_unwiped = 0;
        g_watch = true;
    }
    ~Watch() { g_watch = false; }
    int Unwiped() const { return g_unwiped; }
};

TEST(SecretWipe, TheDetectorSeesAnUnwipedCopy) {
    const std::vector<uint8_t> key = MarkedKey(16);
    Watch watch;
    { std::vector<uint8_t> copy(key); }
    EXPECT_EQ(watch.Unwiped(), 1);
}

TEST(SecretWipe, CommandDataIsWipedWithTheCommand) {
    const std::vector<uint8_t> key = MarkedKey(32);
    Watch watch;
    { ApduCommand command(0x80, 0x3C, 0x32, 11, key.size(), key.data(), 0); }
    EXPECT_EQ(watch.Unwiped(), 0);
}

TEST(SecretWipe, TokenCipherKeysLeaveNoCopyBehind) {
    struct Case {
        const char* name;
        CK_ULONG keyLength;
        bool scb2;
    } cases[] = {{"SSF33", 16, false}, {"SCB2", 32, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AnsweringToken token;
        ASSERT_EQ(token.TestGuoMiMechanism(), CKR_OK);
        token.keyLength = c.keyLength;
        const std::vector<uint8_t> key = MarkedKey(c.keyLength);
        std::vector<uint8_t> in(64, 0x11), out(64);
        Watch watch;
        const CK_RV rv =
            c.scb2 ? token.SCB2EcbCrypt(0, key.data(), key.size(), in.data(), out.data(), 64, 1, 0)
                   : token.SSF33EcbCrypt(0, key.data(), key.size(), in.data(), out.data(), 64, 1,
                                         0);
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_EQ(watch.Unwiped(), 0);
    }
}

}  // namespace
