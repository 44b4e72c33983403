// The agent's core: follows the tokens that each USB poll finds, numbers them, starts the
// token tool for every new one, and for the first one checks whether the certificate on the
// token is about to expire. It makes no USB, process or window calls of its own: the caller
// hands it each poll's devices and the time, and the hooks start the tool and show notices.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "monitord/DeviceNumbers.h"
#include "runtime/pkcs11.h"

namespace hm {

struct MonitorHooks {
    std::function<void()> startTool;
    std::function<void(const std::string&)> showNotice;
};

class Monitor {
public:
    // `functions` is the loaded module's list (null: no module; tokens are only numbered).
    Monitor(CK_FUNCTION_LIST* functions, MonitorHooks hooks);

    // One poll: the location ids of the tokens attached now, and the current time.
    void Tick(const std::vector<uint32_t>& present, time_t now);

    // location id text ("%x") -> number text
    const std::map<std::string, std::string>& Devices() const { return m_dictDevs; }
    const DeviceNumbers& Numbers() const { return m_numbers; }
    const std::string& Remark() const { return strRemark; }
    bool CertCheckPending() const { return m_checkPending; }

    // How long the certificate check waits for the module to set up the token's slot.
    static constexpr time_t kCertCheckWindow = 10;

private:
    bool _OnTokenInsert(const std::string& location, time_t now);
    void _OnTokenRemove(const std::set<std::string>& present);
    void RunCertCheck(time_t now);

    enum class CheckResult { Retry, NoNotice, Notice };
    CheckResult readCerts(time_t now);

    CK_FUNCTION_LIST* m_pFunc;
    MonitorHooks m_hooks;
    std::map<std::string, std::string> m_dictDevs;
    DeviceNumbers m_numbers;
    std::string strRemark;
    bool m_checkPending = false;
    time_t m_checkUntil = 0;
    std::string m_checkLocation;
};

}  // namespace hm
