// What slot operations need of the calling session: its handle and whether it may write.
#pragma once

#include "runtime/pkcs11.h"

struct SlotSessionRef {
    CK_SESSION_HANDLE handle = 0;
    bool readWrite = false;
};
