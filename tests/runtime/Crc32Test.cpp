/*
 * Checks CCRC32 against known CRC-32 results and checks the IPC names and keys built from one
 * fixed GUID. A key comes from the name plus a user id; the keyed form also mixes in a 16-byte
 * value.
 */
#include <gtest/gtest.h>

#include "runtime/CRC32.h"
#include "runtime/IpcNames.h"

namespace {

TEST(Crc32Test, KnownValues) {
    CCRC32 crc;
    // The standard CRC-32 check value for "123456789"; an empty input gives 0.
    EXPECT_EQ(crc.FullCRC(std::string("123456789")), 0xCBF43926u);
    EXPECT_EQ(crc.FullCRC(std::string()), 0u);
    EXPECT_EQ(crc.FullCRC(std::string("a")), 0xE8B7BE43u);
    // Reflect mirrors the low n bits: bit 0 of an 8-bit field moves to bit 7, so 1 becomes 0x80.
    EXPECT_EQ(CCRC32::Reflect(1, 8), 0x80u);
    EXPECT_EQ(CCRC32::Reflect(0x80000000u, 32), 1u);
    // Only the low 8 bits of 0x1FF are mirrored; the ninth bit is dropped, which leaves 0xFF.
    EXPECT_EQ(CCRC32::Reflect(0x1FF, 8), 0xFFu);  // higher bits dropped
}

TEST(Crc32Test, NameToKeyMixesTheUser) {
    const std::string name = "BA6ECBFA-3201-E62D-AF52-07346F98CC7E_global_mtx";
    EXPECT_EQ(IpcNames::Make(IpcNames::kGlobalMutex), name);
    // The same name gives a different key for each user id; an empty name gives -1.
    EXPECT_EQ(MakeIpcKeyForUser(name, 0), static_cast<int32_t>(0x18EA1986u));
    EXPECT_EQ(MakeIpcKeyForUser(name, 1000), static_cast<int32_t>(0xA46E98ECu));
    EXPECT_EQ(MakeIpcKey("", IpcKind::kSemaphoreSet), -1);
}

// Under a user's value the key is the keyed hash of the same text: another value, another key.
TEST(Crc32Test, KeyedKeysDependOnTheValue) {
    const std::string name = "BA6ECBFA-3201-E62D-AF52-07346F98CC7E_global_mtx";
    uint8_t value[16] = {};
    // Keyed keys differ from unkeyed ones and change with the user id and with any single byte of
    // the value.
    const int32_t zero = MakeKeyedIpcKey(name, 0, value);
    EXPECT_NE(zero, MakeIpcKeyForUser(name, 0));
    EXPECT_NE(zero, MakeKeyedIpcKey(name, 1000, value));
    value[15] = 1;
    EXPECT_NE(zero, MakeKeyedIpcKey(name, 0, value));
    EXPECT_EQ(MakeKeyedIpcKey("", 0, value), -1);
}

TEST(Crc32Test, NameCatalogue) {
    const std::string guid = "BA6ECBFA-3201-E62D-AF52-07346F98CC7E";
    EXPECT_EQ(IpcNames::SlotMutex(3), guid + "_slot_3_mtx");
    EXPECT_EQ(IpcNames::StoreArea(10, 2), guid + "_A_2");
    EXPECT_EQ(IpcNames::Make(IpcNames::kMonitorStart), guid + "vz_monitor_start_mtx");
}

}  // namespace
