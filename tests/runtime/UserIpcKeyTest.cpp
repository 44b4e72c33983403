// The keys of the user's System V objects come from a random value of the user's own, kept in
// an owner-only file of the user's folder: every process of the user derives the same keys,
// and no other user can compute them. A home folder that cannot be used safely is like none
// (the keys of the names alone); a folder or file in a usable home that cannot be used gives no
// keys at all, with the reason in the log; a new value is made only while no other process of
// the user runs, and it removes the old value's own idle objects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
#include "runtime/IpcKeyRecord.h"
#include "runtime/IpcNames.h"
#include "runtime/IpcOwnership.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessCount.h"
#include "runtime/SipHash.h"
#include "runtime/UserFolder.h"
#include "runtime/UserIpcSecret.h"
#include "tests/common/PipedProcess.h"
#include "tests/common/PrivateUserFolder.h"
#include "tests/common/WaitUntil.h"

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
        std::filesystem::remove_all(LockFile(), ignored);
        std::filesystem::remove_all("/tmp/elsewhere", ignored);
        unlink(GetModuleConfig().logFile);
    }

    std::string KeyFile() const { return m_folder + "/" + UserIpcSecret::kFileName; }
    std::string LockFile() const { return m_folder + UserIpcSecret::kLockSuffix; }
    // Another file of the user, beside the folder.
    std::string Notes() const { return m_folder + "-notes"; }

    // A process of the user that derived its key and keeps using the value until it goes.
    std::unique_ptr<hmtest::PipedProcess> Running(int32_t* key) {
        auto p = std::make_unique<hmtest::PipedProcess>(std::vector<std::string>{IPC_KEY_PROBE, kName});
        p->Send("go");
        const std::string line = p->ReadLine();
        *key = static_cast<int32_t>(std::stoul(line == "EOF" ? "0" : line, nullptr, 16));
        return p;
    }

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

// A process that read the record before another one moved the user's processes to a new value
// (the record removed, and made again by the new value's first key, often under the removed
// file's number) still derives keys from the old value until it follows, and its threads do so
// for a moment after it read the new record: the new value's record never takes them, or the
// next look would find the other user's object at one of them and move everybody once more,
// parting this process from those that followed the first move. Once this process has read the
// new record for the new value, its keys go in; a record it starts afresh for a move of its own
// takes the new value's keys alone.
TEST(IpcKeyRecordTest, ARecordMadeAfreshByAMoveTakesNoKeyOfTheOldValue) {
    char pattern[] = "/tmp/hm-record-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string path = folder + "/" + IpcKeyRecord::kFileName;
    // The keys, without the marks of their kind.
    auto keysInFile = [&] {
        std::vector<int32_t> keys;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) return keys;
        int32_t key = 0;
        while (fread(&key, sizeof(key), 1, f) == 1)
            if (key != 0) keys.push_back(key);
        fclose(f);
        return keys;
    };
    const uint8_t oldValue[UserIpcSecret::kSize] = {1};
    const uint8_t newValue[UserIpcSecret::kSize] = {2};
    const uint8_t thirdValue[UserIpcSecret::kSize] = {3};
    const uint64_t oldTag = IpcKeyRecord::Tag(oldValue);
    const uint64_t newTag = IpcKeyRecord::Tag(newValue);
    const uint64_t thirdTag = IpcKeyRecord::Tag(thirdValue);
    ASSERT_NE(oldTag, newTag);
    // The value the user's processes use, as the places they learn it from tell.
    uint64_t inUse = oldTag;
    auto note = [&](int32_t key, uint64_t tag) {
        IpcKeyRecord::Note(key, IpcKind::kSemaphoreSet, tag, [&inUse, tag] { return inUse == tag; });
    };
    std::string what;
    ASSERT_EQ(IpcKeyRecord::Look(folder, &what), IpcKeyRecord::Found::kNothing) << what;
    note(0x11111111, oldTag);
    EXPECT_EQ(keysInFile(), std::vector<int32_t>{0x11111111});
    // Another process moves: the record goes, and is not made again by the old value's keys.
    ASSERT_EQ(unlink(path.c_str()), 0);
    inUse = newTag;
    note(0x12121212, oldTag);
    EXPECT_FALSE(std::filesystem::exists(path));
    // The new value's first key makes it again, maybe under the old record's number.
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const int32_t fresh = 0x22222222;
        fwrite(&fresh, sizeof(fresh), 1, f);
        fclose(f);
    }
    note(0x33333333, oldTag);
    EXPECT_EQ(keysInFile(), std::vector<int32_t>{0x22222222});
    // This process follows: it reads the new record for the new value before that value is
    // published to its threads, some of which still derive keys from the old one.
    ASSERT_EQ(IpcKeyRecord::Look(folder, &what, newTag), IpcKeyRecord::Found::kNothing) << what;
    inUse = oldTag;  // even where the places were not read yet
    note(0x34343434, oldTag);
    inUse = newTag;
    note(0x44444444, newTag);
    EXPECT_EQ(keysInFile(), (std::vector<int32_t>{0x22222222, 0x44444444}));
    // This process moves the user on to a third value: the record starts afresh for it alone,
    // before the places name it.
    ASSERT_TRUE(IpcKeyRecord::Clear(folder, &what, thirdTag)) << what;
    note(0x55555555, newTag);
    EXPECT_FALSE(std::filesystem::exists(path));
    inUse = thirdTag;
    note(0x66666666, thirdTag);
    EXPECT_EQ(keysInFile(), std::vector<int32_t>{0x66666666});
    unlink(path.c_str());
    rmdir(folder.c_str());
}

// The record keeps each key with the kind of object made at it: another user's object of the
// other kind at a key (a segment at a semaphore set's key, a set at a segment's) is in nobody's
// way, as the kernel keeps the two apart; one of the same kind is. A key of the build before
// (no kind) counts for both kinds until it is recorded again with its kind.
TEST(IpcKeyRecordTest, OnlyAnObjectOfTheKindMadeAtAKeyIsInTheWay) {
    char pattern[] = "/tmp/hm-record-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string path = folder + "/" + IpcKeyRecord::kFileName;
    constexpr int32_t kSetKey = 0x4B494E31, kSegmentKey = 0x4B494E32, kOldKey = 0x4B494E33;
    // The words the record holds.
    auto words = [&] {
        std::vector<int32_t> out;
        FILE* f = fopen(path.c_str(), "rb");
        if (f == nullptr) return out;
        int32_t word = 0;
        while (fread(&word, sizeof(word), 1, f) == 1) out.push_back(word);
        fclose(f);
        return out;
    };
    std::string what;
    ASSERT_EQ(IpcKeyRecord::Look(folder, &what), IpcKeyRecord::Found::kNothing) << what;
    // A key of the build before, written as it wrote them.
    {
        FILE* f = fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        fwrite(&kOldKey, sizeof(kOldKey), 1, f);
        fclose(f);
    }
    ASSERT_EQ(IpcKeyRecord::Look(folder, &what), IpcKeyRecord::Found::kNothing) << what;
    IpcKeyRecord::Note(kSetKey, IpcKind::kSemaphoreSet);
    IpcKeyRecord::Note(kSegmentKey, IpcKind::kSegment);
    IpcKeyRecord::Note(kSetKey, IpcKind::kSemaphoreSet);  // once per kind
    EXPECT_EQ(words(), (std::vector<int32_t>{kOldKey, 0, kSetKey, 0, 0, kSegmentKey}));

    // Another user's object at a key, made in a child that becomes that user; the look of a
    // process of the user after it.
    auto planted = [&](bool sem, int32_t key) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
            const int id = sem ? semget(key, 1, IPC_CREAT | IPC_EXCL | 0600)
                               : shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
            _exit(id >= 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 3;
    };
    auto removed = [](bool sem, int32_t key) {
        if (sem) {
            semctl(semget(key, 0, 0), 0, IPC_RMID);
        } else {
            shmctl(shmget(key, 0, 0), IPC_RMID, nullptr);
        }
    };
    struct Case {
        const char* name;
        bool sem;
        int32_t key;
        IpcKeyRecord::Found found;
    };
    const Case cases[] = {
        {"a segment at a set's key", false, kSetKey, IpcKeyRecord::Found::kNothing},
        {"a set at a segment's key", true, kSegmentKey, IpcKeyRecord::Found::kNothing},
        {"a set at a set's key", true, kSetKey, IpcKeyRecord::Found::kForeign},
        {"a segment at a segment's key", false, kSegmentKey, IpcKeyRecord::Found::kForeign},
        {"a set at a key of the build before", true, kOldKey, IpcKeyRecord::Found::kForeign},
        {"a segment at a key of the build before", false, kOldKey, IpcKeyRecord::Found::kForeign},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        removed(c.sem, c.key);
        const int made = planted(c.sem, c.key);
        if (made == 2) GTEST_SKIP() << "becoming another user needs a real root";
        ASSERT_EQ(made, 0);
        what.clear();
        EXPECT_EQ(IpcKeyRecord::Look(folder, &what), c.found) << what;
        if (c.found == IpcKeyRecord::Found::kForeign) {
            EXPECT_NE(what.find(c.sem ? "semaphore set" : "shared-memory segment"), std::string::npos)
                << what;
            EXPECT_NE(what.find("owner uid " + std::to_string(kOtherUid)), std::string::npos) << what;
        }
        removed(c.sem, c.key);
    }
    // The key of the build before, recorded again with its kind: the other kind's object there
    // is in nobody's way from then on.
    IpcKeyRecord::Note(kOldKey, IpcKind::kSemaphoreSet);
    EXPECT_EQ(words(), (std::vector<int32_t>{kOldKey, 0, kSetKey, 0, 0, kSegmentKey, 0, kOldKey}));
    ASSERT_EQ(planted(false, kOldKey), 0);
    EXPECT_EQ(IpcKeyRecord::Look(folder, &what), IpcKeyRecord::Found::kNothing) << what;
    removed(false, kOldKey);
    ASSERT_TRUE(IpcKeyRecord::Clear(folder, &what)) << what;
    rmdir(folder.c_str());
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
    // The racing first processes left no value half made, nor any other: the value and the
    // record of the keys in use, and the lock beside the folder.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_folder)) {
        names.insert(entry.path().filename());
    }
    EXPECT_EQ(names, (std::set<std::string>{UserIpcSecret::kFileName, IpcKeyRecord::kFileName}));
    ASSERT_EQ(lstat(LockFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    const std::string value = ReadFileText(KeyFile());
    EXPECT_EQ(keys.front(),
              MakeKeyedIpcKey(kName, geteuid(), reinterpret_cast<const uint8_t*>(value.data())));
    EXPECT_EQ(MakeIpcKey(kName, IpcKind::kSemaphoreSet), keys.front()) << "this process must agree too";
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

// A home folder that cannot be used safely is like none: the keys of the names alone, a warning
// that says why, and nothing made in it.
TEST_F(UserIpcKeyTest, AHomeThatCannotBeUsedSafelyGivesTheNamesKeysAndGetsNoFile) {
    const std::string home = m_folder.substr(0, m_folder.rfind('/'));
    struct stat homeWas;
    ASSERT_EQ(stat(home.c_str(), &homeWas), 0);
    struct Case {
        const char* name;
        std::function<bool()> change;
    };
    const Case cases[] = {
        {"mode 1777", [&] { return chmod(home.c_str(), 01777) == 0; }},
        {"mode 0770", [&] { return chmod(home.c_str(), 0770) == 0; }},
        {"another user's", [&] { return chown(home.c_str(), kOtherUid, kOtherUid) == 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        if (!c.change()) {
            EXPECT_NE(std::string(c.name).find("another user"), std::string::npos);
            continue;  // only a real root can give a folder to another uid
        }
        EXPECT_EQ(KeysOfProcesses(2), std::vector<int32_t>(2, MakeIpcKeyForUser(kName, geteuid())));
        const std::string log = ReadFileText(GetModuleConfig().logFile);
        EXPECT_NE(log.find("keyed by their names alone"), std::string::npos) << log;
        EXPECT_NE(log.find("refusing the home folder \"" + home + "\""), std::string::npos) << log;
        EXPECT_NE(log.find("owner-only (chmod 700 \"" + home + "\")"), std::string::npos) << log;
        EXPECT_EQ(log.find("no System V keys"), std::string::npos) << log;
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_folder)));
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(LockFile())));
        ASSERT_EQ(chmod(home.c_str(), homeWas.st_mode & 07777), 0);
        ASSERT_EQ(chown(home.c_str(), homeWas.st_uid, homeWas.st_gid), 0);
    }
}

// A folder or value in a usable home that cannot be used is refused and never changed: no keys
// at all (never the names' own keys, which would part this process from the user's others),
// and the log says why.
TEST_F(UserIpcKeyTest, AFolderOrValueThatCannotBeUsedGivesNoKeys) {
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
         "mode 755: expected an owner-only folder of this user; close it to others (chmod 700"},
        {"folder of another user",
         [&] { return folder(0700) && chown(m_folder.c_str(), kOtherUid, kOtherUid) == 0; },
         "a folder of uid 4321"},
        {"folder a file", [&] { return WriteFile(m_folder, 1, 0600); }, "a file of"},
        // What another user planted in an unsafe home stays after the home is made safe: the
        // user can only move it away, and is told so.
        {"folder of another user, with a file in it",
         [&] {
             return folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize, 0600) &&
                    chown(KeyFile().c_str(), kOtherUid, kOtherUid) == 0 &&
                    chown(m_folder.c_str(), kOtherUid, kOtherUid) == 0;
         },
         "move it away (mv \""},
        {"value a link",
         [&] {
             return folder(0700) && WriteFile("/tmp/value", UserIpcSecret::kSize, 0600) &&
                    symlink("/tmp/value", KeyFile().c_str()) == 0;
         },
         "a symbolic link"},
        {"value writable by the group",
         [&] { return folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize, 0620); },
         "mode 620"},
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
        {"lock a link",
         [&] {
             return WriteFile("/tmp/value", 0, 0600) &&
                    symlink("/tmp/value", LockFile().c_str()) == 0;
         },
         "a symbolic link"},
        // The user's own file under a second name: the fingerprint would cut it.
        {"lock a hard link",
         [&] {
             unlink(Notes().c_str());
             return WriteFile(Notes(), 20, 0600) && link(Notes().c_str(), LockFile().c_str()) == 0;
         },
         "(2 links)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        unlink("/tmp/value");
        if (!c.plant()) {
            // Only a real root can give a file to another uid.
            EXPECT_NE(std::string(c.name).find("another user"), std::string::npos);
            continue;
        }
        EXPECT_EQ(KeysOfProcesses(1).front(), -1);
        // The refusal's record, waited for rather than read once: the file is another
        // process's, and a loaded machine may be slow to show it.
        std::string log;
        EXPECT_TRUE(hmtest::WaitUntil(
            [&] {
                log = ReadFileText(GetModuleConfig().logFile);
                return log.find("no System V keys") != std::string::npos &&
                       log.find(c.reason) != std::string::npos;
            },
            30000))
            << log;
        EXPECT_EQ(log.find("keyed by their names alone"), std::string::npos) << log;
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(m_folder)))
            << "a refused object must stay as it was";
        if (std::string(c.name) == "lock a hard link") {
            EXPECT_EQ(ReadFileText(Notes()), std::string(20, 'v'));
        }
    }
    // The same value written by the user: its keyed key.
    Reset();
    ASSERT_TRUE(folder(0700) && WriteFile(KeyFile(), UserIpcSecret::kSize, 0600));
    const std::string value(UserIpcSecret::kSize, 'v');
    EXPECT_EQ(KeysOfProcesses(1).front(),
              MakeKeyedIpcKey(kName, geteuid(), reinterpret_cast<const uint8_t*>(value.data())));
}

// Removes the semaphore set at `key`, if any.
void RemoveSetAt(int32_t key) {
    const int id = semget(key, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
}

// The set at `key` that another user makes with a count of `value` and hands to this user
// (IPC_SET), owner-only: 0, or 2 where this process cannot become another user.
int PlantHandedOverCount(int32_t key, int value) {
    const uid_t self = geteuid();
    const gid_t group = getegid();
    return WaitChild(ForkChild([&] {
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) return 2;
        const int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        if (id < 0 || semctl(id, 0, SETVAL, value) != 0) return 1;
        struct semid_ds ds;
        if (semctl(id, 0, IPC_STAT, &ds) != 0) return 1;
        ds.sem_perm.uid = self;
        ds.sem_perm.gid = group;
        return semctl(id, 0, IPC_SET, &ds) == 0 ? 0 : 1;
    }));
}

// The kernel's count of the user's processes on a set of keys comes only from a set that the
// user made: one that another user made at the count's key and handed over counts nobody,
// whatever its value, and cannot keep the user on the names' keys nor on a value that needs
// replacing.
TEST_F(UserIpcKeyTest, ACountHandedOverByAnotherUserCountsNobody) {
    const std::string count = IpcNames::Make(IpcNames::kProcessCount);
    auto valueKey = [&](const std::string& name) {
        const std::string value = ReadFileText(KeyFile());
        return MakeKeyedIpcKey(name, geteuid(), reinterpret_cast<const uint8_t*>(value.data()));
    };
    struct Case {
        const char* name;
        std::function<int32_t()> countKey;  // after the first process made the value
        std::function<bool()> before;       // what else the user's folder shows meanwhile
        bool newValue;                      // the next process must move to a new value
    };
    const Case cases[] = {
        {"at the names' count key", [&] { return MakeIpcKeyForUser(count, geteuid()); },
         [] { return true; }, false},
        {"at the value's count key, the value readable by others",
         [&] { return valueKey(count); },
         [&] { return chmod(KeyFile().c_str(), 0644) == 0; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        const int32_t first = KeysOfProcesses(1).front();
        ASSERT_NE(first, -1);
        ASSERT_EQ(first, valueKey(kName));
        const int32_t key = c.countKey();
        RemoveSetAt(key);  // the first process's own count
        const int planted = PlantHandedOverCount(key, 1);
        if (planted == 2) GTEST_SKIP() << "becoming another user needs a real root";
        ASSERT_EQ(planted, 0);
        EXPECT_EQ(CProcessCount::CountAt(key), -1) << "a set another user made";
        ASSERT_TRUE(c.before());

        unlink(GetModuleConfig().logFile);
        const int32_t next = KeysOfProcesses(1).front();
        const std::string log = ReadFileText(GetModuleConfig().logFile);
        EXPECT_NE(next, MakeIpcKeyForUser(kName, geteuid())) << log;
        EXPECT_EQ(log.find("keyed by their names alone"), std::string::npos) << log;
        if (c.newValue) {
            EXPECT_NE(next, first) << log;
            EXPECT_NE(log.find("a new value in"), std::string::npos) << log;
        } else {
            EXPECT_EQ(next, first) << log;
        }
        EXPECT_EQ(next, valueKey(kName));
        RemoveSetAt(key);
    }
}

// A runtime folder that others may write, or another user's, is like none: the user's
// processes share the home folder's value, and the module keeps nothing there.
TEST_F(UserIpcKeyTest, ARuntimeFolderThatCannotBeUsedKeepsNothing) {
    const std::string runtime = UserFolder::RuntimePath();
    struct Case {
        const char* name;
        std::function<bool()> plant;
    };
    const Case cases[] = {
        {"mode 0777",
         [&] { return mkdir(runtime.c_str(), 0700) == 0 && chmod(runtime.c_str(), 0777) == 0; }},
        {"another user's",
         [&] {
             return mkdir(runtime.c_str(), 0700) == 0 &&
                    chown(runtime.c_str(), kOtherUid, kOtherUid) == 0;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
        if (!c.plant()) GTEST_SKIP() << "cannot make \"" << runtime << "\" as the row needs here";
        const std::vector<int32_t> keys = KeysOfProcesses(2);
        EXPECT_NE(keys.front(), -1);
        EXPECT_EQ(keys, std::vector<int32_t>(2, keys.front()));
        const std::string value = ReadFileText(KeyFile());
        ASSERT_EQ(value.size(), UserIpcSecret::kSize);
        EXPECT_EQ(keys.front(), MakeKeyedIpcKey(kName, geteuid(),
                                                reinterpret_cast<const uint8_t*>(value.data())));
        std::vector<std::string> left;
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
            left.push_back(entry.path().filename());
        }
        EXPECT_TRUE(left.empty()) << left.front();
        std::filesystem::remove_all(runtime, ignored);
    }
}

// A lock of the runtime folder that cannot be used (not a file of the user's) leaves the folder
// aside, as one that others may write: the user's processes still share the home folder's value,
// and the log names the lock and says why.
TEST_F(UserIpcKeyTest, ARuntimeFolderLockThatCannotBeUsedIsLoggedWithItsReason) {
    const std::string runtime = UserFolder::RuntimePath();
    const std::string decide =
        runtime + "/" + UserIpcSecret::kRuntimeFileName + UserIpcSecret::kRuntimeDecideSuffix;
    struct Case {
        const char* name;
        std::function<bool()> plant;
        const char* why;  // in the log
    };
    const Case cases[] = {
        {"a symbolic link", [&] { return symlink("/tmp/elsewhere", decide.c_str()) == 0; },
         "a symbolic link of uid"},
        {"a FIFO", [&] { return mkfifo(decide.c_str(), 0600) == 0; }, "a FIFO of uid"},
        {"a folder", [&] { return mkdir(decide.c_str(), 0700) == 0; }, "a folder of uid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        std::error_code ignored;
        std::filesystem::remove_all(runtime, ignored);
        if (mkdir(runtime.c_str(), 0700) != 0 || !UserFolder::IsOwnPrivateFolder(runtime))
            GTEST_SKIP() << "no runtime folder here";
        ASSERT_TRUE(c.plant());
        const std::vector<int32_t> keys = KeysOfProcesses(2);
        EXPECT_NE(keys.front(), -1);
        EXPECT_EQ(keys, std::vector<int32_t>(2, keys.front()));
        const std::string value = ReadFileText(KeyFile());
        ASSERT_EQ(value.size(), UserIpcSecret::kSize);
        EXPECT_EQ(keys.front(), MakeKeyedIpcKey(kName, geteuid(),
                                                reinterpret_cast<const uint8_t*>(value.data())));
        std::string log;
        EXPECT_TRUE(hmtest::WaitUntil([&] {
            log = ReadFileText(GetModuleConfig().logFile);
            return log.find("\"" + decide + "\": " + c.why) != std::string::npos;
        })) << log;
        EXPECT_NE(log.find("the runtime folder \"" + runtime + "\" is not used"), std::string::npos)
            << log;
        std::filesystem::remove_all(runtime, ignored);
    }
}

// What changes while a process of the user runs leaves every later process on its value: with
// the user's runtime folder always, without one where the home folder still tells the value
// (else refused, with the reason, or on another value where nothing the kernel keeps can tell);
// once no process of the user runs, the next one makes a new value where the old one can no
// longer serve. Another user's object at a key in use under the value is planted as a set that
// others may reach (the checks refuse it alike).
class ChangeWhileRunningTest : public UserIpcKeyTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        UserIpcKeyTest::SetUp();
        if (IsSkipped()) return;
        const std::string runtime = UserFolder::RuntimePath();
        if (GetParam()) {
            mkdir(runtime.c_str(), 0700);  // as a login manager makes it
            if (!UserFolder::IsOwnPrivateFolder(runtime)) GTEST_SKIP() << "no runtime folder here";
        } else if (access(runtime.c_str(), F_OK) == 0) {
            std::error_code ignored;
            std::filesystem::remove_all(runtime, ignored);
            if (access(runtime.c_str(), F_OK) == 0) GTEST_SKIP() << "the runtime folder stays";
        }
    }
};

TEST_P(ChangeWhileRunningTest, LaterProcessesKeepTheRunningValueAndANewOneFollowsOnceAlone) {
    const bool runtime = GetParam();
    int planted = -1;
    enum Meanwhile { kSame, kRefused, kAnother };
    struct Case {
        const char* name;
        std::function<bool(int32_t key)> change;
        Meanwhile withoutRuntime;  // with a runtime folder: always kSame
        const char* reason;        // logged by the later process without a runtime folder
        // The next process alone makes a new value and removes the old one's objects (a
        // record the second process could replace, or one whose keys are lost, does not).
        bool moves = true;
        // The test itself stays attached to the old value's segment until both processes have
        // started: the one attachment at a key in use.
        bool attachedOnce = false;
    };
    const Case cases[] = {
        {"value made readable by others",
         [&](int32_t) { return chmod(KeyFile().c_str(), 0644) == 0; }, kSame,
         "is readable by others"},
        {"value removed", [&](int32_t) { return unlink(KeyFile().c_str()) == 0; }, kRefused,
         "is gone while other processes of the user still use its value", false},
        {"another user's object at a key in use",
         [&](int32_t key) {
             planted = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
             return planted >= 0;
         },
         kSame, "at a key in use under it, is not an owner-only object of this user"},
        {"lock removed, value readable by others",
         [&](int32_t) {
             return chmod(KeyFile().c_str(), 0644) == 0 && unlink(LockFile().c_str()) == 0;
         },
         kSame, "processes of the user still use this value"},
        {"lock removed, record unusable",
         [&](int32_t) {
             return unlink(LockFile().c_str()) == 0 &&
                    unlink((m_folder + "/" + IpcKeyRecord::kFileName).c_str()) == 0 &&
                    mkdir((m_folder + "/" + IpcKeyRecord::kFileName).c_str(), 0700) == 0;
         },
         kSame, "processes of the user still use this value", false},
        // Nothing tells the value but the kernel: one attachment at a recorded key is one
        // process of the user still on it.
        {"value and lock removed, one attachment at a key in use",
         [&](int32_t) {
             return unlink(KeyFile().c_str()) == 0 && unlink(LockFile().c_str()) == 0;
         },
         kRefused, "is gone while other processes of the user still use its value", false, true},
        {"folder and lock removed",
         [&](int32_t) {
             std::error_code ignored;
             return std::filesystem::remove_all(m_folder, ignored) > 0 &&
                    unlink(LockFile().c_str()) == 0;
         },
         kAnother, "", false},
        {"another value put back and the lock removed",
         [&](int32_t) {
             return WriteFile(KeyFile() + ".old", UserIpcSecret::kSize, 0600) &&
                    rename((KeyFile() + ".old").c_str(), KeyFile().c_str()) == 0 &&
                    unlink(LockFile().c_str()) == 0;
         },
         kAnother, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        int32_t first = 0;
        auto running = Running(&first);
        ASSERT_NE(first, -1);
        const std::string was = ReadFileText(KeyFile());
        ASSERT_TRUE(c.change(first));
        // The old value's own objects, idle once no process of the user runs (where no other
        // user's object stands at the key).
        int ownSet = -1, ownSegment = -1;
        if (planted < 0) {
            ownSet = semget(first, 1, IPC_CREAT | IPC_EXCL | 0600);
            ownSegment = shmget(first, 4096, IPC_CREAT | IPC_EXCL | 0600);
            ASSERT_GE(ownSet, 0);
            ASSERT_GE(ownSegment, 0);
        }
        void* attached = c.attachedOnce ? shmat(ownSegment, nullptr, SHM_RDONLY) : nullptr;
        ASSERT_NE(attached, reinterpret_cast<void*>(-1));

        unlink(GetModuleConfig().logFile);
        int32_t meanwhile = 0;
        auto second = Running(&meanwhile);
        const Meanwhile expected = runtime ? kSame : c.withoutRuntime;
        if (expected == kAnother) {
            EXPECT_NE(meanwhile, first);
        } else {
            EXPECT_EQ(meanwhile, expected == kRefused ? -1 : first);
        }
        std::string log = ReadFileText(GetModuleConfig().logFile);
        if (!runtime) {
            EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        }
        if (expected == kSame && c.withoutRuntime != kAnother) {
            // Kept, or made again from the runtime folder's for the sessions after these.
            EXPECT_EQ(ReadFileText(KeyFile()), was) << "a value in use must stay";
        }
        if (expected == kSame) {
            EXPECT_EQ(semctl(ownSet >= 0 ? ownSet : planted, 0, GETVAL), 0)
                << "the running value's set is gone";
        }

        // Alone: a new value where the old one cannot serve, owner-only, and the processes
        // after agree on it.
        if (attached != nullptr) shmdt(attached);
        running->Kill9();
        second->Kill9();
        unlink(GetModuleConfig().logFile);
        const int32_t fresh = KeysOfProcesses(1).front();
        EXPECT_NE(fresh, -1);
        struct stat st;
        ASSERT_EQ(stat(KeyFile().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(KeysOfProcesses(2), (std::vector<int32_t>{fresh, fresh}));
        if (c.moves) {
            EXPECT_NE(fresh, first);
            EXPECT_NE(ReadFileText(KeyFile()), was);
        }
        if (ownSet >= 0 && c.moves) {
            struct semid_ds sem;
            struct shmid_ds shm;
            EXPECT_NE(semctl(ownSet, 0, IPC_STAT, &sem), 0) << "the old value's set stays";
            EXPECT_NE(shmctl(ownSegment, IPC_STAT, &shm), 0) << "the old value's segment stays";
        }
        if (ownSet >= 0) {
            semctl(ownSet, 0, IPC_RMID);
            shmctl(ownSegment, IPC_RMID, nullptr);
        }
        if (planted >= 0) {
            log = ReadFileText(GetModuleConfig().logFile);
            EXPECT_NE(log.find("a new value in"), std::string::npos) << log;
            struct semid_ds ds;
            EXPECT_EQ(semctl(planted, 0, IPC_STAT, &ds), 0) << "the other user's object stays";
            semctl(planted, 0, IPC_RMID);
            planted = -1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(RuntimeFolder, ChangeWhileRunningTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Present" : "Absent");
                         });

}  // namespace

// A record that cannot be replaced (a folder with something in it): the start says so and
// names it, and the refusal of another user's object at a key names it as what to remove
// rather than promising a move that its lost keys would never bring. In a fresh process: a
// process decides once, and this one may have decided in an earlier test.
TEST_F(UserIpcKeyTest, ARecordThatCannotBeReplacedIsNamedAsTheRemedy) {
    const std::string record = m_folder + "/" + IpcKeyRecord::kFileName;
    ASSERT_EQ(mkdir(m_folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
    ASSERT_TRUE(WriteFile(record + "/inside", 1, 0600));
    int32_t key = -1;
    const auto probe = Running(&key);
    ASSERT_NE(key, -1);
    std::string log = ReadFileText(GetModuleConfig().logFile);
    EXPECT_NE(log.find("cannot replace \"" + record + "\""), std::string::npos) << log;
    probe->Send("recording");
    EXPECT_EQ(probe->ReadLine(), "0");

    const int planted = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(planted, 0);
    probe->Send("ours " + std::to_string(planted));
    EXPECT_EQ(probe->ReadLine(), "0");
    semctl(planted, 0, IPC_RMID);
    log = ReadFileText(GetModuleConfig().logFile);
    EXPECT_NE(log.find("remove \"" + record + "\""), std::string::npos) << log;
    EXPECT_EQ(log.find("the user's processes move to new keys"), std::string::npos) << log;
}
