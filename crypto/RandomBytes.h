// Random bytes from the operating system.
#pragma once

#include <cstdint>

// Fills count bytes and returns count; returns 0 and writes nothing for a null output, a count
// of 0, or when the system cannot supply randomness.
int GenRandomBytes(uint8_t* output, uint32_t count);
