/*
 * Simulates the token as a USB device for libusb under umockdev. The constructor builds a sysfs
 * tree of a root hub and the token, creates the token's usbfs node file and attaches an ioctl
 * handler to it. Handle turns each usbfs ioctl into a request on the virtual token device,
 * m_device. Each ioctl client gets a Connection with its own id and two URB queues: reapable holds
 * finished URBs for REAPURB, and pending holds timed-out ones until DISCARDURB. Per-request
 * counters, read through Seen, let tests check which requests reached the device.
 */
#include "tests/usbmock/UmockdevToken.h"

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/ModuleConfig.h"

namespace {
// The descriptors are built from these ids, so an enumeration by the module's ids finds the token.
const uint16_t kTokenUsbVendorId = GetModuleConfig().usbVendorId;
const uint16_t kTokenUsbProductId = GetModuleConfig().usbProductId;
}  // namespace

namespace usbmock {
namespace {

using hmplat::IOReturn;
namespace vbus = hmplat::vbus;

// Bit 0x80 marks the IN direction. These two addresses match the endpoint descriptors and are the
// only bulk endpoints SubmitUrb accepts.
constexpr uint8_t kEndpointOut = 0x01;
constexpr uint8_t kEndpointIn = 0x82;
// Bus 001 and device 002 agree with the busnum and devnum given to the token in AddDevices.
constexpr const char* kDeviceNode = "/dev/bus/usb/001/002";

// Splits a 16-bit value into its wire bytes, low byte first: 0x1234 gives 0x34, then 0x12.
constexpr uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v & 0xff); }
constexpr uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// What sysfs shows as "descriptors": device, configuration, interface and its two bulk
// endpoints, little-endian as on the wire.
std::vector<uint8_t> TokenDescriptors() {
    return {
        18, 1, 0x00, 0x02, 0, 0, 0, 64,  // USB 2.0, class per interface, ep0 64 bytes
        Lo(kTokenUsbVendorId), Hi(kTokenUsbVendorId), Lo(kTokenUsbProductId),
        Hi(kTokenUsbProductId), 0x00, 0x01, 0, 0, 0, 1,  // no strings, one configuration
        9, 2, 32, 0, 1, 1, 0, 0x80, 50,                  // one interface, bus powered
        9, 4, 0, 0, 2, 0xff, 0, 0, 0,                    // interface 0, two endpoints
        7, 5, kEndpointOut, 2, 64, 0, 0,                 // bulk out
        7, 5, kEndpointIn, 2, 64, 0, 0,                  // bulk in
    };
}

// The root hub the token sits under gets full descriptors of its own, so an enumeration that reads
// every device also reads it.
std::vector<uint8_t> RootHubDescriptors() {
    return {
        18, 1, 0x00, 0x02, 9, 0, 1, 64, 0x6b, 0x1d, 0x02, 0x00, 0x00, 0x01, 0, 0, 0, 1,
        9, 2, 25, 0, 1, 1, 0, 0xe0, 0,
        9, 4, 0, 0, 1, 9, 0, 0, 0,
        7, 5, 0x81, 3, 4, 0, 12,
    };
}

// Any address other than kEndpointIn maps to bulk-out. GET_STATUS and CLEAR_HALT pass addresses
// unchecked, so 0x81 would land on bulk-out.
uint32_t PipeOf(uint8_t endpoint) {
    return endpoint == kEndpointIn ? vtoken::VirtualTokenDevice::kPipeBulkIn
                                   : vtoken::VirtualTokenDevice::kPipeBulkOut;
}

// The URB status usbfs reports for each result of the device logic.
int UrbStatusOf(IOReturn rc) {
    // Any result not listed here reaches libusb as -EPROTO.
    switch (rc) {
        case hmplat::kIOReturnSuccess:
            return 0;
        case hmplat::kIOUSBPipeStalled:
            return -EPIPE;
        case hmplat::kIOUSBTransactionTimeout:
            return -ETIMEDOUT;
        case hmplat::kIOReturnOverrun:
            return -EOVERFLOW;
        case hmplat::kIOReturnNoDevice:
            return -ENODEV;
        default:
            return -EPROTO;
    }
}

// Ref-counted data of the testbed, released on scope exit.
struct DataRef {
    UMockdevIoctlData* data = nullptr;
    ~DataRef() {
        if (data) g_object_unref(data);
    }
};

// A failure is reported only as a null result, which callers turn into -EFAULT. The caller owns
// the returned reference.
UMockdevIoctlData* Resolve(UMockdevIoctlData* data, size_t offset, size_t length) {
    GError* error = nullptr;
    UMockdevIoctlData* out = umockdev_ioctl_data_resolve(data, offset, length, &error);
    if (error) g_error_free(error);
    return out;
}

}  // namespace

// Both signal handlers receive this object, so it must outlive m_handler's signals. m_ready is
// false if any step of AddDevices fails.
UmockdevToken::UmockdevToken(std::unique_ptr<vtoken::CardApplet> applet)
    : m_device(kLocationId, std::move(applet)) {
    m_testbed = umockdev_testbed_new();
    m_handler = umockdev_ioctl_base_new();
    g_signal_connect(m_handler, "handle-ioctl", G_CALLBACK(&UmockdevToken::OnIoctl), this);
    g_signal_connect(m_handler, "client-vanished", G_CALLBACK(&UmockdevToken::OnVanished), this);
    m_ready = AddDevices();
}

UmockdevToken::~UmockdevToken() {
    // The handler is detached before the testbed is released. The URB references still held by
    // connections are then dropped, and the handler goes last.
    if (m_testbed) {
        umockdev_testbed_detach_ioctl(m_testbed, kDeviceNode, nullptr);
        g_object_unref(m_testbed);
    }
    for (auto& entry : m_connections) ReleaseUrbs(entry.second);
    if (m_handler) g_object_unref(m_handler);
}

// Returns false at the first failed step. The token's parent is the hub and its devpath is 1,
// giving the sysfs name 1-1 that enumeration reports as "usb:1-1".
bool UmockdevToken::AddDevices() {
    gchar* hub = umockdev_testbed_add_device(
        m_testbed, "usb", "usb1", nullptr, "busnum", "1", "devnum", "1", "dev", "189:0",
        "bConfigurationValue", "1", "speed", "480", nullptr, "DEVTYPE", "usb_device", "DEVNAME",
        "/dev/bus/usb/001/001", nullptr);
    if (!hub) return false;
    std::vector<uint8_t> hubDescriptors = RootHubDescriptors();
    umockdev_testbed_set_attribute_binary(m_testbed, hub, "descriptors", hubDescriptors.data(),
                                          static_cast<gint>(hubDescriptors.size()));
    gchar* token = umockdev_testbed_add_device(
        m_testbed, "usb", "1-1", hub, "busnum", "1", "devnum", "2", "dev", "189:1",
        "bConfigurationValue", "1", "speed", "12", "devpath", "1", nullptr, "DEVTYPE",
        "usb_device", "DEVNAME", kDeviceNode, nullptr);
    g_free(hub);
    if (!token) return false;
    // The path is copied before the string is freed, because Unplug needs it later.
    m_devicePath = token;
    g_free(token);
    std::vector<uint8_t> descriptors = TokenDescriptors();
    umockdev_testbed_set_attribute_binary(m_testbed, m_devicePath.c_str(), "descriptors",
                                          descriptors.data(),
                                          static_cast<gint>(descriptors.size()));
    // The node file the device is opened through; the handler answers its requests.
    gchar* root = umockdev_testbed_get_root_dir(m_testbed);
    std::string dir = std::string(root) + "/dev/bus/usb/001";
    g_free(root);
    // fopen creates no parent directories, so the directory must exist first. The empty file
    // becomes the node.
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0) return false;
    if (FILE* node = fopen((dir + "/002").c_str(), "w")) {
        fclose(node);
    } else {
        return false;
    }
    return umockdev_testbed_attach_ioctl(m_testbed, kDeviceNode, m_handler, nullptr);
}

void UmockdevToken::Unplug() {
    // The virtual device is detached before its sysfs entry is announced as removed and then
    // deleted.
    m_device.Detach(true);
    // remove_device takes the device away without telling anyone: the uevent comes first.
    umockdev_testbed_uevent(m_testbed, m_devicePath.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, m_devicePath.c_str());
}

int UmockdevToken::Seen(const std::string& request) {
    std::lock_guard<std::mutex> lock(m_seenMutex);
    // operator[] inserts a zero entry, so a name that was never counted reads as 0.
    return m_seen[request];
}

void UmockdevToken::Count(const std::string& request) {
    std::lock_guard<std::mutex> lock(m_seenMutex);
    ++m_seen[request];
}

gboolean UmockdevToken::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    static_cast<UmockdevToken*>(self)->Handle(client);
    // TRUE tells umockdev the request is taken. Handle always completes the client itself.
    return TRUE;
}

void UmockdevToken::OnVanished(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    auto* token = static_cast<UmockdevToken*>(self);
    auto it = token->m_connections.find(client);
    // Only a client that issued at least one ioctl has an entry.
    if (it == token->m_connections.end()) return;
    token->m_device.ConnectionClosed(it->second.id);
    ReleaseUrbs(it->second);
    token->m_connections.erase(it);
}

void UmockdevToken::ReleaseUrbs(Connection& conn) {
    // Drops the references that SubmitUrb took through Resolve.
    for (UMockdevIoctlData* urb : conn.reapable) g_object_unref(urb);
    for (UMockdevIoctlData* urb : conn.pending) g_object_unref(urb);
    conn.reapable.clear();
    conn.pending.clear();
}

IOReturn UmockdevToken::Call(const Connection& conn, uint32_t op, uint32_t pipe,
                             const uint8_t* payload, uint32_t length,
                             std::vector<uint8_t>* reply) {
    vbus::Request request{op, pipe, length, 0};
    std::vector<uint8_t> ignored;
    vtoken::VirtualTokenDevice::BusAction action = vtoken::VirtualTokenDevice::BusAction::None;
    // The reply is optional. The bus action the device picks is ignored here.
    return m_device.Handle(conn.id, request, payload, reply ? reply : &ignored, &action);
}

void UmockdevToken::Handle(UMockdevIoctlClient* client) {
    Connection& conn = m_connections[client];
    // A connection is created on a client's first ioctl and numbered from m_nextConnection, so no
    // live connection keeps id 0.
    if (conn.id == 0) conn.id = m_nextConnection++;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    int result = 0;  // >= 0: the ioctl's result; < 0: -errno
    switch (request) {
        case USBDEVFS_GET_CAPABILITIES: {
            DataRef caps{Resolve(arg, 0, sizeof(uint32_t))};
            // A zero mask reports none of usbfs's optional capabilities.
            if (caps.data) memset(caps.data->data, 0, sizeof(uint32_t));
            break;
        }
        case USBDEVFS_GETDRIVER:
            result = -ENODATA;  // no kernel driver on the interface
            break;
        case USBDEVFS_CLAIMINTERFACE: {
            Count("claim");
            IOReturn rc = Call(conn, vbus::kOpInterfaceOpen, 0, nullptr, 0);
            // Success gives 0, and an exclusive-access refusal gives EBUSY. Any other result gives
            // ENODEV, for example after a re-enumeration drops the handles.
            result = rc == hmplat::kIOReturnSuccess          ? 0
                     : rc == hmplat::kIOReturnExclusiveAccess ? -EBUSY
                                                              : -ENODEV;
            break;
        }
        case USBDEVFS_RELEASEINTERFACE:
            // The device's answer is ignored, so a release always succeeds.
            Call(conn, vbus::kOpInterfaceClose, 0, nullptr, 0);
            break;
        case USBDEVFS_SUBMITURB:
            result = SubmitUrb(conn, arg);
            break;
        case USBDEVFS_REAPURB:
        case USBDEVFS_REAPURBNDELAY:
            result = ReapUrb(conn, arg);
            break;
        case USBDEVFS_DISCARDURB:
            result = DiscardUrb(conn, arg);
            break;
        case USBDEVFS_CONTROL:
            result = Control(conn, arg);
            break;
        case USBDEVFS_CLEAR_HALT:
            Count("clear-halt");
            result = ClearHalt(conn, arg);
            break;
        case USBDEVFS_RESET:
            // Only counted. The ioctl succeeds and no request goes to the virtual device.
            Count("reset");
            break;
        default:
            result = -ENOTTY;
    }
    if (result < 0) {
        // For example, a refused claim completes with a result of -1 and errno EBUSY.
        umockdev_ioctl_client_complete(client, -1, -result);
    } else {
        umockdev_ioctl_client_complete(client, result, 0);
    }
}

int UmockdevToken::SubmitUrb(Connection& conn, UMockdevIoctlData* arg) {
    // On success the reference to urbData moves into one of the connection's queues. Every error
    // path releases it.
    UMockdevIoctlData* urbData = Resolve(arg, 0, sizeof(usbdevfs_urb));
    if (!urbData) return -EFAULT;
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    const bool control = urb->type == USBDEVFS_URB_TYPE_CONTROL && urb->endpoint == 0;
    if ((!control && urb->type != USBDEVFS_URB_TYPE_BULK) ||
        (!control && urb->endpoint != kEndpointIn && urb->endpoint != kEndpointOut) ||
        urb->buffer_length < 0) {
        g_object_unref(urbData);
        return -EINVAL;
    }
    DataRef buffer{Resolve(urbData, offsetof(usbdevfs_urb, buffer),
                           static_cast<size_t>(urb->buffer_length))};
    urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    // The cast is safe because a negative buffer_length was rejected above.
    const uint32_t length = static_cast<uint32_t>(urb->buffer_length);
    if (length && !buffer.data) {
        g_object_unref(urbData);
        return -EFAULT;
    }
    if (control) {
        // libusb sends its control transfers as URBs: finished at once like the bulk ones.
        const int rc = ControlUrb(conn, urb, buffer.data);
        if (rc < 0) {
            g_object_unref(urbData);
            return rc;
        }
        conn.reapable.push_back(urbData);
        return 0;
    }
    IOReturn rc;
    if (urb->endpoint == kEndpointOut) {
        rc = Call(conn, vbus::kOpWritePipe, PipeOf(urb->endpoint), buffer.data->data, length);
        // A write counts as fully sent on success and as nothing sent otherwise.
        urb->actual_length = rc == hmplat::kIOReturnSuccess ? urb->buffer_length : 0;
    } else {
        std::vector<uint8_t> reply;
        rc = Call(conn, vbus::kOpReadPipe, PipeOf(urb->endpoint), nullptr, length, &reply);
        // At most the requested length is copied. A 13-byte reply to a 10-byte buffer yields 10
        // bytes, and the device's result carries any overrun.
        const size_t got = std::min<size_t>(reply.size(), length);
        if (got) memcpy(buffer.data->data, reply.data(), got);
        urb->actual_length = static_cast<int>(got);
    }
    if (rc == hmplat::kIOUSBPipeStalled) Count("stall");
    if (rc == hmplat::kIOUSBTransactionTimeout) {
        // A time-out is a transfer that never finishes: it waits until libusb's own timer
        // discards it, and comes back killed.
        Count("timeout");
        urb->actual_length = 0;
        // The status is set now, so when DiscardUrb moves this URB to reapable, the reap hands it
        // back as killed with nothing transferred.
        urb->status = -ENOENT;
        conn.pending.push_back(urbData);
        return 0;
    }
    urb->status = UrbStatusOf(rc);
    // Finished at once: the next reap hands it back.
    conn.reapable.push_back(urbData);
    return 0;
}

// Only pending URBs can be discarded. An unknown address, or a URB that already finished, gives
// EINVAL.
int UmockdevToken::DiscardUrb(Connection& conn, UMockdevIoctlData* arg) {
    // The argument is the URB's address itself.
    unsigned long address = 0;
    if (arg->data_len < static_cast<gint>(sizeof(address))) return -EINVAL;
    memcpy(&address, arg->data, sizeof(address));
    for (auto it = conn.pending.begin(); it != conn.pending.end(); ++it) {
        if ((*it)->client_addr != address) continue;
        conn.reapable.push_back(*it);
        conn.pending.erase(it);
        return 0;
    }
    return -EINVAL;
}

int UmockdevToken::ReapUrb(Connection& conn, UMockdevIoctlData* arg) {
    // Both REAPURB and REAPURBNDELAY return EAGAIN on an empty queue, so a blocking reap never
    // waits here.
    if (conn.reapable.empty()) return -EAGAIN;
    DataRef slot{Resolve(arg, 0, sizeof(void*))};
    if (!slot.data) return -EFAULT;
    UMockdevIoctlData* urb = conn.reapable.front();
    conn.reapable.pop_front();
    // The client's slot receives the URB's own address in client memory. Then this side's
    // reference is dropped.
    umockdev_ioctl_data_set_ptr(slot.data, 0, urb);
    g_object_unref(urb);
    return 0;
}

int UmockdevToken::Control(const Connection& conn, UMockdevIoctlData* arg) {
    // A synchronous control request takes the same GET_STATUS handling as a control URB.
    DataRef ctrl{Resolve(arg, 0, sizeof(usbdevfs_ctrltransfer))};
    if (!ctrl.data) return -EFAULT;
    const auto setup = *reinterpret_cast<const usbdevfs_ctrltransfer*>(ctrl.data->data);
    DataRef data{Resolve(ctrl.data, offsetof(usbdevfs_ctrltransfer, data), setup.wLength)};
    if (setup.wLength && !data.data) return -EFAULT;
    return PipeStatus(conn, setup, data.data ? data.data->data : nullptr);
}

// A failed request becomes the URB's status while the submission itself succeeds. For wLength 2,
// buffer_length must be at least 10.
int UmockdevToken::ControlUrb(const Connection& conn, usbdevfs_urb* urb,
                              UMockdevIoctlData* buffer) {
    // The buffer is the 8-byte setup packet (little-endian), then the data stage.
    constexpr uint32_t kSetup = 8;
    if (static_cast<uint32_t>(urb->buffer_length) < kSetup || buffer == nullptr) return -EINVAL;
    uint8_t* bytes = buffer->data;
    usbdevfs_ctrltransfer setup{};
    setup.bRequestType = bytes[0];
    setup.bRequest = bytes[1];
    setup.wValue = static_cast<uint16_t>(bytes[2] | (bytes[3] << 8));
    setup.wIndex = static_cast<uint16_t>(bytes[4] | (bytes[5] << 8));
    setup.wLength = static_cast<uint16_t>(bytes[6] | (bytes[7] << 8));
    if (setup.wLength > static_cast<uint32_t>(urb->buffer_length) - kSetup) return -EINVAL;
    const int rc = PipeStatus(conn, setup, bytes + kSetup);
    urb->status = rc < 0 ? rc : 0;
    urb->actual_length = rc < 0 ? 0 : rc;
    return 0;
}

// 0x82 is a standard device-to-host request to an endpoint, and request 0 is GET_STATUS. Anything
// else stalls the control endpoint with EPIPE. The request is counted before m_failStatus is
// checked, so tests see each attempt.
int UmockdevToken::PipeStatus(const Connection& conn, const usbdevfs_ctrltransfer& setup,
                              uint8_t* data) {
    // Only GET_STATUS of a bulk endpoint: its halt bit.
    if (setup.bRequestType != 0x82 || setup.bRequest != 0 || setup.wLength != 2 || !data) {
        return -EPIPE;
    }
    Count("get-status");
    if (m_failStatus) return -EPROTO;
    IOReturn rc = Call(conn, vbus::kOpPipeStatus, PipeOf(static_cast<uint8_t>(setup.wIndex)),
                       nullptr, 0);
    // Bit 0 of the first byte is the endpoint's halt bit. The second byte is always 0.
    data[0] = rc == hmplat::kIOUSBPipeStalled ? 1 : 0;
    data[1] = 0;
    return 2;
}

int UmockdevToken::ClearHalt(const Connection& conn, UMockdevIoctlData* arg) {
    DataRef endpoint{Resolve(arg, 0, sizeof(unsigned int))};
    if (!endpoint.data) return -EFAULT;
    unsigned int address = 0;
    memcpy(&address, endpoint.data->data, sizeof(address));
    IOReturn rc = Call(conn, vbus::kOpClearStall, PipeOf(static_cast<uint8_t>(address)),
                       nullptr, 0);
    // Handle has already counted this request, so a failed clear is still counted.
    return rc == hmplat::kIOReturnSuccess ? 0 : -EPIPE;
}

}  // namespace usbmock
