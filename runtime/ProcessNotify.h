// Short messages between the processes of one user that loaded the module. Each registered
// process owns a FIFO and a receive thread; a table of process ids in shared memory tells
// senders whom to reach.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "runtime/IpcResult.h"
#include "runtime/ProcessMutex.h"
#include "runtime/ShareMem.h"
#include "runtime/Thread.h"

// The whole shared table segment (base name + "_shm"), host byte order.
struct ProcessTable {
    // Entry i's PID namespace (the low 32 bits of its inode), 0 where unknown: a process id
    // means something only in its own namespace, so `kill` judges only entries of one's own.
    uint32_t pidNamespaces[500];
    uint8_t reserved[48];
    uint32_t count;      // registered processes, 0..kMaxProcesses
    uint32_t pids[500];  // entry i (1-based) of the table is pids[i - 1]
    uint8_t tail[44];
};
static_assert(sizeof(ProcessTable) == 4096, "process table is one 4096-byte segment");
static_assert(offsetof(ProcessTable, count) == 2048, "count at 2048");
static_assert(offsetof(ProcessTable, pidNamespaces) == 0, "namespaces where the table reserved room");
static_assert(offsetof(ProcessTable, pids) == 2052, "first entry at 2048 + 4");

class CProcessNotify {
public:
    // Runs on the receive thread with the callback argument and the received payload (the
    // bytes after the frame's u32 length); the buffer is reused for the next frame and its
    // bytes past the payload are zero.
    typedef void (*Callback)(void* arg, void* payload);

    static constexpr uint32_t kMaxPayload = 2048;
    static constexpr uint32_t kMaxProcesses = 500;

    CProcessNotify();
    ~CProcessNotify();

    // Opens or creates the table mutex and the table segment: 0, 3 or a passed-on code.
    int CProcessNotify_proc_init(const char* baseName);
    void SetCallback(Callback callback, void* arg);
    // Removes the entries of processes that no longer exist; the live count goes to `live`.
    // Whether a process exists is known only for entries of this process's PID namespace; the
    // others stay, unless `noneElseAlive` (the caller knows from the kernel that no other
    // process of the user runs), which removes every tagged entry but this process's own.
    // Untagged entries (a build that kept no namespace, which the kernel does not count) stay
    // while the table's segment has attachments that no other entry accounts for.
    int CleanDeadProcesses(int64_t* live, bool noneElseAlive = false);
    // Creates the own FIFO, starts the receive thread and enters the own id: 0, 1, 4, 5, 6, or
    // 7 when the FIFO folder is not this user's to use (the log names the object and owner).
    int Register();
    // The number of registered processes, or the lock's code when the table cannot be locked.
    long GetProcessCount();
    // One frame to `pid`, or with 0 to every registered process but this one: 0; 3 for a bad
    // length or oneself; 5 when a live process could not be written to; a lock code.
    int Send(uint64_t pid, const void* data, uint32_t length);
    // Removes `pid` from the table; 0 means this process: also stops the receive thread and
    // deletes the own FIFO.
    int Unregister(uint64_t pid);
    // Lets go of the table, removing it when no process is left.
    int proc_uninit();
    // Lets go of a table that was removed under this process, removing nothing: the receive
    // thread and the own FIFO go, the old mapping stays for the life of the process.
    // CProcessNotify_proc_init and Register then join the table the other processes use.
    void LeaveRemovedTable();

    bool IsRegistered() const { return m_registered; }
    bool IsReceiveEnded() const { return m_recvEnded; }
    // Frames the receive thread has taken from the FIFO and finished with (handed to the
    // callback, or dropped): lets a caller know a frame was handled, not just read.
    uint64_t GetHandledFrameCount() const { return m_framesHandled; }
    uint64_t GetOwnPid() const { return m_ownPid; }
    // The FIFO of the process `pid` of this process's PID namespace.
    std::string FifoPath(uint64_t pid) const;
    // This user's folder of FIFOs: "/tmp/tamblin_fifo/<uid>/", or, once a process of the user
    // found that one taken by another user, the runtime folder's "/run/user/<uid>/tamblin_fifo/"
    // or, without a runtime folder, the user's own folder's "tamblin_fifo/" (UserFolder). Every
    // process of the user then finds the moved folder first.
    static std::string FifoFolder();
    static std::string SharedFifoFolder();
    static std::string RuntimeFifoFolder();
    // Empty when the user has no home folder.
    static std::string UserFifoFolder();

    CProcessNotify(const CProcessNotify&) = delete;
    CProcessNotify& operator=(const CProcessNotify&) = delete;

private:
    static void* RecvThreadProc(void* startRecord);
    static bool CancelRecvThread(void* arg);
    int OpenTable(const std::string& base);
    int CreateFifo();
    static std::string UserRuntimeFolder();
    static bool PrepareSharedFolder();
    static bool PrepareRuntimeFolder();
    static bool PrepareUserFolder();
    static std::string PrepareFifoFolder();
    // The FIFO of the process `pid` of PID namespace `ns` (0: unknown) in the folder.
    std::string FifoPathIn(const std::string& folder, uint64_t pid, uint32_t ns) const;
    // The FIFO of the process of table entry `index`.
    std::string FifoPathAt(const std::string& folder, uint32_t index) const;
    // True when entry `index` is this process (its id and PID namespace).
    bool IsOwnEntry(uint32_t index) const;
    void StopReceiving();
    bool IsOwnProcess() const;
    void ForgetInherited();
    void CloseDescriptors();
    // One frame from the FIFO; false when there was nothing to read.
    bool ReceiveFrame(unsigned char* buffer);
    void DrainFifo();
    int RemoveEntry(uint64_t pid);
    int RemoveEntryAt(uint32_t index);
    // True when entry `index` is of this process's PID namespace, where `kill` can judge it.
    bool JudgedHere(uint32_t index) const;
    // True when entry `index` is of a process that has ended, as far as this process can know
    // (`noneElseAlive` as for CleanDeadProcesses); *untaggedMayLive caches UntaggedMayLive
    // (-1 until asked).
    bool EntryIsDead(uint32_t index, bool noneElseAlive, int* untaggedMayLive) const;
    bool UntaggedMayLive(bool noneElseAlive) const;
    void RemoveStaleFifos();
    bool FifoIsStale(const std::string& path, const std::string& suffix) const;
    ProcessTable* Table() const { return static_cast<ProcessTable*>(m_table); }
    uint32_t EntryCount() const;

    std::mutex m_callbackLock;  // guards the callback pair
    Callback m_callback = nullptr;
    void* m_callbackArg = nullptr;
    int m_readFd = -1;
    int m_wakeReadFd = -1;
    int m_wakeWriteFd = -1;
    std::atomic<bool> m_recvEnded{false};
    std::atomic<uint64_t> m_framesHandled{0};
    int64_t m_pipeBufSize = 4096;
    uint64_t m_ownPid;
    uint32_t m_ownPidNamespace = 0;
    Thread m_thread;
    CShareMem m_tableSegment;
    CProcessMutex m_tableMutex;
    void* m_table = nullptr;
    std::atomic<bool> m_stop{false};
    bool m_registered = false;
    std::string m_baseName;
    std::string m_ownFifo;
};
