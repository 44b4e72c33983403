// An open libusb device handle (one usbfs device file), shared by the device plug-in and the
// interface plug-ins made from it. After a reset (re-enumeration) it counts as gone: every
// later call fails with "no device", as IOKit handles do once their device has disappeared.
#pragma once

#include <atomic>
#include <memory>

#include "platform/usb/LibusbSupport.h"

namespace hmplat {

class LibusbHandle {
public:
    static IOReturn Open(std::shared_ptr<LibusbContext> ctx, libusb_device* device,
                         std::shared_ptr<LibusbHandle>* out);
    ~LibusbHandle();
    LibusbHandle(const LibusbHandle&) = delete;
    LibusbHandle& operator=(const LibusbHandle&) = delete;

    // Null once the device is gone.
    libusb_device_handle* Raw() const { return m_gone ? nullptr : m_handle; }
    void MarkGone() { m_gone = true; }

private:
    LibusbHandle(std::shared_ptr<LibusbContext> ctx, libusb_device_handle* handle)
        : m_ctx(std::move(ctx)), m_handle(handle) {}

    const std::shared_ptr<LibusbContext> m_ctx;  // outlives the handle
    libusb_device_handle* const m_handle;
    std::atomic<bool> m_gone{false};
};

}  // namespace hmplat
