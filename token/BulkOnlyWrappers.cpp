/*
 * Builds the 31-byte bulk-only command wrapper that precedes each transfer, with a fixed tag, LUN
 * 0 and the transfer length.
 */
#include "token/BulkOnlyWrappers.h"

#include <cstring>

CommandBlockWrapper MakeCommandBlockWrapper(uint8_t flags, uint32_t transferLength) {
    CommandBlockWrapper cbw;
    memset(&cbw, 0, sizeof(cbw));
    memcpy(cbw.signature, "USBC", 4);
    const uint8_t tag[4] = {0x44, 0x33, 0x22, 0x11};
    memcpy(cbw.tag, tag, 4);
    // Little-endian transfer length, for example 0x1234 becomes 34 12 00 00.
    for (int i = 0; i < 4; ++i)
        cbw.transferLength[i] = static_cast<uint8_t>(transferLength >> (8 * i));
    cbw.flags = flags;
    cbw.lun = 0;
    cbw.commandLength = 10;
    cbw.marker = 0xFF;
    memcpy(cbw.product, "OTREL", 5);
    cbw.u = 'U';
    return cbw;
}
