// Construction, USB connection, re-enumeration and disconnection of the display token.
#include "token/CTokenc7kVAZO.h"

#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/usb/UsbBus.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessMutex.h"
#include "token/MechanismTable.h"

namespace {
// A device whose open fails is searched for again at most this often per attempt.
constexpr int kMaxDeviceOpenRetries = 10;
}  // namespace

CTokenc7kVAZO::CTokenc7kVAZO(CSlot* owner, const std::string& name, CK_BYTE flag, CK_SLOT_ID slotId)
    : CTokenBase(owner, name, flag, slotId), m_promptSlotId(slotId) {
    m_mechanisms.clear();
    for (size_t i = 0; i < kMechanismTableSize; ++i) {
        const MechanismTableRow& row = kMechanismTable[i];
        m_mechanisms[row.type] = CK_MECHANISM_INFO{row.minKeySize, row.maxKeySize, row.flags};
    }
    m_keyValid = 0;
}

CTokenc7kVAZO::~CTokenc7kVAZO() {
    DisconnectToken();
    explicit_bzero(m_sessionKey, sizeof(m_sessionKey));
}

CK_ULONG CTokenc7kVAZO::GetLangID() {
    m_langId = GetModuleConfig().dialogLanguageId;
    return m_langId;
}

uint16_t CTokenc7kVAZO::GetStoreFileID(CK_ULONG area) {
    static const uint16_t kAreaFiles[] = {0xA001, 0xA002, 0xA003};
    return area < sizeof(kAreaFiles) / sizeof(kAreaFiles[0]) ? kAreaFiles[area] : 0xFFFF;
}

bool CTokenc7kVAZO::OpenTokenMutex() { return m_tokenMutex->OpenOrCreate(m_name) == 0; }

void CTokenc7kVAZO::FindBulkPipes() {
    uint8_t count = 0;
    if (m_usbInterface->GetNumEndpoints(&count) != hmusb::kIOReturnSuccess) return;
    // Pipe 0 is the control pipe; the endpoints are 1..count.
    for (unsigned pipe = 0; pipe <= count; ++pipe) {
        uint8_t direction = 0, number = 0, type = 0, interval = 0;
        uint16_t maxPacket = 0;
        if (m_usbInterface->GetPipeProperties(static_cast<uint8_t>(pipe), &direction, &number,
                                              &type, &maxPacket,
                                              &interval) != hmusb::kIOReturnSuccess) {
            continue;
        }
        if (type != hmusb::kUSBBulk) continue;
        if (direction == hmusb::kUSBIn) m_bulkInPipe = static_cast<uint8_t>(pipe);
        if (direction == hmusb::kUSBOut) m_bulkOutPipe = static_cast<uint8_t>(pipe);
    }
}

CK_RV CTokenc7kVAZO::ConnectToken() {
    HM_FUNC_TRACE("ConnectToken");
    if (m_usbInterface) return CKR_OK;
    ReConnectToken();
    if (m_usbInterface && m_usbInterface->USBInterfaceOpen() == hmusb::kIOReturnSuccess) {
        OpenTokenMutex();
        FindBulkPipes();
        m_usbInterface->USBInterfaceClose();
    }
    if (deKey() != CKR_OK) {
        DisconnectToken();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::ReConnectToken() {
    HM_FUNC_TRACE("ReConnectToken");
    const ModuleConfig& config = GetModuleConfig();
    bool connected = false;
    int openRetries = 0;
    for (;;) {
        m_usbDevice.reset();
        std::vector<hmusb::UsbService> services;
        if (hmusb::IOServiceGetMatchingServices(config.usbVendorId, config.usbProductId,
                                                &services) != hmusb::kIOReturnSuccess) {
            break;
        }
        for (const hmusb::UsbService& service : services) {
            std::shared_ptr<hmusb::IOUSBDeviceInterface> device;
            if (hmusb::IOCreateDeviceInterface(service, &device) != hmusb::kIOReturnSuccess) {
                continue;
            }
            uint32_t location = 0;
            if (device->GetLocationID(&location) != hmusb::kIOReturnSuccess) continue;
            char text[16];
            snprintf(text, sizeof(text), "%08lx", static_cast<unsigned long>(location));
            if (m_name == text) {
                m_usbDevice = device;
                break;
            }
        }
        if (!m_usbDevice) break;

        m_usbDevice->USBDeviceClose();
        if (m_usbDevice->USBDeviceOpen() != hmusb::kIOReturnSuccess) {
            m_usbDevice->USBDeviceClose();
            m_usbDevice.reset();
            if (++openRetries > kMaxDeviceOpenRetries) break;
            continue;
        }

        bool replug = false;
        std::vector<uint8_t> interfaces;
        std::shared_ptr<hmusb::IOUSBInterfaceInterface> usbInterface;
        m_usbDevice->CreateInterfaceIterator(&interfaces);
        if (interfaces.empty()) {
            HM_LOG_INFO("usbInterface == null");
            replug = true;
        } else if (m_usbDevice->CreateInterfaceInterface(interfaces[0], &usbInterface) !=
                       hmusb::kIOReturnSuccess ||
                   !usbInterface) {
            HM_LOG_INFO("IOCreatePlugInInterfaceForService error ");
            replug = true;
        } else {
            hmusb::IOReturn rc = usbInterface->USBInterfaceOpen();
            if (rc == hmusb::kIOReturnSuccess) {
                if (OpenTokenMutex()) {
                    m_usbInterface = usbInterface;
                    connected = true;
                }
                usbInterface->USBInterfaceClose();
                break;
            }
            if (rc != hmusb::kIOReturnExclusiveAccess) {
                usbInterface->USBInterfaceClose();
                break;
            }
            HM_LOG_ERROR("USBInterfaceOpen error :%x,", rc);
            replug = true;
        }
        if (replug && RepluginToken() == CKR_OK) continue;
        break;
    }
    if (m_usbDevice) {
        m_usbDevice->USBDeviceClose();
        m_usbDevice.reset();
    }
    return connected ? CKR_OK : CKR_DEVICE_ERROR;
}

CK_RV CTokenc7kVAZO::RepluginToken() {
    HM_FUNC_TRACE("RepluginToken");
    if (!m_usbDevice) return CKR_DEVICE_ERROR;
    hmusb::IOReturn rc = m_usbDevice->USBDeviceReEnumerate(0);
    if (rc != hmusb::kIOReturnSuccess) {
        HM_LOG_ERROR("RepluginToken failed:%x", rc);
        return CKR_DEVICE_ERROR;
    }
    DisconnectToken();
    std::this_thread::sleep_for(std::chrono::milliseconds(GetModuleConfig().replugWaitMs));
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::DisconnectToken() {
    if (m_usbInterface) {
        m_usbInterface->USBInterfaceClose();
        m_usbInterface.reset();
    }
    if (m_usbDevice) {
        m_usbDevice->USBDeviceClose();
        m_usbDevice.reset();
    }
    return CKR_OK;
}
