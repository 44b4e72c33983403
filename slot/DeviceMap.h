// The process's map from slot id to the device in that slot. Which slot an arriving device
// gets, freeing a slot when it leaves, and the events these produce. Plain logic under one
// mutex; the events are handed to the callback after the mutex is released.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "slot/SlotEvent.h"

enum : uint64_t { DEVICE_ABSENT = 16, DEVICE_PRESENT = 32 };

struct DeviceRecord {
    uint64_t slotId = 0;
    uint8_t kind = 0;
    uint64_t state = 0;
    uint64_t stateCopy = 0;
    std::string slotName;
    std::string deviceName;  // empty while no device is attached
    // The device ForgetPresence let go of here: it gets this slot again when it arrives.
    std::string formerDevice;
};

class DeviceMap {
public:
    using Map = std::map<uint64_t, DeviceRecord>;
    // False: the event was not taken up (an arrival whose token the process could not take up).
    using EventSink = std::function<bool(const SlotEvent&)>;

    void SetEventSink(EventSink sink);

    Map GetDeviceMap() const;
    // Puts slot 1 (free) into an empty map.
    void Seed();
    void Clear();
    // For a process that joins the others again: every device counts as gone, without an event,
    // as for a process that starts (the arrivals of a first pass report them again); each keeps
    // its slot for when it arrives.
    void ForgetPresence();

    // The slot of the device: the one it is in, or the one ForgetPresence kept for it; 0 when
    // the map never had it.
    uint64_t SlotOf(const std::string& deviceName) const;

    // Device kind from USB vendor and product id; 0 when not ours.
    static uint8_t GetDeviceKind(uint16_t vendor, uint16_t product);
    // Device kind from the beginning of a reader name; 0 when none matches.
    static uint8_t GetReaderKind(const std::string& readerName);
    static std::string SlotName(uint64_t slotId);

    // True when the device has (or already had) a slot. Kind 0, or no free slot id (all
    // kMaxSlotId in use): false, no event, a warning. An arrival the sink did not take up
    // leaves the device out of the map again (its slot kept for it): false, *notTakenUp set.
    bool OnDeviceArrived(const std::string& deviceName, uint8_t kind, bool* notTakenUp = nullptr);
    void OnDeviceRemoved(const std::string& deviceName);
    // 0 with the id; 1 on an empty map (nothing written); 5 when no id from 1 to kMaxSlotId
    // is free.
    int AllocateSlotId(uint64_t* slotId) const;
    // Another process's report (or the shared table): no event.
    void UpdateDevice(const std::string& deviceName, uint32_t eventCode, uint64_t slotId,
                      uint8_t kind);
    // A reader list's readers by name (the value, the reader's handle, is not needed: the kind
    // comes from the name). In name order, each reader not yet placed arrives as a device of
    // the kind its name gives; a name of no known kind gets no slot.
    void OnReadersArrived(const std::map<std::string, uint32_t>& readers);
    // Every occupied record whose device is not among `present` is freed and reported removed,
    // in slot order; devices of kinds 4 and 6 stay. Also the report, after a takeover's first
    // pass, of the devices pulled while no process watched.
    void RemoveMissingReaders(const std::set<std::string>& present);

private:
    // True when the sink took up every event (or there is no sink).
    bool Emit(const std::vector<SlotEvent>& events);
    static void Free(DeviceRecord& record);
    int AllocateLocked(uint64_t* slotId) const;

    mutable std::mutex m_mutex;
    Map m_map;
    EventSink m_sink;
};
