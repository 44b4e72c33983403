// The user's processes on the module stay on one set of System V keys, whatever another user
// does with the keys the system shows and whatever becomes of the user's key file meanwhile:
// another user who noted the keys and takes them once the user's processes have ended does not
// stop the user's next start, which moves to new keys that the processes after it share; a key
// file changed while a process runs leaves every later process on that process's keys, or
// refused with the reason in the log, and no object the processes made is lost.
//
// A program of its own: this process never derives a key, so it never counts as a process of
// the user that still uses the keys.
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
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/ModuleConfig.h"
#include "runtime/UserIpcSecret.h"
#include "runtime/pkcs11.h"
#include "tests/common/PrivateUserFolder.h"
#include "tests/common/ProcessChild.h"

namespace {

using slottest::Ask;
using slottest::Child;

constexpr uint32_t kLoc1 = 0x14200000;
constexpr uid_t kOtherUid = 4321;

struct Listed {
    std::vector<int32_t> semaphores, segments;
};

// The keys of one user's objects in one of the system's lists (/proc/sysvipc/sem or shm), which
// every user may read: the columns are found by their names in the header line.
std::vector<int32_t> KeysOfUser(const char* list, uid_t uid) {
    std::ifstream in(list);
    std::string header;
    std::getline(in, header);
    std::istringstream names(header);
    int keyColumn = -1, uidColumn = -1, column = 0;
    for (std::string name; names >> name; ++column) {
        if (name == "key") keyColumn = column;
        if (name == "uid") uidColumn = column;
    }
    std::vector<int32_t> keys;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        if (keyColumn < 0 || uidColumn < 0 || fields.size() <= static_cast<size_t>(uidColumn) ||
            fields.size() <= static_cast<size_t>(keyColumn)) {
            continue;
        }
        if (std::stoul(fields[uidColumn]) == uid)
            keys.push_back(static_cast<int32_t>(std::stol(fields[keyColumn])));
    }
    return keys;
}

Listed ObjectsOf(uid_t uid) {
    return {KeysOfUser("/proc/sysvipc/sem", uid), KeysOfUser("/proc/sysvipc/shm", uid)};
}

// Another user, forked from this process: notes the first user's keys when made, and takes
// every one of them that is free when told to (owner-only objects of its own).
class OtherUser {
public:
    explicit OtherUser(uid_t victim) {
        int down[2], up[2];
        if (pipe(down) != 0 || pipe(up) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(down[1]);
            close(up[0]);
            if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
            const Listed noted = ObjectsOf(victim);
            Tell(up[1], std::to_string(noted.semaphores.size() + noted.segments.size()));
            char go;
            if (read(down[0], &go, 1) != 1) _exit(3);
            int taken = 0;
            for (int32_t key : noted.semaphores) taken += semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0;
            for (int32_t key : noted.segments) taken += shmget(key, 4096, IPC_CREAT | IPC_EXCL | 0600) >= 0;
            Tell(up[1], std::to_string(taken));
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        m_go = down[1];
        m_answers = up[0];
    }
    ~OtherUser() {
        if (m_go >= 0) close(m_go);
        if (m_answers >= 0) close(m_answers);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    // How many keys it noted; -1 where it could not become the other user.
    int Noted() { return Answer(); }
    // How many keys it took.
    int Take() {
        if (write(m_go, "g", 1) != 1) return -1;
        return Answer();
    }

private:
    static void Tell(int fd, const std::string& text) {
        const std::string line = text + "\n";
        if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(4);
    }
    int Answer() {
        std::string text;
        char c;
        while (read(m_answers, &c, 1) == 1 && c != '\n') text += c;
        return text.empty() ? -1 : std::stoi(text);
    }

    pid_t m_pid = -1;
    int m_go = -1, m_answers = -1;
};

std::string ReadLog() {
    std::ifstream in(GetModuleConfig().logFile);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class IpcKeyMoveTest : public ::testing::Test {
protected:
    slottest::VirtualBus bus{VTOKEN_PROGRAM};

    void SetUp() override {
        m_folder = hmtest::PrivateUserFolder();
        if (m_folder.empty()) GTEST_SKIP() << "the home folder is not the namespace's own";
        bus.Serve("/tmp/hmkeymove.XXXXXX", {kLoc1});
    }
    std::unique_ptr<Child> Module() { return slottest::StartModuleProbe(MODULE_PROBE, MODULE_PATH); }
    void Quit(std::unique_ptr<Child>& c) {
        c->Send("quit");
        EXPECT_EQ(c->Wait(), 0);
        c.reset();
    }
    // The data objects on the token, as a fresh process reads them from it.
    std::string CountOnToken() {
        auto counter = Module();
        const std::string counts = Ask(*counter, "countdata 1 1");
        Quit(counter);
        return counts;
    }
    std::string KeyFile() const { return m_folder + "/" + UserIpcSecret::kFileName; }

    std::string m_folder;
};

}  // namespace

TEST_F(IpcKeyMoveTest, AnotherUserWhoNotedTheKeysDoesNotStopTheNextStart) {
    const uid_t victim = geteuid();
    {
        auto a = Module();
        auto b = Module();
        ASSERT_EQ(Ask(*a, "mkdata 1 before-the-move"), "created 0");
        EXPECT_EQ(Ask(*b, "finddata 1 before-the-move"), "found slot one data");

        OtherUser other(victim);
        const int noted = other.Noted();
        if (noted < 0) GTEST_SKIP() << "no second user here (becoming one needs a real root)";
        ASSERT_GT(noted, 0) << "the system lists no object of the user";
        Quit(a);
        Quit(b);
        // What went with the last process is free again: the other user takes it.
        ASSERT_GT(other.Take(), 0) << "no key of the user was free";
    }
    const Listed taken = ObjectsOf(kOtherUid);
    ASSERT_FALSE(taken.segments.empty()) << "the shared segments went with the last process";

    unlink(GetModuleConfig().logFile);
    auto c = Module();
    EXPECT_EQ(Ask(*c, "list"), "slots 1:1");
    EXPECT_EQ(Ask(*c, "finddata 1 before-the-move"), "found slot one data");
    const std::string log = ReadLog();
    EXPECT_NE(log.find("a new value in \"" + KeyFile() + "\""), std::string::npos) << log;
    EXPECT_EQ(log.find("refusing "), std::string::npos) << log;

    // The processes after it share its keys: one slot table, one process table, one mirror.
    auto d = Module();
    ASSERT_EQ(Ask(*d, "startex"), "ok");
    d->Send("waitex");
    ASSERT_EQ(Ask(*c, "mkdata 1 after-the-move"), "created 0");
    EXPECT_EQ(d->ReadLine(5000).rfind("eventex 0 1 ", 0), 0u) << "the processes do not meet";
    EXPECT_EQ(Ask(*d, "finddata 1 after-the-move"), "found slot one data");
    Quit(c);
    Quit(d);
    EXPECT_EQ(CountOnToken(), "counts 2 2 ok");

    // The user left the other user's objects alone, and no longer needs a move.
    const Listed still = ObjectsOf(kOtherUid);
    EXPECT_EQ(still.semaphores, taken.semaphores);
    EXPECT_EQ(still.segments, taken.segments);
    unlink(GetModuleConfig().logFile);
    auto e = Module();
    EXPECT_EQ(Ask(*e, "finddata 1 after-the-move"), "found slot one data");
    Quit(e);
    EXPECT_EQ(ReadLog().find("a new value"), std::string::npos) << ReadLog();
}

// A process makes objects while its key file changes, and a second process starts meanwhile
// and makes objects too: both on one set of keys, or the second one refused with the reason;
// every object either made is on the token.
TEST_F(IpcKeyMoveTest, AKeyFileChangedWhileAProcessRunsLosesNoObject) {
    struct Case {
        const char* name;
        std::function<bool()> change;
        const char* refusal;  // null: the second process shares the first one's keys
    };
    const std::string value = [this] {
        auto first = Module();  // makes the user's value
        Quit(first);
        std::ifstream in(KeyFile());
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }();
    ASSERT_EQ(value.size(), UserIpcSecret::kSize);
    auto restore = [&] {
        unlink(KeyFile().c_str());
        std::ofstream(KeyFile()) << value;
        return chmod(KeyFile().c_str(), 0600) == 0 && chmod(m_folder.c_str(), 0700) == 0;
    };
    const Case cases[] = {
        {"made readable by others", [&] { return chmod(KeyFile().c_str(), 0644) == 0; }, nullptr},
        {"restored with another mode",
         [&] {
             const std::string copy = m_folder + "/restored";
             std::ofstream(copy) << value;
             return chmod(copy.c_str(), 0640) == 0 && rename(copy.c_str(), KeyFile().c_str()) == 0;
         },
         nullptr},
        {"made writable by the group", [&] { return chmod(KeyFile().c_str(), 0660) == 0; },
         "mode 660"},
        {"removed", [&] { return unlink(KeyFile().c_str()) == 0; }, "is gone while other processes"},
        {"folder opened to others", [&] { return chmod(m_folder.c_str(), 0755) == 0; },
         "mode 755"},
    };
    constexpr int kEach = 3;
    int onToken = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::string(c.name).substr(0, 8);
        auto a = Module();
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(Ask(*a, "mkdata 1 " + tag + "-a" + std::to_string(i)), "created 0");
        }
        ASSERT_TRUE(c.change());
        unlink(GetModuleConfig().logFile);
        Child b({MODULE_PROBE, MODULE_PATH});
        const std::string started = b.ReadLine();
        if (c.refusal != nullptr) {
            EXPECT_EQ(started, "ERR load " + std::to_string(CKR_GENERAL_ERROR));
            const std::string log = ReadLog();
            EXPECT_NE(log.find("no System V keys"), std::string::npos) << log;
            EXPECT_NE(log.find(c.refusal), std::string::npos) << log;
        } else {
            ASSERT_EQ(started, "ready");
        }
        for (int i = 0; i < kEach; ++i) {
            ASSERT_EQ(Ask(*a, "mkdata 1 " + tag + "-b" + std::to_string(i)), "created 0");
            if (started == "ready") {
                ASSERT_EQ(Ask(b, "mkdata 1 " + tag + "-c" + std::to_string(i)), "created 0");
            }
        }
        onToken += started == "ready" ? 3 * kEach : 2 * kEach;
        if (started == "ready") {
            b.Send("quit");
            EXPECT_EQ(b.Wait(), 0);
        }
        Quit(a);
        ASSERT_TRUE(restore());
        EXPECT_EQ(CountOnToken(),
                  "counts " + std::to_string(onToken) + " " + std::to_string(onToken) + " ok");
    }
}
