// Construction, connection and disconnection of the display token; the wire itself is its
// TokenChannel's.
#include "token/CTokenc7kVAZO.h"

#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ModuleConfig.h"
#include "runtime/ProcessMutex.h"
#include "token/MechanismTable.h"
#include "token/TokenLockHolder.h"

static_assert(CTokenBase::kFirstClaim == TokenChannel::kFirstClaim, "one pin of the first claim");

CTokenc7kVAZO::CTokenc7kVAZO(CSlot* owner, const std::string& name, CK_BYTE flag, CK_SLOT_ID slotId)
    : CTokenBase(owner, name, flag, slotId),
      m_channel(*this, name),
      m_pinCipher(*this),
      m_prompt(*this, slotId) {
    m_mechanisms.clear();
    for (size_t i = 0; i < kMechanismTableSize; ++i) {
        const MechanismTableRow& row = kMechanismTable[i];
        m_mechanisms[row.type] = CK_MECHANISM_INFO{row.minKeySize, row.maxKeySize, row.flags};
    }
}

CTokenc7kVAZO::~CTokenc7kVAZO() { DisconnectToken(); }

CK_ULONG CTokenc7kVAZO::GetLangID() {
    m_langId = GetModuleConfig().dialogLanguageId;
    return m_langId;
}

uint16_t CTokenc7kVAZO::GetStoreFileID(CK_ULONG area) {
    static const uint16_t kAreaFiles[] = {0xA001, 0xA002, 0xA003};
    return area < sizeof(kAreaFiles) / sizeof(kAreaFiles[0]) ? kAreaFiles[area] : 0xFFFF;
}

bool CTokenc7kVAZO::OpenTokenMutex() { return m_tokenMutex->OpenOrCreate(m_name) == 0; }

bool CTokenc7kVAZO::HoldsLock() { return m_tokenMutex->IsHeldByCaller(); }

void CTokenc7kVAZO::OnUnlock(hmplat::IOUSBInterfaceInterface*) {
    if (m_tokenMutex->IsHeldByCaller() && m_tokenMutex->GetCount() == 1) {
        m_channel.ReleaseInterface();
    }
}

CK_RV CTokenc7kVAZO::DestroyTokenMutex() {
    // The hold ends with the mutex, and no later Unlock will see it.
    if (m_tokenMutex->IsHeldByCaller()) m_channel.ReleaseInterface();
    return CTokenBase::DestroyTokenMutex();
}

CK_RV CTokenc7kVAZO::ConnectToken() {
    HM_FUNC_TRACE("ConnectToken");
    if (m_channel.IsConnected()) {
        // A connection whose device went away is no connection: it is dropped and made anew.
        if (m_channel.DevicePresent()) return CKR_OK;
        HM_LOG_ERROR("ConnectToken: device %s is gone", m_name.c_str());
        DisconnectToken();
    }
    // Claiming the interface while another process's exchange holds it would re-enumerate
    // the device under that exchange: the connection and the key exchange run under the
    // token lock, whose name is the device's location.
    const bool locked = OpenTokenMutex() && Lock() == CKR_OK;
    TokenLockHolder held(locked ? this : nullptr);
    // The connection finds the bulk pipes while it holds its claim.
    m_channel.Connect();
    if (deKey() != CKR_OK) {
        DisconnectToken();
        return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
}

CK_RV CTokenc7kVAZO::ClaimForCall() {
    if (!m_channel.IsConnected()) return CKR_OK;
    if (Lock() != CKR_OK) return CKR_CANT_LOCK;
    // The slot's hold keeps the token lock, and with it the claim, past this scope.
    TokenLockHolder held(this);
    return m_channel.ClaimNow();
}

CK_RV CTokenc7kVAZO::ReConnectToken() { return m_channel.Connect(); }

CK_RV CTokenc7kVAZO::RepluginToken() { return m_channel.Replug(); }

CK_RV CTokenc7kVAZO::DisconnectToken() {
    m_channel.Disconnect();
    return CKR_OK;
}
