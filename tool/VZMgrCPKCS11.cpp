#include "tool/VZMgrCPKCS11.h"

#include <memory>
#include <mutex>

namespace hm {

namespace {
std::mutex g_lock;
std::unique_ptr<VZMgrCPKCS11> g_instance;
LoadStatus g_status = LoadStatus::Ok;
}  // namespace

VZMgrCPKCS11* VZMgrCPKCS11::getVZMgrCPKCS11Inst() {
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_instance) return g_instance.get();
    auto made = std::make_unique<VZMgrCPKCS11>();
    g_status = made->m_loader.Load(ModuleLoader::ModulePath());
    if (g_status != LoadStatus::Ok) {
        // An initialised module stays loaded: the loader keeps it when it goes.
        return nullptr;
    }
    g_instance = std::move(made);
    return g_instance.get();
}

LoadStatus VZMgrCPKCS11::LastStatus() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_status;
}

}  // namespace hm
