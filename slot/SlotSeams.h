// How a slot makes its token and its store, and reads the time, and what the slot manager
// finds on the bus. Each slot holds its own copy, given at construction (directly, or through
// the slot manager that makes it); an empty member means the production choice: the display
// token (kind 35), the token store, the wall clock, the USB bus.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/pkcs11.h"

class CSlot;
class CStoreBase;
class CTokenBase;

struct SlotSeams {
    using TokenFactory = std::function<std::unique_ptr<CTokenBase>(CSlot* slot, const std::string& reader,
                                                                   CK_ULONG kind, bool firstProcess)>;
    using StoreFactory = std::function<std::unique_ptr<CStoreBase>(CSlot* slot, CTokenBase* token,
                                                                   bool firstProcess)>;
    using Clock = std::function<time_t()>;
    // The devices attached now, by device name with their kind (UsbWatch::AttachedNow).
    using Bus = std::function<std::vector<std::pair<std::string, uint8_t>>()>;

    TokenFactory token;
    StoreFactory store;
    Clock clock;
    Bus bus;
};
