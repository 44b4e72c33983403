// The virtual token's state file: per device its location id, whether it is plugged in,
// whether it speaks secure messaging, and the card applet's state blob.
// Layout (little-endian): "HMVTSTAT", u32 version 1, u32 device count, then per device
// u32 location id, u8 plugged, u8 encryption, u32 blob length, blob.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vtoken {

struct DeviceState {
    uint32_t locationId = 0;
    bool plugged = true;
    bool encryption = true;
    std::vector<uint8_t> appletState;
};

std::vector<uint8_t> EncodeStateFile(const std::vector<DeviceState>& devices);
// False (and devices untouched) for a malformed file.
bool DecodeStateFile(const std::vector<uint8_t>& bytes, std::vector<DeviceState>* devices);

// Written to a temporary file beside the target and renamed over it, owner-only.
bool WriteStateFile(const std::string& path, const std::vector<DeviceState>& devices);
// False when the file is missing or malformed.
bool ReadStateFile(const std::string& path, std::vector<DeviceState>* devices);

}  // namespace vtoken
