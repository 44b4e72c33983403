// SipHash-2-4: a keyed hash whose outputs tell nothing of the outputs for other inputs to
// someone who lacks the 128-bit key. Used where a value must be derived from a secret and a
// public text, as the System V keys of one user are.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kSipHashKeySize = 16;

uint64_t SipHash24(const uint8_t key[kSipHashKeySize], const void* data, size_t length);
