// The slot's PIN cache on its own: what it keeps, what it refuses and that each cache has its
// own key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "slot/SlotPinCache.h"

namespace {

const CK_BYTE kPin[] = {'1', '2', '3', '4', '5', '6'};

std::string PinOf(const SlotPinCache& cache) {
    CK_ULONG length = 0;
    const SecureBytes plain = cache.Plain(&length);
    return std::string(reinterpret_cast<const char*>(plain.data()), length);
}

}  // namespace

TEST(SlotPinCache, KeepsAPinOfUpToOneBlockAndNothingLonger) {
    SlotPinCache cache;
    cache.Cache(kPin, sizeof(kPin));
    EXPECT_EQ(PinOf(cache), "123456");
    EXPECT_EQ(cache.Plain()[6], 0);

    const CK_BYTE full[16] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm', 'n', 'o', 'p'};
    cache.Cache(full, sizeof(full));
    EXPECT_EQ(PinOf(cache), "abcdefghijklmnop");

    // One byte too long: refused, the PIN cached before stays.
    const CK_BYTE tooLong[17] = {'x'};
    cache.Cache(tooLong, sizeof(tooLong));
    EXPECT_EQ(PinOf(cache), "abcdefghijklmnop");

    cache.Wipe();
    EXPECT_EQ(cache.CopyCached(), SecureBytes(16, 0));
    cache.Cache(kPin, sizeof(kPin));
    cache.Store(nullptr, 0);
    EXPECT_EQ(cache.CopyCached(), SecureBytes(16, 0));
}

// The cached bytes are the PIN block under a key of this cache alone.
TEST(SlotPinCache, KeepsOnlyCiphertextUnderItsOwnKey) {
    SlotPinCache first, second;
    first.Cache(kPin, sizeof(kPin));
    second.Cache(kPin, sizeof(kPin));
    const SecureBytes a = first.CopyCached(), b = second.CopyCached();
    EXPECT_EQ(std::search(a.begin(), a.end(), std::begin(kPin), std::end(kPin)), a.end());
    EXPECT_NE(a, b);

    // The encryption step is the one the cache uses: its output stored elsewhere reads back.
    CK_BYTE block[16] = {'9', '8', '7'}, cipher[16] = {};
    CK_ULONG length = 0;
    ASSERT_EQ(first.Encrypt(block, 16, cipher, &length), CKR_OK);
    EXPECT_EQ(length, 16u);
    first.Store(cipher, length);
    EXPECT_EQ(PinOf(first), "987");
    second.Store(cipher, length);
    EXPECT_NE(PinOf(second), "987");
}

TEST(SlotPinCache, StepsTakeExactlyOneBlock) {
    SlotPinCache cache;
    CK_BYTE in[17] = {1}, out[17] = {};
    CK_ULONG length = 99;
    for (CK_ULONG n : {0ul, 8ul, 15ul, 17ul}) {
        EXPECT_EQ(cache.Encrypt(in, n, out, &length), CKR_PIN_LEN_RANGE) << n;
        EXPECT_EQ(cache.Decrypt(in, n, out, &length), CKR_PIN_LEN_RANGE) << n;
    }
    EXPECT_EQ(cache.Encrypt(nullptr, 16, out, &length), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(cache.Decrypt(in, 16, nullptr, &length), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(cache.Encrypt(in, 16, out, nullptr), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(length, 99u);
    EXPECT_EQ(out[0], 0);
}
