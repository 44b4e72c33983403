/*
 * SlotTableView reads and writes the shared table in place through a pointer into the caller's
 * area. The constructor fixes a capacity, and Count clamps the stored count to it, so every index
 * the other methods use stays inside the area. Upsert adds or rewrites whole rows. RaiseHandleMark
 * only ever raises a per-range mark. MarkRemoved and ClearPin clear fields of one existing entry.
 */
#include "slot/SharedSlotTable.h"

#include <cstring>

#include "runtime/SecureBytes.h"

SlotTableView::SlotTableView(void* area, size_t size) {
    // An area too small for the count and one entry leaves the view invalid, so Count is 0 and
    // every lookup and write fails.
    if (area == nullptr || size < sizeof(uint32_t) + sizeof(SharedSlotEntry)) return;
    m_table = static_cast<SharedSlotTable*>(area);
    // Example: 4 + 3 * 360 = 1084 bytes fit 3 entries; the full 3964-byte table fits 11, clamped
    // to kMaxSlotId, 10.
    size_t fit = (size - sizeof(uint32_t)) / sizeof(SharedSlotEntry);
    m_capacity = static_cast<uint32_t>(fit < kMaxSlotId ? fit : kMaxSlotId);
}

uint32_t SlotTableView::Count() const {
    if (m_table == nullptr) return 0;
    // The stored count may come from another writer; it is clamped so no index passes the area.
    return m_table->count < m_capacity ? m_table->count : m_capacity;
}

bool SlotTableView::Row(uint32_t index, SlotTableRow* row) const {
    if (index >= Count() || row == nullptr) return false;
    const SharedSlotEntry& e = m_table->entries[index];
    row->slotId = e.slotId;
    row->present = e.present != 0;
    // strnlen bounds the text to its field even when it has no NUL.
    row->slotName.assign(e.slotName, strnlen(e.slotName, sizeof(e.slotName)));
    row->deviceName.assign(e.deviceName, strnlen(e.deviceName, sizeof(e.deviceName)));
    row->deviceKind = e.deviceKind;
    return true;
}

int SlotTableView::Find(uint32_t slotId) const {
    const uint32_t count = Count();
    for (uint32_t i = 0; i < count; ++i) {
        // An entry with slot id 0 ends the search even when the count is higher.
        if (m_table->entries[i].slotId == 0) break;
        if (m_table->entries[i].slotId == slotId) return static_cast<int>(i);
    }
    return -1;
}

bool SlotTableView::Upsert(const SlotTableRow& row) {
    if (m_table == nullptr || row.slotId == 0 || row.slotId > kMaxSlotId) return false;
    SharedSlotEntry probe;
    // Each text must leave room for its NUL, so a 33-character slot name is refused.
    if (row.slotName.size() >= sizeof(probe.slotName) ||
        row.deviceName.size() >= sizeof(probe.deviceName))
        return false;
    int index = Find(row.slotId);
    const uint32_t count = Count();
    if (index < 0) {
        if (count >= m_capacity) return false;
        index = static_cast<int>(count);
    }
    SharedSlotEntry& e = m_table->entries[index];
    // Field by field: the PIN bytes of the entry are never written.
    e.slotId = row.slotId;
    e.present = row.present ? 1 : 0;
    std::memset(e.slotName, 0, sizeof(e.slotName));
    std::memcpy(e.slotName, row.slotName.data(), row.slotName.size());
    std::memset(e.deviceName, 0, sizeof(e.deviceName));
    std::memcpy(e.deviceName, row.deviceName.data(), row.deviceName.size());
    e.deviceKind = row.deviceKind;
    // The count is raised only on an append, after the entry is written.
    if (static_cast<uint32_t>(index) == count) m_table->count = count + 1;
    return true;
}

HandleMark SlotTableView::RaiseHandleMark(uint32_t slotId, bool privateRange,
                                          const HandleMark& seen) {
    const int index = Find(slotId);
    // A missing entry or a seen value beyond the limits returns a zero mark and writes nothing.
    if (index < 0 || seen.wraps > HandleBook::kMaxWraps || seen.mark > 0xFFFF) return HandleMark{};
    SharedSlotEntry& e = m_table->entries[index];
    const int range = privateRange ? 1 : 0;
    const HandleMark shared{e.handleWraps[range], e.handleMark[range]};
    // A shared mark at or above `seen` is returned unchanged, so the mark never goes down.
    if (shared < seen) {
        e.handleWraps[range] = static_cast<uint8_t>(seen.wraps);
        e.handleMark[range] = static_cast<uint32_t>(seen.mark);
        return seen;
    }
    return shared;
}

bool SlotTableView::MarkRemoved(uint32_t slotId) {
    int index = Find(slotId);
    if (index < 0) return false;
    SharedSlotEntry& e = m_table->entries[index];
    // An entry already absent is left alone and reports false, so a repeated removal is reported
    // once.
    if (e.present == 0) return false;
    e.present = 0;
    std::memset(e.deviceName, 0, sizeof(e.deviceName));
    return true;
}

void SlotTableView::ClearPin(uint32_t slotId) {
    int index = Find(slotId);
    if (index < 0) return;
    SharedSlotEntry& e = m_table->entries[index];
    // A slot with no entry is left as it is.
    SecureWipe(e.pin, sizeof(e.pin));
    e.pinLength = 0;
}
