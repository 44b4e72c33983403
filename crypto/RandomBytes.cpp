/*
 * Fills the buffer from getrandom, looping because a call may return fewer bytes than asked or be
 * interrupted by a signal.
 */
#include "crypto/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <climits>

int GenRandomBytes(uint8_t* output, uint32_t count) {
    if (output == nullptr || count == 0 || count > uint32_t(INT_MAX)) return 0;
    uint32_t done = 0;
    while (done < count) {
        const ssize_t got = getrandom(output + done, count - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        done += uint32_t(got);
    }
    return int(count);
}
