// One interface of a device opened through libusb. USBInterfaceOpen claims the interface:
// usbfs gives a claim to one open device file at a time, so a second holder (another process,
// or another handle in this one) gets "exclusive access". Pipes are numbered from 1 in the
// order of the interface's endpoints, as IOKit numbers them.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/usb/IOUSBInterfaceInterface.h"
#include "platform/usb/LibusbHandle.h"

namespace hmplat {

struct LibusbEndpoint {
    uint8_t address = 0;  // with the direction bit
    uint8_t transferType = 0;
    uint16_t maxPacketSize = 0;
    uint8_t interval = 0;
};

class LibusbInterface : public IOUSBInterfaceInterface {
public:
    LibusbInterface(std::shared_ptr<LibusbHandle> handle, uint8_t number,
                    std::vector<LibusbEndpoint> endpoints);
    ~LibusbInterface() override;

    IOReturn USBInterfaceOpen() override;
    IOReturn USBInterfaceClose() override;
    IOReturn GetNumEndpoints(uint8_t* count) override;
    IOReturn GetPipeProperties(uint8_t pipeRef, uint8_t* direction, uint8_t* number,
                               uint8_t* transferType, uint16_t* maxPacketSize,
                               uint8_t* interval) override;
    IOReturn WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t size,
                         uint32_t noDataTimeout, uint32_t completionTimeout) override;
    IOReturn ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t* size, uint32_t noDataTimeout,
                        uint32_t completionTimeout) override;
    IOReturn GetPipeStatus(uint8_t pipeRef) override;
    IOReturn ClearPipeStallBothEnds(uint8_t pipeRef) override;

private:
    // The endpoint of a bulk pipe in the given direction, or null.
    const LibusbEndpoint* BulkPipe(uint8_t pipeRef, bool in) const;
    IOReturn Transfer(uint8_t pipeRef, bool in, uint8_t* buffer, uint32_t* size,
                      uint32_t noDataTimeout, uint32_t completionTimeout);
    bool Claimed();
    void SetStalled(uint8_t pipeRef, bool stalled);
    void Release();

    const std::shared_ptr<LibusbHandle> m_handle;
    const uint8_t m_number;
    const std::vector<LibusbEndpoint> m_endpoints;
    std::mutex m_mutex;
    bool m_claimed = false;
    bool m_detachedDriver = false;  // a kernel driver gave way to the claim; it comes back
    std::vector<bool> m_stalled;    // per pipe, as the last transfer left it
};

}  // namespace hmplat
