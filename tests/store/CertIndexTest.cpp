// Taking a certificate out of the two index values, including values the token got wrong.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "store/CertIndex.h"

namespace {

// Writes x in host byte order at offset at; v must already hold at+2 bytes.
void Put16(std::vector<uint8_t>& v, size_t at, uint16_t x) { std::memcpy(&v[at], &x, 2); }

// Builds entries of 80 zeroed bytes each: entry i gets i+1 in byte 0, position 100*(i+1) at offset
// 4 and length 50 at offset 6. So entry 2 covers bytes 160..239 with position 300.
std::vector<uint8_t> Table(size_t entries) {
    std::vector<uint8_t> t(entries * 80, 0);
    for (size_t i = 0; i < entries; ++i) {
        t[i * 80] = static_cast<uint8_t>(i + 1);
        Put16(t, i * 80 + 4, static_cast<uint16_t>(100 * (i + 1)));
        Put16(t, i * 80 + 6, 50);
    }
    return t;
}

// One list entry: header with position/length and the three part lengths, then the parts.
void AddListEntry(std::vector<uint8_t>& l, uint16_t pos, uint16_t len, uint16_t a, uint16_t b, uint16_t c) {
    const size_t at = l.size();
    // The whole entry, 30 header bytes plus the three parts, is filled with 0xEE first; only the
    // header is then zeroed and given its fields.
    l.resize(at + 30 + a + b + c, 0xEE);
    std::memset(&l[at], 0, 30);
    Put16(l, at + 20, pos);
    Put16(l, at + 22, len);
    Put16(l, at + 24, a);
    Put16(l, at + 26, b);
    Put16(l, at + 28, c);
}

}  // namespace

TEST(CertIndex, TableEntryZeroedOthersKept) {
    std::vector<uint8_t> t = Table(10);
    const std::vector<uint8_t> before = t;
    ASSERT_TRUE(CertIndex::ClearTableEntry(t, 300, 50));
    EXPECT_EQ(t.size(), before.size());
    for (size_t i = 0; i < t.size(); ++i) {
        if (i >= 160 && i < 240)
            EXPECT_EQ(t[i], 0) << i;
        else
            EXPECT_EQ(t[i], before[i]) << i;
    }
    // The cleared entry now reads position 0, so a second call finds nothing. Position 400 with
    // length 51 fails because entry 3 holds 400 and 50, and both must match.
    EXPECT_FALSE(CertIndex::ClearTableEntry(t, 300, 50));
    EXPECT_FALSE(CertIndex::ClearTableEntry(t, 400, 51));
}

TEST(CertIndex, ShortTableReadsOnlyWholeEntries) {
    std::vector<uint8_t> t = Table(3);
    t.resize(2 * 80 + 5);  // third entry cut inside its position field
    // Only the two whole entries are read, so position 300 is never found; an empty table has no
    // entry at all.
    EXPECT_FALSE(CertIndex::ClearTableEntry(t, 300, 50));
    std::vector<uint8_t> empty;
    EXPECT_FALSE(CertIndex::ClearTableEntry(empty, 0, 0));
}

TEST(CertIndex, ListEntryRemovedLaterOnesMoveUp) {
    std::vector<uint8_t> l;
    AddListEntry(l, 10, 20, 1, 2, 3);
    AddListEntry(l, 30, 40, 4, 0, 0);
    AddListEntry(l, 50, 60, 0, 0, 5);
    // The entries take 36, 34 and 35 bytes, so the expected list is the first entry followed by
    // the third, with bytes 36..69 gone.
    std::vector<uint8_t> expect(l.begin(), l.begin() + 36);
    expect.insert(expect.end(), l.begin() + 36 + 34, l.end());
    ASSERT_TRUE(CertIndex::RemoveListEntry(l, 30, 40));
    EXPECT_EQ(l, expect);
}

TEST(CertIndex, MalformedListsStopWithoutReadingPast) {
    struct Case {
        const char* what;
        std::vector<uint8_t> list;
    };
    std::vector<uint8_t> overlong;
    AddListEntry(overlong, 1, 1, 0, 0, 0);
    Put16(overlong, 24, 60000);  // parts run past the value
    AddListEntry(overlong, 30, 40, 0, 0, 0);
    std::vector<uint8_t> headerCut;
    AddListEntry(headerCut, 1, 1, 0, 0, 0);
    headerCut.resize(headerCut.size() + 25, 0);  // a second header of 25 bytes only
    std::vector<uint8_t> partsCut;
    AddListEntry(partsCut, 30, 40, 10, 0, 0);
    partsCut.resize(35);
    Case cases[] = {{"parts past the value", overlong}, {"header cut", headerCut}, {"parts cut", partsCut}};
    for (Case& c : cases) {
        const std::vector<uint8_t> before = c.list;
        // In each case the call must fail and leave every byte in place, even where a matching
        // entry follows the bad one.
        EXPECT_FALSE(CertIndex::RemoveListEntry(c.list, 30, 40)) << c.what;
        EXPECT_EQ(c.list, before) << c.what;
    }
}
