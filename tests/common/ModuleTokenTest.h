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
#include "tests/common/WaitUntil.h"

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
    // The library stays loaded, and its watch of the bus with it: the next test's token comes
    // on this one's bus folder, so this token is seen gone before the next test looks for one
    // (else it could find this token's slot and lose it under its session).
    void TearDown() override {
        if (f == nullptr) return;
        CK_INFO info{};
        if (f->C_GetInfo(&info) == CKR_CRYPTOKI_NOT_INITIALIZED) {
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        }
        m_token.Stop();
        EXPECT_TRUE(
            WaitUntil([&] { return FirstTokenSlot(f, &m_slot) == CKR_TOKEN_NOT_PRESENT; }, 30000))
            << "the stopped token is still listed";
        f->C_Finalize(nullptr);
    }

    // Sets the slot's idle time-out and waits until it has run out (up to 30 s).
    bool IdleTimeOutRunsOut(CK_ULONG timeoutMs) {
        if (x->E_SetTokenInfoWord(m_slot, timeoutMs) != CKR_OK) return false;
        return WaitUntil(
            [&] {
                CK_ULONG value = 0, length = sizeof value;
                return x->E_IsTokenTimeout(m_slot, 1, &value, &length) == CKR_OK && value == 1;
            },
            30000);
    }

    VirtualTokenProcess m_token{VirtualTokenProcess::Options{{}, {"--fresh"}}};
    CK_FUNCTION_LIST* f = nullptr;
    _AUX_FUNC_LIST* x = nullptr;
    CK_SLOT_ID m_slot = 0;
};

// The same with a read-write session of the user, logged in.
class ModuleUserTest : public ModuleTokenTest {
protected:
    void SetUp() override {
        ModuleTokenTest::SetUp();
        if (HasFatalFailure()) return;
        m_session = OpenUserSession(f, TestUserPin().c_str());
        ASSERT_NE(m_session, 0u);
    }

    CK_SESSION_HANDLE m_session = 0;
};

}  // namespace hmtest
