// One USB interface of a device: exclusive open across processes, pipe properties, bulk
// transfers with millisecond time-outs, pipe status and stall clearing.
#pragma once

#include <cstdint>

#include "platform/usb/UsbTypes.h"

namespace hmplat {

class IOUSBInterfaceInterface {
public:
    virtual ~IOUSBInterfaceInterface() = default;

    // Exclusive across processes: a second holder gets kIOReturnExclusiveAccess.
    virtual IOReturn USBInterfaceOpen() = 0;
    virtual IOReturn USBInterfaceClose() = 0;
    // Endpoints besides the default control pipe 0.
    virtual IOReturn GetNumEndpoints(uint8_t* count) = 0;
    virtual IOReturn GetPipeProperties(uint8_t pipeRef, uint8_t* direction, uint8_t* number,
                                       uint8_t* transferType, uint16_t* maxPacketSize,
                                       uint8_t* interval) = 0;
    virtual IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t size,
                                 uint32_t noDataTimeout, uint32_t completionTimeout) = 0;
    // *size: room on entry, bytes read on return. A transfer longer than the room gives the
    // first bytes and kIOReturnOverrun.
    virtual IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t* size,
                                uint32_t noDataTimeout, uint32_t completionTimeout) = 0;
    virtual IOReturn GetPipeStatus(uint8_t pipeRef) = 0;
    virtual IOReturn ClearPipeStallBothEnds(uint8_t pipeRef) = 0;
};

}  // namespace hmplat
