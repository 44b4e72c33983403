/*
 * Serves one interface of an opened device over a shared LibusbHandle. USBInterfaceOpen claims the
 * interface, detaching a bound kernel driver first, and Release undoes both; transfers need the
 * claim. Pipe refs count from 1 into the endpoint list, and 0 is the control pipe. A stalled
 * transfer marks its pipe in m_stalled, which GetPipeStatus reports before asking the device and
 * ClearPipeStallBothEnds resets. m_mutex guards the claim, detach and stall flags.
 */
#include "platform/usb/LibusbInterface.h"

#include <climits>

namespace hmplat {
namespace {

// How long the pipe-status request to the device may take.
constexpr unsigned kStatusTimeoutMs = 1000;

}  // namespace

// m_stalled has one slot per endpoint plus slot 0, so it is indexed by pipe ref directly: 2
// endpoints give 3 flags.
LibusbInterface::LibusbInterface(std::shared_ptr<LibusbHandle> handle, uint8_t number,
                                 std::vector<LibusbEndpoint> endpoints)
    : m_handle(std::move(handle)),
      m_number(number),
      m_endpoints(std::move(endpoints)),
      m_stalled(m_endpoints.size() + 1, false) {}

LibusbInterface::~LibusbInterface() {
    // A claim still held when the plug-in goes away is released, and any detached driver
    // reattached.
    std::lock_guard<std::mutex> lock(m_mutex);
    Release();
}

IOReturn LibusbInterface::USBInterfaceOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    libusb_device_handle* h = m_handle->Raw();
    if (!h) return kIOReturnNoDevice;
    // A second open of a claimed interface succeeds without claiming again.
    if (m_claimed) return kIOReturnSuccess;
    // A kernel driver bound to the interface gives way; another process's claim does not
    // (libusb never detaches usbfs), so that one ends as "exclusive access" below.
    if (libusb_kernel_driver_active(h, m_number) == 1 &&
        libusb_detach_kernel_driver(h, m_number) == LIBUSB_SUCCESS) {
        m_detachedDriver = true;
    }
    int rc = libusb_claim_interface(h, m_number);
    if (rc != LIBUSB_SUCCESS) {
        // A driver detached for this attempt is put back when the claim fails.
        if (m_detachedDriver) libusb_attach_kernel_driver(h, m_number);
        m_detachedDriver = false;
        return IOReturnFromLibusb(rc);
    }
    m_claimed = true;
    return kIOReturnSuccess;
}

IOReturn LibusbInterface::USBInterfaceClose() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_claimed) return kIOReturnNotOpen;
    Release();
    return kIOReturnSuccess;
}

void LibusbInterface::Release() {
    if (!m_claimed) return;
    // Cleared before the handle is checked, so a gone device still leaves the interface unclaimed.
    m_claimed = false;
    libusb_device_handle* h = m_handle->Raw();
    if (!h) return;  // the device is gone, and its claims with it
    libusb_release_interface(h, m_number);
    if (m_detachedDriver) libusb_attach_kernel_driver(h, m_number);
    m_detachedDriver = false;
}

bool LibusbInterface::Claimed() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_claimed;
}

void LibusbInterface::SetStalled(uint8_t pipeRef, bool stalled) {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Refs beyond the table are ignored.
    if (pipeRef < m_stalled.size()) m_stalled[pipeRef] = stalled;
}

// The count leaves out the control pipe, so valid pipe refs run from 1 to this count.
IOReturn LibusbInterface::GetNumEndpoints(uint8_t* count) {
    if (!count) return kIOReturnBadArgument;
    *count = static_cast<uint8_t>(m_endpoints.size());
    return kIOReturnSuccess;
}

IOReturn LibusbInterface::GetPipeProperties(uint8_t pipeRef, uint8_t* direction,
                                            uint8_t* number, uint8_t* transferType,
                                            uint16_t* maxPacketSize, uint8_t* interval) {
    // Ref 0, the control pipe, has no entry in the endpoint list.
    if (pipeRef == 0 || pipeRef > m_endpoints.size()) return kIOReturnBadArgument;
    const LibusbEndpoint& ep = m_endpoints[pipeRef - 1];
    // Bit 7 of the address gives the direction and its low four bits the number: 0x81 is IN
    // endpoint 1.
    if (direction) *direction = (ep.address & LIBUSB_ENDPOINT_IN) ? kUSBIn : kUSBOut;
    if (number) *number = ep.address & 0x0f;
    if (transferType) *transferType = ep.transferType;
    if (maxPacketSize) *maxPacketSize = ep.maxPacketSize;
    if (interval) *interval = ep.interval;
    return kIOReturnSuccess;
}

const LibusbEndpoint* LibusbInterface::BulkPipe(uint8_t pipeRef, bool in) const {
    if (pipeRef == 0 || pipeRef > m_endpoints.size()) return nullptr;
    const LibusbEndpoint& ep = m_endpoints[pipeRef - 1];
    // Only bulk endpoints of the wanted direction qualify, so writing to an IN pipe gives
    // kIOReturnBadArgument.
    if (ep.transferType != kUSBBulk) return nullptr;
    if (((ep.address & LIBUSB_ENDPOINT_IN) != 0) != in) return nullptr;
    return &ep;
}

IOReturn LibusbInterface::Transfer(uint8_t pipeRef, bool in, uint8_t* buffer, uint32_t* size,
                                   uint32_t noDataTimeout, uint32_t completionTimeout) {
    const LibusbEndpoint* ep = BulkPipe(pipeRef, in);
    // A null buffer passes only with a zero size; sizes above INT_MAX would not fit libusb's int
    // length.
    if (!ep || (!buffer && *size) || *size > INT_MAX) return kIOReturnBadArgument;
    // Claimed() takes the lock on its own, so the lock is not held during the transfer.
    if (!Claimed()) return kIOReturnNotOpen;
    libusb_device_handle* h = m_handle->Raw();
    if (!h) return kIOReturnNoDevice;
    // libusb knows one time-out per transfer: the completion time-out, or the no-data one
    // when there is none (0 waits without end in both).
    unsigned timeout = completionTimeout ? completionTimeout : noDataTimeout;
    int transferred = 0;
    // transferred counts the bytes moved even when rc reports an error, such as a time-out after
    // part of the data, and goes to *size.
    int rc = libusb_bulk_transfer(h, ep->address, buffer, static_cast<int>(*size), &transferred,
                                  timeout);
    *size = transferred > 0 ? static_cast<uint32_t>(transferred) : 0;
    // A stall is remembered for GetPipeStatus until ClearPipeStallBothEnds succeeds.
    if (rc == LIBUSB_ERROR_PIPE) SetStalled(pipeRef, true);
    // A vanished device marks the shared handle gone, so every plug-in on it answers
    // kIOReturnNoDevice from then on.
    if (rc == LIBUSB_ERROR_NO_DEVICE) m_handle->MarkGone();
    return IOReturnFromLibusb(rc);
}

IOReturn LibusbInterface::WritePipeTO(uint8_t pipeRef, const void* buffer, uint32_t size,
                                      uint32_t noDataTimeout, uint32_t completionTimeout) {
    // libusb takes a non-const buffer for both directions; an OUT transfer only reads it.
    uint8_t* data = static_cast<uint8_t*>(const_cast<void*>(buffer));
    uint32_t length = size;
    IOReturn rc = Transfer(pipeRef, false, data, &length, noDataTimeout, completionTimeout);
    // A write that moved fewer bytes than asked, e.g. 40 of 64, counts as not responding even
    // though libusb reported success.
    if (rc == kIOReturnSuccess && length != size) return kIOReturnNotResponding;
    return rc;
}

IOReturn LibusbInterface::ReadPipeTO(uint8_t pipeRef, void* buffer, uint32_t* size,
                                     uint32_t noDataTimeout, uint32_t completionTimeout) {
    // Transfer dereferences size, so a null one is refused here.
    if (!size) return kIOReturnBadArgument;
    return Transfer(pipeRef, true, static_cast<uint8_t*>(buffer), size, noDataTimeout,
                    completionTimeout);
}

IOReturn LibusbInterface::GetPipeStatus(uint8_t pipeRef) {
    if (pipeRef > m_endpoints.size()) return kIOReturnBadArgument;
    // The control pipe always reports no stall.
    if (pipeRef == 0) return kIOReturnSuccess;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A stall seen by a transfer is reported without asking the device.
        if (m_stalled[pipeRef]) return kIOUSBPipeStalled;
    }
    // Unlike a transfer, the status request needs no claim on the interface.
    libusb_device_handle* h = m_handle->Raw();
    if (!h) return kIOReturnNoDevice;
    // GET_STATUS of the endpoint: bit 0 is its halt feature.
    uint8_t status[2] = {0, 0};
    int rc = libusb_control_transfer(
        h, LIBUSB_ENDPOINT_IN | LIBUSB_REQUEST_TYPE_STANDARD | LIBUSB_RECIPIENT_ENDPOINT,
        LIBUSB_REQUEST_GET_STATUS, 0, m_endpoints[pipeRef - 1].address, status, sizeof(status),
        kStatusTimeoutMs);
    if (rc < 0) return IOReturnFromLibusb(rc);
    // A reply shorter than the two status bytes counts as not responding.
    if (rc != sizeof(status)) return kIOReturnNotResponding;
    return (status[0] & 1) ? kIOUSBPipeStalled : kIOReturnSuccess;
}

IOReturn LibusbInterface::ClearPipeStallBothEnds(uint8_t pipeRef) {
    if (pipeRef > m_endpoints.size()) return kIOReturnBadArgument;
    if (pipeRef == 0) return kIOReturnSuccess;  // the control pipe clears itself
    libusb_device_handle* h = m_handle->Raw();
    if (!h) return kIOReturnNoDevice;
    // CLEAR_FEATURE(ENDPOINT_HALT) on the device, and the host side's data toggle reset.
    int rc = libusb_clear_halt(h, m_endpoints[pipeRef - 1].address);
    // The remembered stall is cleared only when the device accepted the request.
    if (rc == LIBUSB_SUCCESS) SetStalled(pipeRef, false);
    return IOReturnFromLibusb(rc);
}

}  // namespace hmplat
