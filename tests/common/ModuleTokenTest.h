// Tests of the built module as a client loads it (dlopen, both function lists, C_Initialize)
// beside a fresh virtual token whose buttons are pressed OK automatically, with the token's slot
// found. The test program names the module in HM_MODULE_PATH.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "p11/AuxFunctionList.h"
#include "runtime/pkcs11.h"
#include "tests/common/ModuleLoad.h"
#include "tests/common/UserSession.h"
#include "tests/common/VirtualTokenProcess.h"

namespace hmtest {

class ModuleTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(m_token.StartPressingOk(&error)) << error;
        f = ModuleFunctions(HM_MODULE_PATH);
        x = ModuleAuxFunctions(HM_MODULE_PATH);
        ASSERT_NE(f, nullptr) << dlerror();
        ASSERT_NE(x, nullptr);
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        ASSERT_TRUE(WaitForTokenSlot(f, &m_slot));
    }
    void TearDown() override {
        if (f != nullptr) f->C_Finalize(nullptr);
    }

    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    CK_FUNCTION_LIST* f = nullptr;
    _AUX_FUNC_LIST* x = nullptr;
    CK_SLOT_ID m_slot = 0;
};

}  // namespace hmtest
