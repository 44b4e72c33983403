// How many processes of the user hold a mark, kept in one System V semaphore found by the key
// of a name. Each counter object adds at most one mark; the system takes the marks of a
// process back when it ends, also when it is killed (SEM_UNDO), so the count never keeps a
// dead process.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>

#include "runtime/IpcResult.h"

class CProcessCount {
public:
    CProcessCount() = default;
    ~CProcessCount() = default;

    // Opens the count, making it (at 0) where it does not exist: 0, 3, 5, or 7 when the set
    // belongs to another user or others may reach it.
    int OpenOrCreate(const std::string& name);
    // Adds this process once: 0 (also when it is counted already), 4 (not open) or 5.
    int Join();
    // Takes this process's mark back; `left` receives the count after it (-1 when unknown).
    // 0 (also when this process was not counted), 4 or 5.
    int Leave(long* left);
    // The number of processes counted, or -1.
    long Count() const;
    bool IsJoined() const;
    bool IsOpen() const { return m_semId >= 0; }
    // Forgets the set and this process's mark (the mark itself stays until Leave or exit).
    void Close();

    // The count of the set at `key` without opening it for this process: 0 where there is none,
    // -1 where the set there is not an owner-only one of this user (another user's, or open
    // to others) or cannot be read.
    static long CountAt(int32_t key);

    CProcessCount(const CProcessCount&) = delete;
    CProcessCount& operator=(const CProcessCount&) = delete;

private:
    int m_semId = -1;
    // The process that joined: a forked child inherits the flag but not the mark.
    pid_t m_joinedBy = 0;
};
