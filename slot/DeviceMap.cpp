/*
 * Keeps a mutex-guarded map from slot ids to device records and moves devices in and out of slots
 * as arrivals, removals and reader lists report them. An arriving device takes the free slot that
 * remembers it as formerDevice, else a free slot that remembers no device, else whatever
 * AllocateLocked finds. ForgetPresence and an arrival nobody heard free their records but keep the
 * name as formerDevice, while a reported removal frees the slot for anyone. Events are built under
 * the lock and handed to the sink only after it is released.
 */
#include "slot/DeviceMap.h"

#include <cstdio>

#include "runtime/MessageLogger.h"

namespace {

struct KindByProduct {
    uint16_t product;
    uint8_t kind;
};
// Looked up only for vendor kVendor; an unknown vendor or product gives kind 0, which
// OnDeviceArrived refuses.
constexpr KindByProduct kProductKinds[] = {
    {0x0713, 35}, {0x0714, 18}, {0x0715, 34}, {0x0305, 16}, {0x0705, 17},
    {0x0701, 3},  {0x0702, 4},  {0x0401, 2},  {0x0803, 6},  {0x0801, 1},
};
constexpr uint16_t kVendor = 0x1209;

// Kinds that a removal by reader list leaves in place, whatever the list holds.
constexpr uint8_t kKeptKindA = 4;
constexpr uint8_t kKeptKindB = 6;

// Tested in this order: the longer VOZ HID name before its prefix.
struct KindByReader {
    const char* prefix;
    uint8_t kind;
};
constexpr KindByReader kReaderKinds[] = {
    {"JW Otrel5105Mono", 13},
    {"JW Otrel4102Mono", 16},
    {"JW Corvinlet7700 VAZO", 35},
    {"JW Corvinlet7700 VOZ HID", 34},
    {"JW Corvinlet7700 VOZ", 18},
};

// Kind and slot name are filled in only for insert events, so a removal carries kind 0 and no slot
// name.
SlotEvent MakeEvent(const DeviceRecord& r, uint32_t code, const std::string& device) {
    SlotEvent e;
    e.slotId = static_cast<uint32_t>(r.slotId);
    e.eventCode = code;
    e.kind = code == VZ_EVENT_TOKEN_INSERTED ? r.kind : 0;
    e.deviceName = device;
    if (code == VZ_EVENT_TOKEN_INSERTED) e.slotName = r.slotName;
    return e;
}

// Clears formerDevice, so a slot taken again is no longer kept for a device it had earlier.
void Occupy(DeviceRecord& r, uint64_t slotId, const std::string& device, uint8_t kind) {
    r.slotId = slotId;
    r.kind = kind;
    r.deviceName = device;
    r.formerDevice.clear();
    r.state = r.stateCopy = DEVICE_PRESENT;
    r.slotName = DeviceMap::SlotName(slotId);
}

}  // namespace

void DeviceMap::SetEventSink(EventSink sink) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sink = std::move(sink);
}

DeviceMap::Map DeviceMap::GetDeviceMap() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_map;
}

// Acts only on an empty map, adding a free slot 1.
void DeviceMap::Seed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_map.empty()) return;
    DeviceRecord r;
    r.slotId = 1;
    r.state = r.stateCopy = DEVICE_ABSENT;
    r.slotName = SlotName(1);
    m_map[1] = r;
}

void DeviceMap::Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_map.clear();
}

// Each occupied record is freed but remembers its device, so SlotOf still finds it and an arrival
// of that device gets the slot back.
void DeviceMap::ForgetPresence() {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& [id, r] : m_map) {
        if (r.deviceName.empty()) continue;
        r.formerDevice = r.deviceName;
        Free(r);
    }
}

// Returns the first record in id order that holds the name, or that is free and remembers it. It
// returns 0 for an empty name or no match, which cannot be confused with a slot because ids start
// at 1.
uint64_t DeviceMap::SlotOf(const std::string& deviceName) const {
    if (deviceName.empty()) return 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [id, r] : m_map)
        if (r.deviceName == deviceName || (r.deviceName.empty() && r.formerDevice == deviceName)) return id;
    return 0;
}

uint8_t DeviceMap::GetDeviceKind(uint16_t vendor, uint16_t product) {
    if (vendor != kVendor) return 0;
    for (const auto& k : kProductKinds)
        if (k.product == product) return k.kind;
    return 0;
}

uint8_t DeviceMap::GetReaderKind(const std::string& readerName) {
    for (const auto& k : kReaderKinds)
        if (readerName.rfind(k.prefix, 0) == 0) return k.kind;
    return 0;
}

std::string DeviceMap::SlotName(uint64_t slotId) {
    char name[32];
    std::snprintf(name, sizeof(name), "VZ SLOT %d", static_cast<int>(slotId));
    return name;
}

void DeviceMap::Free(DeviceRecord& record) {
    record.deviceName.clear();
    record.state = record.stateCopy = DEVICE_ABSENT;
}

// Returns 1 for an empty map without setting *slotId, or 0 with *slotId set. It returns 5 only
// when no absent record lies in range and every id up to kMaxSlotId exists. With {1 present, 2
// absent remembering "x"} and kMaxSlotId 2, the second pass picks 2.
int DeviceMap::AllocateSlotId(uint64_t* slotId) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return AllocateLocked(slotId);
}

int DeviceMap::AllocateLocked(uint64_t* slotId) const {
    if (m_map.empty()) return 1;
    // A free slot that no forgotten device may come back to, else a new one, else any free one.
    for (const bool reserved : {false, true}) {
        for (const auto& [id, r] : m_map) {
            if (r.state == DEVICE_ABSENT && id >= 1 && id <= kMaxSlotId &&
                r.formerDevice.empty() != reserved) {
                *slotId = id;
                return 0;
            }
        }
        // New ids are tried only in the first pass, so an id never used wins over a slot kept for
        // a forgotten device.
        for (uint64_t id = 1; !reserved && id <= kMaxSlotId; ++id) {
            if (m_map.count(id) == 0) {
                *slotId = id;
                return 0;
            }
        }
    }
    return 5;
}

// True when the device is, or already was, in a slot and every sink accepted the event. False for
// a bad argument or when no slot is left, and false with *notTakenUp set when the event was
// refused.
bool DeviceMap::OnDeviceArrived(const std::string& deviceName, uint8_t kind, bool* notTakenUp) {
    if (notTakenUp != nullptr) *notTakenUp = false;
    if (kind == 0 || deviceName.empty() || deviceName.size() > kMaxDeviceNameBytes) return false;
    std::vector<SlotEvent> events;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& [id, r] : m_map)
            if (r.deviceName == deviceName) return true;
        // Its own slot of before, else a free one that no other device had.
        uint64_t targetId = 0;
        for (const bool own : {true, false}) {
            for (const auto& [id, r] : m_map) {
                if (r.deviceName.empty() && id >= 1 && id <= kMaxSlotId &&
                    r.formerDevice == (own ? deviceName : std::string())) {
                    targetId = id;
                    break;
                }
            }
            if (targetId != 0) break;
        }
        if (targetId == 0) {
            const int allocated = AllocateLocked(&targetId);
            if (allocated == 1) targetId = 1;  // an empty map: the first slot
            if (allocated == 5) {
                HM_LOG_WARN("device %s gets no slot: all %u slots are in use", deviceName.c_str(),
                            kMaxSlotId);
                return false;
            }
        }
        // operator[] creates the record when the id is new.
        DeviceRecord& target = m_map[targetId];
        Occupy(target, targetId, deviceName, kind);
        events.push_back(MakeEvent(target, VZ_EVENT_TOKEN_INSERTED, deviceName));
    }
    // Emitted after the lock is released, so a sink that calls back into DeviceMap does not block
    // on the non-recursive mutex.
    if (Emit(events)) return true;
    // Nobody heard of it: the map does not list it either, so that it can arrive again.
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The record is looked up by name again, since the lock was released in between. It keeps
        // the name as formerDevice, so the next arrival of this device returns to this slot.
        for (auto& [id, r] : m_map) {
            if (r.deviceName != deviceName) continue;
            r.formerDevice = deviceName;
            Free(r);
            break;
        }
    }
    if (notTakenUp != nullptr) *notTakenUp = true;
    return false;
}

// Frees the record without remembering the name, so the slot is open to any device; the event is
// built after Free and carries kind 0.
void DeviceMap::OnDeviceRemoved(const std::string& deviceName) {
    if (deviceName.empty()) return;
    std::vector<SlotEvent> events;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, r] : m_map) {
            if (r.deviceName != deviceName) continue;
            HM_LOG_WARN("the bus watch reports device %s gone: slot %lu lets go of it",
                        deviceName.c_str(), static_cast<unsigned long>(id));
            Free(r);
            events.push_back(MakeEvent(r, VZ_EVENT_TOKEN_REMOVED, deviceName));
            break;
        }
    }
    Emit(events);
}

// Applies an event reported from elsewhere without emitting anything. A removal frees the named
// device's record. An insertion with an in-range slot id overwrites that record, whatever it held,
// unless the name is already in some slot.
void DeviceMap::UpdateDevice(const std::string& deviceName, uint32_t eventCode, uint64_t slotId,
                             uint8_t kind) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (eventCode == VZ_EVENT_TOKEN_REMOVED) {
        if (deviceName.empty()) return;
        for (auto& [id, r] : m_map) {
            if (r.deviceName == deviceName) {
                Free(r);
                return;
            }
        }
        return;
    }
    if (eventCode != VZ_EVENT_TOKEN_INSERTED || slotId == 0 || slotId > kMaxSlotId) return;
    if (deviceName.size() > kMaxDeviceNameBytes) return;
    if (!deviceName.empty()) {
        for (const auto& [id, r] : m_map)
            if (r.deviceName == deviceName) return;
    }
    DeviceRecord& r = m_map[slotId];
    // Saved because Occupy clears it, and a nameless entry restores it below.
    const std::string former = r.formerDevice;
    Occupy(r, slotId, deviceName, kind);
    // A table entry without a device keeps its slot known but free, and the slot kept for the
    // device it had before.
    if (deviceName.empty()) {
        r.state = r.stateCopy = DEVICE_ABSENT;
        r.formerDevice = former;
    }
}

void DeviceMap::OnReadersArrived(const std::map<std::string, uint32_t>& readers) {
    // Each reader arrives with the kind its name prefix gives; an unknown name gives kind 0, which
    // OnDeviceArrived refuses, and the results are not checked.
    for (const auto& reader : readers) OnDeviceArrived(reader.first, GetReaderKind(reader.first));
}

// Frees every occupied slot whose device is absent from present, except those of kinds kKeptKindA
// and kKeptKindB, and sends one removal event each.
void DeviceMap::RemoveMissingReaders(const std::set<std::string>& present) {
    std::vector<SlotEvent> events;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto& [id, r] : m_map) {
            if (r.deviceName.empty() || present.count(r.deviceName) != 0) continue;
            if (r.kind == kKeptKindA || r.kind == kKeptKindB) continue;
            std::string device = r.deviceName;
            HM_LOG_WARN("device %s was not on the bus at the watch's first look: slot %lu lets "
                        "go of it",
                        device.c_str(), static_cast<unsigned long>(id));
            Free(r);
            events.push_back(MakeEvent(r, VZ_EVENT_TOKEN_REMOVED, device));
        }
    }
    Emit(events);
}

// The sink is copied under the lock and called outside it. With no sink every event counts as
// heard. Otherwise the result is true only if the sink accepted all of them, and each event is
// still offered after one was refused, since sink(e) is evaluated first.
bool DeviceMap::Emit(const std::vector<SlotEvent>& events) {
    EventSink sink;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        sink = m_sink;
    }
    if (!sink) return true;
    bool all = true;
    for (const auto& e : events) all = sink(e) && all;
    return all;
}
