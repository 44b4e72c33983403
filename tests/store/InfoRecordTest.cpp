// The information file after low-level initialisation: the token's own record is kept, a
// damaged one is replaced by a fresh record sized by the area files, with empty directories.
#include <gtest/gtest.h>

#include <cstring>

#include "store/InfoRecord.h"
#include "tests/common/FileToken.h"

namespace {

LowLevelInitParams Params(const char* label) {
    LowLevelInitParams p{};
    p.version[0] = 1;
    p.label = reinterpret_cast<uintptr_t>(label);
    p.publicSize = 9999;  // the files' sizes win
    p.privateSize = 8888;
    p.rsaKeyCount = 3;
    return p;
}

TokenInfoRecord RecordOf(FileToken& t) {
    TokenInfoRecord r;
    memcpy(&r, t.files[0xA001].data(), sizeof(r));
    return r;
}

TEST(InfoRecordPrepareFile, AValidRecordStaysUnwritten) {
    FileToken t(300, 200);
    t.files[0xA001][StoreLayout::kPublicDirOffset] = 0x33;  // a listed record survives too
    const std::vector<CK_BYTE> before = t.files[0xA001];
    EXPECT_EQ(InfoRecord::PrepareFile(&t, Params("fresh")), CKR_OK);
    EXPECT_EQ(t.writes, 0);
    EXPECT_EQ(t.files[0xA001], before);
}

TEST(InfoRecordPrepareFile, ADamagedRecordIsReplacedWithTheAreaFilesSizes) {
    FileToken t(300, 200);
    memcpy(t.files[0xA001].data(), "XXXX", 4);
    t.files[0xA001][StoreLayout::kPrivateDirOffset] = 0x33;
    EXPECT_EQ(InfoRecord::PrepareFile(&t, Params("fresh")), CKR_OK);
    const TokenInfoRecord r = RecordOf(t);
    EXPECT_EQ(memcmp(r.magic, "VZFS", 4), 0);
    EXPECT_EQ(uint32_t(r.publicSize), 300u);  // packed: copied before the comparison
    EXPECT_EQ(uint32_t(r.privateSize), 200u);
    EXPECT_EQ(r.rsaKeyCount, 3);
    EXPECT_EQ(std::string(r.label, 5), "fresh");
    EXPECT_EQ(std::string(r.serial, 16), "123456789ABCDEF0");
    for (size_t i = StoreLayout::kRecordSize; i < StoreLayout::kInfoSize; ++i)
        ASSERT_EQ(t.files[0xA001][i], 0) << "directory byte " << i;
}

TEST(InfoRecordPrepareFile, ATokenErrorIsReturnedAndNothingWritten) {
    FileToken t(300, 200);
    memcpy(t.files[0xA001].data(), "XXXX", 4);
    const std::vector<CK_BYTE> before = t.files[0xA001];
    t.failReadAt = 0;
    EXPECT_NE(InfoRecord::PrepareFile(&t, Params("fresh")), CKR_OK);
    EXPECT_EQ(t.files[0xA001], before);
}

}  // namespace
