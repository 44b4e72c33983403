// Running state that belongs to one cipher operation, never to the shared key object: the RC2
// schedule built for the operation's mechanism and the RC4 key stream.
#pragma once

#include <optional>

#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"

struct SessionCipherState {
    std::optional<RC2KeySchedule> rc2;
    std::optional<CRC4Stream> rc4;
};
