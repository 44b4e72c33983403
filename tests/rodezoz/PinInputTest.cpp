// PIN characters, the secure shuffle and the transaction text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "rodezoz/PinCache.h"
#include "rodezoz/SecureShuffle.h"
#include "rodezoz/TransactionText.h"

namespace {

using rodezoz::PinCache;

TEST(RodezozPinCacheTest, AppendRemoveAndWipeOnMove) {
    PinCache pin;
    for (char c : std::string("abc")) ASSERT_TRUE(pin.Append(c));
    // RemoveLast shortens the text to "ab" and zeroes the byte at index 2.
    pin.RemoveLast();
    EXPECT_EQ(pin.View(), "ab");
    EXPECT_EQ(pin.Data()[2], 0) << "the removed character is wiped";
    PinCache moved = std::move(pin);
    EXPECT_EQ(moved.View(), "ab");
    // Moving wipes the source's whole buffer of kCapacity bytes and leaves it empty.
    EXPECT_TRUE(pin.Empty());
    EXPECT_EQ(std::count(pin.Data(), pin.Data() + PinCache::kCapacity, 0),
              long(PinCache::kCapacity))
        << "the source is wiped";
    for (size_t i = moved.Size(); i < PinCache::kCapacity; ++i) ASSERT_TRUE(moved.Append('x'));
    // Append returns false once Size reaches kCapacity and does not add the character.
    EXPECT_FALSE(moved.Append('y')) << "full";
    PinCache empty;
    // RemoveLast on an empty cache does nothing.
    empty.RemoveLast();
    EXPECT_TRUE(empty.Empty());
}

TEST(RodezozSecureShuffleTest, DealsArePermutations) {
    const std::string digits = "0123456789";
    std::string deal = digits;
    bool changed = false;
    // Fifty shuffles in a row: each must be a permutation of the ten digits, and at least one must
    // differ from the sorted order.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(rodezoz::SecureShuffle(deal));
        std::string sorted = deal;
        std::sort(sorted.begin(), sorted.end());
        ASSERT_EQ(sorted, digits);
        changed |= deal != digits;
    }
    EXPECT_TRUE(changed);
}

// Every arrangement of three keys comes up about equally often (a biased shuffle, like
// "rand() mod n" over a short range or a naive swap-with-any, fails this).
TEST(RodezozSecureShuffleTest, ShuffleIsUniform) {
    std::map<std::string, int> counts;
    const int kRounds = 60000;
    for (int i = 0; i < kRounds; ++i) {
        std::string s = "abc";
        ASSERT_TRUE(rodezoz::SecureShuffle(s));
        ++counts[s];
    }
    ASSERT_EQ(counts.size(), 6u);
    double chi = 0;
    // 60000 rounds over 6 arrangements expect 10000 each; counts of 10300 and 9700, for example,
    // add 9 + 9 = 18 to the chi-square.
    const double expected = kRounds / 6.0;
    for (const auto& [arrangement, n] : counts) chi += (n - expected) * (n - expected) / expected;
    EXPECT_LT(chi, 30.0) << "chi-square with 5 degrees of freedom (p < 0.00002)";
}

TEST(RodezozSecureShuffleTest, RandomBelowStaysInRange) {
    size_t value = 0;
    // A bound of 0 has no valid value, so the call fails.
    EXPECT_FALSE(rodezoz::SecureRandomBelow(0, &value));
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(rodezoz::SecureRandomBelow(7, &value));
        ASSERT_LT(value, 7u);
    }
}

TEST(RodezozTransactionTextTest, RowsBoldAndWholeValues) {
    const auto rows = rodezoz::TransactionText::Parse(
        QString::fromUtf8("Payee:Alice\n\aAmount:100.00black\n\aTime:12:30:05\n\a"
                          "NoColon\n\a<b>Tag</b>:<i>x</i>\n\a"));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].name, "Payee");
    EXPECT_EQ(rows[0].value, "Alice");
    EXPECT_FALSE(rows[0].bold);
    EXPECT_EQ(rows[1].name, "Amount");
    // "100.00black" becomes the value "100.00" with bold set.
    EXPECT_EQ(rows[1].value, "100.00");
    EXPECT_TRUE(rows[1].bold);
    EXPECT_EQ(rows[2].value, "12:30:05") << "a value with ':' is shown whole";
    EXPECT_EQ(rows[3].name, "NoColon");
    // A row without ':' keeps its whole text as the name and has an empty value.
    EXPECT_EQ(rows[3].value, "");
    EXPECT_EQ(rows[4].name, "<b>Tag</b>");
    EXPECT_TRUE(rodezoz::TransactionText::Parse("").empty());
}

}  // namespace
