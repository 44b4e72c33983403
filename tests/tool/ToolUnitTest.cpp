// The tool's rules without a window: PIN strength, field validators, the single-instance
// lock, module loading and the token label text.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QTest>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/loader/ModuleLoader.h"
#include "tests/common/PrivateUserFolder.h"
#include "tool/PinRules.h"
#include "tool/SingleInstance.h"
#include "tool/VZPasswordFormatter.h"
#include "tool/VZSlot.h"

namespace {

TEST(PinRules, Table) {
    struct Case {
        const char* pin;
        int intensity;
    };
    const Case cases[] = {
        {"112233", -6},  // three pairs
        {"121233", 0},   // pairs at (0,1) do not hold
        {"123456", -7},  {"654321", -7}, {"abcdef", -7},
        {"121212", -5},  {"111111", -6},  // one digit repeated: pairs come first
        {"1111111", -5},                  // odd length: no pairs
        {"730518", 0},   {"246813", 0},  {"a1b2c3", 0},
        {"123457", 0},                    // almost sequential
    };
    for (const Case& c : cases)
        EXPECT_EQ(hm::IntensityCheck(c.pin, std::strlen(c.pin)), c.intensity) << c.pin;
    EXPECT_TRUE(hm::IsSequentialPwd("7", 1));
    EXPECT_FALSE(hm::IsDuplicatedPwd("11223", 5));
    EXPECT_TRUE(hm::IsLessThreeDiffPwd("1212", 4));
    EXPECT_FALSE(hm::IsLessThreeDiffPwd("1213", 4));
}

class ValidatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "tool_unit_test";
        static char* argv[] = {name, nullptr};
        // Kept to process end: Qt's own statics must not outlive it.
        static QApplication* app = new QApplication(argc, argv);
        (void)app;
    }
};

// What one edit (the whole text typed at once) gives: accepted or not, and the last length
// signal (+1 meet, -1 not met, 0 none).
struct Edit {
    QValidator::State state;
    int signal;
    QString error;
};

Edit EditOf(hm::LengthValidator& v, const QString& text) {
    int last = 0;
    auto a = QObject::connect(&v, &hm::LengthValidator::lengthMeet, [&] { last = 1; });
    auto b = QObject::connect(&v, &hm::LengthValidator::lengthNotMeet, [&] { last = -1; });
    QString input = text;
    int pos = input.size();
    const QValidator::State state = v.validate(input, pos);
    QObject::disconnect(a);
    QObject::disconnect(b);
    return {state, last, v.errorText()};
}

TEST_F(ValidatorTest, PasswordFormatterTable) {
    hm::VZPasswordFormatter pin(nullptr);
    struct Case {
        const char* text;
        QValidator::State state;
        int signal;
        const char* error;
    };
    const QValidator::State ok = QValidator::Acceptable, no = QValidator::Invalid;
    const Case cases[] = {
        {"", ok, 0, ""},
        {"12345", ok, -1, ""},
        {"123456", ok, 1, ""},
        {"1234567890abcdef", ok, 1, ""},  // 16
        {"1234567890abcdefg", no, 0, ""},  // 17: refused before any signal
        {"1234 56", no, 1, "不是数字和字母"},  // length signal even when refused
        {"12.4", no, -1, "不是数字和字母"},
        {"123456é", no, 1, "不是数字和字母"},
    };
    for (const Case& c : cases) {
        const Edit e = EditOf(pin, QString::fromUtf8(c.text));
        EXPECT_EQ(e.state, c.state) << c.text;
        EXPECT_EQ(e.signal, c.signal) << c.text;
        if (e.state == ok || c.signal != 0) {
            EXPECT_EQ(e.error, QString::fromUtf8(c.error)) << c.text;
        }
    }
}

TEST_F(ValidatorTest, NameFormatterTable) {
    hm::VZNameFormatter name(nullptr);
    name.setMinmumLength(4);
    name.setMaxmumLength(32);
    EXPECT_EQ(EditOf(name, "abc").signal, -1);
    EXPECT_EQ(EditOf(name, "a b!").signal, 1);
    EXPECT_EQ(EditOf(name, "a b!").state, QValidator::Acceptable);
    EXPECT_EQ(EditOf(name, QString(32, 'x')).state, QValidator::Acceptable);
    EXPECT_EQ(EditOf(name, QString(33, 'x')).state, QValidator::Invalid);
    EXPECT_EQ(EditOf(name, QString::fromUtf8("一二三四")).signal, 1);  // at least 4 characters
    // At most the token label's 32 bytes: ten Chinese characters are 30 bytes, eleven 33.
    EXPECT_EQ(EditOf(name, QString::fromUtf8("一二三四五六七八九十")).state, QValidator::Acceptable);
    EXPECT_EQ(EditOf(name, QString::fromUtf8("一二三四五六七八九十百")).state, QValidator::Invalid);
    EXPECT_EQ(EditOf(name, QString::fromUtf8("一二三四五六七八九十ab")).state,
              QValidator::Acceptable);  // 32 bytes
    EXPECT_EQ(EditOf(name, QString::fromUtf8("一二三四五六七八九十abc")).state,
              QValidator::Invalid);
}

TEST_F(ValidatorTest, FieldRefusesSeventeenthCharacter) {
    QLineEdit field;
    hm::VZPasswordFormatter pin(&field);
    field.setValidator(&pin);
    QTest::keyClicks(&field, "1234567890abcdefXY");
    EXPECT_EQ(field.text(), "1234567890abcdef");
}

// ---- single instance -----------------------------------------------------------------------

class LockTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/hm-lock-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/HollowmereTool.lock";
    }
    void TearDown() override {
        unlink(path.c_str());
        rmdir(dir.c_str());
    }

    // CheckSingleOn in a child process; its state, read back through a pipe in time. What the
    // child wrote to standard error goes to `err`.
    int InChild(std::string* err = nullptr) {
        int fds[2], errFds[2];
        if (pipe(fds) != 0 || pipe(errFds) != 0) return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            close(errFds[0]);
            dup2(errFds[1], 2);
            const char state = static_cast<char>(hm::CheckSingleOn(path));
            if (write(fds[1], &state, 1) != 1) _exit(3);
            _exit(0);
        }
        close(fds[1]);
        close(errFds[1]);
        pollfd p{fds[0], POLLIN, 0};
        char state = -1;
        if (poll(&p, 1, 10000) != 1 || read(fds[0], &state, 1) != 1) {
            state = -1;
            kill(pid, SIGKILL);  // hangs: no answer in time
        }
        close(fds[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(errFds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(errFds[0]);
        if (err != nullptr) *err = text;
        return state;
    }

    // Read in a child: closing any descriptor of the file in this process would drop this
    // process's lock on it.
    std::string Content() {
        int fds[2];
        if (pipe(fds) != 0) return {};
        const pid_t pid = fork();
        if (pid == 0) {
            close(fds[0]);
            std::ifstream in(path);
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            _exit(write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
        }
        close(fds[1]);
        std::string text;
        char buf[64];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        close(fds[0]);
        waitpid(pid, nullptr, 0);
        return text;
    }

    std::string dir, path;
};

TEST_F(LockTest, SecondProcessIsRefusedAndFirstKeepsItsId) {
    EXPECT_EQ(InChild(), 0);  // ended: a stale file does not block
    std::ofstream(path) << "99999\n";
    chmod(path.c_str(), 0600);
    ASSERT_EQ(hm::CheckSingleOn(path), hm::SingleState::Owner);
    const std::string mine = std::to_string(getpid()) + "\n";
    EXPECT_EQ(Content(), mine);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(InChild(), 1);
    EXPECT_EQ(Content(), mine);
}

// Each refused object is named in the tool's log: what it is and whose.
TEST_F(LockTest, RefusedFiles) {
    const std::string target = dir + "/target";
    std::ofstream(target) << "keep\n";
    struct Case {
        const char* name;
        std::function<bool()> plant;
        const char* reason;
    };
    const Case cases[] = {
        {"a link, not followed", [&] { return symlink(target.c_str(), path.c_str()) == 0; },
         "a symbolic link of uid 0"},
        {"a hard link to another file", [&] { return link(target.c_str(), path.c_str()) == 0; },
         "a file of uid 0 (root), mode 644, 2 links"},
        {"a file of another user",
         [&] {
             std::ofstream(path) << "1\n";
             return chown(path.c_str(), 12345, 12345) == 0;
         },
         "a file of uid 12345"},
        {"a folder", [&] { return mkdir(path.c_str(), 0700) == 0; }, "a folder of uid 0"},
        {"a FIFO without a reader", [&] { return mkfifo(path.c_str(), 0666) == 0; },
         "a FIFO of uid 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.plant());
        std::string err;
        EXPECT_EQ(InChild(&err), 2);
        EXPECT_NE(err.find("lock file \"" + path + "\" refused: " + c.reason), std::string::npos)
            << err;
        if (unlink(path.c_str()) != 0) rmdir(path.c_str());
    }
    std::ifstream in(target);
    std::string kept;
    std::getline(in, kept);
    EXPECT_EQ(kept, "keep");
    unlink(target.c_str());

    // A planted FIFO with a reader: refused at once, not waited on.
    ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
    const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    EXPECT_EQ(InChild(), 2) << "with a reader";
    close(reader);
    unlink(path.c_str());
}

// ---- module loading --------------------------------------------------------------------------

// The tool started on `module` with `env`; its exit status, or -1 after the deadline.
int RunTool(const std::string& module, const std::vector<std::string>& env) {
    const pid_t pid = fork();
    if (pid == 0) {
        unsetenv("XDG_RUNTIME_DIR");
        setenv("HOLLOWMERE_MODULE", module.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        execl(TOOL_PATH, TOOL_PATH, static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 300; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        poll(nullptr, 0, 100);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(ModuleLoading, FailuresEndTheToolWithStatusZero) {
    struct Case {
        const char* name;
        std::string module;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {"missing", "/nonexistent/libHollowmere.so", {}},
        {"no function list", FAKEP11_NOLIST_PATH, {}},
        {"refuses C_Initialize", FAKEP11_PATH, {"FAKEP11_INIT_RV=0x5"}},
        {"no auxiliary list", FAKEP11_NOAUX_PATH, {}},
        {"auxiliary list fails", FAKEP11_PATH, {"FAKEP11_AUX_RV=0x7"}},
    };
    for (const Case& c : cases) {
        char dir[] = "/tmp/hm-xdg-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        std::vector<std::string> env = c.env;
        env.push_back(std::string("XDG_RUNTIME_DIR=") + dir);
        EXPECT_EQ(RunTool(c.module, env), 0) << c.name;
        unlink((std::string(dir) + "/HollowmereTool.lock").c_str());
        rmdir(dir);
    }
}

// Without a runtime folder of the user's own the lock is in the user's own folder: a lock file
// that another user made first in /tmp no longer keeps the tool from starting. Where the user has no folder of
// their own, the /tmp file is used and refused, as before.
TEST(SingleInstance, AnotherUsersLockFileInTmpNoLongerStopsTheTool) {
    const std::string folder = hmtest::PrivateUserFolder();
    if (folder.empty()) GTEST_SKIP() << "the home folder is not the namespace's own";
    const std::string planted = "/tmp/HollowmereTool-" + std::to_string(geteuid()) + ".lock";
    std::ofstream(planted) << "1\n";
    ASSERT_EQ(chown(planted.c_str(), 12345, 12345), 0);

    // Past the lock, the fake module refuses C_Initialize: the tool ends with status 0.
    EXPECT_EQ(RunTool(FAKEP11_PATH, {"FAKEP11_INIT_RV=0x5"}), 0);
    // A runtime folder that others may write (/tmp) is passed over for the user's own folder.
    const std::string shared = "/tmp/HollowmereTool.lock";
    std::ofstream(shared) << "1\n";
    ASSERT_EQ(chmod(shared.c_str(), 0666), 0);
    ASSERT_EQ(chown(shared.c_str(), 12345, 12345), 0);
    EXPECT_EQ(RunTool(FAKEP11_PATH, {"FAKEP11_INIT_RV=0x5", "XDG_RUNTIME_DIR=/tmp"}), 0);
    unlink(shared.c_str());
    struct stat st {};
    ASSERT_EQ(lstat((folder + "/HollowmereTool.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::filesystem::remove_all(folder);
    std::ofstream(folder) << "not a folder\n";
    EXPECT_EQ(RunTool(FAKEP11_PATH, {"FAKEP11_INIT_RV=0x5"}), 1) << "the planted file was used";
    unlink(folder.c_str());
    unlink(planted.c_str());
}

TEST(ModuleLoading, LoaderStatesAndPath) {
    struct Case {
        std::string module;
        hmplat::LoadStatus status;
    };
    const Case cases[] = {
        {"/nonexistent/libHollowmere.so", hmplat::LoadStatus::LibraryMissing},
        {FAKEP11_NOLIST_PATH, hmplat::LoadStatus::NoFunctionList},
        {FAKEP11_NOAUX_PATH, hmplat::LoadStatus::NoAuxiliaryList},
    };
    for (const Case& c : cases) {
        hmplat::ModuleLoader loader;
        EXPECT_EQ(loader.Load(c.module), c.status) << c.module;
        EXPECT_EQ(loader.Auxiliary(), nullptr);
    }
    unsetenv("HOLLOWMERE_MODULE");
    EXPECT_EQ(hmplat::ModuleLoader::ModulePath(), "/usr/local/lib/libHollowmere.so");
    setenv("HOLLOWMERE_MODULE", "/opt/x/libHollowmere.so", 1);
    EXPECT_EQ(hmplat::ModuleLoader::ModulePath(), "/opt/x/libHollowmere.so");
    unsetenv("HOLLOWMERE_MODULE");
}

TEST(TokenLabel, TrailingBlanksAndNulsGoTwoWordsStay) {
    CK_UTF8CHAR label[32];
    std::memset(label, ' ', sizeof label);
    std::memcpy(label, "Bank Key", 8);
    label[9] = '\0';
    EXPECT_EQ(hm::VZSlot::TrimmedText(label, sizeof label), "Bank Key");
    std::memset(label, ' ', sizeof label);
    EXPECT_EQ(hm::VZSlot::TrimmedText(label, sizeof label), "");
}

}  // namespace
