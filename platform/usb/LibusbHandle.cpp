/*
 * Opens a libusb device handle and closes it when the last shared owner lets go; the handle keeps
 * the context alive until then.
 */
#include "platform/usb/LibusbHandle.h"

namespace hmplat {

IOReturn LibusbHandle::Open(std::shared_ptr<LibusbContext> ctx, libusb_device* device,
                            std::shared_ptr<LibusbHandle>* out) {
    libusb_device_handle* raw = nullptr;
    int rc = libusb_open(device, &raw);
    if (rc != LIBUSB_SUCCESS) return IOReturnFromLibusb(rc);
    out->reset(new LibusbHandle(std::move(ctx), raw));
    return kIOReturnSuccess;
}

LibusbHandle::~LibusbHandle() { libusb_close(m_handle); }

}  // namespace hmplat
