// Two sides that share nothing but the token: client processes (ModuleClient.cpp) of the module
// as usual, and others apart from them (in an IPC namespace of their own unless a test says
// otherwise, see Apart), so each side works from its own shared mirror. The token is the
// arbiter: every create that answered CKR_OK on either side is on the token and listed by a
// fresh process of each side, and a write from a mirror the token no longer matches never lands
// over the other side's blocks (checked with the token's own files), nor one whose claim of the
// token's interface went and came back while the other side wrote. A handle a call returns
// names the object it made, whatever id the other side gave meanwhile; a write of the other
// side is seen at this side's next write, even one that leaves the directories as they were. A
// claim of the interface held outside the shared state never hangs a call.
#include <gtest/gtest.h>

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "object/TokenObjectBlock.h"
#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11.h"
#include "store/StoreLayout.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/StoreValue.h"
#include "tests/common/TokenFiles.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/common/WaitUntil.h"

namespace {

constexpr int kDeadlineMs = 120000;

// How side B's processes come to a shared state of their own beside side A's: an IPC namespace
// of their own (`unshare --ipc`, as a container given the token's device or PrivateIPC=yes
// would run them), a user namespace that maps the user to another uid (whose home the password
// database of their mount namespace names), or a private home (ProtectHome=tmpfs).
enum class Apart { OwnIpc, UserNamespace, PrivateHome };

const char* Describe(Apart apart) {
    switch (apart) {
        case Apart::OwnIpc: return "an IPC namespace of its own";
        case Apart::UserNamespace: return "a user namespace mapping the user to another uid";
        case Apart::PrivateHome: return "a private home";
    }
    return "";
}

// The uid side B has in its user namespace, with its home and password database (in the test's
// fresh /tmp).
constexpr const char* kPeerUid = "4242";
constexpr const char* kPeerFolder = "/tmp/hm-peer";

std::string OwnHome() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

// The command that runs the client on side B (A: `sideB` false).
std::vector<std::string> SideCommand(bool sideB, Apart apart) {
    if (!sideB) return {MODULE_CLIENT, MODULE_PATH};
    switch (apart) {
        case Apart::OwnIpc: return {"/usr/bin/unshare", "--ipc", MODULE_CLIENT, MODULE_PATH};
        case Apart::UserNamespace:
            return {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                    std::string("mount --bind \"$1/passwd\" /etc/passwd && shift && exec "
                                "/usr/bin/unshare --user --map-user=") +
                        kPeerUid + " --map-group=" + kPeerUid + " \"$@\"",
                    "sh", kPeerFolder, MODULE_CLIENT, MODULE_PATH};
        case Apart::PrivateHome:
            return {"/usr/bin/unshare", "--mount", "/bin/sh", "-c",
                    "mount -t tmpfs -o mode=0700 hm-home \"$1\" && shift && exec \"$@\"", "sh",
                    OwnHome(), MODULE_CLIENT, MODULE_PATH};
    }
    return {};
}

// A client process with one read-write session open.
class Side : public hmtest::PipedProcess {
public:
    explicit Side(const std::vector<std::string>& command) : PipedProcess(command) {
        m_started = ReadLine(kDeadlineMs) == "ready" && Ask("open") == "0x0";
    }
    ~Side() {
        if (!Running()) return;
        Send("quit");
        Reap(kDeadlineMs);
    }
    bool Started() const { return m_started; }
    std::string Ask(const std::string& line) {
        Send(line);
        return ReadLine(kDeadlineMs);
    }

private:
    bool m_started = false;
};

// A data object as a client lists it: "label=length.digest".
std::string Item(const std::string& label, size_t size, unsigned seed) {
    return label + "=" + storetest::Describe(storetest::SeededValue(size, seed));
}

// The labels of a client's listing, in its order: "x y".
std::string Labels(const std::string& listing) {
    std::istringstream words(listing);
    std::string word, out;
    words >> word;  // the result code
    while (words >> word) out += (out.empty() ? "" : " ") + word.substr(0, word.find('='));
    return out;
}

std::string Listing(std::vector<std::string> items) {
    std::sort(items.begin(), items.end());
    std::string out = "0x0";
    for (const std::string& item : items) out += " " + item;
    return out;
}

// The selections of a file, and the reads of the information file: from byte 0 (a load of the
// mirrors), the whole check from byte 10 (two commands), the public directory's window.
struct Counts {
    long selects, loads, checkFirst, checkSecond, window;
};

// One entry of the token's directories with the block it lists.
struct TokenBlock {
    bool isPublic;
    uint16_t offset, length;
    std::string label;              // a data object's
    std::vector<uint8_t> bytes;
};

class SeparateStateWritesTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.StartPressingOk(&error)) << error;
    }
    void TearDown() override {
        a.reset();
        b.reset();
        std::error_code ignored;
        std::filesystem::remove_all(kPeerFolder, ignored);
    }

    // Side B's processes from now on; its user namespace's home and password database are made
    // here.
    void SetApart(Apart apart) {
        m_apart = apart;
        if (apart != Apart::UserNamespace) return;
        ASSERT_TRUE(mkdir(kPeerFolder, 0755) == 0 || errno == EEXIST);
        const std::string home = std::string(kPeerFolder) + "/home";
        ASSERT_TRUE(mkdir(home.c_str(), 0700) == 0 || errno == EEXIST);
        std::ifstream system("/etc/passwd");
        std::ofstream peer(std::string(kPeerFolder) + "/passwd");
        // First, so that it is the entry of its uid.
        peer << "peer:x:" << kPeerUid << ":" << kPeerUid << "::" << home << ":/bin/sh\n"
             << system.rdbuf();
        ASSERT_TRUE(peer.good());
    }

    // A side with the token's areas loaded; side B is skipped where its processes may not be
    // apart so.
    void StartSide(bool sideB, bool login) {
        std::unique_ptr<Side>& side = sideB ? b : a;
        side = std::make_unique<Side>(SideCommand(sideB, m_apart));
        if (sideB && !side->Started()) GTEST_SKIP() << Describe(m_apart) << " is refused here";
        ASSERT_TRUE(side->Started());
        if (login) {
            ASSERT_EQ(side->Ask("login"), "0x0");
        }
        ASSERT_EQ(side->Ask("list").substr(0, 3), "0x0");
    }
    // Side A stores x and k; side B then loads what the token holds: the last it loads before
    // A changes anything.
    void StartWithXAndK() {
        StartSide(false, false);
        if (HasFatalFailure()) return;
        ASSERT_EQ(a->Ask("create x 40 0 1"), "0x0");
        ASSERT_EQ(a->Ask("create k 30 0 2"), "0x0");
        StartSide(true, false);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(b->Ask("list"), Listing({Item("k", 30, 2), Item("x", 40, 1)}));
    }
    void StartSides(bool login) {
        StartSide(false, login);
        if (!HasFatalFailure()) StartSide(true, login);
    }

    // Once the sides' processes have ended, a fresh process of each side (logged in when asked).
    template <class Check>
    void OnFreshSides(bool login, const Check& check) {
        a.reset();
        b.reset();
        for (const bool sideB : {false, true}) {
            SCOPED_TRACE(sideB ? std::string("fresh process in ") + Describe(m_apart)
                               : "fresh process");
            Side fresh(SideCommand(sideB, m_apart));
            ASSERT_TRUE(fresh.Started());
            if (login) {
                ASSERT_EQ(fresh.Ask("login"), "0x0");
            }
            check(fresh);
        }
    }

    // What a fresh process of each side lists once the sides' processes have ended (a side lists
    // what its mirror last loaded while it runs), and what the token's files list.
    void ExpectEverySideLists(const std::string& expected, bool login) {
        OnFreshSides(login, [&](Side& fresh) { EXPECT_EQ(fresh.Ask("list"), expected); });
        std::vector<std::string> items;
        for (const TokenBlock& t : TokenBlocks())
            if (!t.label.empty()) items.push_back(t.label + "=" + DescribeValue(t));
        EXPECT_EQ(Listing(items), expected) << "the token's own files";
    }

    // The token's data objects as a side's list answers, from the token's files alone.
    std::string TokenListing() {
        std::vector<std::string> items;
        for (const TokenBlock& t : TokenBlocks())
            if (!t.label.empty()) items.push_back(t.label + "=" + DescribeValue(t));
        return Listing(items);
    }

    // Every block the token's directories list, from its files alone.
    std::vector<TokenBlock> TokenBlocks() {
        std::vector<TokenBlock> out;
        hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
            TokenBlock t{b.isPublic, b.offset, b.length, "", {b.bytes, b.bytes + b.length}};
            CK_ATTRIBUTE cls{}, label{};
            uint32_t c = 0;
            if (FindAttrInBlock(t.bytes.data(), b.length, CKA_CLASS, &cls) && cls.ulValueLen >= 4)
                memcpy(&c, cls.pValue, 4);
            if (c == CKO_DATA && FindAttrInBlock(t.bytes.data(), b.length, CKA_LABEL, &label))
                t.label.assign(static_cast<const char*>(label.pValue),
                               strnlen(static_cast<const char*>(label.pValue), label.ulValueLen));
            out.push_back(t);
        });
        return out;
    }

    static std::string DescribeValue(const TokenBlock& t) {
        CK_ATTRIBUTE value{};
        if (!FindAttrInBlock(t.bytes.data(), t.bytes.size(), CKA_VALUE, &value) || !value.pValue)
            return "none";
        return storetest::Describe(static_cast<const uint8_t*>(value.pValue), value.ulValueLen);
    }

    // No two blocks the token's directories list overlap.
    void ExpectNoOverlap() {
        std::vector<TokenBlock> blocks = TokenBlocks();
        std::sort(blocks.begin(), blocks.end(), [](const TokenBlock& x, const TokenBlock& y) {
            return x.isPublic != y.isPublic ? x.isPublic : x.offset < y.offset;
        });
        for (size_t i = 1; i < blocks.size(); ++i)
            if (blocks[i].isPublic == blocks[i - 1].isPublic) {
                EXPECT_GE(blocks[i].offset, blocks[i - 1].offset + blocks[i - 1].length)
                    << "blocks at " << blocks[i - 1].offset << " and " << blocks[i].offset;
            }
    }

    // How many commands with this header (CLA INS P1 P2) the token carried out so far.
    long Count(const std::string& header) {
        const std::string reply = m_token.Control("count " + header);
        EXPECT_EQ(reply.rfind("OK ", 0), 0u) << reply;
        return reply.size() > 3 ? std::stol(reply.substr(3)) : -1;
    }
    Counts Now() {
        return {Count("00A40000"), Count("80B00000"), Count("80B0000A"), Count("80B000F2"),
                Count("80B00072")};
    }
    static Counts Since(const Counts& then, const Counts& now) {
        return {now.selects - then.selects, now.loads - then.loads,
                now.checkFirst - then.checkFirst, now.checkSecond - then.checkSecond,
                now.window - then.window};
    }
    // -1: not looked at.
    static void ExpectCounts(const char* what, const Counts& c, long selects, long loads,
                             long check, long window) {
        SCOPED_TRACE(what);
        EXPECT_EQ(c.selects, selects) << "selections of a file";
        EXPECT_EQ(c.loads, loads) << "reads of the information file from byte 0 (a reload)";
        EXPECT_EQ(c.checkFirst, check) << "the check's first read";
        EXPECT_EQ(c.checkSecond, check) << "the check's second read";
        if (window >= 0) {
            EXPECT_EQ(c.window, window) << "reads of the public directory's window";
        }
    }

    // Side A's write (sent as `write`) meets the one-shot transport fault; its recovery finds
    // the interface claimed (the virtual token's gap) until `between` has run on side B, so B's
    // commands fall between A's two claims. A's answer.
    std::string WriteAroundB(const std::string& fault, const std::string& write,
                             const std::function<void()>& between) {
        bool gapped = false;
        const std::string answer = TryAroundB(fault, write, between, &gapped);
        EXPECT_TRUE(gapped) << "the fault never let the interface go (" << fault
                            << "); A answered " << answer;
        return answer;
    }
    // As WriteAroundB; *gapped false where the fault never let the interface go (`between` did
    // not run).
    std::string TryAroundB(const std::string& fault, const std::string& line,
                           const std::function<void()>& between, bool* gapped) {
        const std::string pidA = a->Ask("pid");
        EXPECT_EQ(m_token.Control("fault " + fault).substr(0, 2), "OK");
        EXPECT_EQ(m_token.Control("gap " + pidA), "OK armed");
        a->Send(line);
        std::string early;  // A's answer where the fault never hit
        const bool open = hmtest::WaitUntil(
            [&] {
                const std::string gap = m_token.Control("gapped");
                if (gap.rfind("OK refusing ", 0) == 0 && gap != "OK refusing 0") return true;
                early = a->ReadLine(50);
                if (early != "TIMEOUT") return true;
                early.clear();
                return false;
            },
            kDeadlineMs);
        *gapped = open && early.empty();
        if (*gapped) between();
        EXPECT_EQ(m_token.Control("gap-end"), "OK");
        return *gapped ? a->ReadLine(kDeadlineMs) : early;
    }

    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    std::unique_ptr<Side> a, b;
    Apart m_apart = Apart::OwnIpc;
};

// What a write's check costs on the token. A create reads the information file in two commands
// without selecting it again (the process's last write left it selected); a destroy reads its
// block, then the 232 bytes of the directory around the entry it frees.
std::string FileText(const std::string& path);

// Side A reads the token again at its next sync after side B claimed the interface. A transfer
// of that reload is lost and the recovery finds the interface claimed by B, which makes one of
// its objects private meanwhile. Whatever transfer the loss falls on, the reload never takes the
// public directory it read before with the private blocks read after (the object in both areas,
// one copy skipped as a second block of its id): A lists the token as it was before B's move or
// as it is after it, and no process names a block it cannot load.
TEST_F(SeparateStateWritesTest, AReloadWhoseClaimWentNeverMixesTwoStatesOfTheToken) {
    StartSides(true);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string log = GetModuleConfig().logFile;
    for (const char* seed : {"s1", "s2", "s3"})
        ASSERT_EQ(a->Ask(std::string("create ") + seed + " 200 0 7"), "0x0");
    ASSERT_EQ(a->Ask("create p1 100 1 8"), "0x0");
    int gapped = 0;
    for (int k = 0; k < 20; ++k) {
        SCOPED_TRACE("transfer " + std::to_string(k));
        const std::string pre = "pre" + std::to_string(k);
        const std::string made = b->Ask("createh " + pre + " 120 0 3");
        ASSERT_EQ(made.rfind("0x0 ", 0), 0u) << made;
        // A's write finds the interface claimed elsewhere once: A's next sync follows the token.
        ASSERT_EQ(m_token.Control("fault busy 1").substr(0, 2), "OK");
        ASSERT_EQ(a->Ask("create a" + std::to_string(k) + " 20 0 4"), "0x0");
        const std::string before = TokenListing();
        const size_t logged = FileText(log).size();
        bool wentToB = false;
        const std::string answer =
            TryAroundB("write-abort 1 " + std::to_string(k), "list",
                       [&] { EXPECT_EQ(b->Ask("privh " + made.substr(4)), "0x0"); }, &wentToB);
        gapped += wentToB;
        m_token.Control("clear-faults");
        const std::string after = TokenListing();
        EXPECT_TRUE(answer == before || answer == after)
            << "A listed " << answer << "\nbefore B's move: " << before << "\nafter it: " << after;
        const std::string since = FileText(log).substr(logged);
        EXPECT_EQ(since.find("not loaded"), std::string::npos) << since;
        EXPECT_EQ(b->Ask("destroy " + pre), "0x0");
    }
    EXPECT_GT(gapped, 0) << "no transfer of the reload let the interface go";
}

TEST_F(SeparateStateWritesTest, AWriteSendsTheCommandsItsCheckNeeds) {
    StartSide(false, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(a->Ask("create x 40 0 1"), "0x0");
    Counts before = Now();
    ASSERT_EQ(a->Ask("create y 40 0 2"), "0x0");
    // The check (2 reads), the block (select A002, write), the entry (select A001, write).
    ExpectCounts("create", Since(before, Now()), 2, 0, 1, -1);
    before = Now();
    ASSERT_EQ(a->Ask("destroy y"), "0x0");
    // The block (select A002, read), the entry's window (select A001, read), the entry (write).
    ExpectCounts("destroy", Since(before, Now()), 2, 0, 0, 1);
    ExpectEverySideLists(Listing({Item("x", 40, 1)}), false);
}

// A process's first read of the information file trusts no selection another process may have
// changed: side B's load leaves the public area's file selected, and side A's next create still
// compares the information file itself, finds it as its mirror has it, and goes on without a
// reload of its mirrors.
TEST_F(SeparateStateWritesTest, ACheckNeverTakesAnotherFileForTheInformationFile) {
    StartSide(false, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(a->Ask("create x 40 0 1"), "0x0");
    StartSide(true, false);  // loads A001, then the public area (A002 stays selected)
    if (IsSkipped() || HasFatalFailure()) return;
    const Counts before = Now();
    ASSERT_EQ(a->Ask("create y 40 0 2"), "0x0");
    // One select more than after its own write: the first read found another file's bytes.
    ExpectCounts("create after the other side's load", Since(before, Now()), 3, 0, 2, -1);
    ExpectNoOverlap();
    ExpectEverySideLists(Listing({Item("x", 40, 1), Item("y", 40, 2)}), false);
}

// Each side creates in turn, each from its own mirror: no create overwrites another.
class CreatesInTurn : public SeparateStateWritesTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CreatesInTurn, EveryCreateThatAnsweredOkIsListedOnBothSides) {
    const bool priv = GetParam();
    StartSides(priv);
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<std::string> made;
    for (unsigned i = 0; i < 4; ++i) {
        for (Side* s : {a.get(), b.get()}) {
            const std::string label = std::string(s == a.get() ? "a" : "b") + std::to_string(i);
            const unsigned seed = (s == a.get() ? 10 : 50) + i;
            ASSERT_EQ(s->Ask("create " + label + " " + std::to_string(40 + i) + " " +
                             (priv ? "1 " : "0 ") + std::to_string(seed)),
                      "0x0")
                << label;
            made.push_back(Item(label, 40 + i, seed));
        }
    }
    ExpectNoOverlap();
    ExpectEverySideLists(Listing(made), priv);
}

INSTANTIATE_TEST_SUITE_P(Areas, CreatesInTurn, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "Private" : "Public";
                         });

// Each side generates a key pair from its own mirror (side B loaded before A's pair existed):
// B's generation finds the token other than its mirror before it picks a key slot, so it never
// generates over A's key. Both keys then sign, each in a slot of its own (the token's counts),
// and fresh processes of both sides list both pairs.
TEST_F(SeparateStateWritesTest, AKeyGeneratedOnEachSideTakesAKeySlotOfItsOwn) {
    StartSides(true);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(a->Ask("genkey ka"), "0x0");
    ASSERT_EQ(b->Ask("genkey kb"), "0x0");
    long before[8];
    for (int i = 0; i < 8; ++i) before[i] = m_token.KeyUses("sign", "0" + std::to_string(2 + i));
    EXPECT_EQ(a->Ask("usekey ka"), "0x0");
    EXPECT_EQ(b->Ask("usekey kb"), "0x0");
    int slotsUsedOnce = 0;
    for (int i = 0; i < 8; ++i) {
        const long uses = m_token.KeyUses("sign", "0" + std::to_string(2 + i)) - before[i];
        EXPECT_LE(uses, 1) << "key id 0" << 2 + i << " signed for both sides";
        slotsUsedOnce += uses == 1;
    }
    EXPECT_EQ(slotsUsedOnce, 2);
    OnFreshSides(true, [](Side& fresh) {
        const std::string keys = fresh.Ask("keys");
        for (const char* half : {"ka:prv", "ka:pub", "kb:prv", "kb:pub"})
            EXPECT_NE(keys.find(half), std::string::npos) << half << " in " << keys;
        EXPECT_EQ(fresh.Ask("usekey ka"), "0x0");
        EXPECT_EQ(fresh.Ask("usekey kb"), "0x0");
    });
}

// What side A does to the object "x" that side B listed, before B writes to it.
struct ChangeCase {
    const char* name;
    std::vector<std::string> byA;
    bool createdByB = false;  // x is B's own: B created it after A created k
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.name; }

const ChangeCase kChanges[] = {
    {"Destroyed", {"destroy x"}},
    // The new block takes x's place and directory entry: only the block's bytes differ.
    {"DestroyedAndItsPlaceTaken", {"destroy x", "create w 40 0 7"}},
    {"Rewritten", {"set x 40 8"}},
    // B's own create placed x: that place, remembered from B's earlier operation, says nothing
    // of what the token holds there now.
    {"OwnDestroyedAndItsPlaceTaken", {"destroy x", "create w 40 0 7"}, true},
};

// What side B then asks of its x.
const char* const kWrites[] = {"destroy x", "set x 40 9"};

class WriteAfterAChange
    : public SeparateStateWritesTest,
      public ::testing::WithParamInterface<std::tuple<ChangeCase, const char*>> {};

TEST_P(WriteAfterAChange, NeverChangesWhatTheOtherSideHolds) {
    const ChangeCase& change = std::get<0>(GetParam());
    const std::string write = std::get<1>(GetParam());
    if (change.createdByB) {
        StartSide(false, false);
        if (HasFatalFailure()) return;
        ASSERT_EQ(a->Ask("create k 30 0 2"), "0x0");
        StartSide(true, false);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(b->Ask("create x 40 0 1"), "0x0");
        a.reset();  // a new process of side A loads what the token holds
        StartSide(false, false);
        if (HasFatalFailure()) return;
        ASSERT_EQ(a->Ask("list"), Listing({Item("k", 30, 2), Item("x", 40, 1)}));
    } else {
        StartWithXAndK();
        if (IsSkipped() || HasFatalFailure()) return;
    }
    const std::string handleBefore = b->Ask("datahandle x");
    for (const std::string& line : change.byA) ASSERT_EQ(a->Ask(line), "0x0") << line;
    const std::vector<TokenBlock> before = TokenBlocks();
    EXPECT_EQ(b->Ask(write), "0x82");  // CKR_OBJECT_HANDLE_INVALID
    const std::vector<TokenBlock> after = TokenBlocks();
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].offset, before[i].offset) << before[i].label;
        EXPECT_TRUE(after[i].bytes == before[i].bytes) << before[i].label;
    }
    // Side B lists what the token holds now, and so do fresh processes of both sides.
    std::vector<std::string> items;
    for (const TokenBlock& t : after)
        if (!t.label.empty()) items.push_back(t.label + "=" + DescribeValue(t));
    EXPECT_EQ(b->Ask("list"), Listing(items));
    // The block of x changed under B: an x B lists again is another object to it.
    const std::string handleAfter = b->Ask("datahandle x");
    if (handleAfter.rfind("0x0 ", 0) == 0) {
        EXPECT_NE(handleAfter, handleBefore);
    }
    ExpectEverySideLists(Listing(items), false);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteAfterAChange,
    ::testing::Combine(::testing::ValuesIn(kChanges), ::testing::ValuesIn(kWrites)),
    [](const ::testing::TestParamInfo<std::tuple<ChangeCase, const char*>>& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::string(std::get<1>(p.param)).rfind("destroy", 0) == 0 ? "ThenDestroy"
                                                                             : "ThenSet");
    });

// Side B lists x, side A destroys it, and B's next create finds the token other than its mirror,
// reloads and places its object where x was: the handle the create returned names that object
// at once, for reads, writes and its destroy, in every way B can be apart from A.
class CreateOverAFreedPlace : public SeparateStateWritesTest,
                              public ::testing::WithParamInterface<Apart> {};

TEST_P(CreateOverAFreedPlace, TheHandleTheCreateReturnedNamesTheNewObject) {
    SetApart(GetParam());
    if (HasFatalFailure()) return;
    StartWithXAndK();
    if (IsSkipped() || HasFatalFailure()) return;
    uint16_t freed = 0;
    for (const TokenBlock& t : TokenBlocks())
        if (t.label == "x") freed = t.offset;
    ASSERT_EQ(a->Ask("destroy x"), "0x0");
    const std::string created = b->Ask("createh d 40 0 3");
    ASSERT_EQ(created.rfind("0x0 ", 0), 0u) << created;
    const std::string h = created.substr(4);
    bool placed = false;
    for (const TokenBlock& t : TokenBlocks())
        placed = placed || (t.label == "d" && t.offset == freed);
    ASSERT_TRUE(placed) << "the new object took another place than x's";
    EXPECT_EQ(b->Ask("labelh " + h), "0x0 d");
    EXPECT_EQ(b->Ask("seth " + h + " 40 4"), "0x0");
    EXPECT_EQ(b->Ask("labelh " + h), "0x0 d");
    EXPECT_EQ(b->Ask("list"), Listing({Item("d", 40, 4), Item("k", 30, 2)}));
    EXPECT_EQ(b->Ask("destroyh " + h), "0x0");
    EXPECT_EQ(b->Ask("list"), Listing({Item("k", 30, 2)}));
    ExpectEverySideLists(Listing({Item("k", 30, 2)}), false);
}

INSTANTIATE_TEST_SUITE_P(Settings, CreateOverAFreedPlace,
                         ::testing::Values(Apart::OwnIpc, Apart::UserNamespace, Apart::PrivateHome),
                         [](const ::testing::TestParamInfo<Apart>& p) {
                             return p.param == Apart::OwnIpc          ? "OwnIpcNamespace"
                                    : p.param == Apart::UserNamespace ? "UserNamespace"
                                                                      : "PrivateHome";
                         });

// Both sides write at once for a few seconds: creates, and destroys of their own older objects
// through the handles their creates returned (nobody else touches them: each destroy succeeds).
TEST_F(SeparateStateWritesTest, WritersOnBothSidesAtOnceLoseNoCreate) {
    StartSides(false);
    if (IsSkipped() || HasFatalFailure()) return;
    std::map<std::string, std::string> live;  // label -> listed item
    std::vector<std::pair<std::string, std::string>> own[2];  // label, handle
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(4);
    unsigned round = 0;
    for (; std::chrono::steady_clock::now() < end && round < 400; ++round) {
        std::string lines[2];
        for (int side = 0; side < 2; ++side) {
            auto& mine = own[side];
            if (round % 3 == 2 && !mine.empty()) {
                lines[side] = "destroyh " + mine.front().second;
            } else {
                const std::string label = std::string(side == 0 ? "a" : "b") + std::to_string(round);
                const size_t size = 20 + (round * 7 + side * 13) % 60;
                lines[side] = "createh " + label + " " + std::to_string(size) + " 0 " +
                              std::to_string(round * 2 + side);
            }
        }
        // Both sides get their line before either answer is read: the two work at once.
        a->Send(lines[0]);
        b->Send(lines[1]);
        const std::string answers[2] = {a->ReadLine(kDeadlineMs), b->ReadLine(kDeadlineMs)};
        for (int side = 0; side < 2; ++side) {
            std::istringstream words(lines[side]);
            std::string cmd, label;
            size_t size = 0;
            unsigned priv = 0, seed = 0;
            words >> cmd >> label >> size >> priv >> seed;
            ASSERT_NE(answers[side], "TIMEOUT") << lines[side];
            if (cmd == "destroyh") {
                EXPECT_EQ(answers[side], "0x0") << lines[side] << " (" << own[side].front().first
                                                << ", the handle its create returned)";
                if (answers[side] == "0x0") live.erase(own[side].front().first);
                own[side].erase(own[side].begin());
            } else if (answers[side].rfind("0x0 ", 0) == 0) {
                live[label] = Item(label, size, seed);
                own[side].push_back({label, answers[side].substr(4)});
            }
        }
    }
    std::vector<std::string> items;
    for (const auto& item : live) items.push_back(item.second);
    EXPECT_GT(items.size(), 4u) << "rounds: " << round;
    ExpectNoOverlap();
    ExpectEverySideLists(Listing(items), false);
}

// ---- the claim of the token's interface lost inside a write

// A data object of a row: what a client lists for it.
struct Obj {
    const char* label;
    size_t size;
    unsigned seed;
};

// Side A's write meets a transport fault before one of its commands went out; the recovery
// claims the interface again, and the bus keeps A from it (the virtual token's gap) until side B
// has written, so B's commands fall between A's two claims.
struct ClaimLossRow {
    const char* name;
    const char* fault;
    std::vector<std::string> byA;  // on side A before side B loads the token
    std::string write;             // A's write the fault falls into
    std::vector<std::string> byB;  // in the gap
    std::string answer;            // A's write's
    std::vector<Obj> listed;       // the data objects afterwards
    bool login = false;
    // A key pair whose halves fresh processes list and whose key signs; none: they list no key
    // (login rows).
    const char* pair = nullptr;
};

void PrintTo(const ClaimLossRow& row, std::ostream* out) { *out << row.name; }

const ClaimLossRow kClaimLosses[] = {
    // Before the block of a create: B's create is seen on the new claim, A places its own again.
    {"CreateLosesItsClaimBeforeItsBlock", "write-abort 1 0 before 80D6", {"create x 40 0 1"},
     "create y 40 0 2", {"create z 40 0 3"}, "0x0", {{"x", 40, 1}, {"y", 40, 2}, {"z", 40, 3}}},
    {"CreateTimesOutBeforeItsBlock", "write-timeout 1 0 before 80D6", {"create x 40 0 1"},
     "create y 40 0 2", {"create z 40 0 3"}, "0x0", {{"x", 40, 1}, {"y", 40, 2}, {"z", 40, 3}}},
    // Between the check's two reads: the check runs again, whole, on the new claim.
    {"CreateLosesItsClaimWithinItsCheck", "write-abort 1 1 after 80B0000A", {"create x 40 0 1"},
     "create y 40 0 2", {"create z 40 0 3"}, "0x0", {{"x", 40, 1}, {"y", 40, 2}, {"z", 40, 3}}},
    // The block went out, its directory entry not: where B placed its block is A's no longer.
    {"CreateLosesItsClaimBeforeItsEntry", "write-abort 1 1 before 80D6", {"create x 40 0 1"},
     "create y 40 0 2", {"create z 40 0 3"}, "0x0", {{"x", 40, 1}, {"y", 40, 2}, {"z", 40, 3}}},
    {"PrivateCreate", "write-abort 1 0 before 80D6", {"create x 40 1 1"}, "create y 40 1 2",
     {"create z 40 1 3"}, "0x0", {{"x", 40, 1}, {"y", 40, 2}, {"z", 40, 3}}, true},
    // Nobody wrote in between: the write goes on under the new claim.
    {"CreateWithNothingInBetween", "write-abort 1 1 before 80D6", {"create x 40 0 1"},
     "create y 40 0 2", {}, "0x0", {{"x", 40, 1}, {"y", 40, 2}}},
    {"Set", "write-abort 1 0 before 80D6", {"create x 40 0 1"}, "set x 40 9",
     {"create z 40 0 3"}, "0x0", {{"x", 40, 9}, {"z", 40, 3}}},
    {"Destroy", "write-abort 1 0 before 80D6", {"create x 40 0 1", "create k 30 0 2"},
     "destroy x", {"create z 40 0 3"}, "0x0", {{"k", 30, 2}, {"z", 40, 3}}},
    // B destroyed x and put a block of its length in its place: only x's bytes tell, and A's
    // destroy never frees B's block.
    {"DestroyOfABlockReplacedMeanwhile", "write-abort 1 0 before 80D6",
     {"create x 40 0 1", "create k 30 0 2"}, "destroy x", {"destroy x", "create w 40 0 7"},
     "0x82", {{"k", 30, 2}, {"w", 40, 7}}},
    // A key generation's objects: the pair is stored on the new claim beside B's object.
    {"GeneratedPairsObjects", "write-abort 1 0 before 80D6", {}, "genkey ka", {"create z 40 1 3"},
     "0x0", {{"z", 40, 3}}, true, "ka"},
    // Its private key is listed (its block's two writes and its entry's), its public half and
    // container not yet written: nobody wrote in between, and the rest goes out on the new
    // claim.
    {"GeneratedPairsObjectsHalfListed", "write-abort 1 3 before 80D6", {}, "genkey ka", {}, "0x0",
     {}, true, "ka"},
    // B wrote in between: A's mirror follows the token, the generation fails, and the private
    // key it listed is taken off the token again: no object of the pair stays.
    {"GeneratedPairsObjectsHalfListedAndAWriteBetween", "write-abort 1 3 before 80D6", {},
     "genkey ka", {"create z 40 0 3"}, "0x30", {{"z", 40, 3}}, true},
};

class ClaimLost : public SeparateStateWritesTest,
                  public ::testing::WithParamInterface<ClaimLossRow> {
protected:
    // The device's answer to "gapped".
    std::string Gapped() { return m_token.Control("gapped"); }
};

TEST_P(ClaimLost, NothingOfTheWriteGoesOutUntilItsCheckRanOnTheNewClaim) {
    const ClaimLossRow& row = GetParam();
    StartSide(false, row.login);
    if (HasFatalFailure()) return;
    for (const std::string& line : row.byA) ASSERT_EQ(a->Ask(line), "0x0") << line;
    StartSide(true, row.login);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string pidA = a->Ask("pid");
    ASSERT_EQ(m_token.Control(std::string("fault ") + row.fault).substr(0, 2), "OK");
    ASSERT_EQ(m_token.Control("gap " + pidA), "OK armed");
    a->Send(row.write);
    // A's recovery waits for the interface (a claim of it was refused): B writes now, on the
    // claim A let go.
    ASSERT_TRUE(hmtest::WaitUntil(
        [&] {
            const std::string gap = Gapped();
            return gap.rfind("OK refusing ", 0) == 0 && gap != "OK refusing 0";
        },
        kDeadlineMs))
        << Gapped();
    for (const std::string& line : row.byB) ASSERT_EQ(b->Ask(line), "0x0") << line;
    ASSERT_EQ(m_token.Control("gap-end"), "OK");
    EXPECT_EQ(a->ReadLine(kDeadlineMs), row.answer) << row.write;
    ExpectNoOverlap();
    std::vector<std::string> items;
    for (const Obj& o : row.listed) items.push_back(Item(o.label, o.size, o.seed));
    ExpectEverySideLists(Listing(items), row.login);
    if (!row.login) return;
    if (row.pair == nullptr) {
        OnFreshSides(true, [](Side& fresh) { EXPECT_EQ(fresh.Ask("keys"), "0x0"); });
        return;
    }
    const std::string pair = row.pair;
    OnFreshSides(true, [&](Side& fresh) {
        const std::string keys = fresh.Ask("keys");
        for (const std::string& half : {pair + ":prv", pair + ":pub"})
            EXPECT_NE(keys.find(half), std::string::npos) << half << " in " << keys;
        EXPECT_EQ(fresh.Ask("usekey " + pair), "0x0");
    });
}

INSTANTIATE_TEST_SUITE_P(Rows, ClaimLost, ::testing::ValuesIn(kClaimLosses),
                         [](const ::testing::TestParamInfo<ClaimLossRow>& p) {
                             return std::string(p.param.name);
                         });

// ---- a transfer lost inside a write that another state's write sent back

// One write of each kind by side A, after side B wrote the token: A's check finds the token
// other than its mirror and reloads it before the write goes on. `$h` in the write stands for
// the handle A's last createh returned.
struct WriteKindRow {
    const char* name;
    std::vector<std::string> byA;  // before side B loads the token
    std::string write;
    std::vector<Obj> listed;  // A's data objects afterwards (B's come beside them)
    // What fresh processes list of the write beside the data objects: the line, and what its
    // answer names.
    const char* line;
    std::vector<std::string> named;
    // The header of the write's first command that changes the token (a key written by value
    // goes before the records).
    const char* firstChange;
};

void PrintTo(const WriteKindRow& row, std::ostream* out) { *out << row.name; }

const WriteKindRow kWriteKinds[] = {
    {"PublicCreate", {"create x 40 0 1"}, "create y 40 0 2", {{"x", 40, 1}, {"y", 40, 2}}, "list",
     {}, "80D6"},
    {"PrivateCreate", {"create x 40 1 1"}, "create y 40 1 2", {{"x", 40, 1}, {"y", 40, 2}},
     "list", {}, "80D6"},
    {"Destroy", {"create x 40 0 1", "create k 30 0 2"}, "destroy x", {{"k", 30, 2}}, "list", {},
     "80D6"},
    {"Relabel", {"create x 40 0 1"}, "relabel x r", {{"r", 40, 1}}, "list", {}, "80D6"},
    {"MakePrivate", {"createh x 40 0 1"}, "privh $h", {{"x", 40, 1}}, "list", {}, "80D6"},
    {"SecretKeyByValue", {}, "createaes s 5", {}, "list secret", {"s="}, "80D6"},
    {"GenerateKey", {}, "genaes g", {}, "list secret", {"g="}, "80D6"},
    {"RsaPair", {}, "genkey ka", {}, "keys", {"ka:prv", "ka:pub"}, "0046"},
    {"Sm2Pair", {}, "gensm2 ka", {}, "keys", {"ka:prv", "ka:pub"}, "0046"},
    {"Sm2Import", {"sm2import m pub"}, "sm2import m prv", {}, "keys", {"m:prv", "m:pub"},
     "803C"},
};

class WriteAfterAnotherStates : public SeparateStateWritesTest {
protected:
    // Both sides logged in; A has made the row's objects, B loaded them and wrote z since.
    void Start(const WriteKindRow& row) {
        StartSide(false, true);
        if (HasFatalFailure()) return;
        for (const std::string& line : row.byA) {
            const std::string answer = a->Ask(line);
            ASSERT_EQ(answer.substr(0, 3), "0x0") << line;
            if (line.rfind("createh ", 0) == 0) m_handle = answer.substr(4);
        }
        StartSide(true, true);
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_EQ(b->Ask("create z 40 0 3"), "0x0");
    }
    std::string Write(const WriteKindRow& row) const {
        std::string line = row.write;
        const size_t at = line.find("$h");
        if (at != std::string::npos) line.replace(at, 2, m_handle);
        return line;
    }
    // A's answer was CKR_OK (with a handle where the write answers one), and fresh processes of
    // both sides, and the token's own files, list the write beside B's objects.
    void ExpectTheWriteOnTheToken(const WriteKindRow& row, const std::string& answer,
                                  std::vector<Obj> byB) {
        EXPECT_TRUE(answer == "0x0" || answer.rfind("0x0 ", 0) == 0) << answer;
        ExpectNoOverlap();
        std::vector<std::string> items;
        for (const Obj& o : row.listed) items.push_back(Item(o.label, o.size, o.seed));
        for (const Obj& o : byB) items.push_back(Item(o.label, o.size, o.seed));
        ExpectEverySideLists(Listing(items), true);
        if (row.named.empty()) return;
        OnFreshSides(true, [&](Side& fresh) {
            const std::string listed = fresh.Ask(row.line);
            for (const std::string& name : row.named)
                EXPECT_NE(listed.find(name), std::string::npos) << name << " in " << listed;
        });
    }

    std::string m_handle;
};

// How A's reload loses the read of the token's identity (80 FC 02 00, which ends every read of
// the information file from its start).
enum class LostRead { NotSentOut, AnswerLost };

void PrintTo(LostRead lost, std::ostream* out) {
    *out << (lost == LostRead::NotSentOut ? "NotSentOut" : "AnswerLost");
}

class IdentityReadLost
    : public WriteAfterAnotherStates,
      public ::testing::WithParamInterface<std::tuple<WriteKindRow, LostRead>> {};

// The transfer that completes the command is lost (the recovery claims the interface again: the
// reload reads everything again on the new claim, and the write's check runs on it), or its
// answer is (the read goes once more on the same claim). Either way the write goes on: CKR_OK,
// never the driver's own status of a failed exchange.
TEST_P(IdentityReadLost, TheWriteGoesOn) {
    const WriteKindRow& row = std::get<0>(GetParam());
    Start(row);
    if (IsSkipped() || HasFatalFailure()) return;
    std::string answer;
    if (std::get<1>(GetParam()) == LostRead::NotSentOut) {
        answer = WriteAroundB("write-abort 1 0 before 80FC0200", Write(row), [] {});
    } else {
        const long identities = Count("80FC0200");
        ASSERT_EQ(m_token.Control("fault read-abort 1 0 after 80FC0200").substr(0, 2), "OK");
        answer = a->Ask(Write(row));
        EXPECT_EQ(Count("80FC0200") - identities, 2) << "the read went once more";
    }
    ExpectTheWriteOnTheToken(row, answer, {{"z", 40, 3}});
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, IdentityReadLost,
    ::testing::Combine(::testing::ValuesIn(kWriteKinds),
                       ::testing::Values(LostRead::NotSentOut, LostRead::AnswerLost)),
    [](const ::testing::TestParamInfo<std::tuple<WriteKindRow, LostRead>>& p) {
        return std::string(std::get<0>(p.param).name) +
               (std::get<1>(p.param) == LostRead::NotSentOut ? "NotSentOut" : "AnswerLost");
    });

// A's write already reloaded once (B's z); then the transfer of its first command that changes
// the token is lost before it went out, and B writes again while A's recovery waits for the
// interface. A's check finds the token changed again on the new claim, reloads again and makes
// every choice again: CKR_OK, with both of B's objects beside A's.
class ASecondChange : public WriteAfterAnotherStates,
                      public ::testing::WithParamInterface<WriteKindRow> {};

TEST_P(ASecondChange, InsideAWritesRecoveryCostsItNothing) {
    const WriteKindRow& row = GetParam();
    Start(row);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string answer =
        WriteAroundB(std::string("write-abort 1 0 before ") + row.firstChange, Write(row),
                     [&] { EXPECT_EQ(b->Ask("create w 30 0 4"), "0x0"); });
    ExpectTheWriteOnTheToken(row, answer, {{"z", 40, 3}, {"w", 30, 4}});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ASecondChange, ::testing::ValuesIn(kWriteKinds),
                         [](const ::testing::TestParamInfo<WriteKindRow>& p) {
                             return std::string(p.param.name);
                         });

// ---- a new object's id given on both sides

// Side B made x; side A loaded the token then, so both sides' marks give the same id next. B
// destroys x and makes z of x's size, which takes x's place and that id: the token's directories
// read as before. Then A's call makes y: the handle it returns names y, for reads and for its
// destroy, which leaves B's z as it is. B's replacement falls before A's call, or between A's
// choice of the id and its check (a transport fault before the check's first read, and the
// virtual token's gap keeping A from the interface meanwhile).
struct NewHandleRow {
    const char* name;
    std::vector<std::string> setup;  // on side B first
    std::string x, y, z;             // B's x, A's y, B's z: "<rv> <handle>"
    bool inGap;
    const char* list;  // what lists the objects of the kind
    // What fresh processes of both sides list at the end; none: B's z alone (a value nobody
    // knows).
    std::vector<Obj> left;
};

void PrintTo(const NewHandleRow& row, std::ostream* out) { *out << row.name; }

const NewHandleRow kNewHandles[] = {
    {"DataObject", {}, "createh x 40 0 1", "createh y 40 0 2", "createh z 40 0 3", true, "list",
     {{"z", 40, 3}}},
    {"GeneratedSecretKey", {}, "genaes x", "genaes y", "genaes z", true, "list secret", {}},
    // C_GenerateKey brings nothing up to date before it chooses the id.
    {"SecretKeyGeneratedAfterTheReplacement", {}, "genaes x", "genaes y", "genaes z", false,
     "list secret", {}},
    {"UnwrappedSecretKey", {"genwrap"}, "unwrapaes x 1", "unwrapaes y 2", "unwrapaes z 3", true,
     "list secret", {{"z", 16, 3}}},
};

class NewHandle : public SeparateStateWritesTest,
                  public ::testing::WithParamInterface<NewHandleRow> {};

TEST_P(NewHandle, TheHandleACallReturnedNamesTheObjectItMade) {
    const NewHandleRow& row = GetParam();
    StartSide(true, true);
    if (IsSkipped() || HasFatalFailure()) return;
    for (const std::string& line : row.setup) ASSERT_EQ(b->Ask(line), "0x0") << line;
    const std::string x = b->Ask(row.x);
    ASSERT_EQ(x.rfind("0x0 ", 0), 0u) << row.x << ": " << x;
    StartSide(false, true);
    if (HasFatalFailure()) return;
    std::string z;
    const auto replace = [&] {
        EXPECT_EQ(b->Ask("destroyh " + x.substr(4)), "0x0");
        z = b->Ask(row.z);
    };
    std::string y;
    if (row.inGap) {
        y = WriteAroundB("write-abort 1 0 before 80B0000A", row.y, replace);
    } else {
        replace();
        y = a->Ask(row.y);
    }
    ASSERT_EQ(z.rfind("0x0 ", 0), 0u) << row.z << ": " << z;
    ASSERT_EQ(y.rfind("0x0 ", 0), 0u) << row.y << ": " << y;
    const std::string list = row.list;
    {
        // A process of a shared state of its own reads the token as it is now.
        Side apart(SideCommand(true, m_apart));
        ASSERT_TRUE(apart.Started());
        ASSERT_EQ(apart.Ask("login"), "0x0");
        EXPECT_EQ(Labels(apart.Ask(list)), "y z") << "listed from the token";
    }
    EXPECT_EQ(a->Ask("labelh " + y.substr(4)), "0x0 y") << "the handle A's call returned";
    EXPECT_EQ(a->Ask("destroyh " + y.substr(4)), "0x0");
    OnFreshSides(true, [&](Side& fresh) {
        const std::string listed = fresh.Ask(list);
        if (row.left.empty()) {
            EXPECT_EQ(listed.substr(0, 6), "0x0 z=") << listed;
            EXPECT_EQ(listed.find(' ', 4), std::string::npos) << listed;
            return;
        }
        std::vector<std::string> items;
        for (const Obj& o : row.left) items.push_back(Item(o.label, o.size, o.seed));
        EXPECT_EQ(listed, Listing(items));
    });
    ExpectNoOverlap();
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewHandle, ::testing::ValuesIn(kNewHandles),
                         [](const ::testing::TestParamInfo<NewHandleRow>& p) {
                             return std::string(p.param.name);
                         });

// ---- a write of the other side that leaves the directories as they were

// Side B destroys x and creates y of x's size, which takes x's place: the token's directories
// read as before, only the block's bytes differ. Side A's next write (a set of its own k) still
// finds the token changed: A lists y with its value, and so does a process that joins A's shared
// state afterwards.
// A handle names one object for its life. A destroys its x; B, which never saw x, creates y,
// which takes x's id on the token (each shared state counts its ids on its own). Once A's next
// write has met B's, A lists y under a handle of its own: x's handle, which A's caller may still
// hold, names nothing.
TEST_F(SeparateStateWritesTest, TheHandleOfADestroyedObjectNeverNamesAnotherOne) {
    StartSide(false, false);
    if (HasFatalFailure()) return;
    const std::string x = a->Ask("createh x 40 0 1");
    ASSERT_EQ(x.rfind("0x0 ", 0), 0u) << x;
    ASSERT_EQ(a->Ask("destroy x"), "0x0");
    StartSide(true, false);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(b->Ask("create y 40 0 2"), "0x0");
    ASSERT_EQ(a->Ask("create k 30 0 3"), "0x0");
    EXPECT_EQ(a->Ask("list"), Listing({Item("k", 30, 3), Item("y", 40, 2)}));
    EXPECT_EQ(a->Ask("labelh " + x.substr(4)), "0x82 ") << "x's handle names another object";
    const std::string y = a->Ask("handle y data");
    ASSERT_EQ(y.rfind("0x0 ", 0), 0u) << y;
    EXPECT_NE(y.substr(4), x.substr(4));
}

// A log-off drops the private objects from a process's list and keeps their handles for the
// next login, which lists the same blocks under them again. A's private p is dropped so; B
// destroys p while A is logged out, and a later process of another shared state, which never
// saw p, makes q, which takes p's id on the token. A's next login lists q under a handle of its
// own: p's handle, which A's caller may still hold, names nothing.
TEST_F(SeparateStateWritesTest, TheHandleOfAnObjectDroppedAtALogoutNeverNamesAnotherOne) {
    StartSide(false, true);
    if (HasFatalFailure()) return;
    const std::string p = a->Ask("createh p 40 1 1");
    ASSERT_EQ(p.rfind("0x0 ", 0), 0u) << p;
    ASSERT_EQ(a->Ask("logout"), "0x0");
    StartSide(true, true);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(b->Ask("destroy p"), "0x0");
    StartSide(true, true);
    if (HasFatalFailure()) return;
    const std::string q = b->Ask("createh q 40 1 2");
    ASSERT_EQ(q.rfind("0x0 ", 0), 0u) << q;
    ASSERT_EQ(a->Ask("login"), "0x0");
    EXPECT_EQ(a->Ask("list"), Listing({Item("q", 40, 2)}));
    EXPECT_EQ(a->Ask("labelh " + p.substr(4)), "0x82 ") << "p's handle names another object";
    const std::string listed = a->Ask("handle q data");
    ASSERT_EQ(listed.rfind("0x0 ", 0), 0u) << listed;
    EXPECT_NE(listed.substr(4), p.substr(4));
}

TEST_F(SeparateStateWritesTest, AnObjectReplacedInItsPlaceIsListedAtTheNextWrite) {
    StartWithXAndK();
    if (IsSkipped() || HasFatalFailure()) return;
    uint16_t place = 0;
    for (const TokenBlock& t : TokenBlocks())
        if (t.label == "x") place = t.offset;
    ASSERT_EQ(b->Ask("destroy x"), "0x0");
    ASSERT_EQ(b->Ask("create y 40 0 3"), "0x0");
    bool replaced = false;
    for (const TokenBlock& t : TokenBlocks())
        replaced = replaced || (t.label == "y" && t.offset == place);
    ASSERT_TRUE(replaced) << "y took another place than x's";
    ASSERT_EQ(a->Ask("set k 30 4"), "0x0");
    const std::string now = Listing({Item("k", 30, 4), Item("y", 40, 3)});
    EXPECT_EQ(a->Ask("list"), now) << "the writer";
    Side joined(SideCommand(false, m_apart));
    ASSERT_TRUE(joined.Started());
    EXPECT_EQ(joined.Ask("list"), now) << "a process that joined the writer's shared state";
    ExpectEverySideLists(now, false);
}

// Side B changes the token (a new object in either area, or one it made private); side A's next
// write of any kind finds the token other than its mirror and reloads it: A's next listing
// shows what the token holds, B's object with it, and not only once some later write of A.
struct SeenRow {
    const char* name;
    std::vector<std::string> byB;  // "privh" is sent with the handle of B's last createh
    const char* byA;
};

void PrintTo(const SeenRow& r, std::ostream* out) { *out << r.name; }

const SeenRow kSeenRows[] = {
    {"PublicThenSameSizeSet", {"create y 40 0 3"}, "set k 30 4"},
    {"PublicThenResizingSet", {"create y 40 0 3"}, "set k 50 4"},
    {"PublicThenPrivateCreate", {"create y 40 0 3"}, "create w 30 1 5"},
    {"PublicThenPublicCreate", {"create y 40 0 3"}, "create w 30 0 5"},
    {"PublicThenRelabel", {"create y 40 0 3"}, "relabel k kk"},
    {"PublicThenSecretKey", {"create y 40 0 3"}, "genaes g"},
    {"PrivateThenSameSizeSet", {"create y 40 1 3"}, "set k 30 4"},
    {"PrivateThenPublicCreate", {"create y 40 1 3"}, "create w 30 0 5"},
    {"MadePrivateThenSameSizeSet", {"createh y 40 0 3", "privh"}, "set k 30 4"},
    {"MadePrivateThenRelabel", {"createh y 40 0 3", "privh"}, "relabel k kk"},
    {"MadePrivateThenPrivateCreate", {"createh y 40 0 3", "privh"}, "create w 30 1 5"},
    {"MadePrivateThenSecretKey", {"createh y 40 0 3", "privh"}, "genaes g"},
};

class SeenAtTheNextWrite : public SeparateStateWritesTest,
                           public ::testing::WithParamInterface<SeenRow> {};

TEST_P(SeenAtTheNextWrite, TheWritersNextListingShowsTheOtherSidesObject) {
    const SeenRow& row = GetParam();
    StartSides(true);
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(a->Ask("create k 30 0 2"), "0x0");
    ASSERT_EQ(a->Ask("create p 30 1 6"), "0x0");
    ASSERT_EQ(a->Ask("list"), TokenListing());
    std::string handle;
    for (const std::string& line : row.byB) {
        const std::string answer = b->Ask(line == "privh" ? "privh " + handle : line);
        ASSERT_EQ(answer.substr(0, 3), "0x0") << line;
        if (answer.size() > 4) handle = answer.substr(4);
    }
    const std::string answer = a->Ask(row.byA);
    ASSERT_EQ(answer.substr(0, 3), "0x0") << row.byA;
    const std::string token = TokenListing();
    ASSERT_NE(token.find("y="), std::string::npos) << token;
    EXPECT_EQ(a->Ask("list"), token) << "the writer";
}

INSTANTIATE_TEST_SUITE_P(Rows, SeenAtTheNextWrite, ::testing::ValuesIn(kSeenRows),
                         [](const ::testing::TestParamInfo<SeenRow>& p) { return p.param.name; });

// Side A begins a search; side B changes A's x in its place (the same size, another value);
// A's write then reloads and lists x again under a new handle, as its block changed under A.
// The search, read out after it, finds x under that handle: an object that never left the
// token is never missing from a search that began before its handle changed.
TEST_F(SeparateStateWritesTest, ASearchFindsAnObjectListedUnderANewHandleMeanwhile) {
    StartWithXAndK();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string handleBefore = a->Ask("datahandle x");
    ASSERT_EQ(a->Ask("searchinit"), "0x0");
    ASSERT_EQ(b->Ask("set x 40 8"), "0x0");
    ASSERT_EQ(a->Ask("create w 30 0 5"), "0x0");
    const std::string now = Listing({Item("k", 30, 2), Item("w", 30, 5), Item("x", 40, 8)});
    ASSERT_EQ(TokenListing(), now);
    EXPECT_NE(a->Ask("datahandle x"), handleBefore) << "x kept its handle: nothing is shown";
    // w, made after the search began, may be found or not.
    const std::string found = a->Ask("searchrest");
    EXPECT_TRUE(found == now || found == Listing({Item("k", 30, 2), Item("x", 40, 8)})) << found;
}

// Side A's mirror lists B's public q and A's private p, and its private area waits for A's next
// login: marked, where A's write that found q ran while A was logged out, or dropped, where A
// logged out after it. Side B then destroys p and makes q private, its block taking p's place
// with p's length. A's login reads its private area: never by the directory its mirror took
// before B's change (q's private block read at p's place while the mirror still lists q public,
// one of them skipped as a second block of q's id), but as the token holds it now.
class PrivateAreaAtLogin : public SeparateStateWritesTest,
                           public ::testing::WithParamInterface<bool> {};

TEST_P(PrivateAreaAtLogin, IsReadAsTheTokenHoldsIt) {
    const bool writeLoggedOut = GetParam();
    StartSides(true);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string log = GetModuleConfig().logFile;
    ASSERT_EQ(a->Ask("create p 40 1 1"), "0x0");
    if (writeLoggedOut) {
        ASSERT_EQ(a->Ask("logout"), "0x0");
    }
    const std::string q = b->Ask("createh q 40 0 3");
    ASSERT_EQ(q.rfind("0x0 ", 0), 0u) << q;
    ASSERT_EQ(a->Ask("create w 30 0 5"), "0x0");
    if (!writeLoggedOut) {
        ASSERT_EQ(a->Ask("list"), TokenListing());
        ASSERT_EQ(a->Ask("logout"), "0x0");
    }
    uint16_t place = 0, length = 0;
    for (const TokenBlock& t : TokenBlocks())
        if (t.label == "p") place = t.offset, length = t.length;
    ASSERT_EQ(b->Ask("list"), Listing({Item("p", 40, 1), Item("q", 40, 3)}));
    ASSERT_EQ(b->Ask("destroy p"), "0x0");
    ASSERT_EQ(b->Ask("privh " + q.substr(4)), "0x0");
    bool replaced = false;
    for (const TokenBlock& t : TokenBlocks())
        replaced = replaced || (!t.isPublic && t.label == "q" && t.offset == place && t.length == length);
    ASSERT_TRUE(replaced) << "q's private block took another place or length than p's";
    const size_t logged = FileText(log).size();
    ASSERT_EQ(a->Ask("login"), "0x0");
    EXPECT_EQ(a->Ask("list"), TokenListing());
    const std::string since = FileText(log).substr(logged);
    EXPECT_EQ(since.find("not loaded"), std::string::npos) << since;
    ExpectEverySideLists(Listing({Item("q", 40, 3), Item("w", 30, 5)}), true);
}

INSTANTIATE_TEST_SUITE_P(Rows, PrivateAreaAtLogin, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                             return p.param ? "MarkedByAWriteWhileLoggedOut" : "DroppedAtTheLogout";
                         });

// Side A's private area marked: a process of A that is not logged in read the token again
// (its write found B's public q) while another process of A stays logged in. Side B then
// destroys A's private p and makes q private, its block taking p's place with p's length. The
// logged-in process's next look reads the marked area: as the token holds it, never by the
// directory taken before B's change (q's private block read at p's place while the public area
// still lists q), so the logged-out process never lists q, which the token holds private, and
// the logged-in one lists it once.
TEST_F(SeparateStateWritesTest, ALoggedOutProcessNeverListsAnObjectTheTokenHoldsPrivate) {
    StartSides(true);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string log = GetModuleConfig().logFile;
    Side loggedOut(SideCommand(false, m_apart));
    ASSERT_TRUE(loggedOut.Started());
    ASSERT_EQ(a->Ask("create p 40 1 1"), "0x0");
    const std::string q = b->Ask("createh q 40 0 3");
    ASSERT_EQ(q.rfind("0x0 ", 0), 0u) << q;
    ASSERT_EQ(loggedOut.Ask("create w 30 0 5"), "0x0");
    ASSERT_EQ(loggedOut.Ask("list"), Listing({Item("q", 40, 3), Item("w", 30, 5)}));
    ASSERT_EQ(b->Ask("list"), Listing({Item("p", 40, 1), Item("q", 40, 3)}));
    ASSERT_EQ(b->Ask("destroy p"), "0x0");
    ASSERT_EQ(b->Ask("privh " + q.substr(4)), "0x0");
    const size_t logged = FileText(log).size();
    EXPECT_EQ(a->Ask("list"), Listing({Item("q", 40, 3), Item("w", 30, 5)}));
    EXPECT_EQ(loggedOut.Ask("list"), Listing({Item("w", 30, 5)}));
    const std::string since = FileText(log).substr(logged);
    EXPECT_EQ(since.find("not loaded"), std::string::npos) << since;
}

// ---- a move between the areas that loses its claim

// Side A makes its public x private; the move's private block and entry are on the token when
// the write of the public directory meets a transport fault, and side B creates z while A's
// recovery is kept from the interface. Whatever A answers, exactly one block of x loads for
// fresh processes of both sides, and its destroy leaves nothing of x that comes back.
TEST_F(SeparateStateWritesTest, AMoveToThePrivateAreaLeavesOneBlockWhateverMeetsIt) {
    StartSide(false, true);
    if (HasFatalFailure()) return;
    const std::string x = a->Ask("createh x 40 0 1");
    ASSERT_EQ(x.rfind("0x0 ", 0), 0u) << x;
    StartSide(true, true);
    if (IsSkipped() || HasFatalFailure()) return;
    // x is the first public object: the move frees its public entry in the write that begins at
    // the record's write serial (byte 107 of the information file), after the private entry's.
    const std::string moved =
        WriteAroundB("write-abort 1 0 before 80D6006B", "privh " + x.substr(4),
                     [&] { EXPECT_EQ(b->Ask("create z 40 0 3"), "0x0"); });
    EXPECT_TRUE(moved == "0x0" || moved == "0x30") << moved;
    OnFreshSides(true, [&](Side& fresh) {
        EXPECT_EQ(fresh.Ask("list"), Listing({Item("x", 40, 1), Item("z", 40, 3)}));
    });
    {
        Side fresh(SideCommand(false, m_apart));
        ASSERT_TRUE(fresh.Started());
        ASSERT_EQ(fresh.Ask("login"), "0x0");
        EXPECT_EQ(fresh.Ask("destroy x"), "0x0");
    }
    ExpectEverySideLists(Listing({Item("z", 40, 3)}), true);
}

// ---- a claim of the token's interface held outside the shared state

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Another program holds the token's interface and does not let go (the device refuses every
// claim). A process that starts then finds the token and tells of its slot at once; a call that
// needs the token waits for the claim no longer than a call's bound (shortened here), names the
// wait in the log file while it waits, and fails with nothing sent; once the claim ends the same
// process works. The same holds for a process that had the token when the claim began.
TEST_F(SeparateStateWritesTest, AClaimHeldElsewhereNeverHangsACall) {
    constexpr long kBoundMs = 3000;
    ASSERT_EQ(setenv("HOLLOWMERE_VUSB_CLAIM_WAIT_MS", std::to_string(kBoundMs).c_str(), 1), 0);
    const std::string log = GetModuleConfig().logFile;
    ASSERT_EQ(m_token.Control("fault busy 1000000").substr(0, 2), "OK");
    hmtest::PipedProcess client({MODULE_CLIENT, MODULE_PATH});
    const auto ask = [&](const std::string& line) {
        client.Send(line);
        return client.ReadLine(kDeadlineMs);
    };
    ASSERT_EQ(client.ReadLine(kDeadlineMs), "ready");
    client.Send("inittime");
    EXPECT_LT(std::stol(client.ReadLine(kDeadlineMs)), 2000) << "C_Initialize, in ms";
    client.Send("slotlist");
    std::istringstream listed(client.ReadLine(kDeadlineMs));
    std::string rv;
    long count = 0, ms = -1;
    listed >> rv >> count >> ms;
    EXPECT_EQ(rv, "0x0");
    EXPECT_EQ(count, 1) << "the token is listed";
    EXPECT_LT(ms, 2000) << "C_GetSlotList, in ms";
    std::istringstream info(ask("slotinfo"));
    info >> rv >> ms;
    EXPECT_EQ(rv, "0x0");
    EXPECT_LT(ms, 2000) << "C_GetSlotInfo, in ms";
    // A call that needs the token, first to connect it, then with it connected.
    for (const char* call : {"open", "create y 40 0 2"}) {
        SCOPED_TRACE(call);
        const long commands = m_token.Stat("commands");
        const long kex = m_token.Stat("kex");
        const size_t logged = FileText(log).size();
        const auto start = std::chrono::steady_clock::now();
        client.Send(call);
        // The wait's record reaches the file while the call still waits.
        EXPECT_TRUE(hmtest::WaitUntil(
            [&] { return FileText(log).find("waiting up to", logged) != std::string::npos; },
            2000));
        EXPECT_EQ(client.ReadLine(kDeadlineMs), "0x30");
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start)
                                .count();
        EXPECT_LT(waited, kBoundMs + 2000);
        EXPECT_NE(FileText(log).find("given up, nothing sent", logged), std::string::npos);
        EXPECT_EQ(m_token.Stat("commands"), commands) << "nothing sent";
        EXPECT_EQ(m_token.Stat("reenum"), 0) << "the holder is never cut off";
        ASSERT_EQ(m_token.Control("clear-faults"), "OK");
        if (std::string(call) == "open") {
            ASSERT_EQ(ask("open"), "0x0");
            ASSERT_EQ(ask("create x 40 0 1"), "0x0");
        } else {
            ASSERT_EQ(ask("create y 40 0 2"), "0x0");
            // The failed call never made the token doubt it was the one connected.
            EXPECT_EQ(m_token.Stat("kex"), kex);
        }
        ASSERT_EQ(m_token.Control("fault busy 1000000").substr(0, 2), "OK");
    }
    ASSERT_EQ(m_token.Control("clear-faults"), "OK");
    EXPECT_EQ(ask("list"), Listing({Item("x", 40, 1), Item("y", 40, 2)}));
    client.Send("quit");
    EXPECT_EQ(client.Wait(), 0);
}

// ---- the processes of one shared state beside a claim held outside it

// Processes of one shared state, each started as usual and with a session open, then another
// program claims the token's interface (the device refuses every claim) and each process asks
// for a create at once.
struct ClaimWaitRow {
    const char* name;
    int processes;
    // The claim ends once the wait was named in the log; else never.
    bool ends;
    // A process starts while they wait: its start and its listing never wait behind them.
    bool newcomer;
    const char* answer;  // every create's
};

void PrintTo(const ClaimWaitRow& row, std::ostream* out) { *out << row.name; }

const ClaimWaitRow kClaimWaits[] = {
    // Each waits until its bound after its own start, none a bound of its own behind another's.
    {"FourProcessesAndANewcomerBesideAClaimThatNeverEnds", 4, false, true, "0x30"},
    // A call after a normal start waits for a claim of more than a dead holder's moment.
    {"OneProcessBesideAShortClaimAfterANormalStart", 1, true, false, "0x0"},
    {"FourProcessesBesideAShortClaim", 4, true, false, "0x0"},
};

// The log's records that name a wait for a claim held outside this shared state, from `from`.
std::vector<std::string> NamedWaits(const std::string& log, size_t from) {
    std::vector<std::string> out;
    for (size_t at = log.find("waiting up to", from); at != std::string::npos;
         at = log.find("waiting up to", at + 1)) {
        const size_t end = log.find('\n', at);
        out.push_back(log.substr(at, end == std::string::npos ? std::string::npos : end - at));
    }
    return out;
}

// The process ids a named wait lists.
std::vector<std::string> NamedProcesses(const std::string& record) {
    std::vector<std::string> out;
    const std::string mark = "processes of this state waiting: ";
    const size_t at = record.find(mark);
    if (at == std::string::npos) return out;
    std::istringstream ids(record.substr(at + mark.size()));
    for (std::string id; std::getline(ids, id, ',');) {
        id.erase(0, id.find_first_not_of(' '));
        if (!id.empty()) out.push_back(id);
    }
    return out;
}

class ClaimWaits : public SeparateStateWritesTest,
                   public ::testing::WithParamInterface<ClaimWaitRow> {};

TEST_P(ClaimWaits, EveryCallAnswersWithinItsBoundFromItsOwnStart) {
    constexpr long kBoundMs = 3000;
    constexpr long kSlackMs = 2000;
    const ClaimWaitRow& row = GetParam();
    ASSERT_EQ(setenv("HOLLOWMERE_VUSB_CLAIM_WAIT_MS", std::to_string(kBoundMs).c_str(), 1), 0);
    const std::string log = GetModuleConfig().logFile;
    std::vector<std::unique_ptr<Side>> sides;
    std::vector<std::string> pids;
    for (int i = 0; i < row.processes; ++i) {
        sides.push_back(std::make_unique<Side>(SideCommand(false, m_apart)));
        ASSERT_TRUE(sides.back()->Started());
        pids.push_back(sides.back()->Ask("pid"));
    }
    const size_t logged = FileText(log).size();
    ASSERT_EQ(m_token.Control("fault busy 1000000").substr(0, 2), "OK");
    const long commands = m_token.Stat("commands");
    for (int i = 0; i < row.processes; ++i)
        sides[i]->Send("timed create p" + std::to_string(i) + " 40 0 " + std::to_string(i));
    // The wait is named while the calls wait.
    const bool named = hmtest::WaitUntil(
        [&] { return !NamedWaits(FileText(log), logged).empty(); }, 10000);
    EXPECT_TRUE(named) << "the wait for the claim is named in the log";
    std::unique_ptr<hmtest::PipedProcess> newcomer;
    if (row.newcomer) {
        newcomer = std::make_unique<hmtest::PipedProcess>(
            std::vector<std::string>{MODULE_CLIENT, MODULE_PATH});
        ASSERT_EQ(newcomer->ReadLine(kDeadlineMs), "ready");
        const auto ask = [&](const std::string& line) {
            newcomer->Send(line);
            return newcomer->ReadLine(kDeadlineMs);
        };
        EXPECT_LT(std::stol(ask("inittime")), 2000) << "the newcomer's C_Initialize, in ms";
        std::istringstream listed(ask("slotlist"));
        std::string rv;
        long count = 0, ms = -1;
        listed >> rv >> count >> ms;
        EXPECT_EQ(rv, "0x0");
        EXPECT_EQ(count, 1) << "the newcomer lists the token";
        EXPECT_LT(ms, 2000) << "the newcomer's C_GetSlotList, in ms";
        // Its first call that needs the token waits as the others do, from its own start.
        std::istringstream opened(ask("timed open"));
        opened >> rv >> ms;
        EXPECT_EQ(rv, "0x30");
        EXPECT_LT(ms, kBoundMs + kSlackMs) << "the newcomer's C_OpenSession, in ms";
        newcomer->Send("quit");
    }
    if (row.ends) {
        ASSERT_EQ(m_token.Control("clear-faults"), "OK");
    }
    std::vector<std::string> made;
    for (int i = 0; i < row.processes; ++i) {
        SCOPED_TRACE("process " + std::to_string(i));
        std::istringstream answer(sides[i]->ReadLine(kDeadlineMs));
        std::string rv;
        long ms = -1;
        answer >> rv >> ms;
        EXPECT_EQ(rv, row.answer);
        EXPECT_LT(ms, kBoundMs + kSlackMs) << "the create's answer, in ms from its own start";
        made.push_back(Item("p" + std::to_string(i), 40, i));
    }
    if (!row.ends) {
        EXPECT_EQ(m_token.Stat("commands"), commands) << "nothing sent while the claim lasted";
        made.clear();
    }
    ASSERT_EQ(m_token.Control("clear-faults"), "OK");
    EXPECT_EQ(m_token.Stat("reenum"), 0) << "the holder is never cut off";
    // One record names the wait, with processes of the state that wait: the one that waits
    // for the claim and those that queued behind it (at least one of them, however late a
    // loaded machine runs the others).
    const std::vector<std::string> records = NamedWaits(FileText(log), logged);
    EXPECT_EQ(records.size(), 1u) << ::testing::PrintToString(records);
    if (!records.empty()) {
        const std::vector<std::string> named = NamedProcesses(records[0]);
        EXPECT_GE(named.size(), row.processes > 1 ? 2u : 1u) << records[0];
        for (const std::string& pid : named)
            EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end()) << records[0];
    }
    for (auto& side : sides) EXPECT_EQ(side->Ask("list"), Listing(made));
}

INSTANTIATE_TEST_SUITE_P(Rows, ClaimWaits, ::testing::ValuesIn(kClaimWaits),
                         [](const ::testing::TestParamInfo<ClaimWaitRow>& p) {
                             return std::string(p.param.name);
                         });

// ---- every call kind and every thread beside a claim held outside the shared state

// What one client process does in a row: its lines before the claim (each answered "0x0", or for
// a par line "0x0 <ms>" for each part but "-"), its line once the claim began, and lines after
// the claim ended with the result codes they answer (a par line: one code a part, "-" for none).
struct ProcessScript {
    std::vector<std::string> before;
    std::string during;
    std::vector<std::pair<std::string, std::string>> after;
};

struct CallsBesideAClaimRow {
    const char* name;
    std::vector<ProcessScript> processes;
};

void PrintTo(const CallsBesideAClaimRow& row, std::ostream* out) { *out << row.name; }

// The result codes of an answer, one a part of a par line ("-" for a part that did nothing).
std::string Codes(const std::string& answer) {
    std::string out;
    std::istringstream parts(answer);
    for (std::string part; std::getline(parts, part, ';');) {
        std::istringstream words(part);
        std::string code;
        words >> code;
        out += (out.empty() ? "" : " ") + code;
    }
    return out;
}

// Every call an answer of a "during" line tells of: "<rv> <ms>", a part of a par line each, and
// each call of a repeat ("<rv> <ms>,<rv> <ms>"); a holdslot part is the test's own hold, not a call.
std::vector<std::pair<std::string, long>> Calls(const std::string& answer,
                                                const std::string& line) {
    std::vector<std::string> lines;
    std::istringstream given(line.rfind("par ", 0) == 0 ? line.substr(4) : line);
    for (std::string part; std::getline(given, part, ';');) lines.push_back(part);
    std::vector<std::pair<std::string, long>> out;
    std::istringstream parts(answer);
    size_t index = 0;
    for (std::string part; std::getline(parts, part, ';'); ++index) {
        if (index < lines.size() && lines[index].find("holdslot") != std::string::npos) continue;
        std::istringstream calls(part);
        for (std::string call; std::getline(calls, call, ',');) {
            std::istringstream words(call);
            std::string rv;
            long ms = -1;
            if (words >> rv >> ms) out.emplace_back(rv, ms);
        }
    }
    return out;
}

// How long ago each record of the log since `from` that names a call's start says that call
// began, by the process that wrote it.
std::map<std::string, std::vector<long>> NamedStarts(const std::string& log, size_t from) {
    std::map<std::string, std::vector<long>> out;
    const std::string mark = "the call began ";
    for (size_t at = log.find(mark, from); at != std::string::npos; at = log.find(mark, at + 1)) {
        const size_t line = log.rfind('\n', at);
        const size_t open = log.find('[', line == std::string::npos ? 0 : line);
        const size_t dash = log.find('-', open);
        if (open == std::string::npos || dash == std::string::npos || dash > at) continue;
        out[log.substr(open + 1, dash - open - 1)].push_back(std::atol(log.c_str() + at + mark.size()));
    }
    return out;
}

const CallsBesideAClaimRow kCallsBesideAClaim[] = {
    // Browsers and signing services call from several threads: a signature and a decryption
    // (each started before the claim, as clients do: the length first, then the call), a
    // create and a key generation, one after another.
    {"FourThreadsOfOneProcess",
     {{{"sessions 4", "par signinit k ; decinit k"},
       "par sign ; after 100 decrypt ; after 200 create t2 40 0 2 ; after 300 genkey g",
       {{"par opinit sign k ; opinit decrypt k", "0x0 0x0"},
        {"par opcall sign ; opcall decrypt", "0x0 0x0"}}}}},
    // Four processes sign at once, as clients do: the length, then the signature. The first
    // meets the claim; the others, half a second later, find the first waiting: each of their
    // calls waits for the claim too, however little of the token its first step needs, so no
    // length told behind the wait leaves the signature a bound of its own after it.
    {"FourProcessesSigning",
     {{{"signinit k"}, "timed sign", {{"opinit sign k", "0x0"}, {"opcall sign", "0x0"}}},
      {{"sessions 1", "par signinit k"}, "par after 500 sign",
       {{"par opinit sign k", "0x0"}, {"par opcall sign", "0x0"}}},
      {{"sessions 1", "par signinit k"}, "par after 500 sign",
       {{"par opinit sign k", "0x0"}, {"par opcall sign", "0x0"}}},
      {{"sessions 1", "par signinit k"}, "par after 500 sign",
       {{"par opinit sign k", "0x0"}, {"par opcall sign", "0x0"}}}}},
    {"FourProcessesDecrypting",
     {{{"decinit k"}, "timed decrypt", {{"opinit decrypt k", "0x0"}, {"opcall decrypt", "0x0"}}},
      {{"sessions 1", "par decinit k"}, "par after 500 decrypt",
       {{"par opinit decrypt k", "0x0"}, {"par opcall decrypt", "0x0"}}},
      {{"sessions 1", "par decinit k"}, "par after 500 decrypt",
       {{"par opinit decrypt k", "0x0"}, {"par opcall decrypt", "0x0"}}},
      {{"sessions 1", "par decinit k"}, "par after 500 decrypt",
       {{"par opinit decrypt k", "0x0"}, {"par opcall decrypt", "0x0"}}}}},
    // A thread that asks for the token again as soon as its call answered queues behind a
    // sibling that came meanwhile: the sibling is not passed over.
    {"ASiblingThatCameLaterIsNotPassedOver",
     {{{"sessions 2"}, "par repeat 3 timed create a 40 0 1 ; after 200 create b 40 0 2", {}}}},
    // Another thread holds the slot (E_LockSlot) past the wait of the call before it: a call
    // queued behind it answers at its own bound, with nothing sent, and its operation ends
    // there, so the same session starts a new one once the claim is gone.
    {"ACallQueuedBehindALongerHoldAnswersAtItsBound",
     {{{"sessions 3", "par - ; - ; signinit k"},
       "par create a 40 0 1 ; after 100 holdslot 6000 ; after 200 opcall sign",
       {{"par - ; - ; opinit sign k", "- - 0x0"}, {"par - ; - ; opcall sign", "- - 0x0"}}}}},
};

class CallsBesideAClaim : public SeparateStateWritesTest,
                          public ::testing::WithParamInterface<CallsBesideAClaimRow> {};

// Each call answers within its bound from its own start, however many threads and processes of
// the state wait for the same claim, and with nothing sent; the log names each call's own
// start; once the claim ends, every session starts and runs its operations again.
TEST_P(CallsBesideAClaim, EachAnswersWithinItsBoundFromItsOwnStart) {
    constexpr long kBoundMs = 3000;
    constexpr long kSlackMs = 2000;
    const CallsBesideAClaimRow& row = GetParam();
    ASSERT_EQ(setenv("HOLLOWMERE_VUSB_CLAIM_WAIT_MS", std::to_string(kBoundMs).c_str(), 1), 0);
    const std::string log = GetModuleConfig().logFile;
    std::vector<std::unique_ptr<Side>> sides;
    std::vector<std::string> pids;
    for (size_t i = 0; i < row.processes.size(); ++i) {
        sides.push_back(std::make_unique<Side>(SideCommand(false, m_apart)));
        ASSERT_TRUE(sides.back()->Started());
        pids.push_back(sides.back()->Ask("pid"));
        ASSERT_EQ(sides.back()->Ask("login"), "0x0");
        if (i == 0) ASSERT_EQ(sides.back()->Ask("genkey k"), "0x0");
    }
    for (size_t i = 0; i < row.processes.size(); ++i)
        for (const std::string& line : row.processes[i].before) {
            const std::string codes = Codes(sides[i]->Ask(line));
            EXPECT_EQ(codes.find_first_not_of("0x -"), std::string::npos) << line << ": " << codes;
        }
    const size_t logged = FileText(log).size();
    ASSERT_EQ(m_token.Control("fault busy 1000000").substr(0, 2), "OK");
    const long commands = m_token.Stat("commands");
    for (size_t i = 0; i < row.processes.size(); ++i) sides[i]->Send(row.processes[i].during);
    std::vector<std::vector<std::pair<std::string, long>>> calls;
    for (size_t i = 0; i < row.processes.size(); ++i) {
        const std::string answer = sides[i]->ReadLine(kDeadlineMs);
        calls.push_back(Calls(answer, row.processes[i].during));
        EXPECT_FALSE(calls.back().empty()) << answer;
        for (const auto& [rv, ms] : calls.back()) {
            SCOPED_TRACE("process " + std::to_string(i) + ": " + answer);
            EXPECT_EQ(rv, "0x30");
            EXPECT_LT(ms, kBoundMs + kSlackMs) << "a call's answer, in ms from its own start";
        }
    }
    EXPECT_EQ(m_token.Stat("commands"), commands) << "nothing sent while the claim lasted";
    // Each call that gave up is named in the log with its own start: a record of its process
    // that says it began as long ago as the call took.
    const std::map<std::string, std::vector<long>> named = NamedStarts(FileText(log), logged);
    for (size_t i = 0; i < row.processes.size(); ++i) {
        const auto found = named.find(pids[i]);
        std::vector<long> starts = found != named.end() ? found->second : std::vector<long>();
        for (const auto& [rv, ms] : calls[i]) {
            const auto match = std::find_if(starts.begin(), starts.end(),
                                            [&](long began) { return std::labs(began - ms) < 500; });
            EXPECT_NE(match, starts.end())
                << "process " << i << ": no record names the start of a call that took " << ms
                << " ms; named: " << ::testing::PrintToString(starts);
            if (match != starts.end()) starts.erase(match);
        }
    }
    ASSERT_EQ(m_token.Control("clear-faults"), "OK");
    for (size_t i = 0; i < row.processes.size(); ++i)
        for (const auto& [line, codes] : row.processes[i].after)
            EXPECT_EQ(Codes(sides[i]->Ask(line)), codes) << "process " << i << ": " << line;
    EXPECT_EQ(m_token.Stat("reenum"), 0) << "the holder is never cut off";
}

INSTANTIATE_TEST_SUITE_P(Rows, CallsBesideAClaim, ::testing::ValuesIn(kCallsBesideAClaim),
                         [](const ::testing::TestParamInfo<CallsBesideAClaimRow>& p) {
                             return std::string(p.param.name);
                         });

// One operation of each kind, started before the claim: its single-part or final call meets the
// claim (the call before it already waited for it, so its frame waits for the claim before the
// operation sees it) and answers CKR_DEVICE_ERROR, or, where it keeps to this process (a
// verification, a digest), answers at once. Either way the call ends its operation: the same
// session starts a new one, which runs once the claim is gone.
struct OperationRow {
    const char* kind;
    const char* key;
    const char* beside;  // the call's answer beside the claim
};

const OperationRow kOperationsBesideAClaim[] = {
    {"sign", "k", "0x30"},    {"signfinal", "k", "0x30"},    {"decrypt", "k", "0x30"},
    {"decryptfinal", "-", "0x30"}, {"encrypt", "m", "0x30"}, {"verify", "k", "0x0"},
    {"digest", "-", "0x0"},
};

TEST_F(SeparateStateWritesTest, AnOperationCallThatMeetsAClaimEndsItsOperation) {
    constexpr long kBoundMs = 3000;
    ASSERT_EQ(setenv("HOLLOWMERE_VUSB_CLAIM_WAIT_MS", std::to_string(kBoundMs).c_str(), 1), 0);
    StartSide(false, true);
    if (HasFatalFailure()) return;
    ASSERT_EQ(a->Ask("genkey k"), "0x0");
    ASSERT_EQ(a->Ask("gensm2 m"), "0x0");
    for (const OperationRow& row : kOperationsBesideAClaim) {
        SCOPED_TRACE(row.kind);
        const std::string init = std::string("opinit ") + row.kind + " " + row.key;
        const std::string call = std::string("opcall ") + row.kind;
        ASSERT_EQ(a->Ask(init), "0x0");
        ASSERT_EQ(m_token.Control("fault busy 1000000").substr(0, 2), "OK");
        const long commands = m_token.Stat("commands");
        EXPECT_EQ(a->Ask("create x 40 0 1"), "0x30");
        EXPECT_EQ(a->Ask(call), row.beside);
        EXPECT_EQ(m_token.Stat("commands"), commands) << "nothing sent while the claim lasted";
        ASSERT_EQ(m_token.Control("clear-faults"), "OK");
        EXPECT_EQ(a->Ask(init), "0x0") << "the call that met the claim left its operation running";
        EXPECT_EQ(a->Ask(call), "0x0");
    }
}

// Processes that start while the other side writes: every one of their threads finds the token
// it lists, whichever of the other side's claims its connection meets.
TEST_F(SeparateStateWritesTest, ThreadsStartingBesideTheOtherSidesWriterFindTheToken) {
    StartSide(true, false);
    if (IsSkipped() || HasFatalFailure()) return;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (unsigned i = 0; !stop && i < 5000; ++i) {
            const std::string label = "w" + std::to_string(i);
            b->Ask("create " + label + " 60 0 " + std::to_string(i));
            b->Ask("destroy " + label);
        }
    });
    constexpr int kThreads = 20;
    for (int round = 0; round < 4; ++round) {
        hmtest::PipedProcess starter({MODULE_CLIENT, MODULE_PATH, "threads", std::to_string(kThreads)});
        std::istringstream answers(starter.ReadLine(kDeadlineMs));
        int opened = 0;
        for (std::string answer; answers >> answer;) {
            EXPECT_EQ(answer, "0x0") << "round " << round;
            opened += answer == "0x0";
        }
        EXPECT_EQ(opened, kThreads) << "round " << round;
        EXPECT_EQ(starter.Wait(), 0);
    }
    stop = true;
    writer.join();
}

// ---- a write broken off inside another

// A certificate's destroy takes its entry out of the certificate index in the same write: the
// index's record is rewritten, then the certificate's block freed, in one flush. That flush
// breaks off once a command went out, and the recovery finds the interface claimed while side B
// writes (a create, a destroy, a new value): A's write is settled on the token as B left it. The
// undo of the index's rewrite, which began before the certificate's own write, never puts back
// the directories A held before B wrote (B's writes gone, blocks listed that no longer hold
// what their entries say).
class BrokenOffInsideAnother : public SeparateStateWritesTest,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(BrokenOffInsideAnother, ACertificatesDestroyKeepsTheOtherSidesWrites) {
    StartSide(false, false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(a->Ask("createcert c"), "0x0");
    uint16_t position = 0, length = 0;
    hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
        CK_ATTRIBUTE cls{}, label{}, value{};
        uint32_t c = 0;
        if (!FindAttrInBlock(b.bytes, b.length, CKA_CLASS, &cls) || cls.ulValueLen < 4) return;
        memcpy(&c, cls.pValue, 4);
        if (c != CKO_CERTIFICATE || !FindAttrInBlock(b.bytes, b.length, CKA_LABEL, &label) ||
            std::string(static_cast<const char*>(label.pValue), label.ulValueLen) != "c" ||
            !FindAttrInBlock(b.bytes, b.length, CKA_VALUE, &value))
            return;
        // The index names the place of the value's length field (its four bytes before it).
        position = static_cast<uint16_t>(b.offset + (static_cast<const uint8_t*>(value.pValue) - b.bytes) - 4);
        length = static_cast<uint16_t>(value.ulValueLen);
    });
    ASSERT_NE(length, 0) << "the certificate's value is not on the token";
    ASSERT_EQ(a->Ask("createindex " + std::to_string(position) + " " + std::to_string(length)), "0x0");
    for (const char* line : {"create x 40 0 1", "create w 300 0 2"}) ASSERT_EQ(a->Ask(line), "0x0");
    StartSide(true, false);
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string answer = WriteAroundB(GetParam(), "destroycert c", [&] {
        for (const char* line : {"create y 40 0 3", "destroy w", "create z 500 0 4", "set x 60 5"})
            EXPECT_EQ(b->Ask(line), "0x0") << line;
    });
    EXPECT_TRUE(answer == "0x0" || answer == "0x30") << answer;
    // A's own process lists the token as B left it too.
    const std::string byA = a->Ask("list");
    for (const std::string& item : {Item("x", 60, 5), Item("y", 40, 3), Item("z", 500, 4)})
        EXPECT_NE(byA.find(item), std::string::npos) << item << " missing in A's " << byA;
    ExpectNoOverlap();
    size_t certs = 0;
    hmtest::ForEachListedBlock(m_token, [&](const hmtest::ListedBlock& b) {
        CK_ATTRIBUTE cls{};
        uint32_t c = 0;
        EXPECT_TRUE(FindAttrInBlock(b.bytes, b.length, CKA_CLASS, &cls) && cls.ulValueLen >= 4)
            << "the block at " << b.offset << " is no object's";
        if (cls.pValue != nullptr && cls.ulValueLen >= 4) memcpy(&c, cls.pValue, 4);
        certs += c == CKO_CERTIFICATE ? 1 : 0;
    });
    EXPECT_EQ(certs, answer == "0x0" ? 0u : certs) << "a destroy that answered CKR_OK left it";
    const std::string token = TokenListing();
    for (const std::string& item : {Item("x", 60, 5), Item("y", 40, 3), Item("z", 500, 4)})
        EXPECT_NE(token.find(item), std::string::npos) << item << " missing in " << token;
    EXPECT_EQ(token.find("w="), std::string::npos) << token;
    OnFreshSides(false, [&](Side& fresh) {
        const std::string listed = fresh.Ask("list");
        for (const std::string& item : {Item("x", 60, 5), Item("y", 40, 3), Item("z", 500, 4)})
            EXPECT_NE(listed.find(item), std::string::npos) << item << " missing in " << listed;
        EXPECT_EQ(listed.find("w="), std::string::npos) << listed;
    });
}

INSTANTIATE_TEST_SUITE_P(Faults, BrokenOffInsideAnother,
                         ::testing::Values("write-abort 1 0 after 80D6", "write-abort 1 9 after 80D6",
                                           "write-timeout 1 0 after 80D6"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                             std::string name = p.param;
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
