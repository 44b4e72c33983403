// Waiting until the other processes have let go of the slot's segments, so that they can be
// made afresh.
#include <chrono>
#include <thread>

#include "runtime/MessageLogger.h"
#include "store/CBuddyStore.h"

namespace {

// Opens of one segment's name before the wait gives up, and the pause between two of them:
// about three seconds for each segment.
constexpr int kOpenTries = 31;
constexpr std::chrono::milliseconds kRetryPause{100};

}  // namespace

CK_RV CBuddyStore::RecreateSegments() {
    return RecreateSegments([] { std::this_thread::sleep_for(kRetryPause); });
}

CK_RV CBuddyStore::RecreateSegments(const std::function<void()>& pause) {
    // The view goes with the attachment: nothing may read a closed segment afterwards.
    const CK_RV rv = DetachStore();
    if (rv != CKR_OK) return rv;
    for (int index = 0; index < 3; ++index) {
        for (int opens = 1; m_mirror.CanOpen(index); ++opens) {
            if (opens == kOpenTries) {
                HM_LOG_ERROR("store: segment %d is still held after %d tries", index, opens);
                return CKR_CANT_LOCK;
            }
            pause();
        }
    }
    return CKR_OK;
}
