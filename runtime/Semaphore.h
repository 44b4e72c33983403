// Counting semaphore private to the process: a POSIX named semaphore whose name is removed the
// moment it exists, so no other process can open it and nothing is left behind.
#pragma once

#include <semaphore.h>

class Semaphore {
public:
    // Neither constructor nor destructor touch the system: Create makes it, Close releases it.
    Semaphore() = default;
    ~Semaphore() = default;

    // 0, or 4 on failure.
    int Create();
    int Post();
    // Blocks until it can decrement; resumes after signals. 0, or 4.
    int Wait();
    int Close();

    bool IsCreated() const { return m_sem != nullptr; }

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

private:
    sem_t* m_sem = nullptr;
};
