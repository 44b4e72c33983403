// The slot table every process of the user shares: a u32 entry count and 360-byte entries,
// kept in the slot manager's shared area. All access goes through SlotTableView, which
// bounds every index and never touches the PIN bytes of an entry (they stay zero).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "slot/SlotEvent.h"
#include "store/HandleBook.h"

#pragma pack(push, 1)
struct SharedSlotEntry {
    uint32_t slotId;          // 0 ends the table
    uint8_t present;          // byte 4
    uint8_t reserved1[5];
    uint8_t pinLength;        // byte 10: always 0
    uint8_t pin[31];          // byte 11: always zero
    // byte 42: how many times the ids of the slot's range started again from its bottom, public
    // range then private (zero in an older writer's table); the count goes with the mark.
    uint8_t handleWraps[2];
    // byte 44: the highest token object id any process of the user has given or listed in the
    // slot since, public range then private; a new object's id comes after it, so within one
    // round of the range an id is given once (zero in an older writer's table).
    uint32_t handleMark[2];
    char slotName[33];        // byte 52
    char deviceName[270];     // byte 85
    uint8_t reserved3;
    uint32_t deviceKind;      // byte 356
};
struct SharedSlotTable {
    uint32_t count;
    SharedSlotEntry entries[11];
};
#pragma pack(pop)
static_assert(sizeof(SharedSlotEntry) == 360, "slot table entry is 360 bytes");
static_assert(offsetof(SharedSlotEntry, present) == 4, "present at 4");
static_assert(offsetof(SharedSlotEntry, pinLength) == 10, "PIN length at 10");
static_assert(offsetof(SharedSlotEntry, pin) == 11, "PIN at 11");
static_assert(offsetof(SharedSlotEntry, handleWraps) == 42, "handle wraps at 42");
static_assert(offsetof(SharedSlotEntry, handleMark) == 44, "handle marks at 44");
static_assert(offsetof(SharedSlotEntry, slotName) == 52, "slot name at 52");
static_assert(offsetof(SharedSlotEntry, deviceName) == 85, "device name at 85");
static_assert(offsetof(SharedSlotEntry, deviceKind) == 356, "kind at 356");
static_assert(sizeof(SharedSlotTable) == 4 + 11 * 360, "table fits its area");

// One entry as plain values.
struct SlotTableRow {
    uint32_t slotId = 0;
    bool present = false;
    std::string slotName;
    std::string deviceName;
    uint32_t deviceKind = 0;
};

// Reads and writes the table in an area of `size` bytes. The caller holds the area lock.
class SlotTableView {
public:
    SlotTableView(void* area, size_t size);

    bool IsValid() const { return m_table != nullptr; }
    // The entry count clamped to kMaxSlotId and to the entries that fit.
    uint32_t Count() const;
    bool Row(uint32_t index, SlotTableRow* row) const;
    // Index of the entry carrying the slot id, or -1.
    int Find(uint32_t slotId) const;
    // Writes the row into the entry of its slot id, or appends one: the entry first, then the
    // count. False (nothing written) for slot id 0 or above kMaxSlotId, a full table, or texts
    // too long for their fields.
    bool Upsert(const SlotTableRow& row);
    // Clears present and the device name of the slot's entry; false when it was not present.
    bool MarkRemoved(uint32_t slotId);
    // Raises the slot's handle mark of the range (its wraps, then its id) to at least `seen`
    // and returns it; zero when the slot has no entry.
    HandleMark RaiseHandleMark(uint32_t slotId, bool privateRange, const HandleMark& seen);
    // Zeroes the PIN bytes of the slot's entry (they are never written, but may come from an
    // older writer).
    void ClearPin(uint32_t slotId);

private:
    SharedSlotTable* m_table = nullptr;
    uint32_t m_capacity = 0;
};
