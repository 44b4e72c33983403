/*
 * Logs a request to raise another application and reports failure, keeping errno as the caller
 * left it across the write.
 */
#include "platform/activate/AppActivator.h"

#include <cerrno>
#include <cstdio>

namespace hmplat {

bool AppActivator::BringToFront(const std::string& bundleId) {
    const int savedErrno = errno;
    std::fprintf(stderr, "hm_activate: would bring \"%s\" to the front (not supported here)\n",
                 bundleId.c_str());
    errno = savedErrno;
    return false;
}

}  // namespace hmplat
