// The dialog library loaded at run time (token/DialogLibrary.h): only when a prompt needs it,
// once for concurrent first prompts, and a library that is missing or lacks a function fails
// every prompt exactly as when no dialogs are installed.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/ScriptedDialogs.h"
#include "tests/common/TokenStub.h"
#include "token/CPromptUI.h"
#include "token/DialogLibrary.h"
#include "token/DialogTable.h"

namespace {

// Tests the dialog library loaded on demand. CountingLoader is installed as the table loader; it
// counts each attempt in g_loads and loads g_file. One test runs four concurrent prompts and
// checks that the library is mapped only after them, loaded once, and got every press-confirm and
// close. The other checks three failures: a missing file, a name not on the search path, and a
// library without FrmAlert. Each must give the same results as having no table, with no button
// polls or PIN checks, and be tried only once. TearDown clears the table and restores the scripted
// dialogs.
std::atomic<int> g_loads{0};
const char* g_file = nullptr;

bool CountingLoader(DialogTable* out) {
    ++g_loads;
    return LoadDialogLibrary(g_file, out);
}

// A token whose buttons are confirmed at once; counts button queries and PIN checks.
class ButtonToken : public TokenStub {
public:
    using TokenStub::TokenStub;
    std::atomic<int> buttonQueries{0}, pinChecks{0};
    // Fills three state bytes and returns at once. Counting each query shows whether a prompt
    // polled the button at all.
    CK_RV GetButtonState(CK_BYTE* state) override {
        ++buttonQueries;
        state[0] = 0x01;
        state[1] = 0x90;
        state[2] = 0x00;
        return CKR_OK;
    }
    CK_RV VerifyPIN(bool, CK_USER_TYPE, const CK_BYTE*, CK_ULONG, uint16_t*) override {
        ++pinChecks;
        return CKR_OK;
    }
};

bool Mapped(const char* file) {
    // RTLD_NOLOAD gives a handle only if the file is already mapped and never maps it.
    void* handle = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);  // drops only the reference RTLD_NOLOAD took
    return handle != nullptr;
}

class DialogLibraryTest : public ::testing::Test {
protected:
    // Resets the count before installing the loader, so each case measures its own load attempts.
    void InstallLoader(const char* file) {
        g_loads = 0;
        g_file = file;
        InstallDialogTableLoader(&CountingLoader);
    }
    void TearDown() override {
        // Clearing the table keeps the next test from inheriting a loaded library.
        InstallDialogTable(nullptr);
        testdialogs::Install();
    }
};

TEST_F(DialogLibraryTest, LoadsOnTheFirstPromptOnlyAndOnce) {
    InstallLoader(HM_FAKE_DIALOGS);
    EXPECT_FALSE(Mapped(HM_FAKE_DIALOGS)) << "installing the loader loads nothing";
    EXPECT_EQ(g_loads, 0);

    constexpr int kPrompts = 4;
    std::vector<std::unique_ptr<ButtonToken>> tokens;
    for (int i = 0; i < kPrompts; ++i) tokens.push_back(std::make_unique<ButtonToken>("t", i + 1));
    std::vector<CK_RV> results(kPrompts, CKR_GENERAL_ERROR);
    std::vector<std::thread> prompts;
    for (int i = 0; i < kPrompts; ++i) {
        // Each thread gets its own token and CPromptUI, with ids 1 to 4. i is captured by value
        // because the loop variable changes.
        prompts.emplace_back([&, i] {
            CPromptUI ui(i + 1, tokens[i].get());
            ui.SetPollInterval(1);
            uint16_t sw = 0;
            results[i] = ui.ShowPressConfirm("sign", 2052, &sw);
        });
    }
    for (std::thread& t : prompts) t.join();

    EXPECT_EQ(results, std::vector<CK_RV>(kPrompts, CKR_OK));
    EXPECT_EQ(g_loads, 1) << "concurrent first prompts load the library once";
    ASSERT_TRUE(Mapped(HM_FAKE_DIALOGS));
    // A second RTLD_NOLOAD handle reaches the library's exported counters; it is released after
    // the counts are read.
    void* fake = dlopen(HM_FAKE_DIALOGS, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(fake, nullptr);
    auto count = [fake](const char* name) {
        // Each counter is exported as a C function taking no arguments and returning int.
        return reinterpret_cast<int (*)()>(dlsym(fake, name))();
    };
    EXPECT_EQ(count("FakeDialogPressConfirms"), kPrompts) << "every window went to the library";
    EXPECT_EQ(count("FakeDialogCloses"), kPrompts);
    dlclose(fake);
    EXPECT_TRUE(HasDialogTable());
    EXPECT_EQ(g_loads, 1);
}

// What each prompt gives when no window can be shown: the reference is no dialogs installed.
struct PromptOutcome {
    CK_RV pressConfirm, verifyPin;
    int buttonQueries, pinChecks;
    bool hasTable;
};

PromptOutcome Prompt() {
    ButtonToken token;
    CPromptUI ui(1, &token);
    ui.SetPollInterval(1);
    uint16_t sw = 0;
    PromptOutcome o{};
    o.pressConfirm = ui.ShowPressConfirm("sign", 2052, &sw);
    o.verifyPin = ui.verifyUserPin(2052);
    o.buttonQueries = token.buttonQueries;
    o.pinChecks = token.pinChecks;
    o.hasTable = HasDialogTable();
    return o;
}

TEST_F(DialogLibraryTest, UnloadableLibraryFailsThePromptsAsWithoutDialogs) {
    // The reference outcome is taken with no table installed, and the failing loaders must match
    // it.
    InstallDialogTable(nullptr);
    const PromptOutcome none = Prompt();
    ASSERT_EQ(none.pressConfirm, kNoDialogs);
    ASSERT_EQ(none.verifyPin, kNoDialogs);

    const std::string missingPath = std::string(HM_FAKE_DIALOGS) + ".missing";
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"no such file", missingPath.c_str()},
        {"no such library on the search path", "libHollowmereNoSuchDialogs.so.1"},
        {"library without FrmAlert", HM_FAKE_DIALOGS_INCOMPLETE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallLoader(c.file);
        const PromptOutcome o = Prompt();
        EXPECT_EQ(o.pressConfirm, none.pressConfirm);
        EXPECT_EQ(o.verifyPin, none.verifyPin);
        EXPECT_EQ(o.buttonQueries, 0) << "no button poll without a window";
        EXPECT_EQ(o.pinChecks, 0);
        EXPECT_FALSE(o.hasTable);
        // A second prompt after the failed load must not raise g_loads above 1.
        Prompt();
        EXPECT_EQ(g_loads, 1) << "a failed load is not tried again at every prompt";
    }
}

}  // namespace
