// The signing API over the real module (HOLLOWMERE_MODULE_PATH) and a fresh virtual token whose
// buttons answer OK by themselves, as the end-to-end tests of the API start.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "smapi/HMBANK.h"
#include "tests/common/VirtualTokenProcess.h"

namespace smapitest {

// Starts the token into *token (the caller deletes it) and initialises the API; call under
// ASSERT_NO_FATAL_FAILURE.
inline void StartApiOnFreshToken(VirtualTokenProcess** token) {
    std::string why;
    *token = new VirtualTokenProcess(VirtualTokenProcess::Options{{}, {"--fresh"}});
    ASSERT_TRUE((*token)->Start(&why)) << why;
    ASSERT_EQ((*token)->Control("buttons auto-ok").rfind("OK", 0), 0u);
    setenv("HOLLOWMERE_MODULE", HOLLOWMERE_MODULE_PATH, 1);
    ASSERT_TRUE(SM_initialize(nullptr));
}

}  // namespace smapitest
