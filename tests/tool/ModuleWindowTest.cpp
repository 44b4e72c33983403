// The tool's window over the real module and a fresh virtual token: plugging and unplugging
// the token, a PIN change confirmed with the token's OK button, and a rename read back
// through the module.
#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "rodezoz/QueuedCall.h"
#include "tests/common/VirtualTokenProcess.h"
#include "tests/tool/ToolDriver.h"
#include "tool/VZChangeTokenNameController.h"

using namespace tooltest;

namespace {

using namespace std::chrono_literals;

constexpr const char* kFactoryPin = "730518";
constexpr const char* kChanged = "Change USB Key password successfully!";
// The module polls the token's buttons every 1.5 s: room for several polls.
constexpr int kDeadlineMs = 30000;

// Presses OK (or Cancel) on the token once the token waits for a button, and notes whether the
// module's press-on-token window was up at that moment. Runs beside the GUI thread, which sits
// in the module's call until the token answers.
class TokenPresser {
public:
    TokenPresser(VirtualTokenProcess* token, const char* press)
        : m_done(std::async(std::launch::async, [=] { return Run(token, press); })) {}

    // "pressed" when the token waited and the window was shown, else what went wrong.
    std::string Result() {
        if (m_done.wait_for(std::chrono::milliseconds(kDeadlineMs)) != std::future_status::ready)
            return "presser did not finish";
        return m_done.get();
    }

private:
    static std::string Run(VirtualTokenProcess* token, const std::string& press) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
        while (token->Control("pending") != "OK waiting") {
            if (std::chrono::steady_clock::now() > end) return "the token never waited for a button";
            std::this_thread::sleep_for(20ms);
        }
        const bool shown = PressWindowShown(end);
        const std::string reply = token->Control("press " + press);
        if (reply != "OK pressed") return "press answered: " + reply;
        return shown ? "pressed" : "pressed, but no press-on-token window was shown";
    }

    // Asked on the GUI thread without blocking on it: the answer may never come if it is stuck.
    static bool PressWindowShown(std::chrono::steady_clock::time_point end) {
        while (std::chrono::steady_clock::now() < end) {
            auto promise = std::make_shared<std::promise<bool>>();
            auto answer = promise->get_future();
            rodezoz::QueueCall(qApp, [promise] {
                bool visible = false;
                for (QWidget* w : QApplication::topLevelWidgets())
                    visible |= w->objectName() == "PressConfirmController" && w->isVisible();
                promise->set_value(visible);
            });
            if (answer.wait_until(end) != std::future_status::ready) return false;
            if (answer.get()) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::future<std::string> m_done;
};

class ModuleWindowTest : public ToolFixture {
protected:
    // One virtual token for the program; the module finds its bus when it loads.
    static void SetUpTestSuite() {
        s_token = new VirtualTokenProcess(VirtualTokenProcess::Options{{}, {"--fresh"}});
        std::string error;
        ASSERT_TRUE(s_token->Start(&error)) << error;
        ASSERT_NO_FATAL_FAILURE(StartApp(HM_MODULE_PATH));
    }
    static void TearDownTestSuite() {
        delete s_token;
        s_token = nullptr;
    }

    void SetUp() override {
        ASSERT_EQ(s_token->Control("buttons auto-ok"), "OK buttons auto-ok");
        ASSERT_EQ(s_token->Control("confirm-change off"), "OK confirm-change off");
    }

    // Starts a window and waits for the token to show.
    void StartWithToken() {
        window = std::make_unique<hm::VZAppDelegate>();
        window->show();
        ASSERT_TRUE(window->startMonitor(hm::VZMgrCPKCS11::getVZMgrCPKCS11Inst()));
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == 1; }, kDeadlineMs));
        m_label = TokenText(0);
    }

    static CK_FUNCTION_LIST* P11() { return hm::VZMgrCPKCS11::getVZMgrCPKCS11Inst()->GetP11Func(); }

    static CK_SLOT_ID PresentSlot() {
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        EXPECT_EQ(P11()->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
        EXPECT_EQ(count, 1u);
        return count > 0 ? ids[0] : ~CK_SLOT_ID{0};
    }

    // The token label as the module reports it, without its blank padding.
    static std::string ModuleLabel() {
        CK_TOKEN_INFO info{};
        EXPECT_EQ(P11()->C_GetTokenInfo(PresentSlot(), &info), CKR_OK);
        std::string label(reinterpret_cast<const char*>(info.label), sizeof info.label);
        label.erase(label.find_last_not_of(std::string(" \0", 2)) + 1);
        return label;
    }

    // A user login in a session of its own; the session is closed again.
    static CK_RV Login(const char* pin) {
        CK_SESSION_HANDLE session = 0;
        CK_RV rv = P11()->C_OpenSession(PresentSlot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) return rv;
        rv = P11()->C_Login(session, CKU_USER,
                            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin)),
                            static_cast<CK_ULONG>(strlen(pin)));
        if (rv == CKR_OK) P11()->C_Logout(session);
        P11()->C_CloseSession(session);
        return rv;
    }

    // Fills the change sheet and presses its OK. The text of the alert that follows, or "closed"
    // when the sheet ended without one. The sheet is closed afterwards either way.
    QString ChangePin(const char* from, const char* to) {
        if (!Select(m_label)) return "token not in the tree";
        Click("m_changePasswordButton");
        auto* sheet = window->changeSheet();
        if (!WaitFor([&] { return sheet->isVisible(); })) return "no sheet";
        Type(sheet, "m_oldPassword", from);
        Type(sheet, "m_newPassword", to);
        Type(sheet, "m_reNewPassword", to);
        sheet->findChild<QPushButton*>("m_okBtn")->click();
        const bool ended = WaitFor(
            [&] { return !window->sheetOpen() || (sheet->alert() && sheet->alert()->isVisible()); },
            kDeadlineMs);
        if (!ended) return "no answer";
        if (!window->sheetOpen()) return "closed";
        const QString text = sheet->alert()->text();
        PressAlertOk(sheet->alert());
        // An alert that lets the user try again leaves the sheet open: cancel it.
        if (window->sheetOpen() && sheet->isVisible()) sheet->findChild<QPushButton*>("m_cancel")->click();
        if (!WaitFor([&] { return !window->sheetOpen(); })) return "sheet stays open";
        return text;
    }

    // Renames the token through the rename sheet; the alert's text.
    QString Rename(const QString& to) {
        if (!Select(m_label)) return "token not in the tree";
        Click("m_changeTokenNameButton");
        auto* sheet = window->renameSheet();
        if (sheet == nullptr || !WaitFor([&] { return sheet->isVisible(); })) return "no sheet";
        sheet->findChild<QLineEdit*>("m_newTokenName")->insert(to);
        sheet->findChild<QPushButton*>("m_okBtn")->click();
        QMessageBox* alert = AlertOf(sheet);
        if (alert == nullptr) return "no alert";
        const QString text = alert->text();
        PressAlertOk(alert);
        if (!WaitFor([&] { return !window->sheetOpen(); })) return "sheet stays open";
        return text;
    }

    static VirtualTokenProcess* s_token;
    QString m_label;
};

VirtualTokenProcess* ModuleWindowTest::s_token = nullptr;

TEST_F(ModuleWindowTest, UnplugAndPlugRemoveAndShowTheToken) {
    StartWithToken();
    const size_t rows = window->rows().size();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(s_token->Control("unplug"), "OK unplugged");
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == 0; }, kDeadlineMs));
        EXPECT_TRUE(window->rows().empty());
        EXPECT_FALSE(window->findChild<QPushButton*>("m_refreshButton")->isEnabled());
        ASSERT_EQ(s_token->Control("plug"), "OK plugged");
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == 1; }, kDeadlineMs));
        EXPECT_EQ(TokenText(0), m_label);
        EXPECT_EQ(window->rows().size(), rows);
        EXPECT_TRUE(window->findChild<QPushButton*>("m_refreshButton")->isEnabled());
    }
}

// The token asks for its OK button before it changes the PIN; the module shows its
// press-on-token window meanwhile. Cancel on the token leaves the PIN as it was.
TEST_F(ModuleWindowTest, PinChangeConfirmedOnTheTokenTakesEffect) {
    StartWithToken();
    ASSERT_EQ(s_token->Control("buttons manual"), "OK buttons manual");
    ASSERT_EQ(s_token->Control("confirm-change on"), "OK confirm-change on");
    {
        TokenPresser presser(s_token, "ok");
        EXPECT_EQ(ChangePin(kFactoryPin, "246813"), kChanged);
        EXPECT_EQ(presser.Result(), "pressed");
    }
    EXPECT_EQ(Login("246813"), CKR_OK);
    EXPECT_EQ(Login(kFactoryPin), CKR_PIN_INCORRECT);
    {
        TokenPresser presser(s_token, "cancel");
        EXPECT_EQ(ChangePin("246813", "135792"), "closed");
        EXPECT_EQ(presser.Result(), "pressed");
    }
    EXPECT_EQ(Login("135792"), CKR_PIN_INCORRECT);

    // And back; the good login forgets the wrong tries.
    {
        TokenPresser presser(s_token, "ok");
        EXPECT_EQ(ChangePin("246813", kFactoryPin), kChanged);
        EXPECT_EQ(presser.Result(), "pressed");
    }
    EXPECT_EQ(Login(kFactoryPin), CKR_OK);

    // A wrong old PIN, confirmed on the token, changes nothing and costs one try.
    {
        TokenPresser presser(s_token, "ok");
        EXPECT_EQ(ChangePin("135790", "246813"), "USB Key password is wrong, you can try 5 times.");
        EXPECT_EQ(presser.Result(), "pressed");
    }
    EXPECT_EQ(Login(kFactoryPin), CKR_OK);
}

// A fresh token has no label; two renames, each shown in the tree and read back through the
// module.
TEST_F(ModuleWindowTest, RenameIsReadBackThroughTheModule) {
    StartWithToken();
    for (const char* name : {"e2e Home", "Salary account 2"}) {
        SCOPED_TRACE(name);
        ASSERT_EQ(Rename(name), "Change USB Key Name Successfully!");
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == 1 && TokenText(0) == name; }));
        EXPECT_EQ(ModuleLabel(), name);
        ASSERT_EQ(window->rows().size(), 1u);
        EXPECT_EQ(window->rows().front().usbKey, name);
        m_label = name;
    }
}

}  // namespace
