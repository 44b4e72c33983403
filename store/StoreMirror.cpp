#include "store/StoreMirror.h"

#include <cstring>

#include "runtime/IpcNames.h"
#include "runtime/ShareAreaLayout.h"
#include "store/CStoreOwner.h"
#include "store/InfoRecord.h"

using namespace StoreLayout;

std::string StoreMirror::SegmentName(int index) const {
    unsigned slot = m_owner ? static_cast<unsigned>(m_owner->GetSlotId()) : 0;
    return IpcNames::StoreArea(slot, static_cast<unsigned>(index));
}

CK_RV StoreMirror::OpenOrCreate(int index, uint64_t size) {
    CShareMemory& seg = m_seg[index];
    if (seg.IsOpen()) return CKR_OK;
    std::string name = SegmentName(index);
    if (seg.Open(name, m_firstProcess ? 1 : 0) == 0) return CKR_OK;
    // A mirror that cannot be had (its lock or segment removed meanwhile, another user's object
    // at its key) is the slot's shared state in the way, never the host out of memory.
    if (size == 0 || seg.Create(name, size, m_firstProcess ? 1 : 0) != 0) return CKR_DEVICE_ERROR;
    return CKR_OK;
}

bool StoreMirror::CanOpen(int index) const {
    CShareMemory probe;
    return probe.Open(SegmentName(index), m_firstProcess ? 1 : 0) == 0;
}

bool StoreMirror::HeaderSound(const CShareMemory& seg) {
    const ShareAreaHeader* h = seg.GetHeader();
    return h != nullptr && h->inUse == 1 && h->check == ShareLayout::HeaderCheck(*h) &&
           h->size == seg.GetSize();
}

bool StoreMirror::InfoValid(const TokenInfoRecord* attached) const {
    const CShareMemory& s0 = m_seg[0];
    if (!s0.IsOpen() || !HeaderSound(s0) || s0.GetSize() < kInfoSize) return false;
    TokenInfoRecord rec;
    memcpy(&rec, s0.GetData(), sizeof(rec));
    if (InfoRecord::Check(rec) != CKR_OK) return false;
    // Once attached, the sizes must be those this store attached with.
    if (attached != nullptr && (rec.publicSize != attached->publicSize ||
                                rec.privateSize != attached->privateSize))
        return false;
    return true;
}

void StoreMirror::NoteCounter(int index, uint32_t newValue) {
    // Only a step from the value this process knew counts as seen: otherwise another process
    // moved the counter in between and this process must reload.
    if (static_cast<uint32_t>(newValue - 1) == m_seen[index]) m_seen[index] = newValue;
}

bool StoreMirror::AheadMarked() const {
    return m_seg[0].IsOpen() && m_seg[0].GetSize() >= kInfoSize &&
           __atomic_load_n(&m_seg[0].GetData()[kAheadMark], __ATOMIC_ACQUIRE) != 0;
}

bool StoreMirror::PrivateStaleMarked() const {
    return m_seg[0].IsOpen() && m_seg[0].GetSize() >= kInfoSize &&
           __atomic_load_n(&m_seg[0].GetData()[kPrivateStaleMark], __ATOMIC_ACQUIRE) != 0;
}
