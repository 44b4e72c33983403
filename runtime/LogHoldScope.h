// Holds the calling thread's log records for a scope: they are written together, in order,
// when the scope ends (see MessageLogger::HoldRecords for the early writes and the ways out).
// Each PKCS#11 entry opens one, so that a call's records cost one batch of writes.
#pragma once

#include <sys/types.h>

#include "runtime/MessageLogger.h"
#include "runtime/ProcessId.h"

class LogHoldScope {
public:
    LogHoldScope() noexcept : m_pid(CurrentProcessId()) { MessageLogger::HoldRecords(); }
    // A child of fork dropped the hold with its copy of the records: nothing to release there.
    ~LogHoldScope() {
        if (CurrentProcessId() == m_pid) MessageLogger::ReleaseRecords();
    }

    LogHoldScope(const LogHoldScope&) = delete;
    LogHoldScope& operator=(const LogHoldScope&) = delete;

private:
    pid_t m_pid;
};
