#include "token/OtherClaimWait.h"

#include <map>

#include "runtime/CallClock.h"
#include "runtime/IpcResult.h"
#include "runtime/ShareMem.h"

// The layout every process of the state reads; a segment of another layout is left alone.
struct OtherClaimWait::Record {
    struct Entry {
        std::atomic<int32_t> pid;
        std::atomic<uint32_t> spare;
        std::atomic<uint64_t> since;
    };
    std::atomic<uint32_t> layout;
    std::atomic<uint32_t> spare;
    std::atomic<uint64_t> refusedAt;     // the last refused claim a waiting process met
    std::atomic<uint64_t> outsideSince;  // the wait's start, as named in the log; 0: none
    std::atomic<uint64_t> outsideSeen;   // the last refusal past a dead holder's moment
    Entry entries[kEntries];
};

namespace {

constexpr uint32_t kLayout = 0x484D4357;  // "HMCW", version 1 of this layout

static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<int32_t>::is_always_lock_free,
              "the record's atomics work across processes only when lock-free");

// Whether `stamp` lies within `withinMs` before `now`; a stamp from another clock (ahead of
// this one) is not.
bool Within(uint64_t stamp, uint64_t now, uint64_t withinMs) {
    return stamp != 0 && stamp <= now && now - stamp <= withinMs;
}

}  // namespace

OtherClaimWait::OtherClaimWait(std::string location) : m_name(Name(location)) {}

OtherClaimWait::~OtherClaimWait() = default;

uint64_t OtherClaimWait::NowMs() { return CallClock::NowMs(); }

OtherClaimWait& OtherClaimWait::Of(const std::string& location) {
    static std::mutex mapLock;
    // Never freed: threads of the slots keep references past any order of exit handlers.
    static auto* records = new std::map<std::string, std::unique_ptr<OtherClaimWait>>();
    std::lock_guard<std::mutex> guard(mapLock);
    std::unique_ptr<OtherClaimWait>& record = (*records)[location];
    if (!record) record = std::make_unique<OtherClaimWait>(location);
    return *record;
}

std::string OtherClaimWait::Name(const std::string& location) { return location + "_claim_wait"; }

bool OtherClaimWait::WaitedForNow(const std::string& location) {
    OtherClaimWait look(location);
    CShareMem segment;
    if (segment.Open(look.m_name) != IPC_OK || segment.GetSize() < sizeof(Record)) return false;
    const Record* record = static_cast<const Record*>(segment.GetAddress());
    return record->layout.load(std::memory_order_acquire) == kLayout &&
           Within(record->refusedAt.load(std::memory_order_acquire), NowMs(), kRecentMs);
}

bool OtherClaimWait::Attach() {
    std::lock_guard<std::mutex> guard(m_attachLock);
    if (m_segment && !m_segment->IsRemoved()) return Held() != nullptr;
    // Removed under this process (or never had): what still points into the old one stays valid
    // until this object goes, as readers may hold it.
    if (m_segment) m_segment->Forget();
    m_record.store(nullptr, std::memory_order_release);
    auto segment = std::make_unique<CShareMem>();
    int rc = segment->Open(m_name);
    if (rc == IPC_NOT_FOUND) {
        rc = segment->Create(m_name, sizeof(Record));
        if (rc == IPC_EXISTS) rc = segment->Open(m_name);
    }
    if (rc != IPC_OK || segment->GetSize() < sizeof(Record)) return false;
    Record* record = static_cast<Record*>(segment->GetAddress());
    uint32_t layout = 0;
    // A segment made zero-filled takes this layout; another layout is another build's.
    if (!record->layout.compare_exchange_strong(layout, kLayout, std::memory_order_acq_rel) &&
        layout != kLayout)
        return false;
    m_segment = std::move(segment);
    m_record.store(record, std::memory_order_release);
    return true;
}

void OtherClaimWait::NoteRefused(uint64_t now) {
    if (Record* r = Held()) r->refusedAt.store(now, std::memory_order_release);
}

bool OtherClaimWait::NoteHeldOutside(uint64_t now) {
    Record* r = Held();
    if (r == nullptr) return true;
    const uint64_t last = r->outsideSeen.exchange(now, std::memory_order_acq_rel);
    uint64_t since = r->outsideSince.load(std::memory_order_acquire);
    if (since != 0 && Within(last, now, kRecentMs)) return false;
    // Only one process may begin the state's wait.
    return r->outsideSince.compare_exchange_strong(since, now, std::memory_order_acq_rel);
}

bool OtherClaimWait::HeldOutsideNow(uint64_t now) const {
    const Record* r = Held();
    return r != nullptr && r->outsideSince.load(std::memory_order_acquire) != 0 &&
           Within(r->outsideSeen.load(std::memory_order_acquire), now, kRecentMs);
}

bool OtherClaimWait::RefusedNow(uint64_t now) const {
    const Record* r = Held();
    return r != nullptr && Within(r->refusedAt.load(std::memory_order_acquire), now, kRecentMs);
}

void OtherClaimWait::NoteFree() {
    Record* r = Held();
    if (r == nullptr) return;
    // Most claims meet no wait: nothing is written then.
    if (r->outsideSince.load(std::memory_order_acquire) != 0)
        r->outsideSince.store(0, std::memory_order_release);
    if (r->refusedAt.load(std::memory_order_acquire) != 0)
        r->refusedAt.store(0, std::memory_order_release);
}

int OtherClaimWait::Enter(pid_t pid, uint64_t since) {
    Record* r = Held();
    if (r == nullptr) return -1;
    for (int i = 0; i < kEntries; ++i) {
        Record::Entry& e = r->entries[i];
        int32_t free = 0;
        if (!e.pid.compare_exchange_strong(free, static_cast<int32_t>(pid),
                                           std::memory_order_acq_rel))
            continue;
        e.since.store(since, std::memory_order_release);
        return i;
    }
    // Full: an entry of a process that ended without leaving it is taken over once it is old.
    for (int i = 0; i < kEntries; ++i) {
        Record::Entry& e = r->entries[i];
        uint64_t then = e.since.load(std::memory_order_acquire);
        if (Within(then, since, 10 * 60 * 1000) ||
            !e.since.compare_exchange_strong(then, since, std::memory_order_acq_rel))
            continue;
        e.pid.store(static_cast<int32_t>(pid), std::memory_order_release);
        return i;
    }
    return -1;
}

void OtherClaimWait::Leave(int entry) {
    Record* r = Held();
    if (r == nullptr || entry < 0 || entry >= kEntries) return;
    r->entries[entry].since.store(0, std::memory_order_release);
    r->entries[entry].pid.store(0, std::memory_order_release);
}

std::vector<pid_t> OtherClaimWait::Waiting(uint64_t now, uint64_t withinMs) const {
    std::vector<pid_t> out;
    const Record* r = Held();
    if (r == nullptr) return out;
    for (const Record::Entry& e : r->entries) {
        const int32_t pid = e.pid.load(std::memory_order_acquire);
        if (pid > 0 && Within(e.since.load(std::memory_order_acquire), now, withinMs))
            out.push_back(static_cast<pid_t>(pid));
    }
    return out;
}
