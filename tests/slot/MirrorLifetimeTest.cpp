// The shared mirror across the module's processes: a private object's value stays in the
// System V segments only while some process is logged in to the slot, and nothing is left once
// the last process ends. Another user's objects at the keys the names alone give no longer stop
// the user, whose keys come from the user's own value; where the user's folder cannot be used
// there are no keys at all, and where another user took even the user's own keys while other
// processes of the user still run, a process that starts moves them all to new keys, with a line
// in the log naming the object and its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/CRC32.h"
#include "runtime/IpcNames.h"
#include "runtime/ModuleConfig.h"
#include "runtime/UserIpcSecret.h"
#include "runtime/pkcs11.h"
#include "tests/common/PrivateUserFolder.h"
#include "tests/common/ProcessChild.h"

namespace {

using slottest::Ask;
using slottest::Child;

constexpr uint32_t kLoc1 = 0x14200000;
const char* const kPin = "730518";
constexpr uid_t kOtherUid = 4321;

union SemArg {
    int val;
    struct semid_ds* buf;
};

// How many System V segments of this IPC namespace hold the text.
int SegmentsHolding(const std::string& text) {
    shm_info info{};
    int last = shmctl(0, SHM_INFO, reinterpret_cast<shmid_ds*>(&info));
    int hits = 0;
    for (int i = 0; i <= last; ++i) {
        shmid_ds ds{};
        int id = shmctl(i, SHM_STAT, &ds);
        if (id < 0) continue;
        void* at = shmat(id, nullptr, SHM_RDONLY);
        if (at == reinterpret_cast<void*>(-1)) continue;
        if (memmem(at, ds.shm_segsz, text.data(), text.size()) != nullptr) ++hits;
        shmdt(at);
    }
    return hits;
}

class MirrorLifetimeTest : public ::testing::Test {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};

    void SetUp() override { bus.Serve("/tmp/hmmirror.XXXXXX", {kLoc1}); }
    std::unique_ptr<Child> Module() { return slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH); }
    void Quit(std::unique_ptr<Child>& c) {
        c->Send("quit");
        EXPECT_EQ(c->Wait(), 0);
        c.reset();
    }
};

}  // namespace

TEST_F(MirrorLifetimeTest, PrivateValuesLeaveWithTheLastLoginAndEverythingWithTheLastProcess) {
    const std::string secret = "prvmark-5d81c3";
    const std::string login = "login 1 " + std::string(kPin);
    auto a = Module();
    auto b = Module();
    ASSERT_EQ(Ask(*a, login), "login 0");
    ASSERT_EQ(Ask(*b, login), "login 0");
    ASSERT_EQ(Ask(*a, "mkpriv 1 " + secret), "created 0");
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret), "found " + secret);
    EXPECT_GT(SegmentsHolding(secret), 0) << "the mirror should hold it while logged in";

    // One process still logged in: the mirror keeps the area, and that process's view.
    ASSERT_EQ(Ask(*a, "logout 1"), "logout 0");
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret), "found " + secret);
    EXPECT_GT(SegmentsHolding(secret), 0);

    ASSERT_EQ(Ask(*b, "logout 1"), "logout 0");
    EXPECT_EQ(SegmentsHolding(secret), 0) << "nobody is logged in";
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret), "found 0 objects");

    // A new login reads the area from the token again, in both processes.
    ASSERT_EQ(Ask(*a, login), "login 0");
    EXPECT_EQ(Ask(*a, "finddata 1 " + secret), "found " + secret);
    ASSERT_EQ(Ask(*b, login), "login 0");
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret), "found " + secret);
    EXPECT_EQ(Ask(*a, "mkpriv 1 " + secret + "-2"), "created 0");
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret + "-2"), "found " + secret + "-2");

    // Killed while the only one logged in: the other process drops the values.
    ASSERT_EQ(Ask(*b, "logout 1"), "logout 0");
    EXPECT_GT(SegmentsHolding(secret), 0);
    a->Kill9();
    a.reset();
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret), "found 0 objects");
    EXPECT_EQ(SegmentsHolding(secret), 0) << "a killed process's login kept the values";

    // The last process ends while logged in: no segment is left, the slot table neither.
    ASSERT_EQ(Ask(*b, login), "login 0");
    EXPECT_EQ(Ask(*b, "finddata 1 " + secret), "found " + secret);
    Quit(b);
    EXPECT_EQ(SegmentsHolding(secret), 0);
    EXPECT_EQ(SegmentsHolding(slottest::Hex(kLoc1)), 0) << "the slot table outlived its users";
    for (const char* name : {IpcNames::kMonitorStart, IpcNames::kMonitorRunComplete}) {
        EXPECT_LT(semget(MakeIpcKey(IpcNames::Make(name), IpcKind::kSemaphoreSet), 0, 0), 0)
            << name << " outlived the last process";
    }

    auto late = Module();
    EXPECT_EQ(Ask(*late, "list"), "slots 1:1");
    ASSERT_EQ(Ask(*late, login), "login 0");
    EXPECT_EQ(Ask(*late, "finddata 1 " + secret), "found " + secret);
}

namespace {

const std::string kTop = "/tmp/tamblin_fifo";

std::string SharedUserFolder() { return kTop + "/" + std::to_string(geteuid()); }

// Puts a file where the user's FIFO folder inside the user's own folder belongs: with the
// shared folder taken and no runtime folder, the user's FIFOs have nowhere to go.
bool BlockUserFifoFolder() {
    const std::string folder = UserFolder::Find();
    if (folder.empty()) return false;
    const int fd = open((folder + "/tamblin_fifo").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// Puts a file where the user's own folder belongs: the user's folder cannot be used then.
bool BlockUserFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(UserFolder::Path(), ignored);
    const int fd = open(UserFolder::Path().c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
    if (fd < 0) return false;
    close(fd);
    return true;
}

// This user's key of the name under the value the user's processes use now (in the user's
// folder).
key_t KeyInUse(const std::string& name) {
    std::ifstream in(UserFolder::Path() + "/" + UserIpcSecret::kFileName, std::ios::binary);
    std::string value((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (value.size() != UserIpcSecret::kSize) return -1;
    return MakeKeyedIpcKey(name, geteuid(), reinterpret_cast<const uint8_t*>(value.data()));
}

// Plants a System V semaphore set (sem) or segment under this user's key of the name and hands
// it to another user.
bool PlantIpc(bool sem, const std::string& name) {
    key_t key = KeyInUse(name);
    if (key == -1) return false;
    if (sem) {
        int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
        struct semid_ds ds;
        SemArg arg;
        arg.buf = &ds;
        if (id < 0 || semctl(id, 0, IPC_STAT, arg) != 0) return false;
        ds.sem_perm.uid = kOtherUid;
        return semctl(id, 0, IPC_SET, arg) == 0;
    }
    int id = shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600);
    struct shmid_ds ds;
    if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return false;
    ds.shm_perm.uid = kOtherUid;
    return shmctl(id, IPC_SET, &ds) == 0;
}

void RemoveIpc(bool sem, key_t key) {
    int id = sem ? semget(key, 0, 0) : shmget(key, 0, 0);
    if (id < 0) return;
    if (sem)
        semctl(id, 0, IPC_RMID);
    else
        shmctl(id, IPC_RMID, nullptr);
}

std::string ReadLog() {
    std::ifstream in(GetModuleConfig().logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts a process of the module that must fail to initialise; the log it left.
std::string LogOfAFailedStart() {
    unlink(GetModuleConfig().logFile);
    Child p({MODULE_PROBE, MODULE_PATH});
    const std::string answer = p.ReadLine();
    EXPECT_EQ(answer, "ERR load " + std::to_string(CKR_GENERAL_ERROR));
    if (answer == "ready") p.Send("quit");
    p.Wait();
    return ReadLog();
}

struct Planted {
    const char* name;
    std::function<bool()> plant;
    std::function<void()> remove;
    std::string named;  // the object the log line must name
};

struct PlantedObject {
    const char* name;
    bool semaphore;
    std::string named;
};

}  // namespace

TEST_F(MirrorLifetimeTest, ObjectsOfAnotherUserAtTheFixedNamesFailInitialisationAndAreNamed) {
    ASSERT_EQ(geteuid(), 0u) << "planting another user's objects needs root in the namespace";
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    auto clearFolders = [] {
        std::error_code ignored;
        std::filesystem::remove_all(kTop, ignored);
        std::filesystem::remove_all("/tmp/elsewhere", ignored);
        std::filesystem::remove_all(UserFolder::Path(), ignored);
    };
    // The FIFO folder cases leave the user no FIFO folder in their own folder either (and no
    // runtime folder exists here): nowhere else to go.
    const Planted cases[] = {
        {"FIFO folder a file",
         [] {
             int fd = open(kTop.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
             if (fd < 0) return false;
             close(fd);
             return chown(kTop.c_str(), kOtherUid, kOtherUid) == 0 && BlockUserFifoFolder();
         },
         clearFolders, kTop},
        {"FIFO folder of another user, not sticky",
         [] {
             return mkdir(kTop.c_str(), 0777) == 0 && chmod(kTop.c_str(), 0777) == 0 &&
                    chown(kTop.c_str(), kOtherUid, kOtherUid) == 0 && BlockUserFifoFolder();
         },
         clearFolders, kTop},
        {"per-user FIFO folder a link",
         [] {
             return mkdir(kTop.c_str(), 01777) == 0 && chmod(kTop.c_str(), 01777) == 0 &&
                    mkdir("/tmp/elsewhere", 0700) == 0 &&
                    symlink("/tmp/elsewhere", SharedUserFolder().c_str()) == 0 &&
                    lchown(SharedUserFolder().c_str(), kOtherUid, kOtherUid) == 0 &&
                    BlockUserFifoFolder();
         },
         clearFolders, SharedUserFolder()},
    };
    std::string skipped;
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        c.remove();  // what the processes of the case before made there
        if (!c.plant()) {
            skipped += std::string(c.name) + "; ";
            c.remove();
            continue;
        }
        const std::string log = LogOfAFailedStart();
        EXPECT_NE(log.find("refusing "), std::string::npos) << log;
        EXPECT_NE(log.find(c.named + "\""), std::string::npos) << log;
        EXPECT_NE(log.find("uid " + std::to_string(kOtherUid)), std::string::npos) << log;
        c.remove();
        // Gone again: the user's processes start as before.
        auto fine = Module();
        EXPECT_EQ(Ask(*fine, "list"), "slots 1:1");
        Quit(fine);
    }
    if (!skipped.empty()) {
        GTEST_SKIP() << "no other uid exists here (a user namespace maps this user alone), "
                        "skipped: " << skipped;
    }
}

// Another user's object at a key of the value in use while a process of the user runs (made
// under the user's key and handed over, once the user's own object there was removed): a
// process that starts does not wait for that user but moves the user's processes to a new
// value, and the log names the object and its owner.
TEST_F(MirrorLifetimeTest, ObjectsOfAnotherUserAtTheKeysInUseMoveTheUsersProcessesAndAreNamed) {
    ASSERT_EQ(geteuid(), 0u) << "planting another user's objects needs root in the namespace";
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    const PlantedObject planted[] = {
        {"global mutex", true, IpcNames::Make(IpcNames::kGlobalMutex)},
        {"shared segment", false, IpcNames::Guid() + "_shm"},
    };
    for (const PlantedObject& p : planted) {
        SCOPED_TRACE(p.name);
        auto running = Module();
        ASSERT_EQ(Ask(*running, "list"), "slots 1:1");
        const key_t key = KeyInUse(p.named);
        RemoveIpc(p.semaphore, key);
        if (!PlantIpc(p.semaphore, p.named)) {
            RemoveIpc(p.semaphore, key);
            GTEST_SKIP() << "no other uid exists here (a user namespace maps this user alone)";
        }
        unlink(GetModuleConfig().logFile);
        auto started = Module();
        EXPECT_EQ(Ask(*started, "list"), "slots 1:1");
        const std::string log = ReadLog();
        EXPECT_NE(log.find("refusing "), std::string::npos) << log;
        EXPECT_NE(log.find(p.named + "\""), std::string::npos) << log;
        EXPECT_NE(log.find("owner uid " + std::to_string(kOtherUid)), std::string::npos) << log;
        EXPECT_NE(log.find("the user's processes move to a new value"), std::string::npos) << log;
        EXPECT_NE(KeyInUse(p.named), key);
        // The running process finds its objects removed at its next call and follows: both
        // share one state again.
        std::string made;
        for (int i = 0; i < 3 && made != "created 0"; ++i) made = Ask(*running, "mkdata 1 followed");
        EXPECT_EQ(made, "created 0");
        std::vector<std::string> heard;
        EXPECT_EQ(slottest::MakeAndHear(*started, "heard", {running.get()}, 30000, &heard),
                  "created 0");
        EXPECT_EQ(heard.front(), "eventex 0 1 3") << "the running process stays on the old keys";
        RemoveIpc(p.semaphore, key);
        Quit(started);
        if (heard.front() == "eventex 0 1 3") Quit(running);
    }
}

// A FIFO folder taken by another user no longer locks the user out: the processes of the user
// meet in the user's runtime folder, or, without one, in the user's own folder.
TEST_F(MirrorLifetimeTest, ATakenFifoFolderGivesWayToTheUsersRuntimeOrOwnFolder) {
    ASSERT_EQ(geteuid(), 0u) << "planting another user's objects needs root in the namespace";
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    const std::string runtime = "/run/user/" + std::to_string(geteuid());
    struct Case {
        const char* name;
        bool runtimeFolder;
        std::string fifos;
    };
    const Case cases[] = {
        {"runtime folder", true, runtime + "/tamblin_fifo"},
        {"no runtime folder", false, UserFolder::Path() + "/tamblin_fifo"},
    };
    int fd = open(kTop.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    if (chown(kTop.c_str(), kOtherUid, kOtherUid) != 0) {
        unlink(kTop.c_str());
        GTEST_SKIP() << "another user's FIFO folder: no other uid exists here (a user namespace maps this user alone)";
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The runtime root of this mount namespace only; the machine's /run/user is not touched.
        ASSERT_EQ(mount("hm-run", "/run/user", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
        if (c.runtimeFolder) {
            ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
        }

        auto a = Module();
        auto b = Module();
        ASSERT_EQ(Ask(*b, "startex"), "ok");
        b->Send("waitex");
        ASSERT_EQ(Ask(*a, "mkdata 1 moved-fifos"), "created 0");
        EXPECT_EQ(b->ReadLine(5000).rfind("eventex 0 1 ", 0), 0u)
            << "no slot event reached the other process";
        int fifos = 0;
        if (DIR* dir = opendir(c.fifos.c_str())) {
            while (struct dirent* e = readdir(dir)) fifos += e->d_name[0] != '.';
            closedir(dir);
        }
        EXPECT_EQ(fifos, 2);
        Quit(a);
        Quit(b);
        umount2("/run/user", MNT_DETACH);
    }
    unlink(kTop.c_str());
}

// Another user who computes the keys of the module's names and takes them first no longer
// stops the user: the user's keys come from the user's own value, which that user cannot read.
// A folder of the user's that cannot be used gives no keys at all, never the names' keys that
// the planted objects hold: initialisation fails with the folder named in the log.
TEST_F(MirrorLifetimeTest, AnotherUsersObjectsAtTheNamesKeysNoLongerLockTheUserOut) {
    ASSERT_EQ(geteuid(), 0u) << "planting another user's objects needs root in the namespace";
    if (hmtest::PrivateUserFolder().empty())
        GTEST_SKIP() << "the home folder is not the namespace's own";
    const std::string segment = IpcNames::Guid() + "_shm";
    const std::string table = IpcNames::Make(IpcNames::kProcessNotify) + "_shm";
    const std::vector<std::string> semaphores = {IpcNames::Make(IpcNames::kGlobalMutex),
                                                 IpcNames::Make(IpcNames::kProcessNotify) + "_mtx",
                                                 IpcNames::Guid() + "_mtx",
                                                 IpcNames::Make(IpcNames::kSlotManager) + "_mtx",
                                                 IpcNames::SlotMutex(1),
                                                 IpcNames::SlotLoginCount(1),
                                                 IpcNames::Make(IpcNames::kMonitorStart),
                                                 IpcNames::Make(IpcNames::kMonitorRunComplete)};
    const uid_t victim = geteuid();
    // A child that becomes the other user plants an owner-only object at every such key.
    const pid_t planter = fork();
    if (planter == 0) {
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
        bool all = true;
        for (const std::string& name : semaphores) {
            all =
                semget(MakeIpcKeyForUser(name, victim), 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 && all;
        }
        for (const std::string& name : {segment, table}) {
            all = shmget(MakeIpcKeyForUser(name, victim), 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0 &&
                  all;
        }
        _exit(all ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(planter, &status, 0), planter);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 2) GTEST_SKIP() << "no second user here";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "not every object planted";

    {
        auto a = Module();
        auto b = Module();
        ASSERT_EQ(Ask(*b, "startex"), "ok");
        b->Send("waitex");
        ASSERT_EQ(Ask(*a, "mkdata 1 own-keys"), "created 0");
        EXPECT_EQ(b->ReadLine(5000).rfind("eventex 0 1 ", 0), 0u) << "the processes do not meet";
        EXPECT_EQ(Ask(*b, "finddata 1 own-keys"), "found slot one data");
        Quit(a);
        Quit(b);
    }

    ASSERT_TRUE(BlockUserFolder());
    const std::string log = LogOfAFailedStart();
    EXPECT_EQ(log.find("keyed by their names alone"), std::string::npos) << log;
    EXPECT_NE(log.find("no System V keys"), std::string::npos) << log;
    EXPECT_NE(log.find("refusing \"" + UserFolder::Path() + "\": a file of"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("uid " + std::to_string(kOtherUid)), std::string::npos)
        << "no object was looked at: " << log;

    unlink(UserFolder::Path().c_str());
    for (const std::string& name : semaphores)
        semctl(semget(MakeIpcKeyForUser(name, victim), 0, 0), 0, IPC_RMID);
    for (const std::string& name : {segment, table}) {
        shmctl(shmget(MakeIpcKeyForUser(name, victim), 0, 0), IPC_RMID, nullptr);
    }
}
