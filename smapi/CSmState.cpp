#include "smapi/CSmState.h"

#include <chrono>
#include <cstdio>
#include <thread>

namespace hmbank {

CSmState& CSmState::Instance() {
    // Never destroyed: the module stays loaded to process end, and a host thread may still
    // be inside a call while static destructors run.
    static CSmState* state = new CSmState;
    return *state;
}

bool CSmState::Initialize() {
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Starting waits for no user; stopping may (a login in the PIN dialog), and this thread
        // may be the one that shows the dialog: it is not kept waiting for that.
        m_phaseChanged.wait(lock, [this] { return m_phase != Phase::kStarting; });
        if (m_phase != Phase::kDown) return m_phase == Phase::kUp;
        m_phase = Phase::kStarting;
    }
    const bool up = StartModule();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_phase = up ? Phase::kUp : Phase::kDown;
    }
    m_phaseChanged.notify_all();
    return up;
}

bool CSmState::StartModule() {
    if (m_loader.Functions() != nullptr) {
        // Loaded before and finalised since: start it again.
        return m_loader.Functions()->C_Initialize(nullptr) == CKR_OK;
    }
    const std::string path = hmplat::ModuleLoader::ModulePath();
    switch (m_loader.Load(path)) {
        case hmplat::LoadStatus::Ok:
        case hmplat::LoadStatus::NoAuxiliaryList:  // the signing API needs no vendor functions
            return true;
        case hmplat::LoadStatus::LibraryMissing:
            std::fprintf(stderr, "dlopen %s error!\n", path.c_str());
            break;
        case hmplat::LoadStatus::NoFunctionList:
            std::fprintf(stderr, "call C_GetFunctionList failed!\n");
            break;
        case hmplat::LoadStatus::InitializeFailed:
            break;
    }
    return false;
}

void CSmState::Uninitialize() {
    CK_FUNCTION_LIST* f = nullptr;
    std::map<CK_SLOT_ID, CK_SESSION_HANDLE> sessions;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_phase != Phase::kUp) return;  // down, or another call is at it
        m_phase = Phase::kStopping;
        f = m_loader.Functions();
        sessions.swap(m_sessions);
    }
    // Without any lock of this library: a session whose login waits in the PIN dialog keeps its
    // token until the user answers, and the host's calls on the dialog's thread must still
    // answer.
    for (const auto& [slot, session] : sessions) {
        f->C_Logout(session);
        f->C_CloseSession(session);
    }
    m_loader.Finalize();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sessions.clear();  // opened meanwhile; the module's finalisation closed them
        m_phase = Phase::kDown;
    }
    m_phaseChanged.notify_all();
}

CK_FUNCTION_LIST* CSmState::Functions() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return Usable() ? m_loader.Functions() : nullptr;
}

void CSmState::WaitForSlotsOnce() {
    if (m_waited.load()) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    m_waited.store(true);
}

TokenLocks& CSmState::TokenLocksFor(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::unique_ptr<TokenLocks>& locks = m_locks[slot];
    if (!locks) locks = std::make_unique<TokenLocks>();
    return *locks;
}

CK_RV CSmState::SessionFor(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
    CK_FUNCTION_LIST* f = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!Usable()) return CKR_CRYPTOKI_NOT_INITIALIZED;
        auto it = m_sessions.find(slot);
        if (it != m_sessions.end()) {
            *session = it->second;
            return CKR_OK;
        }
        f = m_loader.Functions();
    }
    // Opened outside the state lock: the module may be busy with this token on another thread.
    CK_SESSION_HANDLE opened = 0;
    const CK_RV rv =
        f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &opened);
    if (rv != CKR_OK) return rv;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sessions[slot] = opened;
    *session = opened;
    return CKR_OK;
}

void CSmState::ForgetSessionIfGone(CK_SLOT_ID slot, CK_RV rv) {
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT: {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_sessions.erase(slot);
            break;
        }
        default:
            break;
    }
}

void CSmState::CloseSession(CK_SLOT_ID slot) {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_sessions.find(slot);
        if (it == m_sessions.end()) return;
        session = it->second;
        m_sessions.erase(it);
        if (!Usable()) return;
        f = m_loader.Functions();
    }
    f->C_CloseSession(session);
}

bool CSmState::KnowsSlot(CK_SLOT_ID slot) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_active.count(slot) != 0;
}

bool CSmState::ActiveCertificate(CK_SLOT_ID slot, int* number) const {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_active.find(slot);
    if (it == m_active.end()) return false;
    *number = it->second;
    return true;
}

void CSmState::AddSlot(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active.emplace(slot, 0);
}

bool CSmState::SetActiveCertificate(CK_SLOT_ID slot, int n) {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_active.find(slot);
    if (it == m_active.end()) return false;
    it->second = n;
    return true;
}

void CSmState::ForgetSlot(CK_SLOT_ID slot) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_active.erase(slot);
}

CK_TOKEN_INFO* CSmState::StoreTokenInfo(const CK_TOKEN_INFO& info) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_info = info;
    return &m_info;
}

}  // namespace hmbank
