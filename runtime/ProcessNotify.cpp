#include "runtime/ProcessNotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <vector>

#include "runtime/IpcOwnership.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "runtime/UserFolder.h"

namespace {

constexpr int kWriteWaitMs = 500;
constexpr int kPayloadWaitMs = 1000;

// The low 32 bits of this process's PID namespace's inode, 0 where /proc does not tell.
uint32_t OwnPidNamespace() {
    struct stat st;
    return stat("/proc/self/ns/pid", &st) == 0 ? static_cast<uint32_t>(st.st_ino) : 0;
}

bool ProcessIsDead(uint64_t pid) {
    if (pid == 0 || pid > 0x7FFFFFFF) return true;
    return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// Writes without letting SIGPIPE reach the host process: its signal handling is not ours.
ssize_t WriteNoSigpipe(int fd, const void* data, size_t length) {
    sigset_t pipeSet, oldSet, pending;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n;
    do {
        n = write(fd, data, length);
        if (n < 0 && errno == EAGAIN) {
            // The reader is behind: wait a bounded time for room for the whole frame.
            struct pollfd p = {fd, POLLOUT, 0};
            if (poll(&p, 1, kWriteWaitMs) <= 0) break;
            errno = EINTR;
        }
    } while (n < 0 && errno == EINTR);
    int savedErrno = errno;
    if (n < 0 && savedErrno == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = savedErrno;
    return n;
}

// Reads exactly `length` bytes from a non-blocking descriptor within a deadline.
bool ReadExactly(int fd, unsigned char* buffer, size_t length, int waitMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    size_t done = 0;
    while (done < length) {
        ssize_t n = read(fd, buffer + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        // 0: the writer is gone; the frame ends here, never spin on it.
        if (n == 0) return false;
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    }
    return true;
}

// The path of the folder itself: lstat through a trailing "/" would follow a link planted in
// the folder's place.
std::string WithoutTrailingSlash(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// The line that tells the user why no FIFO can be made: the object, its kind and its owner.
void ReportRefusedPath(const std::string& path, const struct stat& st, const char* why) {
    HM_LOG_ERROR("refusing \"%s\": %s: %s", path.c_str(), DescribeFileObject(st).c_str(), why);
}

bool IsOwnDirectory(const std::string& folder, bool report = false) {
    if (UserFolder::IsOwnPrivateFolder(folder)) return true;
    if (!report) return false;
    const std::string path = WithoutTrailingSlash(folder);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        HM_LOG_ERROR("cannot reach \"%s\": %s", path.c_str(), strerror(errno));
    } else {
        ReportRefusedPath(path, st, "expected an owner-only folder of this user");
    }
    return false;
}

// The shared top folder may be made by any user: it is sticky and world-writable like /tmp,
// and each user keeps an owner-only folder inside it.
bool PrepareTopFolder(const std::string& folder) {
    const std::string top = WithoutTrailingSlash(folder);
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            HM_LOG_ERROR("cannot reach \"%s\": %s", top.c_str(), strerror(errno));
            return false;
        }
        if (mkdir(top.c_str(), 0700) != 0 && errno != EEXIST) {
            HM_LOG_ERROR("cannot make \"%s\": %s", top.c_str(), strerror(errno));
            return false;
        }
        if (lstat(top.c_str(), &st) != 0) return false;
        if (S_ISDIR(st.st_mode) && st.st_uid == geteuid()) chmod(top.c_str(), 01777);
        if (lstat(top.c_str(), &st) != 0) return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        ReportRefusedPath(top, st, "expected a folder");
        return false;
    }
    if (st.st_uid == geteuid() || st.st_uid == 0) return true;
    // The sticky bit does not hold the folder's owner back: that user could still rename this
    // user's folder away, or replace it.
    ReportRefusedPath(top, st, "another user's folder, where that user could replace this user's "
                               "FIFOs");
    return false;
}

}  // namespace

CProcessNotify::CProcessNotify()
    : m_ownPid(static_cast<uint64_t>(getpid())), m_ownPidNamespace(OwnPidNamespace()) {}

CProcessNotify::~CProcessNotify() {
    MessageLoggerFuncInOut trace("Release_CProcessNotify");
    Unregister(0);
    proc_uninit();
}

std::string CProcessNotify::SharedFifoFolder() {
    std::string top = GetModuleConfig().fifoFolder;
    if (top.empty() || top.back() != '/') top += '/';
    return top + std::to_string(static_cast<unsigned long>(geteuid())) + "/";
}

std::string CProcessNotify::UserRuntimeFolder() { return UserFolder::RuntimePath(); }

std::string CProcessNotify::RuntimeFifoFolder() { return UserRuntimeFolder() + "/tamblin_fifo/"; }

std::string CProcessNotify::UserFifoFolder() {
    const std::string folder = UserFolder::Path();
    return folder.empty() ? std::string() : folder + "/tamblin_fifo/";
}

std::string CProcessNotify::FifoFolder() {
    // Once a process of the user had to leave the shared folder, all of them follow it.
    const std::string runtime = RuntimeFifoFolder();
    if (IsOwnDirectory(runtime)) return runtime;
    const std::string user = UserFifoFolder();
    return !user.empty() && IsOwnDirectory(user) ? user : SharedFifoFolder();
}

std::string CProcessNotify::FifoPathIn(const std::string& folder, uint64_t pid, uint32_t ns) const {
    // A process id means something only in its PID namespace: processes of two namespaces
    // that share the folder may have the same one, so the namespace is in the name too.
    char suffix[32];
    if (ns != 0) {
        snprintf(suffix, sizeof(suffix), "_%08lx_%08x", static_cast<unsigned long>(pid), ns);
    } else {
        snprintf(suffix, sizeof(suffix), "_%08lx", static_cast<unsigned long>(pid));
    }
    return folder + m_baseName + suffix;
}

std::string CProcessNotify::FifoPathAt(const std::string& folder, uint32_t index) const {
    return FifoPathIn(folder, Table()->pids[index], Table()->pidNamespaces[index]);
}

std::string CProcessNotify::FifoPath(uint64_t pid) const {
    return FifoPathIn(FifoFolder(), pid, m_ownPidNamespace);
}

bool CProcessNotify::IsOwnEntry(uint32_t index) const {
    return Table()->pids[index] == m_ownPid && Table()->pidNamespaces[index] == m_ownPidNamespace;
}

uint32_t CProcessNotify::EntryCount() const {
    // The table is shared memory: a count beyond the table is never trusted.
    uint32_t count = Table()->count;
    return count > kMaxProcesses ? kMaxProcesses : count;
}

int CProcessNotify::CProcessNotify_proc_init(const char* baseName) {
    MessageLoggerFuncInOut trace("CProcessNotify_proc_init");
    if (baseName == nullptr || baseName[0] == '\0' || strchr(baseName, '/') != nullptr) {
        return IPC_BAD_NAME;
    }
    if (m_table != nullptr && !IsOwnProcess()) ForgetInherited();
    if (m_table != nullptr) return IPC_OK;
    m_ownPid = static_cast<uint64_t>(getpid());
    m_ownPidNamespace = OwnPidNamespace();
    std::string base = baseName;
    int res = IPC_SYS_ERROR;
    // A last user may remove the table mutex while we wait for it: start over a few times.
    for (int attempt = 0; attempt < 3; ++attempt) {
        res = OpenTable(base);
        if (res != IPC_SYS_ERROR) break;
    }
    if (res != IPC_OK) return res;
    m_table = m_tableSegment.GetAddress();
    m_baseName = base;
    return IPC_OK;
}

int CProcessNotify::OpenTable(const std::string& base) {
    int res = m_tableMutex.OpenOrCreate(base + "_mtx");
    if (res != IPC_OK) return res;
    res = m_tableMutex.Lock();
    if (res != IPC_OK) {
        m_tableMutex.Close();
        return res;
    }
    {
        ProcessMutexHolder holder(&m_tableMutex);
        res = m_tableSegment.Open(base + "_shm");
        if (res == IPC_NOT_FOUND) {
            res = m_tableSegment.Create(base + "_shm", sizeof(ProcessTable));
            if (res == IPC_EXISTS) res = m_tableSegment.Open(base + "_shm");
        }
        if (res == IPC_OK && m_tableSegment.GetSize() < sizeof(ProcessTable)) {
            m_tableSegment.Detach();
            res = IPC_BAD_NAME;
        }
    }
    if (res != IPC_OK) m_tableMutex.Close();
    return res;
}

void CProcessNotify::SetCallback(Callback callback, void* arg) {
    // The receive thread may already run (callers set the callback after Register): the pair
    // changes as one.
    std::lock_guard<std::mutex> guard(m_callbackLock);
    m_callbackArg = arg;
    m_callback = callback;
}

// The shared folder's place for this user: its top and the user's owner-only folder in it.
bool CProcessNotify::PrepareSharedFolder() {
    const std::string folder = SharedFifoFolder();
    if (!PrepareTopFolder(GetModuleConfig().fifoFolder)) return false;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        HM_LOG_ERROR("cannot make \"%s\": %s", folder.c_str(), strerror(errno));
        return false;
    }
    return IsOwnDirectory(folder, true);  // wrong kind, owner or mode: refused
}

// The user's runtime folder, which the system makes owner-only at login and no other user can
// reach; absent for users without a login session.
bool CProcessNotify::PrepareRuntimeFolder() {
    if (!IsOwnDirectory(UserRuntimeFolder())) return false;
    const std::string folder = RuntimeFifoFolder();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return IsOwnDirectory(folder, true);
}

// The user's own folder under the home folder: the place of users without a runtime folder
// (services, cron, remote logins without a login manager).
bool CProcessNotify::PrepareUserFolder() {
    std::string why;
    if (UserFolder::Find(&why).empty()) {
        HM_LOG_ERROR("no user folder for the FIFOs: %s", why.c_str());
        return false;
    }
    const std::string folder = UserFifoFolder();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        HM_LOG_ERROR("cannot make \"%s\": %s", folder.c_str(), strerror(errno));
        return false;
    }
    return IsOwnDirectory(folder, true);
}

// The folder for this process's FIFO: where the user's FIFOs are, or, when that is the shared
// folder and another user took it, the runtime folder or else the user's own folder.
std::string CProcessNotify::PrepareFifoFolder() {
    const std::string folder = FifoFolder();
    if (folder != SharedFifoFolder() || PrepareSharedFolder()) return folder;
    std::string moved;
    if (PrepareRuntimeFolder()) {
        moved = RuntimeFifoFolder();
    } else if (PrepareUserFolder()) {
        moved = UserFifoFolder();
    } else {
        HM_LOG_ERROR("no folder for this process's FIFO: the module cannot reach its other "
                     "processes until the object named above is removed");
        return moved;
    }
    HM_LOG_WARN("the FIFOs of this user are in \"%s\" from now on", moved.c_str());
    return moved;
}

int CProcessNotify::CreateFifo() {
    const std::string folder = PrepareFifoFolder();
    if (folder.empty()) return IPC_FOREIGN;
    std::string path = FifoPathIn(folder, m_ownPid, m_ownPidNamespace);
    if (mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) return IPC_SYS_ERROR;
    // Read and write: the FIFO always has a writer, so it never reads as ended and senders'
    // non-blocking opens succeed for as long as this process listens.
    int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return IPC_SYS_ERROR;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != geteuid()) {
        close(fd);
        return IPC_SYS_ERROR;
    }
    int wake[2];
    if (pipe2(wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        close(fd);
        return IPC_SYS_ERROR;
    }
    errno = 0;
    long pipeBuf = fpathconf(fd, _PC_PIPE_BUF);
    m_pipeBufSize = pipeBuf > 0 ? pipeBuf : 4096;
    m_readFd = fd;
    m_wakeReadFd = wake[0];
    m_wakeWriteFd = wake[1];
    m_ownFifo = path;
    return IPC_OK;
}

void CProcessNotify::CloseDescriptors() {
    for (int* fd : {&m_readFd, &m_wakeReadFd, &m_wakeWriteFd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

int CProcessNotify::Register() {
    if (!IsOwnProcess()) ForgetInherited();  // a forked copy opens the table afresh first
    if (m_registered) return IPC_EXISTS;
    if (m_table == nullptr) return IPC_NOT_OPEN;
    int res = m_tableMutex.Lock();
    if (res != IPC_OK) return res;
    {
        ProcessMutexHolder holder(&m_tableMutex);
        ProcessTable* table = Table();
        uint32_t count = EntryCount();
        if (count >= kMaxProcesses) return IPC_TABLE_FULL;
        // The FIFO is made under the table lock, so a concurrent clean-up of stale FIFOs
        // never removes it between its creation and the table entry.
        res = CreateFifo();
        if (res != IPC_OK) {
            CloseDescriptors();
            return res;
        }
        bool present = false;
        for (uint32_t i = 0; i < count; ++i) present = present || IsOwnEntry(i);
        if (!present) {
            table->pids[count] = static_cast<uint32_t>(m_ownPid);
            table->pidNamespaces[count] = m_ownPidNamespace;
            table->count = count + 1;
        }
        m_registered = true;
    }
    m_stop = false;
    m_recvEnded = false;
    if (m_thread.Start(&CProcessNotify::RecvThreadProc, &CProcessNotify::CancelRecvThread, this) !=
        0) {
        Unregister(0);
        return IPC_SYS_ERROR;
    }
    return IPC_OK;
}

long CProcessNotify::GetProcessCount() {
    if (m_table == nullptr) return IPC_NOT_OPEN;
    int res = m_tableMutex.Lock();
    if (res != IPC_OK) return res;
    ProcessMutexHolder holder(&m_tableMutex);
    return static_cast<long>(EntryCount());
}

int CProcessNotify::RemoveEntry(uint64_t pid) {
    const uint32_t count = EntryCount();
    for (uint32_t i = 0; i < count; ++i) {
        // This process's own id may also be another namespace's process's.
        if (pid == m_ownPid ? IsOwnEntry(i) : Table()->pids[i] == pid) return RemoveEntryAt(i);
    }
    return IPC_NOT_FOUND;
}

int CProcessNotify::RemoveEntryAt(uint32_t i) {
    ProcessTable* table = Table();
    const uint32_t count = EntryCount();
    if (i >= count) return IPC_NOT_FOUND;
    memmove(&table->pids[i], &table->pids[i + 1], (count - i - 1) * sizeof(uint32_t));
    memmove(&table->pidNamespaces[i], &table->pidNamespaces[i + 1],
            (count - i - 1) * sizeof(uint32_t));
    table->pids[count - 1] = 0;
    table->pidNamespaces[count - 1] = 0;
    table->count = count - 1;
    return IPC_OK;
}

int CProcessNotify::Unregister(uint64_t pid) {
    if (pid == 0 && !IsOwnProcess()) {
        ForgetInherited();
        return IPC_OK;
    }
    if (pid == 0 && !m_registered) return IPC_OK;
    if (m_table == nullptr) return IPC_NOT_OPEN;
    int res = m_tableMutex.Lock();
    if (res == IPC_OK) {
        ProcessMutexHolder holder(&m_tableMutex);
        RemoveEntry(pid != 0 ? pid : m_ownPid);
    }
    if (pid != 0) return res;
    // The own side goes even when the table cannot be locked: a receive thread must never
    // outlive its descriptors. A stale entry left behind is purged as dead later.
    m_registered = false;
    StopReceiving();
    return res;
}

bool CProcessNotify::IsOwnProcess() const { return static_cast<uint64_t>(getpid()) == m_ownPid; }

void CProcessNotify::ForgetInherited() {
    // A forked copy of a registered process: the registration, the FIFO and the receive
    // thread are the parent's. Only the copies of descriptors and of the mapping go.
    m_registered = false;
    m_thread.Stop(0);  // forgets the parent's thread without waking it
    CloseDescriptors();
    m_ownFifo.clear();
    m_tableSegment.Detach();
    m_tableMutex.Close();
    m_table = nullptr;
}

void CProcessNotify::StopReceiving() {
    // Outside the table lock: the receive callback may need the table.
    m_thread.Stop(Thread::kWaitForever);
    CloseDescriptors();
    if (!m_ownFifo.empty()) {
        unlink(m_ownFifo.c_str());
        m_ownFifo.clear();
    }
}

// Whether the FIFO named "<pid>" or "<pid>_<namespace>" (hex, after the base name) belongs to
// no live process. The folder is the user's, not one table's: while the user's shared objects
// are removed and made again, processes of another table (one that is going, or one they are
// joining) listen on FIFOs here, and a FIFO removed under a process leaves it deaf to every
// notice for good. A process of this PID namespace is judged by its id; any other by whether
// anybody listens on the FIFO (every process holds its own open for reading).
bool CProcessNotify::FifoIsStale(const std::string& path, const std::string& suffix) const {
    unsigned long pid = 0;
    unsigned int ns = 0;
    char extra = 0;
    const int fields = sscanf(suffix.c_str(), "%8lx_%8x%c", &pid, &ns, &extra);
    if ((fields == 1 && suffix.size() == 8) || (fields == 2 && suffix.size() == 17)) {
        if (fields == 2 && ns == m_ownPidNamespace) return ProcessIsDead(pid);
    } else {
        return false;  // not a name this module gives
    }
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENXIO;
    close(fd);
    return false;
}

void CProcessNotify::RemoveStaleFifos() {
    std::string folder = FifoFolder();
    if (!IsOwnDirectory(folder)) return;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return;
    std::string prefix = m_baseName + "_";
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        std::string path = folder + name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid() &&
            FifoIsStale(path, name.substr(prefix.size()))) {
            unlink(path.c_str());
        }
    }
    closedir(dir);
}

bool CProcessNotify::JudgedHere(uint32_t index) const {
    return Table()->pidNamespaces[index] == m_ownPidNamespace;
}

// A build that tagged no namespace left its entries at 0: from another namespace `kill` would
// judge another process. Every registered process keeps the table's segment attached, so such
// an entry may be alive while the segment has attachments that this process and the tagged
// entries it keeps do not account for.
bool CProcessNotify::UntaggedMayLive(bool noneElseAlive) const {
    const long attached = m_tableSegment.GetAttachCount();
    if (attached < 0) return true;
    long accounted = 1;  // this process
    for (uint32_t i = 0; i < EntryCount(); ++i) {
        const uint32_t ns = Table()->pidNamespaces[i];
        const uint64_t pid = Table()->pids[i];
        if (ns == 0 || IsOwnEntry(i)) continue;
        const bool dead = ns == m_ownPidNamespace ? ProcessIsDead(pid) : noneElseAlive;
        accounted += dead ? 0 : 1;
    }
    return attached > accounted;
}

bool CProcessNotify::EntryIsDead(uint32_t index, bool noneElseAlive, int* untaggedMayLive) const {
    if (JudgedHere(index)) return ProcessIsDead(Table()->pids[index]);
    if (Table()->pidNamespaces[index] != 0) return noneElseAlive;
    if (*untaggedMayLive < 0) *untaggedMayLive = UntaggedMayLive(noneElseAlive) ? 1 : 0;
    return *untaggedMayLive == 0;
}

int CProcessNotify::CleanDeadProcesses(int64_t* live, bool noneElseAlive) {
    if (live != nullptr) *live = 0;
    if (m_table == nullptr) return IPC_NOT_OPEN;
    int res = m_tableMutex.Lock();
    if (res != IPC_OK) return res;
    ProcessMutexHolder holder(&m_tableMutex);
    int64_t alive = 0;
    int untagged = -1;
    const std::string folder = FifoFolder();
    for (int64_t i = static_cast<int64_t>(EntryCount()) - 1; i >= 0; --i) {
        // A live process is never purged, even one whose receive thread is still starting.
        const uint32_t at = static_cast<uint32_t>(i);
        if (!IsOwnEntry(at) && EntryIsDead(at, noneElseAlive, &untagged)) {
            unlink(FifoPathAt(folder, at).c_str());
            RemoveEntryAt(at);
        } else {
            ++alive;
        }
    }
    if (alive == 0) RemoveStaleFifos();
    if (live != nullptr) *live = alive;
    return IPC_OK;
}

int CProcessNotify::Send(uint64_t pid, const void* data, uint32_t length) {
    if (data == nullptr || length == 0 || length > kMaxPayload) return IPC_BAD_NAME;
    if (pid == m_ownPid) return IPC_BAD_NAME;
    if (m_table == nullptr) return IPC_NOT_OPEN;
    std::vector<unsigned char> frame(sizeof(uint32_t) + length);
    memcpy(frame.data(), &length, sizeof(uint32_t));
    memcpy(frame.data() + sizeof(uint32_t), data, length);
    int res = m_tableMutex.Lock();
    if (res != IPC_OK) return res;
    ProcessMutexHolder holder(&m_tableMutex);
    int result = IPC_OK;
    int untagged = -1;
    // Where the FIFOs are, once for all entries (each look is a stat of the folders).
    const std::string folder = FifoFolder();
    const std::string sharedFolder = SharedFifoFolder();
    // From the last entry down, so removing the current entry leaves the rest in place.
    for (int64_t i = static_cast<int64_t>(EntryCount()) - 1; i >= 0; --i) {
        uint64_t id = Table()->pids[i];
        HM_LOG_INFO("proc send to Pid = %d,curentPid = %d", static_cast<int>(id),
                    static_cast<int>(m_ownPid));
        const uint32_t index = static_cast<uint32_t>(i);
        if (IsOwnEntry(index) || (pid != 0 && id != pid)) continue;
        std::string path = FifoPathAt(folder, index);
        const std::string shared = FifoPathAt(sharedFolder, index);
        // Never blocks: a process that does not listen makes the open fail at once.
        int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT && path != shared) {
            // A process that started before the user's FIFOs moved still listens there.
            if (IsOwnDirectory(sharedFolder)) {
                fd = open(shared.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            }
        }
        if (fd < 0) {
            if (EntryIsDead(index, false, &untagged)) {
                unlink(path.c_str());
                RemoveEntryAt(index);
            } else {
                HM_LOG_WARN("process %d does not listen on its fifo.", static_cast<int>(id));
                result = IPC_SYS_ERROR;
            }
        } else {
            struct stat st;
            ssize_t n = -1;
            if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid()) {
                n = WriteNoSigpipe(fd, frame.data(), frame.size());
            }
            close(fd);
            if (n != static_cast<ssize_t>(frame.size())) {
                HM_LOG_WARN("send to process %d failed.", static_cast<int>(id));
                result = IPC_SYS_ERROR;
            } else {
                HM_LOG_HEX("Send ", frame.data(), frame.size());
            }
        }
        if (pid != 0) break;
    }
    return result;
}

void* CProcessNotify::RecvThreadProc(void* startRecord) {
    ThreadStartRecord* record = static_cast<ThreadStartRecord*>(startRecord);
    if (record == nullptr || record->thread == nullptr || record->arg == nullptr) return nullptr;
    CProcessNotify* self = static_cast<CProcessNotify*>(record->arg);
    record->thread->SetRunning();
    std::vector<unsigned char> buffer(kMaxPayload + sizeof(uint32_t));
    while (!self->m_stop) {
        struct pollfd fds[2] = {{self->m_readFd, POLLIN, 0}, {self->m_wakeReadFd, POLLIN, 0}};
        int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (self->m_stop || (fds[1].revents & POLLIN)) break;
        if (fds[0].revents & (POLLERR | POLLNVAL)) break;
        if ((fds[0].revents & POLLIN) && self->ReceiveFrame(buffer.data())) {
            ++self->m_framesHandled;
        }
    }
    HM_LOG_INFO("%d PID Recive Thread exit", static_cast<int>(self->m_ownPid));
    self->m_recvEnded = true;
    record->thread->SetExited(0);
    return nullptr;
}

void CProcessNotify::DrainFifo() {
    unsigned char scrap[512];
    while (read(m_readFd, scrap, sizeof(scrap)) > 0) {
    }
}

bool CProcessNotify::ReceiveFrame(unsigned char* buffer) {
    uint32_t length = 0;
    ssize_t got = read(m_readFd, &length, sizeof(length));
    if (got <= 0) return false;
    if (got < static_cast<ssize_t>(sizeof(length)) &&
        !ReadExactly(m_readFd, reinterpret_cast<unsigned char*>(&length) + got,
                     sizeof(length) - static_cast<size_t>(got), kPayloadWaitMs)) {
        return true;
    }
    HM_LOG_HEX("Recv Len:", reinterpret_cast<const unsigned char*>(&length), sizeof(length));
    if (m_stop) return true;
    if (length == 0 || length > kMaxPayload) {
        // Frames are written whole, so what follows a bad length is that frame's rest (or
        // more of the same writer's garbage): drop what is there.
        HM_LOG_WARN("dropped a frame of length %u.", length);
        DrainFifo();
        return true;
    }
    memset(buffer, 0, kMaxPayload + sizeof(uint32_t));
    if (!ReadExactly(m_readFd, buffer, length, kPayloadWaitMs)) return true;
    HM_LOG_HEX("Recv Data:", buffer, length);
    Callback callback;
    void* arg;
    {
        std::lock_guard<std::mutex> guard(m_callbackLock);
        callback = m_callback;
        arg = m_callbackArg;
    }
    if (callback != nullptr) callback(arg, buffer);
    return true;
}

bool CProcessNotify::CancelRecvThread(void* arg) {
    if (arg == nullptr) return false;
    CProcessNotify* self = static_cast<CProcessNotify*>(arg);
    self->m_stop = true;
    if (self->m_wakeWriteFd < 0) return false;
    char word[6] = {'C', 'a', 'n', 'c', 'e', 'l'};
    return write(self->m_wakeWriteFd, word, sizeof(word)) > 0;
}

int CProcessNotify::proc_uninit() {
    if (!IsOwnProcess()) {
        ForgetInherited();
        return IPC_OK;
    }
    if (m_registered) Unregister(0);
    StopReceiving();
    if (m_table == nullptr) return IPC_OK;
    if (m_tableMutex.Lock() == IPC_OK) {
        ProcessMutexHolder holder(&m_tableMutex);
        // The table goes with its last user: no process registered and none other attached
        // (a process between proc_init and Register uses it too). Detaching under the lock
        // lets the last of several leaving processes see itself alone.
        if (EntryCount() == 0 && m_tableSegment.GetAttachCount() == 1) {
            m_tableSegment.Destroy();
            // Removed while held: a process waiting for it wakes with an error and starts
            // over with fresh objects instead of using a table that is gone.
            m_tableMutex.Destroy();
        } else {
            m_tableSegment.Detach();
        }
    } else {
        m_tableSegment.Detach();
    }
    m_tableMutex.Close();
    m_table = nullptr;
    return IPC_OK;
}

void CProcessNotify::LeaveRemovedTable() {
    if (!IsOwnProcess()) {
        ForgetInherited();
        return;
    }
    m_registered = false;
    StopReceiving();
    m_tableSegment.Forget();
    m_tableMutex.Close();
    m_table = nullptr;
}
