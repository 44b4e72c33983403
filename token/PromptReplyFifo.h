// The FIFO through which the external prompt app answers. Created owner-only; an existing
// path of the wrong kind, owner or mode is refused, never reused. Waiting for a reply blocks
// in poll, never spins.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

class PromptReplyFifo {
public:
    explicit PromptReplyFifo(std::string path);
    ~PromptReplyFifo();
    PromptReplyFifo(const PromptReplyFifo&) = delete;
    PromptReplyFifo& operator=(const PromptReplyFifo&) = delete;

    // Creates (when missing) and opens the FIFO for reading; false when it cannot be trusted.
    bool Open();
    // One reply: what one read returns, at most max bytes. 0 on time-out (timeoutMs < 0: none),
    // -1 on error.
    ssize_t Read(uint8_t* buffer, size_t max, int timeoutMs = -1);
    void Close();
    void Unlink();
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
    int m_readFd = -1;
    // A write end held by the reader keeps poll from reporting a hang-up between replies.
    int m_keepFd = -1;
};

// Writes "close" with its terminator to the close FIFO; the result of closing, or -1.
int SendPromptClose();
