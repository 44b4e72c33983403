// Bringing another application (the browser, the key tool) back to the front once a dialog
// is gone. Applications are named by their bundle identifier.
#pragma once

#include <string>

namespace hmplat {

class AppActivator {
public:
    // Brings the one running application with that identifier to the front, with all its
    // windows. Returns true when an application was activated. On Linux there is no common
    // way to raise another program's window: this logs the request and returns false.
    static bool BringToFront(const std::string& bundleId);
};

}  // namespace hmplat
