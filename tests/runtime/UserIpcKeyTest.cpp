// The keys of the user's System V objects come from a random value of the user's own, kept in
// an owner-only file of the user's folder: every process of the user derives the same keys,
// and no other user can compute them. A folder or file that is not the user's own falls back to
// the keys of the names alone, with the reason in the log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
#include "runtime/ModuleConfig.h"
#include "runtime/SipHash.h"
#include "runtime/UserIpcSecret.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/PrivateUserFolder.h"

namespace {

constexpr uid_t kOtherUid = 4321;
const std::string kName = "BA6ECBFA-3201-E62D-AF52-07346F98CC7E_global_mtx";

TEST(SipHashTest, PublishedVectors) {
    // Key 00..0F and the messages 00, 01, .. of the lengths below (the algorithm's paper).
    struct Case {
        size_t length;
        uint64_t hash;
    };
    const Case cases[] = {
        {0, 0x726fdb47dd0e0e31ULL}, {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL}};
    uint8_t key[kSipHashKeySize], message[64];
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 64; ++i) message[i] = static_cast<uint8_t>(i);
    for (const Case& c : cases) {
        EXPECT_EQ(SipHash24(key, message, c.length), c.hash) << c.length << " bytes";
    }
}

class UserIpcKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_folder = hmtest::PrivateUserFolder();
        if (m_folder.empty()) GTEST_SKIP() << "the home folder is not the namespace's own";
        Reset();
    }
    void TearDown() override { Reset(); }

    void Reset() {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
        std::filesystem::remove_all("/tmp/elsewhere", ignored);
        unlink(GetModuleConfig().logFile);
    }

    std::string KeyFile() const { return m_folder + "/" + UserIpcSecret::kFileName; }

    // The keys that `count` fresh processes derive when told to go at the same moment.
    std::vector<int32_t> KeysOfProcesses(size_t count) {
        std::vector<std::unique_ptr<hmtest::PipedProcess>> probes;
        for (size_t i = 0; i < count; ++i) {
            probes.push_back(std::make_unique<hmtest::PipedProcess>(
                std::vector<std::string>{IPC_KEY_PROBE, kName}));
        }
        for (auto& p : probes) p->Send("go");
        std::vector<int32_t> keys;
        for (auto& p : probes) {
            const std::string line = p->ReadLine();
            keys.push_back(
                static_cast<int32_t>(std::stoul(line == "EOF" ? "0" : line, nullptr, 16)));
        }
        return keys;
    }

    std::string m_folder;
};

bool WriteFile(const std::string& path, size_t bytes, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    const std::string value(bytes, 'v');
    const bool ok = write(fd, value.data(), value.size()) == static_cast<ssize_t>(bytes) &&
                    fchmod(fd, mode) == 0;
    close(fd);
    return ok;
}

TEST_F(UserIpcKeyTest, ProcessesOfTheUserShareOneValueMadeByTheFirst) {
    const std::vector<int32_t> keys = KeysOfProcesses(8);
    for (int32_t key : keys) EXPECT_EQ(key, keys.front());
    EXPECT_NE(keys.front(), MakeIpcKeyForUser(kName, geteuid())) << "the name's key is computable";

    struct stat st;
    ASSERT_EQ(lstat(m_folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(lstat(KeyFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, geteuid());
    ASSERT_EQ(st.st_size, static_cast<off_t>(UserIpcSecret::kSize));
    // The racing first processes left no file half made, nor any other.
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
        EXPECT_EQ(entry.path().filename(), UserIpcSecret::kFileName);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);

    const std::string value = ReadFileText(KeyFile());
    EXPECT_EQ(keys.front(),
              MakeKeyedIpcKey(kName, geteuid(), reinterpret_cast<const uint8_t*>(value.data())));
    EXPECT_EQ(MakeIpcKey(kName), keys.front()) << "this process must agree too";
    EXPECT_EQ(KeysOfProcesses(1).front(), keys.front()) << "a later process must agree too";
}

// Of two first processes, the one that finds the value made meanwhile keeps that value and
// leaves nothing of its own behind.
TEST_F(UserIpcKeyTest, AValueMadeMeanwhileByAnotherProcessStays) {
    ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
    std::string why;
    ASSERT_TRUE(UserIpcSecret::MakeFile(m_folder, &why)) << why;
    const std::string first = ReadFileText(KeyFile());
    ASSERT_EQ(first.size(), UserIpcSecret::kSize);
    EXPECT_TRUE(UserIpcSecret::MakeFile(m_folder, &why)) << why;
    EXPECT_EQ(ReadFileText(KeyFile()), first);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
        EXPECT_EQ(entry.path().filename(), UserIpcSecret::kFileName);
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// A folder or value that is not the user's own, owner-only, is refused and never changed: the
// name's own key, and the log says why.
TEST_F(UserIpcKeyTest, ForeignOrOpenFolderOrValueFallsBackToTheNamesKey) {
    auto folder = [this](mode_t mode) {
        return mkdir(m_folder.c_str(), 0700) == 0 && chmod(m_folder.c_str(), mode) == 0;
    };
    struct Case {
        const char* name;
        std::function<bool()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"folder a link",
         [&] {
             return mkdir("/tmp/elsewhere", 0700) == 0 &&
                    symlink("/tmp/elsewhere", m_folder.c_str()) == 0;
         },
         "a symbolic link"},
        {"folder open to others", [&] { return folder(0755); },
         "a folder of uid 0 (root), mode 755"},
        {"folder of another user",
         [&] { return folder(0700) && chown(m_folder.c_str(), kOtherUid, kOtherUid) == 0; },
         "a folder of uid 4321"},
        {"folder a file", [&] { return WriteFile(m_folder, 1, 0600); }, "a file of"},
        {"value a link",
         [&] {
             return folder(0700) && WriteFile("/tmp/value", UserIpcSecret::kSize, 0600) &&
                    symlink("/tmp/value", KeyFile().c_str()) == 0;
         },
         "a symbolic link"},
        {"value readable by others",
         [&] { return folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize, 0644); },
         "mode 644"},
        {"value of another user",
         [&] {
             return folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize, 0600) &&
                    chown(KeyFile().c_str(), kOtherUid, kOtherUid) == 0;
         },
         "a file of uid 4321"},
        {"value of another size",
         [&] { return folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize + 1, 0600); },
         "17 bytes, expected 16"},
        {"value a FIFO", [&] { return folder(0700) && mkfifo(KeyFile().c_str(), 0600) == 0; },
         "a FIFO"},
    };
    const int32_t nameKey = MakeIpcKeyForUser(kName, geteuid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        unlink("/tmp/value");
        if (!c.plant()) {
            // Only a real root can give a file to another uid.
            EXPECT_NE(std::string(c.name).find("another user"), std::string::npos);
            continue;
        }
        EXPECT_EQ(KeysOfProcesses(1).front(), nameKey);
        const std::string log = ReadFileText(GetModuleConfig().logFile);
        EXPECT_NE(log.find("keyed by their names alone"), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(m_folder)))
            << "a refused object must stay as it was";
    }
    // The same value written by the user: its keyed key.
    Reset();
    ASSERT_TRUE(folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize, 0600));
    const std::string value(UserIpcSecret::kSize, 'v');
    EXPECT_EQ(KeysOfProcesses(1).front(),
              MakeKeyedIpcKey(kName, geteuid(), reinterpret_cast<const uint8_t*>(value.data())));
}

}  // namespace
