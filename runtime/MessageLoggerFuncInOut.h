// Scoped function tracer: logs an entry line at construction and an exit line at destruction,
// indented by the number of traced functions alive in the process (at most depth 4).
#pragma once

class MessageLoggerFuncInOut {
public:
    explicit MessageLoggerFuncInOut(const char* name, bool uncounted = false);
    virtual ~MessageLoggerFuncInOut();

    MessageLoggerFuncInOut(const MessageLoggerFuncInOut&) = delete;
    MessageLoggerFuncInOut& operator=(const MessageLoggerFuncInOut&) = delete;

    long GetDepth() const { return m_depth; }
    const char* GetName() const { return m_name; }

private:
    void LogLine(const char* arrow) const;

    long m_depth = 0;
    char m_name[128] = {};
    bool m_uncounted = false;
};

// The process-wide counter of the tracers alive; changed under its own mutex.
long IncrementFuncDepth(long* counter);
long DecrementFuncDepth(long* counter);
long GetFuncDepth();
extern long g_funcDepth;

// Traces the enclosing scope under `label`.
#define HM_TRACE_CONCAT2(a, b) a##b
#define HM_TRACE_CONCAT(a, b) HM_TRACE_CONCAT2(a, b)
#define HM_FUNC_TRACE(label) MessageLoggerFuncInOut HM_TRACE_CONCAT(hmTrace_, __LINE__)(label)
