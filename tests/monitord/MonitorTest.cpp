// The agent's core against the fake PKCS#11 library with an injected clock: device numbers,
// tool starts and the certificate expiry check. The time zone is CST-8 (set by CTest), so a
// certificate ending 2030-12-31 20:00 UTC shows the local date 2031年01月01日.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "monitord/AgentLog.h"
#include "monitord/Monitor.h"
#include "platform/loader/ModuleLoader.h"
#include "tests/common/CertFactory.h"
#include "tests/common/FakeP11Control.h"

using testcerts::CertSpec;

namespace {

constexpr time_t kDay = 86400;
constexpr time_t kEnd = 1924977600;  // 2030-12-31 20:00:00 UTC
constexpr const char* kEndText = "301231200000Z";

// Holds the fake library's control functions. FAKE_FN gives each member the exact type of the
// function with the same name, so a call with the wrong arguments fails to compile. Each member
// stays null until Bind.
struct Fake {
#define FAKE_FN(name) decltype(&::name) name = nullptr;
    FAKE_FN(fakep11_Reset)
    FAKE_FN(fakep11_AddToken)
    FAKE_FN(fakep11_AddCert)
    FAKE_FN(fakep11_Insert)
    FAKE_FN(fakep11_Trace)
#undef FAKE_FN
    void Bind(void* h) {
// Looks each function up by its own name (#name) in the given handle. dlsym gives null for a
// symbol it cannot find.
#define FAKE_BIND(name) name = reinterpret_cast<decltype(name)>(dlsym(h, #name));
        FAKE_BIND(fakep11_Reset)
        FAKE_BIND(fakep11_AddToken)
        FAKE_BIND(fakep11_AddCert)
        FAKE_BIND(fakep11_Insert)
        FAKE_BIND(fakep11_Trace)
#undef FAKE_BIND
    }
    // Builds a certificate whose notAfter is the given time text. It is stored in the slot with a
    // one-byte ID, 0x11, passed with length 1.
    void AddCert(CK_SLOT_ID slot, const char* notAfter, int encrypt = 1) {
        CertSpec spec;
        spec.notAfter = notAfter;
        const auto der = testcerts::MakeCert(spec);
        const unsigned char id = 0x11;
        fakep11_AddCert(slot, der.data(), der.size(), &id, 1, encrypt);
    }
    std::string Trace() {
        // fakep11_Trace writes into this fixed buffer. The tests compare two results to see
        // whether the agent reached the module in between.
        char text[4096];
        fakep11_Trace(text, sizeof text);
        return text;
    }
};

class MonitorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Only LibraryMissing stops the suite here. Any other load status passes this check.
        ASSERT_NE(s_loader.Load(FAKEP11_PATH), hmplat::LoadStatus::LibraryMissing);
        // RTLD_NOLOAD returns a handle only for a library that is already loaded. The control
        // functions bound here therefore act on the same loaded copy the loader gives the Monitor.
        void* handle = dlopen(FAKEP11_PATH, RTLD_LAZY | RTLD_NOLOAD);
        ASSERT_NE(handle, nullptr);
        s_fake.Bind(handle);
    }

    void SetUp() override {
        // The fake and the loader are shared by the whole suite, so the fake is cleared before
        // each test to drop the tokens an earlier test added.
        s_fake.fakep11_Reset();
        // Log lines, tool starts and notices go to this fixture's members, so each test sees only
        // what its own Monitor produced.
        hm::SetAgentLogSink([this](const std::string& line) { log.push_back(line); });
        hm::MonitorHooks hooks;
        hooks.startTool = [this] { ++launches; };
        hooks.showNotice = [this](const std::string& text) { notices.push_back(text); };
        monitor = std::make_unique<hm::Monitor>(s_loader.Functions(), hooks);
    }
    // The sink captures this fixture, so it is cleared before the fixture is destroyed.
    void TearDown() override { hm::SetAgentLogSink(nullptr); }

    // Only whole lines match. A line that merely contains the text does not count.
    bool Logged(const std::string& line) const {
        for (const std::string& l : log)
            if (l == line) return true;
        return false;
    }

    static hmplat::ModuleLoader s_loader;
    static Fake s_fake;
    std::unique_ptr<hm::Monitor> monitor;
    std::vector<std::string> log;
    std::vector<std::string> notices;
    int launches = 0;
};

hmplat::ModuleLoader MonitorTest::s_loader;
Fake MonitorTest::s_fake;

const std::string kExpiring =
    "您的证书即将于2031年01月01日到期，为了保证您网银的正常使用，请您在到期日前登陆网银或至我行网点办理证书更新。";
const std::string kExpired =
    "您的证书已于2031年01月01日到期，为了保证您网银的正常使用，请您至我行网点办理证书更新。";

TEST_F(MonitorTest, FirstTokenCertificateCheck) {
    struct Case {
        const char* what;
        time_t now;
        std::string notice;  // empty: none
    };
    // The middle pair pins the boundary. With kEnd = 1,924,977,600, now = kEnd - 7,776,000 (90 x
    // 86,400) gives the expiring notice, and one second earlier gives none. A notice is therefore
    // due once at most 90 days remain.
    const Case cases[] = {
        {"100 days left", kEnd - 100 * kDay, ""},
        {"90 days and a second left", kEnd - 90 * kDay - 1, ""},
        {"exactly 90 days left", kEnd - 90 * kDay, kExpiring},
        {"10 days left", kEnd - 10 * kDay, kExpiring},
        {"expired a day ago", kEnd + kDay, kExpired},
    };
    // The last argument here is 1. The tests that pass 0 must call fakep11_Insert before the check
    // can read the token.
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 1);
    s_fake.AddCert(1, kEndText);
    int expectedLaunches = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        notices.clear();
        log.clear();
        // The location 0x14200000 is logged as address:14200000, in hex without the 0x. As the
        // only token, it is logged with slotId:1.
        monitor->Tick({0x14200000}, c.now);
        // Every insertion starts the tool, whatever the certificate's state, so launches grows by
        // one per case.
        ++expectedLaunches;
        EXPECT_EQ(launches, expectedLaunches);
        EXPECT_TRUE(Logged("Token Insert-> slotId:1,address:14200000"));
        if (c.notice.empty()) {
            EXPECT_TRUE(notices.empty());
            EXPECT_TRUE(Logged("未到期"));
        } else {
            ASSERT_EQ(notices.size(), 1u);
            EXPECT_EQ(notices[0], c.notice);
        }
        // The check finished within the inserting tick, so nothing is left pending.
        EXPECT_FALSE(monitor->CertCheckPending());
        // An empty list reports the token as removed. The next case then inserts it again as a
        // fresh first token, and the check runs anew.
        monitor->Tick({}, c.now);
        EXPECT_TRUE(Logged("Token Remove: slotId:1,address:14200000"));
    }
}

TEST_F(MonitorTest, NoCertificateAfterAnEarlierWarningGivesNoNotice) {
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 1);
    s_fake.AddCert(1, kEndText);
    monitor->Tick({0x14200000}, kEnd - 10 * kDay);
    ASSERT_EQ(notices.size(), 1u);
    monitor->Tick({}, kEnd - 10 * kDay);

    // Resetting the fake puts a card with no certificate behind the same location. The removal in
    // between makes the next tick a new insertion.
    s_fake.fakep11_Reset();
    s_fake.fakep11_AddToken(1, "Empty Key", 0, "730518", 6, 1);
    monitor->Tick({0x14200000}, kEnd - 10 * kDay);
    // The earlier warning is not repeated, and the remark is empty. The log carries the same line
    // as for a certificate that is not yet due.
    EXPECT_EQ(notices.size(), 1u);
    EXPECT_EQ(monitor->Remark(), "");
    EXPECT_TRUE(Logged("未到期"));
}

TEST_F(MonitorTest, SecondTokenStartsTheToolButReadsNoCertificates) {
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 1);
    s_fake.AddCert(1, kEndText);
    monitor->Tick({0x14200000}, kEnd - 100 * kDay);
    ASSERT_EQ(launches, 1);
    // Snapshot of the fake's trace, taken after the first token's check has finished.
    const std::string before = s_fake.Trace();
    // 0x14200000 stays, so only 0x14300000 is new. It takes slotId 2 and starts the tool, yet gets
    // no notice, although 10 days left would give one for a first token.
    monitor->Tick({0x14200000, 0x14300000}, kEnd - 10 * kDay);
    EXPECT_EQ(launches, 2);
    EXPECT_TRUE(Logged("Token Insert-> slotId:2,address:14300000"));
    EXPECT_EQ(s_fake.Trace(), before) << "no session for the second token";
    EXPECT_TRUE(notices.empty());
    // The same location seen again is the same token: nothing happens.
    monitor->Tick({0x14200000, 0x14300000}, kEnd - 10 * kDay);
    // Locations already known cause neither a start nor a log line.
    EXPECT_EQ(launches, 2);
}

TEST_F(MonitorTest, TenthAndEleventhTokensShareTheOverflowNumber) {
    std::vector<uint32_t> present;
    // The locations run from 0x14000001 to 0x1400000b, and all are inserted in one tick.
    for (uint32_t i = 1; i <= 11; ++i) present.push_back(0x14000000 + i);
    monitor->Tick(present, kEnd);
    EXPECT_EQ(launches, 11);
    // Device keys are the location in lowercase hex without 0x.
    EXPECT_EQ(monitor->Devices().at("1400000a"), "10");
    EXPECT_EQ(monitor->Devices().at("1400000b"), "10");
    EXPECT_TRUE(Logged("Token Insert-> slotId:10,address:1400000b"));
    for (int n = 1; n <= 9; ++n) EXPECT_TRUE(monitor->Numbers().InUse(n)) << n;
    EXPECT_FALSE(monitor->Numbers().InUse(10)) << "the overflow number marks nothing";

    // Unplugging the 3rd and the 11th frees 3; the next token takes it.
    present.erase(present.begin() + 10);
    // Erasing index 10 before index 2 keeps the first erase from shifting the element the second
    // one removes. The two removed locations are 0x14000003 and 0x1400000b.
    present.erase(present.begin() + 2);
    monitor->Tick(present, kEnd);
    EXPECT_TRUE(Logged("Token Remove: slotId:10,address:1400000b"));
    // The 11th never held a number of its own, so only 3 becomes free.
    EXPECT_FALSE(monitor->Numbers().InUse(3));
    present.push_back(0x15000000);
    monitor->Tick(present, kEnd);
    // 0x15000000 is now the tenth present location. It takes 3, the free number, rather than the
    // overflow number.
    EXPECT_EQ(monitor->Devices().at("15000000"), "3");
}

TEST_F(MonitorTest, CheckWaitsForTheModuleAndUsesTheLowestSlot) {
    // The module has not set the token up yet: the check is tried again on later polls.
    s_fake.fakep11_AddToken(3, "Other", 0, "730518", 6, 0);
    s_fake.AddCert(3, "491231000000Z");
    s_fake.fakep11_AddToken(2, "Bank Key", 0, "730518", 6, 0);
    s_fake.AddCert(2, kEndText);
    // t0 leaves 10 days, so a check that reads slot 2's certificate must give the expiring notice.
    const time_t t0 = kEnd - 10 * kDay;
    monitor->Tick({0x14200000}, t0);
    EXPECT_TRUE(monitor->CertCheckPending());
    // Five seconds on, neither slot is inserted in the fake yet, so the retry finds nothing to
    // read.
    monitor->Tick({0x14200000}, t0 + 5);
    EXPECT_TRUE(notices.empty());
    s_fake.fakep11_Insert(3);
    s_fake.fakep11_Insert(2);
    // Slot 3 was inserted before slot 2, so the choice of slot 2 follows the slot number, not the
    // order of insertion.
    monitor->Tick({0x14200000}, t0 + 6);
    EXPECT_FALSE(monitor->CertCheckPending());
    ASSERT_EQ(notices.size(), 1u) << "slot 2's certificate, the lowest present slot";
    EXPECT_EQ(notices[0], kExpiring);
    // The retries do not start the tool again: there is one start for the one insertion.
    EXPECT_EQ(launches, 1);
}

TEST_F(MonitorTest, CheckGivesUpAfterItsWindowAndStopsOnRemoval) {
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 0);
    s_fake.AddCert(1, kEndText);
    const time_t t0 = kEnd - 10 * kDay;
    monitor->Tick({0x14200000}, t0);
    // A tick at exactly t0 + kCertCheckWindow already ends the check.
    monitor->Tick({0x14200000}, t0 + hm::Monitor::kCertCheckWindow);
    EXPECT_FALSE(monitor->CertCheckPending());
    s_fake.fakep11_Insert(1);
    // The token is present now, but the check that ended is not retried.
    monitor->Tick({0x14200000}, t0 + hm::Monitor::kCertCheckWindow + 1);
    EXPECT_TRUE(notices.empty());

    // The removal clears the state, and the clock goes back to t0 for a fresh insertion.
    monitor->Tick({}, t0);
    s_fake.fakep11_Reset();
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 0);
    s_fake.AddCert(1, kEndText);
    monitor->Tick({0x14200000}, t0);
    ASSERT_TRUE(monitor->CertCheckPending());
    // The token leaves one second into the window, and its removal ends the pending check.
    monitor->Tick({}, t0 + 1);
    EXPECT_FALSE(monitor->CertCheckPending()) << "the token left";
}

TEST_F(MonitorTest, CertificateWithoutReadableDateGivesNoNotice) {
    s_fake.fakep11_AddToken(1, "Bank Key", 0, "730518", 6, 1);
    // These bytes are not a certificate from MakeCert. The agent logs that it found no readable
    // expiry date and then logs the not-yet-due line.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    const unsigned char id = 1;
    s_fake.fakep11_AddCert(1, junk, sizeof junk, &id, 1, 1);
    monitor->Tick({0x14200000}, kEnd);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(Logged("certificate without a readable expiry date: no notice"));
    EXPECT_TRUE(Logged("未到期"));
}

}  // namespace
