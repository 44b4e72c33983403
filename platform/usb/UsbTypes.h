// Result values and pipe constants of the IOKit-shaped USB layer. The values are the IOKit
// results that the token driver tells apart.
#pragma once

#include <cstdint>

namespace hmplat {

using IOReturn = uint32_t;

constexpr IOReturn kIOReturnSuccess = 0;
constexpr IOReturn kIOReturnNoConnection = 0xe00002bc;  // no connection to the kernel
constexpr IOReturn kIOReturnNoMemory = 0xe00002bd;
constexpr IOReturn kIOReturnNoDevice = 0xe00002c0;      // no connection to an IOService
constexpr IOReturn kIOReturnNotPrivileged = 0xe00002c1;  // no permission on the device
constexpr IOReturn kIOReturnBadArgument = 0xe00002c2;
constexpr IOReturn kIOReturnExclusiveAccess = 0xe00002c5;
constexpr IOReturn kIOReturnNotOpen = 0xe00002cd;
constexpr IOReturn kIOReturnOverrun = 0xe00002e8;
constexpr IOReturn kIOReturnAborted = 0xe00002eb;
constexpr IOReturn kIOReturnNotResponding = 0xe00002ed;
constexpr IOReturn kIOUSBPipeStalled = 0xe000404f;
constexpr IOReturn kIOUSBTransactionTimeout = 0xe0004051;

// Pipe properties.
constexpr uint8_t kUSBOut = 0;
constexpr uint8_t kUSBIn = 1;
constexpr uint8_t kUSBControl = 0;
constexpr uint8_t kUSBBulk = 2;

}  // namespace hmplat
