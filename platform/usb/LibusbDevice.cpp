/*
 * Wraps one libusb device as a device plug-in. The constructor holds a reference on the
 * libusb_device, and USBDeviceOpen keeps an open LibusbHandle in m_handle.
 * CreateInterfaceInterface gives interface plug-ins that handle or a fresh one from AnyHandle,
 * with endpoints read from the configuration descriptor. m_mutex guards m_handle and m_gone. After
 * USBDeviceReEnumerate no handle can be had from this object again, so the device must be found
 * and opened anew.
 */
#include "platform/usb/LibusbDevice.h"

#include "platform/usb/LibusbInterface.h"

namespace hmplat {
namespace {

// The active configuration, or the first one while the device has none set.
libusb_config_descriptor* ConfigOf(libusb_device* device) {
    libusb_config_descriptor* config = nullptr;
    if (libusb_get_active_config_descriptor(device, &config) == LIBUSB_SUCCESS) return config;
    // Configuration index 0 is the first one, used when the active configuration cannot be read,
    // such as on an unconfigured device.
    if (libusb_get_config_descriptor(device, 0, &config) == LIBUSB_SUCCESS) return config;
    return nullptr;
}

struct ConfigFree {
    void operator()(libusb_config_descriptor* config) const {
        // Descriptors from ConfigOf are allocated by libusb and must be freed through this call;
        // ConfigPtr does it on every return.
        libusb_free_config_descriptor(config);
    }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// The endpoints of the first setting of an interface; false when there is no such interface.
bool EndpointsOf(const libusb_config_descriptor& config, uint8_t number,
                 std::vector<LibusbEndpoint>* endpoints) {
    for (int i = 0; i < config.bNumInterfaces; ++i) {
        const libusb_interface& intf = config.interface[i];
        // Only setting 0 is looked at, and an interface entry with no settings is skipped.
        if (intf.num_altsetting < 1 || intf.altsetting[0].bInterfaceNumber != number) continue;
        const libusb_interface_descriptor& setting = intf.altsetting[0];
        for (int e = 0; e < setting.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor& d = setting.endpoint[e];
            // Only the transfer-type bits of bmAttributes are kept, e.g. 0x02 for a bulk endpoint;
            // the address keeps its direction bit.
            endpoints->push_back({d.bEndpointAddress,
                                  static_cast<uint8_t>(d.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK),
                                  d.wMaxPacketSize, d.bInterval});
        }
        return true;
    }
    return false;
}

}  // namespace

// libusb_ref_device keeps the device valid after the device list it came from is freed.
LibusbDevice::LibusbDevice(std::shared_ptr<LibusbContext> ctx, libusb_device* device,
                           const UsbService& service)
    : m_ctx(std::move(ctx)), m_device(libusb_ref_device(device)), m_service(service) {}

LibusbDevice::~LibusbDevice() {
    // The open handle is dropped before the reference taken in the constructor is released;
    // interface plug-ins may still share it.
    m_handle.reset();
    libusb_unref_device(m_device);
}

IOReturn LibusbDevice::USBDeviceOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A re-enumerated device cannot be opened again through this object.
    if (m_gone) return kIOReturnNoDevice;
    // Opening twice keeps the first handle and succeeds.
    if (m_handle) return kIOReturnSuccess;
    return LibusbHandle::Open(m_ctx, m_device, &m_handle);
}

IOReturn LibusbDevice::USBDeviceClose() {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_handle) return kIOReturnNotOpen;
    m_handle.reset();  // interface plug-ins keep the file open while they need it
    return kIOReturnSuccess;
}

// The location and ids come from the service captured at Open, so they need no open handle and
// stay readable after re-enumeration.
IOReturn LibusbDevice::GetLocationID(uint32_t* locationId) {
    if (!locationId) return kIOReturnBadArgument;
    *locationId = m_service.locationId;
    return kIOReturnSuccess;
}

IOReturn LibusbDevice::GetDeviceVendor(uint16_t* vendor) {
    if (!vendor) return kIOReturnBadArgument;
    *vendor = m_service.vendor;
    return kIOReturnSuccess;
}

IOReturn LibusbDevice::GetDeviceProduct(uint16_t* product) {
    if (!product) return kIOReturnBadArgument;
    *product = m_service.product;
    return kIOReturnSuccess;
}

IOReturn LibusbDevice::CreateInterfaceIterator(std::vector<uint8_t>* interfaces) {
    if (!interfaces) return kIOReturnBadArgument;
    // Cleared first, so a failure leaves an empty list.
    interfaces->clear();
    ConfigPtr config(ConfigOf(m_device));
    if (!config) return kIOReturnNoDevice;
    // Each interface is listed once, by the number of its first setting; entries without settings
    // are skipped.
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& intf = config->interface[i];
        if (intf.num_altsetting > 0) interfaces->push_back(intf.altsetting[0].bInterfaceNumber);
    }
    return kIOReturnSuccess;
}

IOReturn LibusbDevice::AnyHandle(std::shared_ptr<LibusbHandle>* out) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone) return kIOReturnNoDevice;
    // The plug-in's own handle is shared when open. Otherwise a new handle opens the device file
    // again and belongs only to the caller, not to m_handle.
    if (m_handle) {
        *out = m_handle;
        return kIOReturnSuccess;
    }
    return LibusbHandle::Open(m_ctx, m_device, out);
}

IOReturn LibusbDevice::CreateInterfaceInterface(uint8_t interfaceNumber,
                                                std::shared_ptr<IOUSBInterfaceInterface>* out) {
    if (!out) return kIOReturnBadArgument;
    ConfigPtr config(ConfigOf(m_device));
    if (!config) return kIOReturnNoDevice;
    std::vector<LibusbEndpoint> endpoints;
    // Endpoints are read before any handle is taken, so an interface number the configuration
    // lacks opens nothing.
    if (!EndpointsOf(*config, interfaceNumber, &endpoints)) return kIOReturnBadArgument;
    std::shared_ptr<LibusbHandle> handle;
    IOReturn rc = AnyHandle(&handle);
    if (rc != kIOReturnSuccess) return rc;
    *out = std::make_shared<LibusbInterface>(std::move(handle), interfaceNumber,
                                             std::move(endpoints));
    return kIOReturnSuccess;
}

IOReturn LibusbDevice::USBDeviceReEnumerate(uint32_t) {
    std::shared_ptr<LibusbHandle> handle;
    IOReturn rc = AnyHandle(&handle);
    if (rc != kIOReturnSuccess) return rc;
    // The reset uses whichever handle AnyHandle gives, so it works on a device plug-in that was
    // never opened.
    int reset = libusb_reset_device(handle->Raw());
    // NOT_FOUND: the device came back as a new device; the reset happened all the same.
    if (reset != LIBUSB_SUCCESS && reset != LIBUSB_ERROR_NOT_FOUND) {
        return IOReturnFromLibusb(reset);
    }
    // Marking the handle gone makes Raw() null for every interface plug-in that shares it.
    handle->MarkGone();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handle.reset();
    // From here USBDeviceOpen and AnyHandle answer kIOReturnNoDevice, while the service data stays
    // readable.
    m_gone = true;
    return kIOReturnSuccess;
}

}  // namespace hmplat
