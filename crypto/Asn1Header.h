// Minimal DER helpers: read one identifier-and-length header, write one tag-length-value item.
#pragma once

#include <cstdint>

// Returns the content length, or -1. Any output pointer may be null. cls and constructed are
// the masked identifier bits (0xC0 and 0x20); tag is the low five bits.
int myasn1_get_object(const uint8_t* in, int inLen, int* cls, int* constructed, int* tag,
                      const uint8_t** content, int* length);

// Returns the total encoded length, or -1. With no output buffer and no length pointer only the
// size is returned; with only the length pointer the size is stored there as well; with both
// the encoding is copied when *outLen (the capacity) is large enough.
int myasn1_put_object(const uint8_t* content, uint32_t contentLen, int cls, int constructed,
                      uint8_t tag, uint8_t* out, uint32_t* outLen);
