#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TestHelpers.h"
#include "runtime/CRC32.h"
#include "runtime/MessageLogger.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessNotify.h"
#include "tests/common/PrivateUserFolder.h"

namespace {

// The low 32 bits of this process's PID namespace's inode, as the table keeps it.
uint32_t OwnPidNamespace() {
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint32_t>(st.st_ino) : 0;
}

const char* kBase = "RTNOTIFY_process_notify";

// Collects the payloads (text) that reach a process.
struct Receiver {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> frames;

    static void Callback(void* arg, void* payload) {
        auto* self = static_cast<Receiver*>(arg);
        std::lock_guard<std::mutex> guard(self->lock);
        self->frames.emplace_back(static_cast<const char*>(payload));
        self->changed.notify_all();
    }
    bool WaitFor(size_t count, int ms = 10000) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::milliseconds(ms),
                                [&] { return frames.size() >= count; });
    }
};

// A listener: registers, reports ready, hands back the first frame it gets (or "-" when told
// to stop first) and unregisters.
int Listen(SyncPipe& ready, SyncPipe& stop, int resultFd) {
    CProcessNotify notify;
    Receiver receiver;
    if (notify.CProcessNotify_proc_init(kBase) != 0) return 1;
    notify.SetCallback(&Receiver::Callback, &receiver);
    if (notify.Register() != 0) return 2;
    ready.Signal();
    char c = stop.WaitFor(20000);
    std::string got = "-";
    if (c == 'r' && receiver.WaitFor(1)) got = receiver.frames[0];
    if (write(resultFd, got.c_str(), got.size() + 1) < 0) return 3;
    return 0;  // the destructor unregisters
}

pid_t StartListener(SyncPipe& ready, SyncPipe& stop, int resultFd) {
    return ForkChild([&ready, &stop, resultFd] { return Listen(ready, stop, resultFd); });
}

// A listener in a PID namespace of its own, as in a container that shares the user's IPC: its
// PID there is one that names no process in this namespace. Reports 's' on `ready` where no
// such namespace can be made here.
pid_t StartListenerInAnotherPidNamespace(SyncPipe& ready, SyncPipe& stop, int resultFd) {
    return ForkChild([&ready, &stop, resultFd] {
        if (unshare(CLONE_NEWPID) != 0) {
            ready.Signal('s');
            return 0;
        }
        const pid_t first = ForkChild([&] {
            // The namespace's first process: its next child's PID is set far above this
            // namespace's few.
            const long max = std::stol("0" + ReadFileText("/proc/sys/kernel/pid_max"));
            std::ofstream last("/proc/sys/kernel/ns_last_pid");
            last << (max > 20000 ? max / 2 : max - 2);
            last.close();
            if (!last) {
                ready.Signal('s');
                return 0;
            }
            return WaitChild(ForkChild([&] { return Listen(ready, stop, resultFd); }));
        });
        return WaitChild(first);
    });
}

// Waits (with a deadline) until the receive thread has finished with `count` frames.
bool WaitUntilHandled(const CProcessNotify& notify, uint64_t count) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (notify.GetHandledFrameCount() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string ReadResult(int fd) {
    std::string text;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\0') text.push_back(c);
    return text;
}

// Opens the table and registers this process, its frames going to the receiver if one is
// given.
::testing::AssertionResult Joined(CProcessNotify& notify, Receiver* receiver = nullptr) {
    if (const int rc = notify.CProcessNotify_proc_init(kBase); rc != 0)
        return ::testing::AssertionFailure() << "CProcessNotify_proc_init returned " << rc;
    if (receiver != nullptr) notify.SetCallback(&Receiver::Callback, receiver);
    if (const int rc = notify.Register(); rc != 0)
        return ::testing::AssertionFailure() << "Register returned " << rc;
    return ::testing::AssertionSuccess();
}

// A listener child (StartListener) with its pipes.
struct Listener {
    SyncPipe ready, stop;
    pid_t pid = -1;
};

class ProcessNotifyTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(pipe(m_result), 0); }
    void TearDown() override {
        close(m_result[0]);
        close(m_result[1]);
    }
    // Starts the listeners together, their results to m_result, and waits until each has
    // registered.
    ::testing::AssertionResult Listening(std::initializer_list<Listener*> listeners) {
        for (Listener* l : listeners) l->pid = StartListener(l->ready, l->stop, m_result[1]);
        for (Listener* l : listeners) {
            if (l->ready.WaitFor() != 'x')
                return ::testing::AssertionFailure() << "a listener is not ready";
        }
        return ::testing::AssertionSuccess();
    }
    int m_result[2];
};

TEST_F(ProcessNotifyTest, BroadcastReachesOthersNotSender) {
    Listener b, c;
    ASSERT_TRUE(Listening({&b, &c}));

    CProcessNotify notify;
    Receiver mine;
    ASSERT_TRUE(Joined(notify, &mine));
    EXPECT_EQ(notify.Register(), 1);
    EXPECT_EQ(notify.GetProcessCount(), 3);
    struct stat st;
    ASSERT_EQ(lstat(notify.FifoPath(notify.GetOwnPid()).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(lstat(CProcessNotify::FifoFolder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(notify.Send(0, "slot event", 11), 0);
    b.stop.Signal('r');
    c.stop.Signal('r');
    EXPECT_EQ(ReadResult(m_result[0]), "slot event");
    EXPECT_EQ(ReadResult(m_result[0]), "slot event");
    EXPECT_EQ(WaitChild(b.pid), 0);
    EXPECT_EQ(WaitChild(c.pid), 0);
    EXPECT_FALSE(mine.WaitFor(1, 100));  // the sender never hears itself
    EXPECT_EQ(notify.GetProcessCount(), 1);
}

// The frame's length and its payload are logged under their own labels.
TEST_F(ProcessNotifyTest, ReceivedPayloadIsLoggedUnderItsOwnLabel) {
    const std::string logPath = "/tmp/notify-label.log";
    unlink(logPath.c_str());
    MessageLogger::Instance().SetLogFile(logPath);  // the listener forked below keeps it
    SyncPipe ready, stop;
    pid_t child = StartListener(ready, stop, m_result[1]);
    MessageLogger::Instance().SetLogFile(GetModuleConfig().logFile);
    ASSERT_EQ(ready.WaitFor(), 'x');
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    ASSERT_EQ(notify.Send(child, "label me", 9), 0);
    stop.Signal('r');
    EXPECT_EQ(ReadResult(m_result[0]), "label me");
    EXPECT_EQ(WaitChild(child), 0);
    std::ifstream in(logPath);
    const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(logPath.c_str());
    size_t lengthLabels = 0;
    for (size_t at = log.find("Recv Len:"); at != std::string::npos;
         at = log.find("Recv Len:", at + 1))
        ++lengthLabels;
    EXPECT_EQ(lengthLabels, 1u);
    const size_t data = log.find("Recv Data:");
    ASSERT_NE(data, std::string::npos);
    EXPECT_NE(log.find("6C 61 62 65 6C", data), std::string::npos);
}

TEST_F(ProcessNotifyTest, FrameLimitsAndAddressing) {
    Listener listener;
    ASSERT_TRUE(Listening({&listener}));
    const pid_t child = listener.pid;
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    std::string big(2049, 'a');
    EXPECT_EQ(notify.Send(child, big.data(), 2049), 3);
    EXPECT_EQ(notify.Send(child, big.data(), 0), 3);
    EXPECT_EQ(notify.Send(child, nullptr, 5), 3);
    EXPECT_EQ(notify.Send(notify.GetOwnPid(), "x", 1), 3);
    EXPECT_EQ(notify.Send(999999, "x", 1), 0);  // not in the table: nothing written
    big[2047] = 'z';
    EXPECT_EQ(notify.Send(child, big.data(), 2048), 0);
    listener.stop.Signal('r');
    std::string got = ReadResult(m_result[0]);
    EXPECT_EQ(got.size(), 2048u);
    EXPECT_EQ(got.back(), 'z');
    EXPECT_EQ(WaitChild(child), 0);
}

TEST_F(ProcessNotifyTest, DeadProcessesArePurged) {
    Listener a, b;
    ASSERT_TRUE(Listening({&a, &b}));
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    ASSERT_EQ(notify.GetProcessCount(), 3);
    std::string fifoA = notify.FifoPath(a.pid), fifoB = notify.FifoPath(b.pid);

    kill(a.pid, SIGKILL);
    EXPECT_EQ(WaitChild(a.pid), -1);
    EXPECT_EQ(notify.Send(a.pid, "x", 1), 0);  // found dead on the way: purged
    EXPECT_EQ(notify.GetProcessCount(), 2);
    EXPECT_NE(access(fifoA.c_str(), F_OK), 0);

    kill(b.pid, SIGKILL);
    EXPECT_EQ(WaitChild(b.pid), -1);
    int64_t live = -1;
    EXPECT_EQ(notify.CleanDeadProcesses(&live), 0);
    EXPECT_EQ(live, 1);
    EXPECT_EQ(notify.GetProcessCount(), 1);
    EXPECT_NE(access(fifoB.c_str(), F_OK), 0);
}

// A process of another PID namespace is judged there alone: that its PID names no process
// here does not make it dead, and it keeps its entry and FIFO and hears the next event.
TEST_F(ProcessNotifyTest, AProcessInAnotherPidNamespaceStaysAndHearsTheNextEvent) {
    Listener elsewhere;
    elsewhere.pid = StartListenerInAnotherPidNamespace(elsewhere.ready, elsewhere.stop, m_result[1]);
    const char started = elsewhere.ready.WaitFor();
    if (started == 's') {
        EXPECT_EQ(WaitChild(elsewhere.pid), 0);
        GTEST_SKIP() << "no PID namespace of its own here";
    }
    ASSERT_EQ(started, 'x');
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    ASSERT_EQ(notify.GetProcessCount(), 2);
    int64_t live = 0;
    EXPECT_EQ(notify.CleanDeadProcesses(&live), 0);
    EXPECT_EQ(live, 2);
    EXPECT_EQ(notify.GetProcessCount(), 2);

    EXPECT_EQ(notify.Send(0, "unplug slot 1", 14), 0);
    elsewhere.stop.Signal('r');
    EXPECT_EQ(ReadResult(m_result[0]), "unplug slot 1");
    EXPECT_EQ(WaitChild(elsewhere.pid), 0);
    EXPECT_EQ(notify.GetProcessCount(), 1);
}

TEST_F(ProcessNotifyTest, BadFramesAreDroppedWithoutStoppingTheReceiver) {
    CProcessNotify notify;
    Receiver receiver;
    ASSERT_TRUE(Joined(notify, &receiver));
    std::string path = notify.FifoPath(notify.GetOwnPid());
    int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    uint64_t handled = 0;
    for (uint32_t bad : {0u, 2049u, 0xFFFFFFFFu}) {
        unsigned char frame[64] = {};
        memcpy(frame, &bad, 4);
        ASSERT_EQ(write(writer, frame, sizeof(frame)), 64);
        ASSERT_TRUE(WaitUntilHandled(notify, ++handled));
    }
    uint32_t len = 3;
    unsigned char good[7];
    memcpy(good, &len, 4);
    memcpy(good + 4, "ok", 3);
    ASSERT_EQ(write(writer, good, 7), 7);
    ASSERT_TRUE(receiver.WaitFor(1));
    EXPECT_EQ(receiver.frames.size(), 1u);
    EXPECT_EQ(receiver.frames[0], "ok");
    close(writer);
    EXPECT_FALSE(notify.IsReceiveEnded());
}

TEST_F(ProcessNotifyTest, CallbackSetAfterRegisterTakesTheNextFrames) {
    // The slot manager sets its listener once the process is registered and frames may flow.
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    int writer = open(notify.FifoPath(notify.GetOwnPid()).c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    auto frame = [](const char* text) {
        uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
        std::string bytes(reinterpret_cast<const char*>(&len), 4);
        return bytes + std::string(text, len);
    };
    std::string early = frame("early");
    ASSERT_EQ(write(writer, early.data(), early.size()), static_cast<ssize_t>(early.size()));
    // Handled, not only read from the pipe: dropped, as there is no listener yet.
    ASSERT_TRUE(WaitUntilHandled(notify, 1));
    Receiver receiver;
    notify.SetCallback(&Receiver::Callback, &receiver);
    std::string late = frame("late");
    ASSERT_EQ(write(writer, late.data(), late.size()), static_cast<ssize_t>(late.size()));
    ASSERT_TRUE(receiver.WaitFor(1));
    EXPECT_EQ(receiver.frames, std::vector<std::string>{"late"});
    close(writer);
    notify.Unregister(0);
}

// An entry of the build before carries no PID namespace, and `kill` here may judge another
// process than its own: it stays while the table's segment has an attachment that no other
// entry accounts for (here the test's own, standing for that process), and goes once none is left.
TEST_F(ProcessNotifyTest, AnUntaggedEntryStaysWhileAnAttachmentMayBeItsProcess) {
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    pid_t gone = ForkChild([] { return 0; });
    ASSERT_EQ(WaitChild(gone), 0);  // no such process in this namespace
    auto table = std::make_unique<CShareMem>();
    ASSERT_EQ(table->Open(std::string(kBase) + "_shm"), 0);
    auto* t = static_cast<ProcessTable*>(table->GetAddress());
    t->pids[t->count] = static_cast<uint32_t>(gone);
    t->pidNamespaces[t->count] = 0;
    t->count = t->count + 1;

    int64_t live = 0;
    EXPECT_EQ(notify.CleanDeadProcesses(&live, true), 0);
    EXPECT_EQ(live, 2) << "an untagged entry judged by kill()";
    EXPECT_EQ(notify.Send(gone, "x", 1), 5);
    EXPECT_EQ(notify.GetProcessCount(), 2);

    table.reset();  // its process ended
    EXPECT_EQ(notify.CleanDeadProcesses(&live), 0);
    EXPECT_EQ(live, 1);
    notify.Unregister(0);
}

TEST_F(ProcessNotifyTest, LiveButSilentProcessIsKeptAndReportedAsFailure) {
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    // A live process in the table that does not listen (still starting, or its thread gone).
    SyncPipe release;
    pid_t silent = ForkChild([&] {
        release.WaitFor(20000);
        return 0;
    });
    CShareMem table;
    ASSERT_EQ(table.Open(std::string(kBase) + "_shm"), 0);
    auto* t = static_cast<ProcessTable*>(table.GetAddress());
    t->pids[t->count] = static_cast<uint32_t>(silent);
    t->pidNamespaces[t->count] = OwnPidNamespace();
    t->count = t->count + 1;

    // No FIFO yet: the send fails at once, the process stays.
    EXPECT_EQ(notify.Send(silent, "x", 1), 5);
    int64_t live = 0;
    EXPECT_EQ(notify.CleanDeadProcesses(&live), 0);
    EXPECT_EQ(live, 2);

    // A FIFO without a reader: the open never blocks.
    std::string path = notify.FifoPath(silent);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(notify.Send(0, "x", 1), 5);

    // A reader that never reads: once the pipe is full, the send reports the failure.
    int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    std::string frame(2048, 'f');
    int result = 0;
    int sent = 0;
    while (sent < 100 && (result = notify.Send(silent, frame.data(), 2048)) == 0) ++sent;
    EXPECT_EQ(result, 5);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(notify.GetProcessCount(), 2);
    close(reader);

    release.Signal();
    EXPECT_EQ(WaitChild(silent), 0);
    EXPECT_EQ(notify.CleanDeadProcesses(&live), 0);
    EXPECT_EQ(live, 1);
    t->count = 0;
}

TEST_F(ProcessNotifyTest, FullTableAndLastProcessCleansUp) {
    CProcessNotify never;
    EXPECT_EQ(never.Unregister(0), 0);  // never registered: nothing happens
    {
        CProcessNotify notify;
        ASSERT_EQ(notify.CProcessNotify_proc_init(kBase), 0);
        CShareMem table;
        ASSERT_EQ(table.Open(std::string(kBase) + "_shm"), 0);
        auto* t = static_cast<ProcessTable*>(table.GetAddress());
        t->count = 500;
        EXPECT_EQ(notify.Register(), 6);
        EXPECT_EQ(notify.GetProcessCount(), 500);
        EXPECT_FALSE(notify.IsRegistered());
        t->count = 0;
        ASSERT_EQ(notify.Register(), 0);
        EXPECT_EQ(t->count, 1u);
        EXPECT_EQ(t->pids[0], static_cast<uint32_t>(getpid()));
    }
    EXPECT_EQ(shmget(MakeIpcKey(std::string(kBase) + "_shm", IpcKind::kSegment), 0, 0), -1);
    EXPECT_EQ(semget(MakeIpcKey(std::string(kBase) + "_mtx", IpcKind::kSemaphoreSet), 0, 0), -1);
}

TEST_F(ProcessNotifyTest, ReleaseKeepsTableForAProcessStillStarting) {
    // B has opened the table but not registered yet when A, the only registered process,
    // leaves: the table must stay for B, and go with B.
    SyncPipe opened, go;
    pid_t b = ForkChild([&] {
        CProcessNotify notify;
        if (notify.CProcessNotify_proc_init(kBase) != 0) return 1;
        opened.Signal();
        if (go.WaitFor() != 'x') return 2;
        if (notify.Register() != 0) return 3;
        if (notify.GetProcessCount() != 1) return 4;
        return 0;
    });
    ASSERT_EQ(opened.WaitFor(), 'x');
    {
        CProcessNotify a;
        ASSERT_TRUE(Joined(a));
    }
    go.Signal();
    EXPECT_EQ(WaitChild(b), 0);
    EXPECT_EQ(shmget(MakeIpcKey(std::string(kBase) + "_shm", IpcKind::kSegment), 0, 0), -1);
    EXPECT_EQ(semget(MakeIpcKey(std::string(kBase) + "_mtx", IpcKind::kSemaphoreSet), 0, 0), -1);
}

TEST_F(ProcessNotifyTest, UnregisterStopsOwnSideEvenWithoutTheTableLock) {
    CProcessNotify notify;
    ASSERT_TRUE(Joined(notify));
    std::string fifo = notify.FifoPath(notify.GetOwnPid());
    ASSERT_EQ(access(fifo.c_str(), F_OK), 0);
    // The table mutex vanishes under the process, and a set open to others takes its key: the
    // lock, which would find a set of the user's own again, cannot be had.
    const int32_t key = MakeIpcKey(std::string(kBase) + "_mtx", IpcKind::kSemaphoreSet);
    int sem = semget(key, 0, 0);
    ASSERT_GE(sem, 0);
    ASSERT_EQ(semctl(sem, 0, IPC_RMID), 0);
    const int open = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    ASSERT_GE(open, 0);
    EXPECT_NE(notify.Unregister(0), 0);   // the failure is reported...
    EXPECT_FALSE(notify.IsRegistered());  // ...and the receive side is gone all the same
    EXPECT_TRUE(notify.IsReceiveEnded());
    EXPECT_NE(access(fifo.c_str(), F_OK), 0);
    EXPECT_EQ(notify.proc_uninit(), 0);
    semctl(open, 0, IPC_RMID);
    shmctl(shmget(MakeIpcKey(std::string(kBase) + "_shm", IpcKind::kSegment), 0, 0), IPC_RMID, nullptr);
}

TEST_F(ProcessNotifyTest, ForkedChildLeavesTheParentsRegistrationAlone) {
#if defined(__SANITIZE_THREAD__)
    // The child of this threaded process starts threads; ThreadSanitizer's thread registry
    // does not survive that (it stops on a reused thread id).
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    // A host that forks after registering, and a child that tears its copy down (as exit()
    // runs static destructors): the child neither hangs nor touches the parent's side.
    CProcessNotify notify;
    Receiver receiver;
    ASSERT_TRUE(Joined(notify, &receiver));
    auto sendToSelf = [&notify](const char* text) {
        int writer = open(notify.FifoPath(notify.GetOwnPid()).c_str(), O_WRONLY | O_NONBLOCK);
        if (writer < 0) return false;
        const uint32_t len = static_cast<uint32_t>(strlen(text) + 1);
        unsigned char frame[4 + 16];
        memcpy(frame, &len, 4);
        memcpy(frame + 4, text, len);
        const bool written = write(writer, frame, 4 + len) == static_cast<ssize_t>(4 + len);
        close(writer);
        return written;
    };
    // Fork only once the receive thread has started and gone back to waiting: a thread that
    // is still starting when the process forks can hold the sanitizer allocator's lock, which
    // the child would inherit locked.
    ASSERT_TRUE(sendToSelf("up"));
    ASSERT_TRUE(receiver.WaitFor(1, 5000));
    SyncPipe done;
    pid_t child = ForkChild([&] {
        notify.Unregister(0);
        notify.proc_uninit();
        if (notify.IsRegistered()) return 1;
        // The copy can then serve the child as a process of its own.
        if (notify.CProcessNotify_proc_init(kBase) != 0 || notify.Register() != 0) return 2;
        if (notify.GetOwnPid() != static_cast<uint64_t>(getpid())) return 3;
        if (notify.GetProcessCount() != 2) return 4;
        notify.Unregister(0);
        notify.proc_uninit();
        done.Signal();
        return 0;
    });
    char c = done.WaitFor(5000);
    if (c != 'x') kill(child, SIGKILL);
    EXPECT_EQ(c, 'x');
    EXPECT_EQ(WaitChild(child), 0);

    EXPECT_EQ(notify.GetProcessCount(), 1);
    EXPECT_FALSE(notify.IsReceiveEnded());
    ASSERT_TRUE(sendToSelf("ok"));
    EXPECT_TRUE(receiver.WaitFor(2, 5000));
    notify.Unregister(0);
}

// The FIFO folders as this test plants them: nothing left by an earlier test of the program.
const std::string kTopFolder = "/tmp/tamblin_fifo";
const std::string kElsewhere = "/tmp/fifo_elsewhere";

std::string UserFolder() {
    std::string folder = CProcessNotify::SharedFifoFolder();
    return folder.substr(0, folder.size() - 1);  // without the trailing "/"
}

void ClearFifoFolders() {
    std::error_code ignored;
    std::filesystem::remove_all(kTopFolder, ignored);  // never follows links
    std::filesystem::remove_all(kElsewhere, ignored);
}

// Every user folder that is not an owner-only folder of this user is refused, also one that a
// link stands in for: no FIFO is made through it. (Here the user has no runtime folder, and a
// file stands where the FIFO folder in the user's own folder would go instead.)
TEST_F(ProcessNotifyTest, ForeignFifoFolderIsRefused) {
    if (hmtest::PrivateUserFolder().empty()) GTEST_SKIP() << "the home folder is not the namespace's own";
    const std::string own = ::UserFolder::Find() + "/tamblin_fifo";
    std::ofstream(own) << "not a folder\n";
    struct Case {
        const char* name;
        std::function<bool()> plant;
        // Why the plant may fail here (the row is skipped); null: it must not fail.
        const char* unavailable;
    };
    const Case cases[] = {
        {"another user's folder",
         [] {
             return mkdir(kTopFolder.c_str(), 01777) == 0 && mkdir(UserFolder().c_str(), 0700) == 0 &&
                    chown(UserFolder().c_str(), 4321, 4321) == 0;
         },
         "no other uid exists here (a user namespace maps this user alone)"},
        // The sticky bit does not hold the top folder's owner back from renaming the user's
        // folder away.
        {"another user's sticky top folder",
         [] {
             return mkdir(kTopFolder.c_str(), 01777) == 0 && mkdir(UserFolder().c_str(), 0700) == 0 &&
                    chown(kTopFolder.c_str(), 4321, 4321) == 0;
         },
         "no other uid exists here (a user namespace maps this user alone)"},
        {"folder reachable by others",
         [] {
             return mkdir(kTopFolder.c_str(), 01777) == 0 && mkdir(UserFolder().c_str(), 0755) == 0;
         },
         nullptr},
        {"link to an owner-only folder",
         [] {
             return mkdir(kTopFolder.c_str(), 01777) == 0 && mkdir(kElsewhere.c_str(), 0700) == 0 &&
                    symlink(kElsewhere.c_str(), UserFolder().c_str()) == 0;
         },
         nullptr},
        {"top folder a link",
         [] {
             const std::string inner = kElsewhere + UserFolder().substr(kTopFolder.size());
             return mkdir(kElsewhere.c_str(), 01777) == 0 && mkdir(inner.c_str(), 0700) == 0 &&
                    symlink(kElsewhere.c_str(), kTopFolder.c_str()) == 0;
         },
         nullptr},
    };
    std::string skipped;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ClearFifoFolders();
        if (!c.plant()) {
            EXPECT_NE(c.unavailable, nullptr) << "cannot plant the case";
            if (c.unavailable != nullptr) skipped += std::string(c.name) + ": " + c.unavailable + "; ";
            continue;
        }
        CProcessNotify notify;
        ASSERT_EQ(notify.CProcessNotify_proc_init(kBase), 0);
        EXPECT_EQ(notify.Register(), IPC_FOREIGN);
        EXPECT_NE(access(notify.FifoPath(notify.GetOwnPid()).c_str(), F_OK), 0);
    }
    ClearFifoFolders();
    unlink(own.c_str());
    if (!skipped.empty()) GTEST_SKIP() << "the other rows passed; skipped " << skipped;
}

// When the last process cleans up, it removes the stale FIFOs of its own folder, and nothing
// at all when its folder is a link to somewhere else.
TEST_F(ProcessNotifyTest, StaleFifosAreRemovedOnlyFromTheOwnFolder) {
    for (bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked folder" : "own folder");
        ClearFifoFolders();
        ASSERT_EQ(mkdir(kTopFolder.c_str(), 01777), 0);
        const std::string real = linked ? kElsewhere : UserFolder();
        ASSERT_EQ(mkdir(real.c_str(), 0700), 0);
        if (linked) {
            ASSERT_EQ(symlink(kElsewhere.c_str(), UserFolder().c_str()), 0);
        }
        const std::string stale = real + "/" + kBase + "_0000abcd";
        const std::string plainFile = real + "/" + kBase + "_0000abce";
        ASSERT_EQ(mkfifo(stale.c_str(), 0600), 0);
        int fd = open(plainFile.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        close(fd);

        CProcessNotify notify;
        ASSERT_EQ(notify.CProcessNotify_proc_init(kBase), 0);
        int64_t live = -1;
        ASSERT_EQ(notify.CleanDeadProcesses(&live), 0);  // nobody registered: the last one
        EXPECT_EQ(live, 0);
        EXPECT_EQ(access(stale.c_str(), F_OK) == 0, linked);
        EXPECT_EQ(access(plainFile.c_str(), F_OK), 0);  // only FIFOs are removed
    }
    ClearFifoFolders();
}


// A process that finds itself first of a table starts afresh, yet the folder is the user's, not
// the table's: while the user's shared objects are removed and made again, processes of another
// table listen here, and a FIFO removed under one leaves it deaf to every notice for good (a
// newcomer's state never reached it). Only FIFOs of processes that are gone are removed: judged
// by the id in this PID namespace, by whether anybody listens in another.
TEST_F(ProcessNotifyTest, AFreshTableLeavesTheFifosOfLiveProcessesBe) {
    ClearFifoFolders();
    ASSERT_EQ(mkdir(kTopFolder.c_str(), 01777), 0);
    ASSERT_EQ(mkdir(UserFolder().c_str(), 0700), 0);
    struct stat ns {};
    ASSERT_EQ(stat("/proc/self/ns/pid", &ns), 0);
    const unsigned ownNs = static_cast<unsigned>(ns.st_ino);
    const pid_t alive = fork();
    ASSERT_GE(alive, 0);
    if (alive == 0) {
        pause();
        _exit(0);
    }
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    auto fifo = [](unsigned long pid, unsigned n) {
        char suffix[32];
        snprintf(suffix, sizeof(suffix), n != 0 ? "_%08lx_%08x" : "_%08lx", pid, n);
        return UserFolder() + "/" + kBase + suffix;
    };
    struct Planted {
        std::string path;
        bool listened;  // held open for reading here, as its process would
        bool stays;
    };
    const Planted planted[] = {
        {fifo(alive, ownNs), false, true},          // a live process of this namespace
        {fifo(gone, ownNs), false, false},          // one that ended
        {fifo(0x1234, ownNs + 1), true, true},     // another namespace's, listened on
        {fifo(0x1235, ownNs + 1), false, false},   // another namespace's, nobody listens
        {fifo(0x1236, 0), true, true},              // untagged, listened on
        {fifo(0x1237, 0), false, false},            // untagged, nobody listens
    };
    std::vector<int> readers;
    for (const Planted& p : planted) {
        ASSERT_EQ(mkfifo(p.path.c_str(), 0600), 0) << p.path;
        if (p.listened) readers.push_back(open(p.path.c_str(), O_RDWR | O_NONBLOCK));
    }
    {
        CProcessNotify notify;
        ASSERT_EQ(notify.CProcessNotify_proc_init(kBase), 0);
        int64_t live = -1;
        ASSERT_EQ(notify.CleanDeadProcesses(&live), 0);  // nobody registered in this table
        EXPECT_EQ(live, 0);
    }
    for (const Planted& p : planted)
        EXPECT_EQ(access(p.path.c_str(), F_OK) == 0, p.stays) << p.path;
    for (int fd : readers) close(fd);
    kill(alive, SIGKILL);
    waitpid(alive, nullptr, 0);
    ClearFifoFolders();
}
}  // namespace
