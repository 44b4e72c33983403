// The fake's script as a test reaches it: the fake is loaded as the module, and the test
// finds the script functions in it with dlsym.
#pragma once

#include <dlfcn.h>

#include <string>

#include "tests/common/FakeP11Control.h"

namespace fakep11 {

struct Script {
#define FAKEP11_MEMBER_(name) decltype(&::name) name = nullptr;
    FAKEP11_SCRIPT_FUNCTIONS(FAKEP11_MEMBER_)
#undef FAKEP11_MEMBER_

    // Finds every script function in the loaded fake `handle`.
    void Bind(void* handle) {
#define FAKEP11_BIND_(name) name = reinterpret_cast<decltype(name)>(dlsym(handle, #name));
        FAKEP11_SCRIPT_FUNCTIONS(FAKEP11_BIND_)
#undef FAKEP11_BIND_
    }

    std::string Trace() {
        char text[4096];
        fakep11_Trace(text, sizeof text);
        return text;
    }
    std::string LastOldPin() {
        char pin[64];
        fakep11_LastOldPin(pin, sizeof pin);
        return pin;
    }
    std::string Label(CK_SLOT_ID slot) {
        char label[64];
        fakep11_Label(slot, label, sizeof label);
        return label;
    }
};

}  // namespace fakep11
