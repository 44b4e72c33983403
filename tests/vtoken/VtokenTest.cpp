// The virtual token's own parts: APDU parsing, the state file, and persistence and control of
// a served token.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "vtoken/ApduParser.h"
#include "vtoken/EchoApplet.h"
#include "vtoken/StateFile.h"
#include "vtoken/VirtualBusServer.h"

namespace {

struct ParseCase {
    std::vector<uint8_t> apdu;
    bool ok;
    size_t dataLength;
    uint32_t le;
};

TEST(ApduParser, ShortExtendedAndMixedForms) {
    std::vector<uint8_t> lc300 = {0x00, 0x2A, 0x80, 0x86, 0x00, 0x01, 0x2C};
    lc300.resize(7 + 300, 0x11);
    std::vector<uint8_t> lc300le = lc300;
    lc300le.push_back(0x20);  // extended Lc with a one-byte Le
    std::vector<uint8_t> lc2le3 = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00, 0x01, 0x00};
    const ParseCase cases[] = {
        {{0x80, 0x36, 0x00, 0x00, 0x03}, true, 0, 3},
        {{0x80, 0xEA, 0x00, 0x02, 0x00}, true, 0, 0},
        {{0x00, 0x2A, 0x9E, 0x00, 0x00, 0x01, 0x00}, true, 0, 256},
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, true, 2, 0},
        {{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x10}, true, 2, 0x10},
        {lc2le3, true, 2, 0x100},
        {lc300, true, 300, 0},
        {lc300le, true, 300, 0x20},
        {{0x00, 0xA4, 0x00, 0x00}, false, 0, 0},                          // too short
        {{0x00, 0xA4, 0x00, 0x00, 0x05, 0x01}, false, 0, 0},              // Lc beyond the end
        {{0x00, 0xA4, 0x00, 0x00, 0x01, 0x01, 0x02, 0x03}, false, 0, 0},  // 2 trailing bytes
        {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01}, false, 0, 0},  // extended Lc 0
        {{0x00, 0xA4, 0x00, 0x00, 0x00, 0x01}, false, 0, 0},              // cut extended Lc
    };
    for (const ParseCase& c : cases) {
        vtoken::ParsedApdu parsed;
        ASSERT_EQ(vtoken::ParseApdu(c.apdu, &parsed), c.ok) << c.apdu.size();
        if (!c.ok) continue;
        EXPECT_EQ(parsed.data.size(), c.dataLength);
        EXPECT_EQ(parsed.le, c.le);
        EXPECT_EQ(parsed.ins, c.apdu[1]);
    }
}

TEST(StateFile, RoundTripAndMalformedFiles) {
    std::vector<vtoken::DeviceState> devices(2);
    devices[0].locationId = 0x14200000;
    devices[0].appletState = {1, 2, 3};
    devices[1].locationId = 0x14300000;
    devices[1].plugged = false;
    devices[1].encryption = false;
    std::vector<uint8_t> bytes = vtoken::EncodeStateFile(devices);
    // Fixed layout: magic, version, count, then the first device.
    ASSERT_GE(bytes.size(), 30u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "HMVTSTAT");
    EXPECT_EQ(bytes[8], 1);
    EXPECT_EQ(bytes[12], 2);
    EXPECT_EQ(bytes[16], 0x00);
    EXPECT_EQ(bytes[19], 0x14);
    std::vector<vtoken::DeviceState> back;
    ASSERT_TRUE(vtoken::DecodeStateFile(bytes, &back));
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0].appletState, devices[0].appletState);
    EXPECT_FALSE(back[1].plugged);
    EXPECT_FALSE(back[1].encryption);

    std::vector<vtoken::DeviceState> untouched(1);
    for (size_t cut : {size_t(0), size_t(7), size_t(20), bytes.size() - 1}) {
        std::vector<uint8_t> shortened(bytes.begin(), bytes.begin() + cut);
        EXPECT_FALSE(vtoken::DecodeStateFile(shortened, &untouched)) << cut;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(vtoken::DecodeStateFile(longer, &untouched));
    std::vector<uint8_t> hugeBlob = bytes;
    hugeBlob[25] = 0xFF;  // first device's blob length far beyond the file
    EXPECT_FALSE(vtoken::DecodeStateFile(hugeBlob, &untouched));
    EXPECT_EQ(untouched.size(), 1u);
}

class ServedToken : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/h2vt.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_state = m_dir + ".state";
    }
    std::unique_ptr<vtoken::VirtualBusServer> Serve(bool fresh) {
        auto server = std::make_unique<vtoken::VirtualBusServer>(
            m_dir, [] { return std::make_unique<vtoken::EchoApplet>(); }, m_state);
        server->AddDevice(0x14200000);
        std::string error;
        EXPECT_TRUE(server->Start(fresh, &error)) << error;
        return server;
    }
    std::string m_dir;
    std::string m_state;
};

TEST_F(ServedToken, StatePersistsAcrossRunsUnlessFresh) {
    {
        auto server = Serve(true);
        auto device = server->Device(0x14200000);
        ASSERT_TRUE(device);
        // Three commands straight to the applet state through the device's save path.
        std::vector<uint8_t> state = device->SaveState();
        EXPECT_EQ(state, (std::vector<uint8_t>{0, 0, 0, 0}));
        ASSERT_TRUE(device->LoadState({0, 0, 0, 3}));
        EXPECT_EQ(server->Control("- unplug").substr(0, 2), "OK");
        EXPECT_EQ(server->Control("- save").substr(0, 2), "OK");
    }
    {
        auto server = Serve(false);
        auto device = server->Device(0x14200000);
        EXPECT_EQ(device->SaveState(), (std::vector<uint8_t>{0, 0, 0, 3}));
        EXPECT_FALSE(device->IsAttached());  // it was unplugged when saved
        EXPECT_EQ(server->Control("- plug").substr(0, 2), "OK");
    }
    {
        auto server = Serve(true);
        EXPECT_EQ(server->Device(0x14200000)->SaveState(), (std::vector<uint8_t>{0, 0, 0, 0}));
    }
}

TEST_F(ServedToken, ControlCommands) {
    auto server = Serve(true);
    EXPECT_EQ(server->Control("- list"), "OK\n14200000 plugged");
    EXPECT_EQ(server->Control("- fault no-such-fault").substr(0, 3), "ERR");
    EXPECT_EQ(server->Control("- fault stall 2").substr(0, 2), "OK");
    EXPECT_EQ(server->Control("14300000 add").substr(0, 2), "OK");
    EXPECT_EQ(server->Control("14300000 add").substr(0, 3), "ERR");
    EXPECT_EQ(server->Control("1430zz00 stats").substr(0, 3), "ERR");
    EXPECT_EQ(server->Control("14300000 ping"), "OK pong");  // passed to the applet
    EXPECT_EQ(server->Control("14300000 frobnicate").substr(0, 3), "ERR");
    EXPECT_EQ(server->Control("- encryption maybe").substr(0, 3), "ERR");
    EXPECT_EQ(server->Control("-").substr(0, 3), "ERR");
}

}  // namespace
