#include "slot/CSlot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "object/CP11ObjBase.h"
#include "runtime/IpcNames.h"
#include "runtime/IpcRemoval.h"
#include "runtime/MessageLogger.h"
#include "runtime/MessageLoggerFuncInOut.h"
#include "runtime/ProcessMutex.h"
#include "slot/SlotEventGuard.h"
#include "slot/SlotLockHolder.h"
#include "store/CBuddyStore.h"
#include "token/CTokenBase.h"
#include "token/CTokenc7kVAZO.h"
#include "token/OtherClaimWait.h"
#include "token/TokenChannel.h"
#include "token/TokenLockHolder.h"

namespace {

constexpr CK_ULONG kDisplayTokenKind = 35;
constexpr CK_ULONG kAcceptedStoreType = 0x20000;
// While a token is being found, the slot's lock is waited for in slices of this length, and
// between them the process looks whether the holder waits for a claim held elsewhere.
constexpr uint32_t kFindSliceMs = 50;
// A slice that runs out leaves the semaphore's queue, and the next one joins it at its end:
// beside processes that take the lock one after the other, slices alone could wait for ever. A
// token being found is left to the next call that needs it (whose wait keeps its place) once
// the lock was not had in this long.
constexpr uint32_t kFindBoundMs = 2000;

// A wait for the slot's lock behind another process of the shared state: listed, so that the wait
// for a claim of the token's interface held outside the state names every process it holds up.
class WaitBehind {
public:
    WaitBehind(CTokenBase* token, uint64_t since) : m_token(token), m_since(since) {}
    ~WaitBehind() {
        if (m_entry >= 0) m_token->StopWaitingBehind(m_entry);
    }
    WaitBehind(const WaitBehind&) = delete;
    WaitBehind& operator=(const WaitBehind&) = delete;
    // Runs only when the lock is held elsewhere, before the wait.
    static void Begin(void* self) {
        auto* wait = static_cast<WaitBehind*>(self);
        if (wait->m_token != nullptr) wait->m_entry = wait->m_token->WaitingBehind(wait->m_since);
    }

private:
    CTokenBase* const m_token;
    const uint64_t m_since;
    int m_entry = -1;
};

std::unique_ptr<CStoreBase> DefaultStore(CSlot* slot, CTokenBase* token, bool firstProcess) {
    return std::make_unique<CBuddyStore>(token, slot, firstProcess);
}

CK_ULONG StoreTimeout(CStoreBase* store) {
    CK_ULONG timeout = 0;
    if (store == nullptr || store->GetTimeout(&timeout) != CKR_OK) return 0;
    return timeout;
}

std::unique_ptr<CTokenBase> DefaultToken(CSlot* slot, const std::string& reader, CK_ULONG kind,
                                         bool firstProcess) {
    if (kind != kDisplayTokenKind) return nullptr;
    return std::make_unique<CTokenc7kVAZO>(slot, reader, firstProcess ? 1 : 0, slot->GetSlotId());
}

void PadCopy(CK_UTF8CHAR* field, size_t width, const std::string& text) {
    std::memset(field, ' ', width);
    std::memcpy(field, text.data(), text.size() < width ? text.size() : width);
}

// What the slot tells of itself before any token: its name, the maker, a removable device.
CK_SLOT_INFO SlotInfoFor(const std::string& name) {
    CK_SLOT_INFO info;
    std::memset(&info, 0, sizeof(info));
    PadCopy(info.slotDescription, sizeof(info.slotDescription), name);
    PadCopy(info.manufacturerID, sizeof(info.manufacturerID), "Vazazir Ozoruduzaved Ud., Ivu.");
    info.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    info.hardwareVersion = {1, 0};
    info.firmwareVersion = {1, 0};
    return info;
}

time_t WallClock() { return time(nullptr); }

SlotSeams WithProductionDefaults(SlotSeams seams) {
    if (!seams.token) seams.token = DefaultToken;
    if (!seams.store) seams.store = DefaultStore;
    if (!seams.clock) seams.clock = WallClock;
    return seams;
}

}  // namespace

CSlot::CSlot(CK_SLOT_ID slotId, const std::string& name, bool firstProcess, SlotHost* host,
             SlotSeams seams)
    : m_host(host), m_seams(WithProductionDefaults(std::move(seams))),
      m_slotId(slotId), m_strName(name), m_bFirstProcess(firstProcess) {
    m_slotInfo = SlotInfoFor(m_strName);
}

CSlot::CSlot(CK_SLOT_ID slotId, const BorrowedParts& parts) : CSlot(slotId) {
    m_token.Lend(parts.token, parts.store);
    m_login.Set(parts.login);
    m_bTokenPresent = m_bTokenRecognized = parts.token != nullptr;
}

CSlot::~CSlot() {
    MessageLoggerFuncInOut trace("Rlease_CSlot");
    // Only closes: the shared segments and the slot mutex belong to every process.
    m_pinCache.Wipe();
    m_objects.DeleteAll();
    m_token.DropStore();
    m_token.DropToken();
}

void CSlot::MarkNoToken() {
    m_bTokenPresent = m_bTokenRecognized = false;
    m_bNotUsable = true;
}

void CSlot::Reset(CK_SLOT_ID slotId, const std::string& name, bool firstProcess) {
    // Only this process's fields: its other threads are held off.
    TurnMutexHolder threads(&m_threadLock);
    m_slotId = slotId;
    m_strName = name;
    m_bFirstProcess = firstProcess;
    m_bTokenPresent = m_bTokenRecognized = m_bNotUsable = false;
    m_login.Reset();
    m_pinCache.Wipe();
    std::lock_guard<std::mutex> info(m_infoMutex);
    m_slotInfo = SlotInfoFor(m_strName);
}

CK_RV CSlot::Initialize(const char* readerName, CK_ULONG deviceKind) {
    return Initialize(readerName, deviceKind, false);
}

CK_RV CSlot::Initialize(const char* readerName, CK_ULONG deviceKind, bool forCall) {
    MessageLoggerFuncInOut trace("Initialize");
    const uint64_t removals = IpcRemovalCount();
    m_threadLock.Lock();
    MakeSlotMutex();
    // The mutex's own code (4 not open, 5 system call failed) tells the caller what went wrong.
    if (const int locked = LockToInitialize(readerName, forCall); locked != 0) {
        // Its set was removed under this process, or cannot be had now, or its holder waits for
        // a claim of the interface held outside this shared state, or other processes kept it
        // past the bound of finding a token: nothing of the token is let go or taken without
        // the lock, and the caller's next hold takes it up.
        ConnectAtNextHold(readerName, deviceKind);
        m_threadLock.Unlock();
        const bool notWaited = locked == kHolderWaitsForClaim || locked == kLockBusyOnFind;
        return notWaited ? CKR_DEVICE_ERROR : static_cast<CK_RV>(locked);
    }
    SlotLockHolder holder(this);
    // Under the lock: a thread that holds it never sees the presence change beneath it.
    MarkNoToken();
    // A re-initialised slot starts from nothing: no store, objects, login or token of before.
    m_token.DropStore();
    m_objects.DeleteAll();
    m_login.Reset();
    m_pinCache.Wipe();
    // A hold begun on the old token gives its token lock back before the token goes.
    m_token.ReleaseToken();
    m_token.DropToken();
    m_tokenEpoch.fetch_add(1, std::memory_order_acq_rel);
    NoteReader(readerName);
    m_deviceKind = deviceKind;
    m_connectDue = false;
    if (m_readerName.empty()) {
        m_bNotUsable = false;
        return CKR_OK;
    }
    m_bTokenPresent = true;
    CK_RV rv = m_token.Connect(readerName, deviceKind, m_bFirstProcess, forCall);
    m_connectDue = rv != CKR_OK;
    if (rv != CKR_OK) return rv;
    rv = AttachStore(deviceKind);
    // A store another program kept from being read, or one whose mirrors or locks went with a
    // removal of the user's shared objects while it was read (a lock refused, or any failure
    // beside such a removal): the token is not at fault, so the next call that needs it takes
    // it up again (ConnectAgainIfDue). Left alone, the slot would offer an unrecognised token
    // until a later removal made the process join the others again.
    if (CTokenBase* token = m_token.Token()) {
        m_connectDue = rv != CKR_OK && (token->ClaimHeldElsewhere() || rv == CKR_CANT_LOCK ||
                                        IpcRemovalCount() != removals);
        if (m_connectDue && !token->ClaimHeldElsewhere())
            HM_LOG_WARN("slot %lu: its token was not taken up beside a removal of the shared "
                        "objects (0x%lx): the next call that needs it takes it up again",
                        static_cast<unsigned long>(m_slotId), static_cast<unsigned long>(rv));
        token->SetWaitForCall(true);
    }
    return rv;
}

int CSlot::LockToInitialize(const char* readerName, bool forCall) {
    CProcessMutex* mutex = m_pSlotMutex;
    // A call that needs the token waits for the lock as any call does.
    if (forCall || readerName == nullptr || *readerName == '\0') return mutex->Lock();
    // Finding a token (C_Initialize, a token arriving) never waits behind a process that waits
    // for a claim of the interface held outside this shared state: that claim may last as long
    // as a call's bound.
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kFindBoundMs);
    for (;;) {
        const int locked = mutex->TimedLock(kFindSliceMs);
        if (locked != 4 || !mutex->IsOpen()) return locked;
        if (std::chrono::steady_clock::now() >= bound) {
            HM_LOG_WARN("slot %lu: its lock was held by other processes of this shared state for "
                        "%u ms; the token is connected at the next call that needs it",
                        static_cast<unsigned long>(m_slotId), kFindBoundMs);
            return kLockBusyOnFind;
        }
        if (OtherClaimWait::WaitedForNow(readerName)) {
            HM_LOG_WARN("slot %lu: another process of this shared state waits for the token's "
                        "interface, claimed outside it; the token is connected at the next call "
                        "that needs it",
                        static_cast<unsigned long>(m_slotId));
            return kHolderWaitsForClaim;
        }
    }
}

void CSlot::ConnectAtNextHold(const char* readerName, CK_ULONG deviceKind) {
    NoteReader(readerName);
    m_deviceKind = deviceKind;
    m_connectDue = !m_readerName.empty();
    m_bTokenPresent = m_connectDue;
    m_bTokenRecognized = false;
    m_bNotUsable = true;
    // The sessions of the token before end: the hold takes the token up afresh.
    m_tokenEpoch.fetch_add(1, std::memory_order_acq_rel);
}

CK_RV CSlot::AttachStore(CK_ULONG deviceKind) {
    CTokenBase* token = m_token.Token();
    if (token->Lock() != CKR_OK) return CKR_DEVICE_ERROR;
    TokenLockHolder tokenLock(token);
    m_bTokenRecognized = true;
    // The SSF33 and SCB2 keys need to know what the token offers.
    token->TestGuoMiMechanism();
    m_ulStoreType = GetStoreType(deviceKind);
    if (m_ulStoreType != kAcceptedStoreType) {
        m_bTokenRecognized = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    if (!m_token.MakeStore(m_bFirstProcess)) {
        m_bTokenRecognized = false;
        return CKR_TOKEN_NOT_RECOGNIZED;
    }
    CStoreBase* store = m_token.OwnedStore();
    CK_RV rv = store->RefreshPublicArea();
    if (rv != CKR_OK) {
        m_bTokenRecognized = false;
        return rv;
    }
    store->CheckStore();
    m_bNotUsable = false;
    return CKR_OK;
}

CK_ULONG CSlot::GetStoreType(CK_ULONG deviceKind) {
    MessageLoggerFuncInOut trace("GetStoreType");
    CTokenBase* token = m_token.Token();
    if (token == nullptr) return 0;
    static const CK_BYTE kPkcs15[16] = {0xA0, 0x00, 0x00, 0x00, 0x63, 'P', 'K', 'C', 'S', '-', '1', '5'};
    static const CK_BYTE kQuillmark[16] = {'Q', 'U', 'I', 'L', 'L', 'M', 'A', 'R', 'K', '-', 'V', 'Z', 'P', 'K'};
    static const CK_BYTE kThird[16] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x86, 0x98, 0x07, 0x03};
    if (token->SelectPKIApp(kPkcs15, 16) == CKR_OK) return 0x30000;
    if (token->SelectPKIApp(kQuillmark, 16) == CKR_OK) return 0x20000;
    if (token->SelectPKIApp(kThird, 16) != CKR_OK) return 0;
    if (deviceKind != 1 && deviceKind != 6) return 0x10000;
    CK_BYTE head[5] = {};
    if (token->cmdSelectFile(0xA001) != CKR_OK) return 0;
    if (token->cmdReadBinary(0xA001, head, 0, sizeof(head)) != CKR_OK) return 0;
    return std::memcmp(head, "NFS", 3) == 0 ? 0x10000 : 0x20000;
}

void CSlot::NoteReader(const char* readerName) {
    m_readerName = readerName != nullptr ? readerName : "";
    m_claimWait.store(m_readerName.empty() ? nullptr : &OtherClaimWait::Of(m_readerName),
                      std::memory_order_release);
}

bool CSlot::ClaimWaitedForNow() const {
    OtherClaimWait* wait = m_claimWait.load(std::memory_order_acquire);
    return wait != nullptr && wait->Attach() && wait->RefusedNow(OtherClaimWait::NowMs());
}

WaitBound CSlot::CallBound(uint64_t start) const {
    WaitBound bound;
    bound.deadlineMs =
        start + std::max<uint64_t>(TokenChannel::ClaimWaitForCallMs(), TokenChannel::kClaimWaitMs);
    bound.giveUp = [this] { return ClaimWaitedForNow(); };
    return bound;
}

void CSlot::LogGivenUp(uint64_t start) const {
    HM_LOG_ERROR(
        "slot %lu: interface claimed by a process outside this shared state while another "
        "call of this state waits for it (the call began %ld ms ago): given up, nothing "
        "sent",
        static_cast<unsigned long>(m_slotId), static_cast<long>(OtherClaimWait::NowMs() - start));
    // The records of a call go out when it ends; the caller learns of it now.
    MessageLogger::WriteHeldRecords();
}

CK_RV CSlot::Lock() {
    HM_LOG_INFO("CSlot::Lock");
    if (!m_pSlotMutex) return CKR_CANT_LOCK;
    // The thread lock first, as LockView takes it alone: a thread never waits for it while it
    // holds the process lock.
    // The call's start: a claim of the interface held outside this shared state is waited for
    // until a call's bound after it, the time spent behind other calls of the state included.
    const uint64_t start = CallClock::Start() != 0 ? CallClock::Start() : OtherClaimWait::NowMs();
    m_threadLock.Lock();
    return LockProcess(start, nullptr);
}

CK_RV CSlot::LockProcess(uint64_t start, const WaitBound* bound) {
    {
        WaitBehind behind(m_bTokenPresent ? m_token.Token() : nullptr, start);
        const int locked = m_pSlotMutex.load()->Lock(&WaitBehind::Begin, &behind, bound);
        if (locked != 0) {
            m_threadLock.Unlock();
            if (bound == nullptr || locked != 4) return CKR_CANT_LOCK;
            LogGivenUp(start);
            return CKR_DEVICE_ERROR;
        }
    }
    if (!m_bTokenPresent) return CKR_OK;
    m_token.SetCallStart(start);
    ConnectAgainIfDue();
    // One hold of the token until the outermost hold of the slot ends; its lock comes with the
    // first command (SlotTokenHolder::HoldToken).
    m_token.HoldToken();
    if (IsTokenTimeout() == 1) {
        Logoff();
        HM_LOG_INFO("device is time out");
        return CKR_OK;
    }
    ResetTimeout();
    return CKR_OK;
}

CK_RV CSlot::LockForCall(bool viewOnly, const ViewTest& staysInProcess, bool needCurrent,
                         bool* view) {
    *view = false;
    if (!m_pSlotMutex) return CKR_CANT_LOCK;
    const uint64_t start = CallClock::Start() != 0 ? CallClock::Start() : OtherClaimWait::NowMs();
    const WaitBound bound = CallBound(start);
    if (!m_threadLock.Lock(&bound)) {
        LogGivenUp(start);
        return CKR_DEVICE_ERROR;
    }
    if (viewOnly && ViewServes(staysInProcess, needCurrent)) {
        *view = true;
        return CKR_OK;
    }
    HM_LOG_INFO("CSlot::Lock");
    return LockProcess(start, &bound);
}

CK_RV CSlot::JoinClaimWait() {
    CTokenBase* token = m_bTokenPresent ? m_token.Token() : nullptr;
    if (token == nullptr || !token->OthersClaimWaitOn()) return CKR_OK;
    return token->ClaimForCall();
}

void CSlot::ConnectAgainIfDue() {
    const CProcessMutex* mutex = m_pSlotMutex;
    if (mutex == nullptr || !mutex->IsHeldByCaller() || mutex->GetCount() != 1 || m_readerName.empty())
        return;
    CTokenBase* token = m_token.Token();
    if (!m_connectDue && !(token != nullptr && token->MayBeReplaced() && token->WasReplaced()))
        return;
    HM_LOG_WARN("slot %lu: connecting its token again", static_cast<unsigned long>(m_slotId));
    const std::string reader = m_readerName;
    const CK_RV rv = Initialize(reader.c_str(), m_deviceKind, true);
    if (rv != CKR_OK) HM_LOG_ERROR("slot %lu: token not connected again: 0x%lx",
                                   static_cast<unsigned long>(m_slotId), static_cast<unsigned long>(rv));
}

void CSlot::Unlock() {
    HM_LOG_INFO("CSlot::Unlock");
    // Only the holder releases: an unpaired E_UnlockSlot from another thread would take the
    // holder's token lock count, and its token lock would then never be released.
    if (!m_threadLock.IsHeldByCaller()) return;
    DropPrivateObjectsAtLastUnlock();
    // The token's hold ends with the outermost hold of the slot (Lock skips the token while
    // none is present, and then begins none).
    if (IsLockedByCaller() && m_pSlotMutex.load()->GetCount() == 1) {
        m_token.ReleaseToken();
        m_token.SetCallStart(0);
    }
    ResetTimeout();
    if (CProcessMutex* mutex = m_pSlotMutex) mutex->Unlock();
    m_threadLock.Unlock();
}

bool CSlot::LockView(const ViewTest& staysInProcess, bool needCurrent) {
    if (!m_pSlotMutex) return false;
    m_threadLock.Lock();
    if (ViewServes(staysInProcess, needCurrent)) return true;
    m_threadLock.Unlock();
    return false;
}

bool CSlot::ViewServes(const ViewTest& staysInProcess, bool needCurrent) {
    // Every writer of these fields holds the thread lock; the store reads what other processes
    // share atomically. A security officer's login, and a token that may have been replaced
    // (Lock connects it again), leave the call to Lock.
    CStoreBase* store = GetStore();
    const bool current = m_bTokenPresent && m_bTokenRecognized && !m_bNotUsable &&
                         m_token.Token() != nullptr && !m_token.Token()->MayBeReplaced() &&
                         store != nullptr && !IsSO() && (!needCurrent || store->IsViewCurrent());
    // The idle timer as Lock reads it, decided before anything is logged: an expired login
    // (and a timer that runs without one) leaves the call to Lock, which logs off as before.
    const CK_ULONG timeoutMs = current ? StoreTimeout(store) : 0;
    const bool timed = current && !IsGuest() && timeoutMs != 0 && m_login.IsTimerRunning();
    const double elapsed = timed ? m_login.Elapsed() : 0;
    if (!current || (IsGuest() && m_login.IsTimerRunning()) ||
        (timed && SlotLoginState::Expired(timeoutMs, elapsed)) ||
        (staysInProcess && !staysInProcess())) {
        return false;
    }
    // As under the process lock, the records of the hold go out together when it ends, in the
    // same order.
    MessageLogger::HoldRecords();
    HM_LOG_INFO("CSlot::Lock");
    if (timed) SlotLoginState::Verdict(timeoutMs, elapsed, m_slotId);
    ResetTimeout();
    return true;
}

void CSlot::UnlockView() {
    HM_LOG_INFO("CSlot::Unlock");
    DropPrivateObjectsAtLastUnlock();
    ResetTimeout();
    m_threadLock.Unlock();
    MessageLogger::ReleaseRecords();
}

CK_ULONG CSlot::IsTokenTimeout() {
    if (GetStore() == nullptr || m_token.Token() == nullptr) return 2;
    const CK_ULONG timeoutMs = StoreTimeout(GetStore());
    if (timeoutMs == 0 || !m_login.IsTimerRunning()) return 2;
    if (!HM_CHECK(!IsGuest())) return 2;
    return m_login.TimedOut(timeoutMs, m_slotId);
}

CK_ULONG CSlot::PeekTokenTimeout() const { return m_login.TimedOutByNote(m_slotId); }

bool CSlot::ResetTimeout() {
    if (GetStore() == nullptr) return true;
    if (IsGuest()) {
        m_login.StopTimer();
        return true;
    }
    const CK_ULONG timeoutMs = StoreTimeout(GetStore());
    m_login.NoteTimeout(timeoutMs);
    if (timeoutMs != 0) m_login.StartTimer();
    return true;
}

void CSlot::Logoff() {
    m_login.Set(LOGIN_GUEST);
    HM_LOG_INFO("Logoff::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
    m_pinCache.Wipe();
    if (CStoreBase* store = GetStore()) store->OnLogoff();
    m_login.StopTimer();
    ResetTimeout();
    m_dropPrivate = true;
    if (!m_threadLock.IsHeldByCaller()) DropPrivateObjectsAtLastUnlock();
}

// Called by the holder of the slot, or by a caller without any hold (nothing can be in use).
void CSlot::DropPrivateObjectsAtLastUnlock() {
    if (!m_dropPrivate) return;
    if (m_threadLock.IsHeldByCaller() && m_threadLock.GetCount() > 1) return;
    m_dropPrivate = false;
    // A user who logged in again within the hold keeps what the login loaded.
    if (!IsUserLoggedIn()) m_objects.DeletePrivate();
}

void CSlot::DropAllObjects() {
    if (Lock() != CKR_OK) return;
    SlotLockHolder holder(this);
    m_objects.DeleteAll();
    if (CStoreBase* store = GetStore()) store->OnObjectsDropped();
}

CK_RV CSlot::GetInfo(CK_SLOT_INFO* info) const {
    if (!HM_CHECK(nullptr != info)) return CKR_ARGUMENTS_BAD;
    {
        std::lock_guard<std::mutex> hold(m_infoMutex);
        *info = m_slotInfo;
    }
    if (m_bTokenPresent)
        info->flags |= CKF_TOKEN_PRESENT;
    else
        info->flags &= ~static_cast<CK_FLAGS>(CKF_TOKEN_PRESENT);
    return CKR_OK;
}

CK_RV CSlot::GetSessionState(const SlotSessionRef& session, CK_SESSION_INFO* info) const {
    if (info == nullptr) return CKR_ARGUMENTS_BAD;
    if (session.readWrite) {
        info->flags |= CKF_RW_SESSION;
        info->state = IsSO() ? CKS_RW_SO_FUNCTIONS
                             : (IsUserLoggedIn() ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION);
    } else {
        info->state = IsUserLoggedIn() ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
    }
    return CKR_OK;
}

CK_RV CSlot::OnSlotEvent(const SlotEvent& event) {
    if (!HM_CHECK(event.slotId == m_slotId)) return CKR_ARGUMENTS_BAD;
    switch (event.eventCode) {
        case VZ_EVENT_TOKEN_INSERTED:
            // Initialize, which comes first, marked the token present as it took it up; a join
            // again that let go of it meanwhile must not find it marked present without it.
            HM_LOG_INFO("Token Insert!");
            return CKR_OK;
        case VZ_EVENT_TOKEN_REMOVED: {
            HM_LOG_INFO("Token Removed!");
            if (Lock() != CKR_OK) return CKR_CANT_LOCK;
            SlotLockHolder holder(this);
            m_bTokenPresent = false;
            Logoff();
            HM_LOG_INFO("Token Removed over!");
            return CKR_OK;
        }
        case VZ_EVENT_TOKEN_LOWINIT_BEGIN:
        case kSlotEventLowInitBegin2: {
            HM_LOG_WARN("VZ_EVENT_TOKEN_LOWINIT_BEGIN");
            if (Lock() != CKR_OK) return CKR_CANT_LOCK;
            SlotLockHolder holder(this);
            CStoreBase* store = m_token.OwnedStore();
            if (store == nullptr) return CKR_OK;
            store->DetachStore();
            Logoff();
            m_bNotUsable = true;
            return CKR_OK;
        }
        case VZ_EVENT_TOKEN_LOWINIT_END:
        case VZ_EVENT_TOKEN_LOWINIT_ERR: {
            HM_LOG_ERROR("VZ_EVENT_TOKEN_LOWINIT %x", event.eventCode);
            if (Lock() != CKR_OK) return CKR_CANT_LOCK;
            SlotLockHolder holder(this);
            // A new store on the token: nobody stays logged in to the old one.
            if (event.eventCode == VZ_EVENT_TOKEN_LOWINIT_END) Logoff();
            CheckUpdate();
            m_bNotUsable = false;
            return CKR_OK;
        }
        case VZ_EVENT_PIN_CHANGED:
        case VZ_EVENT_PIN_BLOCKED:
        case kSlotEventCode9:
        case VZ_EVENT_TOKEN_INIT_END: {
            if (Lock() != CKR_OK) return CKR_CANT_LOCK;
            SlotLockHolder holder(this);
            Logoff();
            return CKR_OK;
        }
        default:
            return CKR_OK;
    }
}

CK_RV CSlot::CheckUpdate() {
    MessageLoggerFuncInOut trace("CSLOTCheckUpdate");
    if (m_token.Token() == nullptr || m_connectDue) return NoTokenResult();
    CStoreBase* store = GetStore();
    if (store == nullptr) return CKR_OK;
    // Held by LockView: the view was current when the hold began and the call works on it as
    // it was then; a writer elsewhere that finishes meanwhile comes after this call.
    if (m_threadLock.IsHeldByCaller() && !IsLockedByCaller()) return CKR_OK;
    CK_RV rv = store->SyncObjects();
    // A token that no longer answers this connection may have been replaced without this
    // process hearing of it: it is taken up again, and the sync runs on the new one.
    if (rv != CKR_OK && m_token.Token() != nullptr && m_token.Token()->MayBeReplaced()) {
        const uint64_t epoch = TokenEpoch();
        ConnectAgainIfDue();
        if (TokenEpoch() != epoch && m_token.Token() != nullptr && GetStore() != nullptr) {
            m_token.HoldToken();
            store = GetStore();
            rv = store->SyncObjects();
        }
    }
    if (rv == CKR_OK && m_keyGen.HasFailedPairs()) m_keyGen.RemoveFailedPairs();
    if (rv != CKR_OK && rv != CKR_TOKEN_NOT_PRESENT)
        HM_LOG_ERROR("CSlot::CheckUpdate() failed. got 0x%08X", static_cast<unsigned>(rv));
    return rv;
}

void CSlot::_Clear(bool removed, bool freeSegments) {
    {
        // Every other thread of this process is held off the slot, whatever becomes of the
        // lock shared by all processes: taken once more where its set was just found again
        // (removed under this process).
        TurnMutexHolder threads(&m_threadLock);
        CProcessMutex* mutex = m_pSlotMutex;
        const bool locked = mutex != nullptr && (mutex->Lock() == 0 || mutex->Lock() == 0);
        ProcessMutexHolder process(locked ? mutex : nullptr);
        if (removed) m_bTokenPresent = false;
        m_bTokenRecognized = false;
        // A token that stays (let go without the lock, or after its take-up failed beside a
        // removal of the shared objects) is taken up again by the next hold: the slot never
        // offers a present token it holds no driver for.
        m_connectDue = m_bTokenPresent && !m_readerName.empty();
        // The store's shared work runs under that lock alone; without it, this process only
        // lets go of its own copy.
        CStoreBase* store = locked ? m_token.OwnedStore() : nullptr;
        if (store != nullptr && removed && freeSegments)
            store->ClearSegments();
        else if (store != nullptr)
            store->DetachStore();
        m_token.DropStore();
        m_objects.DeleteAll();
        m_dropPrivate = false;
        m_tokenEpoch.fetch_add(1, std::memory_order_acq_rel);
        m_login.Reset();
        m_pinCache.Wipe();
        // The token goes while the slot is still locked, so no other thread of this process
        // meets it half destroyed; the token lock a hold took goes back to it first, as Unlock
        // would have done.
        m_token.ReleaseToken();
        m_token.DropToken();
    }
    HM_LOG_INFO("_Clear::slot_id=%d,m_LoginState = LOGIN_GUEST", static_cast<int>(m_slotId));
}

void CSlot::LeaveSharedState() {
    TurnMutexHolder threads(&m_threadLock);
    // The set the others use now is found by its name, under the value of the keys in use.
    if (CProcessMutex* mutex = m_pSlotMutex) mutex->FindByNameAgain();
    _Clear(true, false);
}

void CSlot::MakeSlotMutex() {
    if (m_pSlotMutex) return;
    // A set that cannot be had now is looked for again by each lock.
    m_slotMutexOwner = std::make_unique<CProcessMutex>();
    m_slotMutexOwner->OpenOrCreateOrLater(IpcNames::SlotMutex(static_cast<int>(m_slotId)));
    m_pSlotMutex = m_slotMutexOwner.get();
}

std::string CSlot::TakeUpAtNextHold(const std::map<std::string, uint8_t>& onBus,
                                    const std::string& readerName, bool* marked) {
    TurnMutexHolder threads(&m_threadLock);
    *marked = false;
    const std::string device = readerName.empty() ? m_readerName : readerName;
    const auto found = onBus.find(device);
    if (device.empty() || found == onBus.end()) return std::string();
    if (m_token.Token() == nullptr && !(m_bTokenPresent && m_connectDue)) {
        MakeSlotMutex();
        ConnectAtNextHold(device.c_str(), found->second);
        *marked = true;
    }
    return device;
}

CK_RV CSlot::DestroyTokenMutex() {
    return m_token.Token() != nullptr ? m_token.Token()->DestroyTokenMutex() : CKR_OK;
}

bool CSlot::IsLockedByCaller() const {
    const CProcessMutex* mutex = m_pSlotMutex;
    return mutex != nullptr && mutex->IsHeldByCaller();
}

void CSlot::SendSlotEvent(CK_ULONG event, CK_ULONG param) {
    SlotEventGuard::Send(m_slotId, event, param, std::string(), std::string(), 0);
}
