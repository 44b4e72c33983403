// The user's processes on the module stay on one set of System V keys, whatever another user
// does with the keys the system shows and whatever becomes of the user's folder meanwhile:
// another user who noted the keys and takes them once the user's processes have ended does not
// stop the user's next start, which moves to new keys that the processes after it share and
// leaves none of the old keys' objects behind; a folder removed, moved or changed while a
// process runs leaves every later process on that process's keys, or refused with the reason
// in the log, and no object the processes made is lost; a home that cannot be used safely gives
// every process the keys of the names alone.
//
// A program of its own: this process never derives a key, so it never counts as a process of
// the user that still uses the keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/CRC32.h"
#include "runtime/IpcKeyRecord.h"
#include "runtime/IpcNames.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessNotify.h"
#include "runtime/UserFolder.h"
#include "runtime/UserIpcSecret.h"
#include "runtime/pkcs11.h"
#include "tests/common/PrivateUserFolder.h"
#include "tests/common/ProcessChild.h"
#include "tests/slot/OtherUser.h"
#include "tests/common/UserSession.h"

namespace {

using slottest::Ask;
using slottest::Child;

constexpr uint32_t kLoc1 = 0x14200000;
constexpr uid_t kOtherUid = 4321;

using slottest::Listed;
using slottest::ObjectsOf;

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
    void KeysTakenAfterTheEndDoNotStopTheNextStart(const std::string& spoilWith);

    std::string m_folder;
};

// What happens to the user's folder or home, or beside the user's processes: applied by
// `change` (false: it cannot be done here, for the reason `skip` gives), while a process of the
// user writes and signs or before any starts (`prepare` before that process starts).
struct FolderCase {
    const char* name;
    bool whileRunning;
    std::function<bool(const std::string& folder)> change;
    // Without a runtime folder (with one too, for a row that needs one): the second process
    // does not start, with this in the log; null: it shares the first one's keys.
    const char* refusal = nullptr;
    // Null, or a line the second process's start logs: with a runtime folder only the names'
    // warning, as a newcomer there takes the running processes' decision without the notes.
    const char* logged = nullptr;
    const char* skip = nullptr;     // why `change` may be impossible here
    std::function<bool(const std::string& folder)> prepare = nullptr;
    // Without a runtime folder the processes part, as the README says: the row needs one.
    bool needsRuntimeFolder = false;
    // Something else runs beside the user's processes from the change on. With
    // kFirstOfThePreviousBuild the first process looks like one of the build before (an entry
    // without a PID namespace, not counted by the kernel) and the second starts in another PID
    // namespace.
    enum Beside {
        kNothing,
        kProcessInAnotherPidNamespace,
        kOlderBuildHoldsItsLock,
        kFirstOfThePreviousBuild,
    } beside = kNothing;
};

void PrintTo(const FolderCase& c, std::ostream* out) { *out << c.name; }

std::string HomeOf(const std::string& folder) { return folder.substr(0, folder.rfind('/')); }
std::string RecordOf(const std::string& folder) { return folder + "/" + IpcKeyRecord::kFileName; }
std::string ValueOf(const std::string& folder) { return folder + "/" + UserIpcSecret::kFileName; }
std::string LockOf(const std::string& folder) { return folder + UserIpcSecret::kLockSuffix; }
std::string CopyOf(const std::string& path) { return path + ".copy"; }

bool WriteBytes(const std::string& path, const std::string& bytes, mode_t mode) {
    const std::string temporary = path + ".new";
    std::ofstream(temporary) << bytes;
    return chmod(temporary.c_str(), mode) == 0 && rename(temporary.c_str(), path.c_str()) == 0;
}

std::string ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

bool ChangeHome(const std::string& folder, mode_t mode) {
    return chmod(HomeOf(folder).c_str(), mode) == 0;
}

// The copy of the folder and its lock that the fixture took before the user's keys moved,
// put back over the current ones: written into them as `cp` does, or renamed over them as
// `rsync` does.
bool RestoreCopy(const std::string& folder, bool inPlace) {
    for (const std::string& path : {ValueOf(folder), RecordOf(folder), LockOf(folder)}) {
        const std::string bytes = ReadBytes(CopyOf(path));
        if (inPlace) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << bytes;
            if (!out) return false;
        } else if (!WriteBytes(path, bytes, 0600)) {
            return false;
        }
    }
    return true;
}

// Removes the segment of the user's process table, found by its key under the value in the
// folder, as `ipcrm` would: the processes attached to it keep it, newcomers make another.
bool RemoveProcessTable(const std::string& folder) {
    const std::string value = ReadBytes(ValueOf(folder));
    if (value.size() != UserIpcSecret::kSize) return false;
    const int32_t key =
        MakeKeyedIpcKey(IpcNames::Make(IpcNames::kProcessNotify) + "_shm", geteuid(),
                        reinterpret_cast<const uint8_t*>(value.data()));
    const int id = shmget(key, 0, 0600);
    return id >= 0 && shmctl(id, IPC_RMID, nullptr) == 0;
}

std::string RuntimeValueOf() {
    return UserFolder::RuntimePath() + "/" + UserIpcSecret::kRuntimeFileName;
}

// The key of `name`'s object under the value in the folder.
int32_t KeyUnderValue(const std::string& folder, const std::string& name) {
    const std::string value = ReadBytes(ValueOf(folder));
    if (value.size() != UserIpcSecret::kSize) return -1;
    return MakeKeyedIpcKey(name, geteuid(), reinterpret_cast<const uint8_t*>(value.data()));
}

// The running processes as the build before left them: table entries without a PID namespace,
// and one process fewer in the kernel's count (which that build did not raise).
bool LikeThePreviousBuild(const std::string& folder) {
    const int table =
        shmget(KeyUnderValue(folder, IpcNames::Make(IpcNames::kProcessNotify) + "_shm"), 0, 0600);
    const int count = semget(KeyUnderValue(folder, IpcNames::Make(IpcNames::kProcessCount)), 0, 0600);
    if (table < 0 || count < 0) return false;
    void* at = shmat(table, nullptr, 0);
    if (at == reinterpret_cast<void*>(-1)) return false;
    ProcessTable* entries = static_cast<ProcessTable*>(at);
    for (uint32_t i = 0; i < entries->count && i < CProcessNotify::kMaxProcesses; ++i) {
        entries->pidNamespaces[i] = 0;
    }
    shmdt(at);
    struct sembuf down = {0, -1, IPC_NOWAIT};
    return semop(count, &down, 1) == 0;
}

// A number of whole keys that are none of the user's.
std::string JunkKeys(size_t count) {
    std::string keys;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t key = 0x51000000u + i;
        keys.append(reinterpret_cast<const char*>(&key), sizeof(key));
    }
    return keys;
}

const char* const kNoOtherUid = "giving a folder to another uid needs a real root";
const char* const kGone = "is gone while other processes of the user still use its value";
const char* const kNamesAlone = "keyed by their names alone";
const char* const kUnusedRecord = "the record of the keys in use cannot be used";
const char* const kUnsafeHome = "other processes of the user still use the keys of the value";
const char* const kOtherLinks = "expected a file of this user with no other link";

const FolderCase kFolderCases[] = {
    {"FolderRemoved", true,
     [](const std::string& f) { return std::filesystem::remove_all(f) > 0; }, kGone},
    {"FolderMoved", true,
     [](const std::string& f) { return rename(f.c_str(), (f + "-moved").c_str()) == 0; }, kGone},
    {"KeyFileRemoved", true, [](const std::string& f) { return unlink(ValueOf(f).c_str()) == 0; },
     kGone},
    {"KeyFileReplaced", true,
     [](const std::string& f) {
         return WriteBytes(ValueOf(f), std::string(UserIpcSecret::kSize, 'r'), 0600);
     },
     "holds another value than the one other processes of the user still use"},
    {"KeyFileMadeReadableByOthers", true,
     [](const std::string& f) { return chmod(ValueOf(f).c_str(), 0644) == 0; }, nullptr,
     "is readable by others"},
    {"KeyFileWritableByTheGroup", true,
     [](const std::string& f) { return chmod(ValueOf(f).c_str(), 0660) == 0; }, "mode 660"},
    {"FolderOpenedToOthers", true, [](const std::string& f) { return chmod(f.c_str(), 0755) == 0; },
     "mode 755"},
    {"RecordGarbage", true,
     [](const std::string& f) { return WriteBytes(RecordOf(f), "abc", 0600); }, nullptr,
     kUnusedRecord},
    {"RecordGarbageBeforeTheStart", false,
     [](const std::string& f) { return WriteBytes(RecordOf(f), "abc", 0600); }},
    {"RecordTooLarge", false,
     [](const std::string& f) {
         return WriteBytes(RecordOf(f), std::string(4 * (IpcKeyRecord::kMaxKeys + 1), 'k'), 0600);
     }},
    {"RecordFull", false,
     [](const std::string& f) { return WriteBytes(RecordOf(f), JunkKeys(IpcKeyRecord::kMaxKeys), 0600); }},
    {"RecordALink", true,
     [](const std::string& f) {
         return unlink(RecordOf(f).c_str()) == 0 && symlink("/tmp/x", RecordOf(f).c_str()) == 0;
     },
     nullptr, kUnusedRecord},
    {"RecordAFolder", true,
     [](const std::string& f) {
         return unlink(RecordOf(f).c_str()) == 0 && mkdir(RecordOf(f).c_str(), 0700) == 0;
     },
     nullptr, kUnusedRecord},
    {"RecordAFolderBeforeTheStart", false,
     [](const std::string& f) {
         return unlink(RecordOf(f).c_str()) == 0 && mkdir(RecordOf(f).c_str(), 0700) == 0;
     }},
    {"Home1777", false, [](const std::string& f) { return ChangeHome(f, 01777); }, nullptr,
     kNamesAlone},
    {"Home0770", false, [](const std::string& f) { return ChangeHome(f, 0770); }, nullptr,
     kNamesAlone},
    {"HomeOfAnotherUser", false,
     [](const std::string& f) { return chown(HomeOf(f).c_str(), kOtherUid, kOtherUid) == 0; },
     nullptr, kNamesAlone, kNoOtherUid},
    {"Home1777WhileRunning", true, [](const std::string& f) { return ChangeHome(f, 01777); },
     kUnsafeHome},
    // The user follows the warning of a process that started in an unsafe home.
    {"Home1777Then0700WhileRunning", true, [](const std::string& f) { return ChangeHome(f, 0700); },
     nullptr, kNamesAlone, nullptr, [](const std::string& f) { return ChangeHome(f, 01777); }},
    {"Home1777Then0755WhileRunning", true, [](const std::string& f) { return ChangeHome(f, 0755); },
     nullptr, kNamesAlone, nullptr, [](const std::string& f) { return ChangeHome(f, 01777); }},
    {"FolderAndLockRemoved", true,
     [](const std::string& f) {
         return std::filesystem::remove_all(f) > 0 && unlink(LockOf(f).c_str()) == 0;
     },
     nullptr, nullptr, nullptr, nullptr, true},
    {"OlderCopyRestoredInPlace", true, [](const std::string& f) { return RestoreCopy(f, true); },
     nullptr, nullptr, nullptr, nullptr, true},
    {"OlderCopyRestoredByRename", true, [](const std::string& f) { return RestoreCopy(f, false); },
     nullptr, nullptr, nullptr, nullptr, true},
    {"LockRemovedWithAnUnusableRecord", true,
     [](const std::string& f) {
         return WriteBytes(RecordOf(f), "abc", 0600) && unlink(LockOf(f).c_str()) == 0;
     }},
    {"LockRemovedWithAKeyFileReadableByOthers", true,
     [](const std::string& f) {
         return chmod(ValueOf(f).c_str(), 0644) == 0 && unlink(LockOf(f).c_str()) == 0;
     }},
    // A member of the home's group puts another lock file in place.
    {"Home0770AndTheLockSwapped", true,
     [](const std::string& f) { return ChangeHome(f, 0770) && WriteBytes(LockOf(f), "", 0600); },
     nullptr, nullptr, nullptr, nullptr, true},
    {"InAnotherPidNamespace", true, [](const std::string&) { return true; }, nullptr, nullptr,
     nullptr, nullptr, false, FolderCase::kProcessInAnotherPidNamespace},
    // The process table removed (ipcrm) while a process runs: the kernel still counts it.
    {"ProcessTableRemoved", true, [](const std::string& f) { return RemoveProcessTable(f); }},
    // Without a runtime folder nothing tells the value any more, but the kernel still counts
    // the running process on the recorded keys: nothing of it is removed.
    {"KeyFileAndLockRemoved", true,
     [](const std::string& f) {
         return unlink(ValueOf(f).c_str()) == 0 && unlink(LockOf(f).c_str()) == 0;
     },
     kGone},
    // The home lock's fingerprint names the value in use: the runtime folder's is taken only
    // where it matches, and made again from the home folder's where it is gone.
    {"RuntimeValueReplaced", true,
     [](const std::string&) {
         return WriteBytes(RuntimeValueOf(), std::string(UserIpcSecret::kSize, 'x'), 0600);
     },
     nullptr, nullptr, nullptr, nullptr, true},
    // Neither names the value in use: no start, rather than another value.
    {"RuntimeValueAndKeyFileReplaced", true,
     [](const std::string& f) {
         return WriteBytes(RuntimeValueOf(), std::string(UserIpcSecret::kSize, 'x'), 0600) &&
                WriteBytes(ValueOf(f), std::string(UserIpcSecret::kSize, 'y'), 0600);
     },
     "does not hold that one either", nullptr, nullptr, nullptr, true},
    {"RuntimeValueRemoved", true, [](const std::string&) { return unlink(RuntimeValueOf().c_str()) == 0; },
     nullptr, nullptr, nullptr, nullptr, true},
    // The user's own runtime file that cannot be used is put right as a removed one is.
    {"RuntimeValueCutShort", true,
     [](const std::string&) { return truncate(RuntimeValueOf().c_str(), 7) == 0; }, nullptr,
     nullptr, nullptr, nullptr, true},
    {"RuntimeValueGrownLong", true,
     [](const std::string&) {
         return WriteBytes(RuntimeValueOf(), ReadBytes(RuntimeValueOf()) + std::string(24, 'g'), 0600);
     },
     nullptr, nullptr, nullptr, nullptr, true},
    {"RuntimeValueALink", true,
     [](const std::string& f) {
         return unlink(RuntimeValueOf().c_str()) == 0 &&
                symlink(ValueOf(f).c_str(), RuntimeValueOf().c_str()) == 0;
     },
     nullptr, nullptr, nullptr, nullptr, true},
    {"RuntimeValueAFolder", true,
     [](const std::string&) {
         return unlink(RuntimeValueOf().c_str()) == 0 && mkdir(RuntimeValueOf().c_str(), 0700) == 0;
     },
     nullptr, nullptr, nullptr, nullptr, true},
    // Nor does the home folder's copy name the value in use: no start, rather than another value.
    {"RuntimeValueCutShortAndKeyFileReplaced", true,
     [](const std::string& f) {
         return truncate(RuntimeValueOf().c_str(), 7) == 0 &&
                WriteBytes(ValueOf(f), std::string(UserIpcSecret::kSize, 'y'), 0600);
     },
     "is not the value the fingerprint in", nullptr, nullptr, nullptr, true},
    // The user links the lock to a file of its own: that file is never written.
    {"LockHardLinkedToAnotherFile", true,
     [](const std::string& f) {
         const std::string other = HomeOf(f) + "/notes";
         return WriteBytes(other, "the user's own notes\n", 0600) && unlink(LockOf(f).c_str()) == 0 &&
                link(other.c_str(), LockOf(f).c_str()) == 0;
     },
     kOtherLinks},
    {"FirstOfThePreviousBuildInAnotherPidNamespace", true,
     [](const std::string& f) { return LikeThePreviousBuild(f); }, nullptr, nullptr, nullptr,
     nullptr, false, FolderCase::kFirstOfThePreviousBuild},
    // A reason to move while a process of the build before holds its lock inside the folder.
    {"OlderBuildHoldsItsLock", false,
     [](const std::string& f) { return chmod(ValueOf(f).c_str(), 0644) == 0; }, nullptr, nullptr,
     nullptr, nullptr, false, FolderCase::kOlderBuildHoldsItsLock},
};

// Each move to a new value removes the old value's objects that no process uses: the user's
// objects stay those of one value.
TEST_F(IpcKeyMoveTest, AMoveToNewKeysLeavesNoObjectsOfTheOldOnesBehind) {
    auto own = [] {
        const Listed listed = ObjectsOf(geteuid());
        return listed.semaphores.size() + listed.segments.size();
    };
    size_t left = 0;
    for (int move = 0; move < 4; ++move) {
        SCOPED_TRACE("move " + std::to_string(move));
        if (move > 0) {
            ASSERT_EQ(chmod(KeyFile().c_str(), 0644), 0);  // the next start moves
        }
        unlink(GetModuleConfig().logFile);
        auto p = Module();
        ASSERT_EQ(Ask(*p, "mkdata 1 move-" + std::to_string(move)), "created 0");
        Quit(p);
        if (move == 0) {
            left = own();
            ASSERT_GT(left, 0u) << "no object of the user outlasts its processes";
            continue;
        }
        EXPECT_NE(ReadLog().find("a new value in"), std::string::npos) << ReadLog();
        EXPECT_EQ(own(), left);
    }
    EXPECT_EQ(CountOnToken(), "counts 4 4 ok");
}

// Processes of the user make token objects and sign, the first before and after the change,
// the others after it: every create that answered CKR_OK is on the token afterwards, and every
// signature the token made was with the key its caller chose. Each case runs with the user's
// runtime folder, as on a desktop, and without one.
class FolderChangeTest : public IpcKeyMoveTest,
                         public ::testing::WithParamInterface<std::tuple<FolderCase, bool>> {
protected:
    void SetUp() override {
        IpcKeyMoveTest::SetUp();
        if (IsSkipped()) return;
        const std::string runtime = UserFolder::RuntimePath();
        if (std::get<1>(GetParam())) {
            mkdir(runtime.c_str(), 0700);  // as a login manager makes it
            if (!UserFolder::IsOwnPrivateFolder(runtime)) GTEST_SKIP() << "no runtime folder here";
        } else if (access(runtime.c_str(), F_OK) == 0 && rmdir(runtime.c_str()) != 0) {
            GTEST_SKIP() << "cannot take the runtime folder away here";
        }
        ASSERT_EQ(stat(HomeOf(m_folder).c_str(), &m_home), 0);
        auto first = Module();  // makes the user's value and record
        ASSERT_EQ(Ask(*first, "mkdata 1 made-before"), "created 0");
        Quit(first);
        m_made = 1;
        if (std::string(Case().name).rfind("OlderCopy", 0) == 0) {
            // A copy of the folder and the lock, then a move to another value.
            for (const std::string& path : {ValueOf(m_folder), RecordOf(m_folder), LockOf(m_folder)})
                ASSERT_TRUE(WriteBytes(CopyOf(path), ReadBytes(path), 0600)) << path;
            ASSERT_EQ(chmod(ValueOf(m_folder).c_str(), 0644), 0);
            auto mover = Module();
            Make(*mover, "made-at-the-move");
            Quit(mover);
            ASSERT_NE(ReadBytes(ValueOf(m_folder)), ReadBytes(CopyOf(ValueOf(m_folder))));
        }
    }
    void TearDown() override {
        if (m_olderLock >= 0) close(m_olderLock);
        if (!m_folder.empty()) Restore();
    }
    const FolderCase& Case() const { return std::get<0>(GetParam()); }
    // The home as it was, and the folder and value closed to others again where a change opened
    // them (which stops every start, not only one beside a running process).
    void Restore() {
        chmod(HomeOf(m_folder).c_str(), m_home.st_mode & 07777);
        if (chown(HomeOf(m_folder).c_str(), m_home.st_uid, m_home.st_gid) != 0) {
        }
        chmod(m_folder.c_str(), 0700);
        struct stat st;
        // A lock linked to another file: its name goes, as the log says.
        if (stat(LockOf(m_folder).c_str(), &st) == 0 && st.st_nlink > 1) {
            unlink(LockOf(m_folder).c_str());
        }
        if (stat(ValueOf(m_folder).c_str(), &st) == 0 && (st.st_mode & 022) != 0) {
            chmod(ValueOf(m_folder).c_str(), 0600);
        }
    }
    // A create by `p`: counted when it answered CKR_OK.
    void Make(Child& p, const std::string& label) {
        const std::string answer = Ask(p, "mkdata 1 " + label);
        EXPECT_EQ(answer, "created 0") << label;
        m_made += answer == "created 0";
    }
    // `p` logs in and makes a token key pair: its private key's handle and the token's key id.
    void LogInAndMakeKey(Child& p, const std::string& label, std::string* handle, std::string* id) {
        ASSERT_EQ(Ask(p, "login 1 " + hmtest::TestUserPin()), "login 0");
        std::istringstream words(Ask(p, "genkey " + label));
        std::string word;
        words >> word >> *handle >> *id;
        ASSERT_EQ(word, "key") << label;
    }
    // `p` signs with the handle: counted when it answered CKR_OK.
    bool Sign(Child& p, const std::string& handle) {
        const bool signed_ = Ask(p, "sign " + handle) == "sign 0";
        m_signed += signed_;
        return signed_;
    }
    // What runs beside the user's processes from the change on: false when it cannot run here.
    bool StartBeside(std::string* skip) {
        switch (Case().beside) {
            case FolderCase::kNothing:
            case FolderCase::kFirstOfThePreviousBuild:
                return true;
            case FolderCase::kProcessInAnotherPidNamespace: {
                m_beside = std::make_unique<Child>(
                    std::vector<std::string>{"/usr/bin/unshare", "--pid", "--fork", MODULE_PROBE, MODULE_PATH});
                const std::string started = m_beside->ReadLine();
                if (started.empty()) {
                    *skip = "unshare --pid is refused here";
                    m_beside.reset();
                    return false;
                }
                EXPECT_EQ(started, "ready");
                Make(*m_beside, "beside-0");
                return true;
            }
            case FolderCase::kOlderBuildHoldsItsLock:
                m_olderLock = open((ValueOf(m_folder) + UserIpcSecret::kLockSuffix).c_str(),
                                   O_RDWR | O_CREAT | O_CLOEXEC, 0600);
                return m_olderLock >= 0 && flock(m_olderLock, LOCK_SH) == 0;
        }
        return false;
    }

    struct stat m_home {};
    int m_made = 0;
    int m_signed = 0;  // signatures that answered CKR_OK, all with the first key
    std::unique_ptr<Child> m_beside;
    int m_olderLock = -1;
};

}  // namespace

// Another user notes the keys while the user's processes run (after the record of them was
// overwritten with `spoilWith`, when not empty) and takes them once the processes have ended.
void IpcKeyMoveTest::KeysTakenAfterTheEndDoNotStopTheNextStart(const std::string& spoilWith) {
    const bool spoil = !spoilWith.empty();
    const uid_t victim = geteuid();
    {
        auto a = Module();
        auto b = Module();
        ASSERT_EQ(Ask(*a, "mkdata 1 before-the-move"), "created 0");
        EXPECT_EQ(Ask(*b, "finddata 1 before-the-move"), "found slot one data");
        if (spoil) {
            std::ofstream(m_folder + "/" + IpcKeyRecord::kFileName, std::ios::binary) << spoilWith;
        }

        slottest::OtherUser other(victim, kOtherUid);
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
    const Listed left = ObjectsOf(victim);  // the old keys' objects that outlast the processes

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
    // Nor did it leave its own at the old keys, where it knew them.
    if (!spoil) {
        const Listed now = ObjectsOf(victim);
        for (const int32_t key : left.semaphores) {
            EXPECT_EQ(std::count(now.semaphores.begin(), now.semaphores.end(), key), 0) << key;
        }
    }
    unlink(GetModuleConfig().logFile);
    auto e = Module();
    EXPECT_EQ(Ask(*e, "finddata 1 after-the-move"), "found slot one data");
    Quit(e);
    EXPECT_EQ(ReadLog().find("a new value"), std::string::npos) << ReadLog();
}

TEST_F(IpcKeyMoveTest, AnotherUserWhoNotedTheKeysDoesNotStopTheNextStart) {
    KeysTakenAfterTheEndDoNotStopTheNextStart("");
}

TEST_F(IpcKeyMoveTest, AnotherUserWhoNotedKeysNotRecordedDoesNotStopTheNextStart) {
    KeysTakenAfterTheEndDoNotStopTheNextStart("abc");
}

// A full record does not list the keys in use either.
TEST_F(IpcKeyMoveTest, AnotherUserWhoNotedKeysPastAFullRecordDoesNotStopTheNextStart) {
    KeysTakenAfterTheEndDoNotStopTheNextStart(JunkKeys(IpcKeyRecord::kMaxKeys));
}

// In a home that cannot be used safely the keys are the names', which another user computes:
// one who takes the count of processes or a slot's login counter first is named in the log with
// its owner, as is every other object taken so.
TEST_F(IpcKeyMoveTest, AnotherUserWhoTakesACounterFirstIsNamedInTheLog) {
    const std::string home = HomeOf(m_folder);
    struct stat before;
    ASSERT_EQ(stat(home.c_str(), &before), 0);
    ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    struct Squat {
        std::string name;
        bool starts;  // the module starts, and the counter is met at the login
    };
    const Squat squats[] = {{IpcNames::Make(IpcNames::kProcessCount), false},
                            {IpcNames::SlotLoginCount(1), true}};
    const uid_t victim = geteuid();
    for (const Squat& squat : squats) {
        SCOPED_TRACE(squat.name);
        const int32_t key = MakeIpcKeyForUser(squat.name, victim);
        const pid_t other = fork();
        if (other == 0) {
            if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
            _exit(semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 3);
        }
        int status = 0;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no second user here (needs a real root)";
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the key was taken already";
        unlink(GetModuleConfig().logFile);
        {
            // Without the administrator's override of System V permissions, as a user runs it.
            Child p({"/usr/bin/setpriv", "--bounding-set=-ipc_owner", MODULE_PROBE, MODULE_PATH});
            const std::string started = p.ReadLine();
            if (squat.starts) {
                ASSERT_EQ(started, "ready");
                Ask(p, "login 1 " + hmtest::TestUserPin());
                Ask(p, "list");
            } else {
                EXPECT_EQ(started, "ERR load " + std::to_string(CKR_GENERAL_ERROR));
            }
            p.Send("quit");
            p.Wait();
        }
        const std::string log = ReadLog();
        EXPECT_NE(log.find("\"" + squat.name + "\""), std::string::npos) << log;
        EXPECT_NE(log.find("owner uid " + std::to_string(kOtherUid)), std::string::npos) << log;
        const int id = semget(key, 0, 0);
        if (id >= 0) semctl(id, 0, IPC_RMID);
    }
    chmod(home.c_str(), before.st_mode & 07777);
}

// A C_Sign kept from the token by a lock it could not have (another user's set at the key of the
// token's lock, which no move can leave behind on the names' keys) leaves the operation as it
// was: the same call in the same session signs once the set is gone. An answer of the
// operation itself still ends it.
TEST_F(IpcKeyMoveTest, ASignThatMetAnotherUsersLockSignsInTheSameSessionOnceItIsGone) {
    const std::string home = HomeOf(m_folder);
    struct stat before;
    ASSERT_EQ(stat(home.c_str(), &before), 0);
    ASSERT_EQ(chmod(home.c_str(), 01777), 0);
    Child p({"/usr/bin/setpriv", "--bounding-set=-ipc_owner", MODULE_PROBE, MODULE_PATH});
    ASSERT_EQ(p.ReadLine(), "ready");
    ASSERT_EQ(Ask(p, "login 1 " + hmtest::TestUserPin()), "login 0");
    std::istringstream made(Ask(p, "genkey k1"));
    std::string word, handle;
    made >> word >> handle;
    ASSERT_EQ(word, "key");
    ASSERT_EQ(Ask(p, "signinit " + handle), "signinit 0");
    // The token's lock, named after its device, at the key of the names alone.
    const int32_t key = MakeIpcKeyForUser(slottest::Hex(kLoc1), geteuid());
    const int own = semget(key, 0, 0);
    ASSERT_GE(own, 0);
    ASSERT_EQ(semctl(own, 0, IPC_RMID), 0);
    const pid_t other = fork();
    if (other == 0) {
        if (setgid(kOtherUid) != 0 || setuid(kOtherUid) != 0) _exit(2);
        _exit(semget(key, 1, IPC_CREAT | IPC_EXCL | 0600) >= 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(other, &status, 0), other);
    if (WEXITSTATUS(status) == 2) {
        chmod(home.c_str(), before.st_mode & 07777);
        GTEST_SKIP() << "no second user here (needs a real root)";
    }
    ASSERT_EQ(WEXITSTATUS(status), 0) << "the key was taken already";
    EXPECT_EQ(Ask(p, "signdata"), "signdata " + std::to_string(CKR_CANT_LOCK));
    EXPECT_EQ(Ask(p, "signinit " + handle), "signinit " + std::to_string(CKR_OPERATION_ACTIVE));
    const int taken = semget(key, 0, 0);
    ASSERT_GE(taken, 0);
    ASSERT_EQ(semctl(taken, 0, IPC_RMID), 0);
    EXPECT_EQ(Ask(p, "signdata"), "signdata 0");
    // That answer ended it, as the next start shows.
    EXPECT_EQ(Ask(p, "signdata"), "signdata " + std::to_string(CKR_OPERATION_NOT_INITIALIZED));
    EXPECT_EQ(Ask(p, "signinit " + handle), "signinit 0");
    EXPECT_EQ(Ask(p, "signdata"), "signdata 0");
    p.Send("quit");
    p.Wait();
    const std::string log = ReadLog();
    EXPECT_NE(log.find("owner uid " + std::to_string(kOtherUid)), std::string::npos) << log;
    chmod(home.c_str(), before.st_mode & 07777);
}

TEST_P(FolderChangeTest, NoCreateThatAnsweredOkIsLostNorASignatureMadeWithAnotherKey) {
    const FolderCase& c = Case();
    const bool runtime = std::get<1>(GetParam());
    // Without a runtime folder the processes part here, as the README says: the token still
    // confirms every key and every write, so no create is lost and no other key signs.
    const bool parted = !runtime && c.needsRuntimeFolder;
    constexpr int kEach = 4;
    if (c.prepare) {
        ASSERT_TRUE(c.prepare(m_folder));
    }
    const std::string valueBefore = ReadBytes(ValueOf(m_folder));
    std::unique_ptr<Child> a;
    std::string k1, k1Id;
    auto startFirst = [&] {
        a = Module();
        LogInAndMakeKey(*a, "k1", &k1, &k1Id);
        EXPECT_TRUE(Sign(*a, k1));
    };
    if (c.whileRunning) {
        startFirst();
        for (int i = 0; i < kEach; ++i) Make(*a, "a-before-" + std::to_string(i));
    }
    if (!c.change(m_folder)) {
        // A change of the runtime folder's value cannot be made without the folder.
        if (parted) GTEST_SKIP() << "the change needs a runtime folder";
        ASSERT_NE(c.skip, nullptr) << "the change failed";
        GTEST_SKIP() << c.skip;
    }
    std::string skip;
    if (!StartBeside(&skip)) GTEST_SKIP() << skip;
    if (!a) startFirst();
    ASSERT_FALSE(HasFatalFailure());
    unlink(GetModuleConfig().logFile);
    const Listed objectsBefore = ObjectsOf(geteuid());
    std::vector<std::string> command{MODULE_PROBE, MODULE_PATH};
    if (c.beside == FolderCase::kFirstOfThePreviousBuild) {
        command.insert(command.begin(), {"/usr/bin/unshare", "--pid", "--fork"});
    }
    Child b(command);
    const std::string started = b.ReadLine();
    if (started.empty() && c.beside == FolderCase::kFirstOfThePreviousBuild) {
        GTEST_SKIP() << "unshare --pid is refused here";
    }
    const std::string log = ReadLog();
    // The start removed nothing the running processes use.
    const Listed objectsAfter = ObjectsOf(geteuid());
    for (const int32_t key : objectsBefore.semaphores) {
        EXPECT_EQ(std::count(objectsAfter.semaphores.begin(), objectsAfter.semaphores.end(), key), 1)
            << "semaphore set " << key << " removed";
    }
    for (const int32_t key : objectsBefore.segments) {
        EXPECT_EQ(std::count(objectsAfter.segments.begin(), objectsAfter.segments.end(), key), 1)
            << "segment " << key << " removed";
    }
    // A row that needs the runtime folder may be refused with it.
    const char* refusal = runtime && !c.needsRuntimeFolder ? nullptr : c.refusal;
    if (refusal != nullptr) {
        EXPECT_EQ(started, "ERR load " + std::to_string(CKR_GENERAL_ERROR));
        EXPECT_NE(log.find("no System V keys"), std::string::npos) << log;
        EXPECT_NE(log.find(refusal), std::string::npos) << log;
    } else {
        ASSERT_EQ(started, "ready") << log;
        if (c.logged != nullptr && (!runtime || std::string(c.logged) == kNamesAlone)) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
    }
    // A runtime file the newcomer could not use is written again with the value in use, the
    // cause logged.
    const std::string name = c.name;
    if (runtime && started == "ready" && name.rfind("RuntimeValue", 0) == 0 &&
        name != "RuntimeValueReplaced" && name != "RuntimeValueRemoved") {
        struct stat st;
        ASSERT_EQ(lstat(RuntimeValueOf().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << "not a file again";
        EXPECT_EQ(ReadBytes(RuntimeValueOf()), ReadBytes(ValueOf(m_folder)));
        EXPECT_NE(log.find("could not be used"), std::string::npos) << log;
        EXPECT_NE(log.find("removed and written again from the home folder's copy"), std::string::npos)
            << log;
    }
    // Another process destroys k1 and a third makes k2, which must never be reached through
    // k1's old handle.
    std::string k2, k2Id;
    const bool k1Gone = started == "ready";
    if (k1Gone) {
        ASSERT_EQ(Ask(b, "login 1 " + hmtest::TestUserPin()), "login 0");
        EXPECT_EQ(Ask(b, "destroy " + k1), "destroy 0");
        auto third = Module();
        LogInAndMakeKey(*third, "k2", &k2, &k2Id);
        Quit(third);
    }
    // Parted from b, a may still sign with k1's key where the token's key slot keeps it: the
    // token's count of k1's and k2's signatures below tells which key signed.
    const bool oldHandleSigned = Sign(*a, k1);
    if (!parted) {
        EXPECT_EQ(oldHandleSigned, !k1Gone) << "k1's old handle";
    }
    // One after the other, each on what it takes to be the token's state.
    for (int i = 0; i < kEach; ++i) {
        Make(*a, "a-after-" + std::to_string(i));
        if (started == "ready") Make(b, "b-" + std::to_string(i));
    }
    if (started == "ready") {
        EXPECT_EQ(Ask(b, "finddata 1 a-after-0"), "found slot one data") << "the processes part";
        b.Send("quit");
        EXPECT_EQ(b.Wait(), 0);
    }
    if (m_beside) Quit(m_beside);
    Quit(a);
    Restore();
    // Alone again: the next process puts the folder right, and reads every object made.
    const std::string all = std::to_string(m_made);
    EXPECT_EQ(CountOnToken(), "counts " + all + " " + all + " ok");
    // The token signed with k1 exactly as often as its caller was told, and never with k2.
    EXPECT_EQ(bus.KeyUses(kLoc1, "sign", k1Id), m_signed);
    if (!k2Id.empty() && k2Id != k1Id) {
        EXPECT_EQ(bus.KeyUses(kLoc1, "sign", k2Id), 0);
    }
    if (std::string(c.name).rfind("Record", 0) == 0) {
        struct stat st;
        ASSERT_EQ(lstat(RecordOf(m_folder).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size % 4 == 0 &&
                    st.st_size < off_t(4 * IpcKeyRecord::kMaxKeys))
            << "the keys are not recorded again";
    }
    if (c.beside == FolderCase::kOlderBuildHoldsItsLock) {
        EXPECT_EQ(ReadBytes(ValueOf(m_folder)), valueBefore) << "moved under an older build";
    }
    if (std::string(c.name) == "LockHardLinkedToAnotherFile") {
        EXPECT_EQ(ReadBytes(HomeOf(m_folder) + "/notes"), "the user's own notes\n");
    }
}

INSTANTIATE_TEST_SUITE_P(
    WhatHappensToTheFolder, FolderChangeTest,
    ::testing::Combine(::testing::ValuesIn(kFolderCases), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<FolderCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "" : "WithoutRuntimeFolder");
    });
