// Running state that belongs to one cipher operation, never to the shared key object: the RC2
// schedule built for the operation's mechanism, the RC4 key stream, and the class checks of
// its key made by earlier steps.
#pragma once

#include <optional>

#include "object/CRC2KeyObj.h"
#include "object/CRC4KeyObj.h"
#include "session/KeyCastMemo.h"

struct SessionCipherState {
    std::optional<RC2KeySchedule> rc2;
    std::optional<CRC4Stream> rc4;
    KeyCastMemo asKey;   // the object as a key object
    KeyCastMemo asKind;  // the key as the class its mechanism needs
};
