// One named area inside the module's shared segment: found through the block directory,
// checked against its header, carrying a change counter and its own process mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "runtime/ProcessMutex.h"
#include "runtime/ShareAreaLayout.h"

class CShareMemory {
public:
    // Fills a rebuilt area's data (zeroed before) from the caller's source of truth.
    using RebuildSource = std::function<void(unsigned char* data, uint64_t size)>;

    CShareMemory();
    virtual ~CShareMemory();

    // Attaches to the named area, making the segment (base area only), the directory entry and
    // the header where they do not exist yet. 0; 2 (block area before the base area exists);
    // 3 (bad name or size, or a header/size that does not match); 4 (lock); 5; 7 (the segment
    // belongs to another user or others may reach it).
    int Create(const std::string& name, uint64_t size, uint8_t firstProcess = 0);
    // With a source set, Create rebuilds an area whose header or size is damaged instead of
    // refusing it: under the area lock (the lock the area is created under) it writes a fresh
    // header, zeroes the data, lets the source fill it and moves the change counter, so the
    // other processes re-read it. Open never rebuilds: only a creator knows the content.
    void SetRebuildSource(RebuildSource source) { m_rebuild = std::move(source); }
    // Attaches to an area that exists: 0, 2, 3, 4, 5 or 7.
    int Open(const std::string& name, uint8_t firstProcess = 0, uint32_t index = 0xFFFFFFFF);
    int Lock();
    int Unlock();
    uint32_t IncChangeCount();
    // Moves the counter past `floor`, a value a process may have seen of an earlier area under
    // this name, so that no such process takes this area for the one it saw; never to 0. The
    // caller holds the area lock.
    uint32_t ContinueChangeCount(uint32_t floor);
    uint32_t GetChangeCount() const;
    // Base area of an object that created it: zeroes the whole segment, fresh base header.
    int ResetSegment();
    // Zeroes the area's data and puts its change counter back to 0, the mark of an area no
    // process has loaded. The caller holds the area lock.
    int Wipe();
    // Zeroes the area, drops its directory entry, and resets the object.
    int Free();
    // Detaches from the area; the area stays for the other processes.
    int Close();
    // Base area only: removes both mutexes and the segment.
    int Destroy();
    // Removes the segment when no other process is attached to it; it lives on for this
    // process's open areas, and the next process to start makes a fresh one. True when removed.
    bool RemoveSegmentIfAlone();
    int RefreshSessions() { return 0; }
    // True when the area lies in a segment that was removed under this process (the other
    // processes use a new one); one system call.
    bool IsOnRemovedSegment() const;

    bool IsOpen() const { return m_header != nullptr && m_data != nullptr && !m_name.empty(); }
    ShareAreaHeader* GetHeader() const { return m_header; }
    unsigned char* GetData() const { return m_data; }
    const std::string& GetName() const { return m_name; }
    uint64_t GetSize() const { return m_size; }
    uint32_t GetLastChangeCount() const { return static_cast<uint32_t>(m_changeCount); }
    uint8_t GetBlockIndex() const { return m_blockIndex; }
    uint8_t GetSlotIndex() const { return m_slotIndex; }

    CShareMemory(const CShareMemory&) = delete;
    CShareMemory& operator=(const CShareMemory&) = delete;

    // "GUID_1_2" -> block 1, slot 2; a name holding "_slotmgr" is the base area.
    static bool ParseAreaName(const std::string& name, uint8_t* block, uint8_t* slot);
    static std::string SegmentBaseName(const std::string& name);

private:
    struct Place;
    int LocateBlockArea(unsigned char* segment, size_t segmentSize, bool create, uint64_t size,
                        Place* place);
    int AttachArea(const std::string& name, uint64_t size, bool create);
    void Reset();
    void Rebuild(ShareAreaHeader* h, uint8_t block, uint8_t slot, uint64_t size);

    CProcessMutex m_areaMutex;
    CProcessMutex m_segmentMutex;
    std::string m_name;
    ShareAreaHeader* m_header = nullptr;
    unsigned char* m_data = nullptr;
    uint64_t m_size = 0;
    uint64_t m_changeCount = 0;
    ShareAreaDirectory* m_directory = nullptr;
    uint8_t m_blockIndex = ShareLayout::kNoIndex;
    uint8_t m_slotIndex = ShareLayout::kNoIndex;
    uint64_t m_segmentSize = 0;
    bool m_segmentUser = false;
    // The process's attachment this area counts as a user of.
    uint64_t m_segmentGeneration = 0;
    RebuildSource m_rebuild;
};

// Releases an area lock that the caller has taken.
class ShareMemoryLockHolder {
public:
    explicit ShareMemoryLockHolder(CShareMemory* area) : m_area(area) {}
    virtual ~ShareMemoryLockHolder() {
        if (m_area != nullptr) m_area->Unlock();
    }
    unsigned char* GetData() const { return m_area != nullptr ? m_area->GetData() : nullptr; }

    ShareMemoryLockHolder(const ShareMemoryLockHolder&) = delete;
    ShareMemoryLockHolder& operator=(const ShareMemoryLockHolder&) = delete;

private:
    CShareMemory* m_area;
};
