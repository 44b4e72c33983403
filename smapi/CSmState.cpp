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
    if (m_initialized) return true;
    if (m_loader.Functions() != nullptr) {
        // Loaded before and finalised since: start it again.
        m_initialized = m_loader.Functions()->C_Initialize(nullptr) == CKR_OK;
        return m_initialized;
    }
    const std::string path = hmplat::ModuleLoader::ModulePath();
    switch (m_loader.Load(path)) {
        case hmplat::LoadStatus::Ok:
        case hmplat::LoadStatus::NoAuxiliaryList:  // the signing API needs no vendor functions
            m_initialized = true;
            break;
        case hmplat::LoadStatus::LibraryMissing:
            std::fprintf(stderr, "dlopen %s error!\n", path.c_str());
            break;
        case hmplat::LoadStatus::NoFunctionList:
            std::fprintf(stderr, "call C_GetFunctionList failed!\n");
            break;
        case hmplat::LoadStatus::InitializeFailed:
            break;
    }
    return m_initialized;
}

void CSmState::Uninitialize() {
    if (!m_initialized) return;
    CK_FUNCTION_LIST* f = m_loader.Functions();
    for (const auto& [slot, session] : m_sessions) {
        f->C_Logout(session);
        f->C_CloseSession(session);
    }
    m_sessions.clear();
    m_loader.Finalize();
    m_initialized = false;
}

CK_FUNCTION_LIST* CSmState::Functions() const {
    return m_initialized ? m_loader.Functions() : nullptr;
}

void CSmState::WaitForSlotsOnce() {
    if (m_waited) return;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    m_waited = true;
}

CK_RV CSmState::SessionFor(CK_SLOT_ID slot, CK_SESSION_HANDLE* session) {
    auto it = m_sessions.find(slot);
    if (it != m_sessions.end()) {
        *session = it->second;
        return CKR_OK;
    }
    CK_SESSION_HANDLE opened = 0;
    const CK_RV rv = Functions()->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION,
                                                nullptr, nullptr, &opened);
    if (rv != CKR_OK) return rv;
    m_sessions[slot] = opened;
    *session = opened;
    return CKR_OK;
}

void CSmState::ForgetSessionIfGone(CK_SLOT_ID slot, CK_RV rv) {
    switch (rv) {
        case CKR_SESSION_HANDLE_INVALID:
        case CKR_SESSION_CLOSED:
        case CKR_DEVICE_REMOVED:
        case CKR_TOKEN_NOT_PRESENT:
            m_sessions.erase(slot);
            break;
        default:
            break;
    }
}

}  // namespace hmbank
