#include "runtime/ShareMemory.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <mutex>

#include "runtime/IpcRemoval.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/NoDestructor.h"
#include "runtime/ShareMem.h"

using namespace ShareLayout;

namespace {

// How many areas of this process use the process's one attachment: the mapping is detached
// only when the last of them closes.
struct SegmentUsers {
    std::mutex lock;
    std::string name;
    int users = 0;
    // Moves when a removed segment is left to the areas still open on it: their releases
    // then no longer count against the attachment that replaced it.
    uint64_t generation = 0;
};

SegmentUsers& Users() {
    static NoDestructor<SegmentUsers> users;
    return users.Get();
}

int AcquireSegment(const std::string& segmentName, size_t createSize, bool* created,
                   uint64_t* generation) {
    SegmentUsers& u = Users();
    std::lock_guard<std::mutex> guard(u.lock);
    CShareMem& mem = GetGlobalShareMem();
    *created = false;
    if (mem.GetAddress() != nullptr) {
        if (u.name != segmentName) return IPC_BAD_NAME;
        // A removed segment stays mapped for the areas still open, but other processes make
        // a new one: attaching more areas to the old one would part this process from them.
        // The old mapping is left to those areas (the system frees it at exit), and this
        // area joins the segment the others use.
        if (!mem.IsRemoved()) {
            ++u.users;
            *generation = u.generation;
            return IPC_OK;
        }
        NoteIpcRemoved();
        mem.Forget();
        ++u.generation;
        u.users = 0;
    }
    int res = mem.Open(segmentName);
    if (res == IPC_NOT_FOUND && createSize > 0) {
        res = mem.Create(segmentName, createSize);
        if (res == IPC_OK) {
            *created = true;
        } else if (res == IPC_EXISTS) {
            res = mem.Open(segmentName);
        }
    }
    if (res != IPC_OK) return res;
    u.name = segmentName;
    u.users = 1;
    *generation = u.generation;
    return IPC_OK;
}

void ReleaseSegment(uint64_t generation) {
    SegmentUsers& u = Users();
    std::lock_guard<std::mutex> guard(u.lock);
    if (generation != u.generation) return;
    if (u.users > 0 && --u.users == 0) {
        GetGlobalShareMem().Detach();
        u.name.clear();
    }
}

// Marks the segment for removal; the mapping stays valid for the areas still open. An area of
// a segment left after its removal removes nothing.
void RemoveSegment(uint64_t generation) {
    SegmentUsers& u = Users();
    std::lock_guard<std::mutex> guard(u.lock);
    if (generation != u.generation) return;
    int64_t id = GetGlobalShareMem().GetId();
    if (id >= 0) shmctl(static_cast<int>(id), IPC_RMID, nullptr);
}

bool ParseHexIndex(const std::string& text, unsigned* value) {
    if (text.empty() || text.size() > 4) return false;
    unsigned v = 0;
    for (char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        v = v * 16 + static_cast<unsigned>(digit);
    }
    *value = v;
    return true;
}

}  // namespace

struct CShareMemory::Place {
    ShareAreaHeader* header = nullptr;
    ShareAreaDirectory* directory = nullptr;
    uint64_t size = 0;
};

CShareMemory::CShareMemory() = default;

CShareMemory::~CShareMemory() { Close(); }

std::string CShareMemory::SegmentBaseName(const std::string& name) {
    return name.substr(0, name.find('_'));
}

bool CShareMemory::ParseAreaName(const std::string& name, uint8_t* block, uint8_t* slot) {
    if (name.find("_slotmgr") != std::string::npos) {
        *block = kBaseBlock;
        *slot = kBaseSlot;
        return true;
    }
    size_t first = name.find('_');
    if (first == std::string::npos) return false;
    size_t second = name.find('_', first + 1);
    if (second == std::string::npos) return false;
    unsigned b = 0, s = 0;
    if (!ParseHexIndex(name.substr(first + 1, second - first - 1), &b) ||
        !ParseHexIndex(name.substr(second + 1), &s)) {
        return false;
    }
    // A block directory has three entries: slot 3 is the base area's mark, not a block slot.
    if (b < 1 || b > kBlockCount || s > 2) return false;
    *block = static_cast<uint8_t>(b);
    *slot = static_cast<uint8_t>(s);
    return true;
}

void CShareMemory::Reset() {
    m_header = nullptr;
    m_data = nullptr;
    m_size = 0;
    m_changeCount = 0;
    m_directory = nullptr;
    m_blockIndex = kNoIndex;
    m_slotIndex = kNoIndex;
    m_name.clear();
    if (m_segmentUser) {
        ReleaseSegment(m_segmentGeneration);
        m_segmentUser = false;
    }
}

int CShareMemory::LocateBlockArea(unsigned char* segment, size_t segmentSize, bool create,
                                  uint64_t size, Place* place) {
    // Block positions follow from the base area's size: without a sound base header there
    // is no block to find.
    const ShareAreaHeader* base = reinterpret_cast<const ShareAreaHeader*>(segment);
    if (base->inUse != 1 || base->check != HeaderCheck(*base) || base->blockIndex != kBaseBlock ||
        base->slotIndex != kBaseSlot) {
        return IPC_NOT_FOUND;
    }
    uint64_t baseSize = base->size;
    if (baseSize == 0 || baseSize > kMaxAreaSize || SegmentSize(baseSize) > segmentSize) {
        return IPC_BAD_NAME;
    }
    unsigned char* block =
        segment + sizeof(ShareAreaHeader) + baseSize + (m_blockIndex - 1) * kBlockSize;
    ShareAreaDirectory* dir = reinterpret_cast<ShareAreaDirectory*>(block);
    if (dir->check != DirectoryCheck(*dir)) return IPC_BAD_NAME;
    uint64_t sizes[3] = {dir->sizes[0], dir->sizes[1], dir->sizes[2]};
    // Areas of a block are made in slot order: every earlier slot must be registered.
    for (unsigned i = 0; i < m_slotIndex; ++i) {
        if (sizes[i] == 0) return IPC_BAD_NAME;
    }
    if (sizes[m_slotIndex] == 0) {
        if (!create) return IPC_NOT_FOUND;
        sizes[m_slotIndex] = size;
    } else if (create && sizes[m_slotIndex] != size) {
        return IPC_BAD_NAME;
    }
    if (sizes[0] + sizes[1] + sizes[2] + 3 * sizeof(ShareAreaHeader) + sizeof(ShareAreaDirectory) >
        kBlockSize) {
        return IPC_BAD_NAME;
    }
    if (dir->sizes[m_slotIndex] == 0) {
        dir->sizes[m_slotIndex] = static_cast<uint32_t>(sizes[m_slotIndex]);
        dir->check = DirectoryCheck(*dir);
    }
    size_t offset = sizeof(ShareAreaDirectory);
    for (unsigned i = 0; i < m_slotIndex; ++i) offset += sizes[i] + sizeof(ShareAreaHeader);
    place->header = reinterpret_cast<ShareAreaHeader*>(block + offset);
    place->directory = dir;
    place->size = sizes[m_slotIndex];
    return IPC_OK;
}

void CShareMemory::Rebuild(ShareAreaHeader* h, uint8_t block, uint8_t slot, uint64_t size) {
    HM_LOG_WARN("shared area %u/%u damaged: rebuilt by its creator", static_cast<unsigned>(block),
                static_cast<unsigned>(slot));
    const uint32_t nextCount = h->changeCount + 1;
    memset(h, 0, size + sizeof(ShareAreaHeader));
    h->blockIndex = block;
    h->slotIndex = slot;
    h->size = static_cast<uint32_t>(size);
    m_rebuild(reinterpret_cast<unsigned char*>(h) + sizeof(ShareAreaHeader), size);
    // Sound again only once filled; the new counter tells the readers to re-read.
    h->changeCount = nextCount;
    h->inUse = 1;
    h->check = HeaderCheck(*h);
}

int CShareMemory::AttachArea(const std::string& name, uint64_t size, bool create) {
    uint8_t block = kNoIndex, slot = kNoIndex;
    if (!ParseAreaName(name, &block, &slot)) return IPC_BAD_NAME;
    bool isBase = block == kBaseBlock;
    std::string base = SegmentBaseName(name);
    int res =
        create ? m_segmentMutex.OpenOrCreate(base + "_mtx") : m_segmentMutex.Open(base + "_mtx");
    if (res != IPC_OK) return create ? IPC_NOT_OPEN : res;
    m_blockIndex = block;
    m_slotIndex = slot;

    // The segment and the block directories change only under the segment mutex. It is never
    // held while waiting for an area mutex, so callers holding area locks cannot deadlock.
    Place place;
    {
        if (m_segmentMutex.Lock() != IPC_OK) return IPC_NOT_OPEN;
        ProcessMutexHolder segmentLock(&m_segmentMutex);
        bool created = false;
        res = AcquireSegment(base + "_shm", create && isBase ? SegmentSize(size) : 0, &created,
                             &m_segmentGeneration);
        if (res != IPC_OK) return res;
        m_segmentUser = true;
        if (create) m_segmentSize = SegmentSize(size);
        unsigned char* segment = static_cast<unsigned char*>(GetGlobalShareMem().GetAddress());
        size_t segmentSize = GetGlobalShareMem().GetSize();
        if (isBase) {
            place.header = reinterpret_cast<ShareAreaHeader*>(segment);
            place.size = create ? size : place.header->size;
            if (!create && place.header->inUse == 0) return IPC_NOT_FOUND;
            if (place.size == 0 || place.size > kMaxAreaSize ||
                SegmentSize(place.size) > segmentSize) {
                return IPC_BAD_NAME;
            }
        } else {
            res = LocateBlockArea(segment, segmentSize, create, size, &place);
            if (res != IPC_OK) return res;
        }
    }

    if (m_areaMutex.OpenOrCreate(name + "_mtx") != IPC_OK) return IPC_NOT_OPEN;
    if (m_areaMutex.Lock() != IPC_OK) return IPC_NOT_OPEN;
    ProcessMutexHolder areaLock(&m_areaMutex);
    ShareAreaHeader* h = place.header;
    if (h->inUse != 0) {
        // A header that does not match is refused and left as it is (other processes may
        // still use the area), unless a creator can rebuild it from its source.
        if (h->inUse != 1 || h->check != HeaderCheck(*h) || h->blockIndex != block ||
            h->slotIndex != slot || h->size != place.size) {
            if (!create || !m_rebuild) return IPC_BAD_NAME;
            Rebuild(h, block, slot, place.size);
        }
    } else if (create) {
        memset(h, 0, place.size + sizeof(ShareAreaHeader));
        h->inUse = 1;
        h->blockIndex = block;
        h->slotIndex = slot;
        h->check = HeaderCheck(*h);
        h->size = static_cast<uint32_t>(place.size);
        h->changeCount = 0;
    } else {
        return IPC_NOT_FOUND;
    }
    m_header = h;
    m_data = reinterpret_cast<unsigned char*>(h) + sizeof(ShareAreaHeader);
    m_directory = isBase ? nullptr : place.directory;
    m_size = place.size;
    m_changeCount = h->changeCount;
    m_name = name;
    return IPC_OK;
}

int CShareMemory::Create(const std::string& name, uint64_t size, uint8_t /*firstProcess*/) {
    MessageLoggerFuncInOut trace("CShareMemory_Create");
    if (name.empty() || size == 0 || size > kMaxAreaSize) return IPC_BAD_NAME;
    if (IsOpen()) return IPC_OK;
    int res = AttachArea(name, size, true);
    if (res != IPC_OK) Close();
    return res;
}

int CShareMemory::Open(const std::string& name, uint8_t /*firstProcess*/, uint32_t /*index*/) {
    if (name.empty()) return IPC_BAD_NAME;
    if (IsOpen()) return IPC_OK;
    int res = AttachArea(name, 0, false);
    if (res != IPC_OK) Close();
    return res;
}

int CShareMemory::Lock() { return m_areaMutex.Lock() == IPC_OK ? IPC_OK : IPC_NOT_OPEN; }

int CShareMemory::Unlock() { return m_areaMutex.Unlock() == IPC_OK ? IPC_OK : IPC_NOT_OPEN; }

uint32_t CShareMemory::IncChangeCount() {
    if (m_header == nullptr) return 0;
    // Wraps at 2^32 past 0, which marks an area no process has loaded.
    uint32_t next = m_header->changeCount + 1;
    if (next == 0) next = 1;
    // Atomic: a process that only holds its own slot thread lock reads the counter meanwhile.
    __atomic_store_n(&m_header->changeCount, next, __ATOMIC_RELEASE);
    m_changeCount = next;
    return next;
}

uint32_t CShareMemory::ContinueChangeCount(uint32_t floor) {
    if (m_header == nullptr) return 0;
    const uint32_t now = GetChangeCount();
    uint32_t next = (now > floor ? now : floor) + 1;
    if (next == 0) next = 1;
    __atomic_store_n(&m_header->changeCount, next, __ATOMIC_RELEASE);
    m_changeCount = next;
    return next;
}

uint32_t CShareMemory::GetChangeCount() const {
    return m_header != nullptr ? __atomic_load_n(&m_header->changeCount, __ATOMIC_ACQUIRE) : 0;
}

int CShareMemory::ResetSegment() {
    if (m_segmentSize == 0 || m_header == nullptr) return IPC_NOT_FOUND;
    if (m_blockIndex != kBaseBlock) return IPC_BAD_NAME;
    // The base block's header starts this area's own segment. The process's attachment is read
    // under its lock: another thread may be attaching the process to a new segment meanwhile
    // (it found this one removed), and this area's is then no longer the one the others use.
    unsigned char* segment = reinterpret_cast<unsigned char*>(m_header);
    size_t length = 0;
    {
        SegmentUsers& u = Users();
        std::lock_guard<std::mutex> guard(u.lock);
        CShareMem& mem = GetGlobalShareMem();
        if (u.generation != m_segmentGeneration || mem.GetAddress() != segment) return IPC_NOT_FOUND;
        length = mem.GetSize();
    }
    if (m_segmentSize < length) length = m_segmentSize;
    memset(segment, 0, length);
    m_changeCount = 0;
    m_header->inUse = 1;
    m_header->blockIndex = kBaseBlock;
    m_header->slotIndex = kBaseSlot;
    m_header->check = HeaderCheck(*m_header);
    m_header->size = static_cast<uint32_t>(m_size);
    m_header->changeCount = 0;
    return IPC_OK;
}

int CShareMemory::Wipe() {
    if (m_header == nullptr || m_data == nullptr) return IPC_NOT_OPEN;
    memset(m_data, 0, m_size);
    m_header->changeCount = 0;
    m_changeCount = 0;
    return IPC_OK;
}

bool CShareMemory::RemoveSegmentIfAlone() {
    if (!IsOpen() || m_segmentMutex.Lock() != IPC_OK) return false;
    ProcessMutexHolder segmentLock(&m_segmentMutex);
    // Attaching happens under the segment mutex: nobody joins between the count and the removal.
    if (GetGlobalShareMem().GetAttachCount() != 1) return false;
    RemoveSegment(m_segmentGeneration);
    return true;
}

bool CShareMemory::IsOnRemovedSegment() const {
    if (!m_segmentUser) return false;
    SegmentUsers& u = Users();
    std::lock_guard<std::mutex> guard(u.lock);
    return m_segmentGeneration != u.generation || GetGlobalShareMem().IsRemoved();
}

int CShareMemory::Free() {
    if (m_header != nullptr) {
        memset(m_header, 0, m_size + sizeof(ShareAreaHeader));
        if (m_directory != nullptr && m_slotIndex < 3) {
            bool locked = m_segmentMutex.Lock() == IPC_OK;
            m_directory->sizes[m_slotIndex] = 0;
            m_directory->check = DirectoryCheck(*m_directory);
            if (locked) m_segmentMutex.Unlock();
        }
    }
    Reset();
    return IPC_OK;
}

int CShareMemory::Close() {
    Reset();
    // Both ids are forgotten: the next attach finds the mutexes afresh, even when the
    // segment was removed and made again in between.
    m_areaMutex.Close();
    m_segmentMutex.Close();
    return IPC_OK;
}

int CShareMemory::Destroy() {
    if (m_blockIndex != kBaseBlock && m_blockIndex != kNoIndex) return IPC_BAD_NAME;
    if (m_header != nullptr) {
        m_areaMutex.Destroy();
        m_segmentMutex.Destroy();
        RemoveSegment(m_segmentGeneration);
    }
    Reset();
    return IPC_OK;
}
