// Fixed values of the store, kept out of the code paths.
#pragma once

#include <cstdint>

struct StoreConfig {
    const char* modelText = "Otrel4103";
    uint32_t recordReserved = 0;
    // Value handed to the token's user-PIN reset after C_InitToken.
    uint8_t userPinResetValue[16] = {0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,
                                     0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38};
};

inline const StoreConfig& GetStoreConfig() {
    static const StoreConfig config;
    return config;
}
