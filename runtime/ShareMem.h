// One System V shared-memory segment, found by the key of a name, owner-only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/IpcResult.h"

class CShareMem {
public:
    CShareMem() = default;
    virtual ~CShareMem();

    // Creates the segment exclusively (zero-filled) and attaches it: 0; 1 when attached or the
    // segment exists; 3 for an empty name, a size of 0 or no key; 5 otherwise.
    int Create(const std::string& name, size_t size);
    // Opens the existing segment and attaches it: 0; 1 when attached; 2 when it does not
    // exist; 3 for an empty name or no key; 5 when it cannot be attached; 7 when another user
    // owns or made the segment or others may reach it.
    int Open(const std::string& name);
    int Detach();
    // Lets go of the attachment without detaching it: what still points into it stays valid
    // for the life of the process.
    void Forget();
    // Detaches and removes the segment (it lives on for processes still attached).
    int Destroy();

    void* GetAddress() const { return m_address; }
    // The segment's real size, as the system reports it.
    size_t GetSize() const { return m_size; }
    int64_t GetId() const { return m_id; }
    // Number of attachments of all processes, or -1.
    long GetAttachCount() const;
    // True when the segment was removed (it lives on only for the processes still attached),
    // or cannot be read.
    bool IsRemoved() const;

    CShareMem(const CShareMem&) = delete;
    CShareMem& operator=(const CShareMem&) = delete;

private:
    int Attach(int id);

    int64_t m_id = -1;
    void* m_address = nullptr;
    size_t m_size = 0;
};

// The process's one attachment of the module's segment, shared by all its areas.
CShareMem& GetGlobalShareMem();
