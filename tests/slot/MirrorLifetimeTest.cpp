// The shared mirror across the module's processes: a private object's value stays in the
// System V segments only while some process is logged in to the slot, and nothing is left once
// the last process ends. Another user's objects planted at the module's fixed names make
// C_Initialize fail, with a line in the log naming the object and its owner.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/CRC32.h"
#include "runtime/IpcNames.h"
#include "runtime/ModuleConfig.h"
#include "runtime/pkcs11.h"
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
        EXPECT_LT(semget(MakeIpcKey(IpcNames::Make(name)), 0, 0), 0)
            << name << " outlived the last process";
    }

    auto late = Module();
    EXPECT_EQ(Ask(*late, "list"), "slots 1:1");
    ASSERT_EQ(Ask(*late, login), "login 0");
    EXPECT_EQ(Ask(*late, "finddata 1 " + secret), "found " + secret);
}

namespace {

const std::string kTop = "/tmp/tamblin_fifo";

std::string UserFolder() { return kTop + "/" + std::to_string(geteuid()); }

// Plants a System V semaphore set (sem) or segment under this user's key of the name and hands
// it to another user; the text the log must name.
bool PlantIpc(bool sem, const std::string& name) {
    key_t key = MakeIpcKey(name);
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

void RemoveIpc(bool sem, const std::string& name) {
    key_t key = MakeIpcKey(name);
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

struct Planted {
    const char* name;
    std::function<bool()> plant;
    std::function<void()> remove;
    std::string named;  // the object the log line must name
};

}  // namespace

TEST_F(MirrorLifetimeTest, ObjectsOfAnotherUserAtTheFixedNamesFailInitialisationAndAreNamed) {
    ASSERT_EQ(geteuid(), 0u) << "planting another user's objects needs root in the namespace";
    const std::string globalMutex = IpcNames::Make(IpcNames::kGlobalMutex);
    const std::string segment = IpcNames::Guid() + "_shm";
    auto clearFolders = [] {
        std::error_code ignored;
        std::filesystem::remove_all(kTop, ignored);
        std::filesystem::remove_all("/tmp/elsewhere", ignored);
    };
    const Planted cases[] = {
        {"FIFO folder a file",
         [] {
             int fd = open(kTop.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
             if (fd < 0) return false;
             close(fd);
             return chown(kTop.c_str(), kOtherUid, kOtherUid) == 0;
         },
         clearFolders, kTop},
        {"FIFO folder of another user, not sticky",
         [] {
             return mkdir(kTop.c_str(), 0777) == 0 && chmod(kTop.c_str(), 0777) == 0 &&
                    chown(kTop.c_str(), kOtherUid, kOtherUid) == 0;
         },
         clearFolders, kTop},
        {"per-user FIFO folder a link",
         [] {
             return mkdir(kTop.c_str(), 01777) == 0 && chmod(kTop.c_str(), 01777) == 0 &&
                    mkdir("/tmp/elsewhere", 0700) == 0 &&
                    symlink("/tmp/elsewhere", UserFolder().c_str()) == 0 &&
                    lchown(UserFolder().c_str(), kOtherUid, kOtherUid) == 0;
         },
         clearFolders, UserFolder()},
        {"global mutex", [&] { return PlantIpc(true, globalMutex); },
         [&] { RemoveIpc(true, globalMutex); }, globalMutex},
        {"shared segment", [&] { return PlantIpc(false, segment); },
         [&] { RemoveIpc(false, segment); }, segment},
    };
    for (const Planted& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(GetModuleConfig().logFile);
        c.remove();  // what the processes of the case before made there
        ASSERT_TRUE(c.plant());
        Child p({MODULE_PROBE, MODULE_PATH});
        const std::string answer = p.ReadLine();
        EXPECT_EQ(answer, "ERR load " + std::to_string(CKR_GENERAL_ERROR));
        if (answer == "ready") p.Send("quit");
        p.Wait();
        const std::string log = ReadLog();
        EXPECT_NE(log.find("refusing "), std::string::npos) << log;
        EXPECT_NE(log.find(c.named + "\""), std::string::npos) << log;
        EXPECT_NE(log.find("uid " + std::to_string(kOtherUid)), std::string::npos) << log;
        c.remove();
        // Gone again: the user's processes start as before.
        auto fine = Module();
        EXPECT_EQ(Ask(*fine, "list"), "slots 1:1");
        Quit(fine);
    }
}

// With the user's runtime folder present, a FIFO folder taken by another user no longer locks
// the user out: the processes of the user meet in the runtime folder instead.
TEST_F(MirrorLifetimeTest, ATakenFifoFolderGivesWayToTheUsersRuntimeFolder) {
    ASSERT_EQ(geteuid(), 0u) << "planting another user's objects needs root in the namespace";
    // The runtime root of this mount namespace only; the machine's /run/user is not touched.
    ASSERT_EQ(mount("hm-run", "/run/user", "tmpfs", 0, "mode=0755"), 0) << strerror(errno);
    const std::string runtime = "/run/user/" + std::to_string(geteuid());
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    int fd = open(kTop.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
    ASSERT_EQ(chown(kTop.c_str(), kOtherUid, kOtherUid), 0);

    auto a = Module();
    auto b = Module();
    ASSERT_EQ(Ask(*b, "startex"), "ok");
    b->Send("waitex");
    ASSERT_EQ(Ask(*a, "mkdata 1 moved-fifos"), "created 0");
    EXPECT_EQ(b->ReadLine(5000).rfind("eventex 0 1 ", 0), 0u)
        << "no slot event reached the other process";
    int fifos = 0;
    if (DIR* dir = opendir((runtime + "/tamblin_fifo").c_str())) {
        while (struct dirent* e = readdir(dir)) fifos += e->d_name[0] != '.';
        closedir(dir);
    }
    EXPECT_EQ(fifos, 2);
    Quit(a);
    Quit(b);
    unlink(kTop.c_str());
    umount2("/run/user", MNT_DETACH);
}
