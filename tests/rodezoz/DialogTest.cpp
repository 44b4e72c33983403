// The Frm* functions opened from non-GUI threads, as the module calls them, and answered
// from the test thread.
#include <gtest/gtest.h>

#include <QScreen>
#include <QScrollArea>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "rodezoz/GuiHost.h"
#include "rodezoz/JW_RODezoz.h"
#include "rodezoz/SoftKeyboardViewController.h"
#include "rodezoz/TransInfoController.h"
#include "rodezoz/UIWrap.h"
#include "tests/rodezoz/DialogDriver.h"

using namespace dialogtest;
using rodezoz::ExpandableViewController;

namespace {

// Language id passed to the Frm* calls for the English texts; 2052 and 3082 below select other
// languages.
constexpr long kEnglish = 1033;

// What a PIN callback saw, and what it does next.
struct CallbackProbe {
    // Each PIN a callback got, in call order; the verify callback takes exactly `length` bytes,
    // the change callback reads up to the NUL.
    std::vector<std::string> pins;
    // New PINs from the change callback, one per call.
    std::vector<std::string> newPins;
    // Thread each verify callback ran on, so a test can compare it with the thread that called
    // FrmVerifyPin.
    std::vector<std::thread::id> threads;
    // Runs inside the callback after recording, while the dialog still waits on it; tests use it
    // to raise an alert or close the slot's window.
    std::function<void(CallbackProbe&)> answer;
    // Slot passed to the Frm* calls and to the FrmAlert or FrmCloseWindow that `answer` makes.
    unsigned slot = 1;
};

void VerifyCallback(void* args, char* pin, unsigned long length) {
    auto* probe = static_cast<CallbackProbe*>(args);
    // Built from pointer and length, so bytes after `length` never enter the recorded PIN.
    probe->pins.emplace_back(pin, length);
    probe->threads.push_back(std::this_thread::get_id());
    if (probe->answer) probe->answer(*probe);
}

void ChangeCallback(void* args, char* oldPin, char* newPin) {
    auto* probe = static_cast<CallbackProbe*>(args);
    // Read up to the terminator, so a shorter second PIN shows whether the tail of the first was
    // cleared.
    probe->pins.emplace_back(oldPin);
    probe->newPins.emplace_back(newPin);
    if (probe->answer) probe->answer(*probe);
}

// Closes the dialog on the first PIN, as the module does when the token accepts it.
void CloseOnPin(CallbackProbe& p) { FrmCloseWindow(p.slot); }

struct PinBuffer {
    // 31 zeroed bytes while most calls are given a capacity of 30, so the last byte lies outside
    // what the call may write and Text() finds a terminator.
    char bytes[31] = {};
    std::string Text() const { return std::string(bytes); }
};

// Types a PIN into the verify dialog and presses OK.
void EnterPin(ExpandableViewController* dialog, const char* pin) {
    // Type appends to what the field already holds; a leading backspace in `pin` erases earlier
    // text.
    Type(dialog, "m_userPwd", pin);
    Click(dialog, "m_okBtn");
}

// A verify-PIN dialog opened from a thread of its own, with what its callback saw.
class VerifyDialogTest : public ::testing::Test {
protected:
    // Opens the dialog as the module does (slot and answer from `probe`) and waits for it.
    void Open() {
        Show(Async([this] {
            // Captures `this`, so the call reads the fixture's probe and buffer while it runs.
            return FrmVerifyPin(probe.slot, kEnglish, VerifyCallback, &probe, buffer.bytes, 30);
        }));
    }

    // Waits for the dialog that `call`, a running FrmVerifyPin, opens.
    void Show(std::future<long> call) {
        // Stored before waiting, so `result` holds the call even when the dialog never appears and
        // the assertion below returns.
        result = std::move(call);
        dialog = WaitForDialog("VerifyPinController");
        // A failed ASSERT returns only from Show, so callers wrap Open and Show in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_NE(dialog, nullptr);
    }

    CallbackProbe probe;
    PinBuffer buffer;
    // Declared after probe and buffer, so it is destroyed first; a std::async future waits for its
    // call on destruction, which ends before they go.
    std::future<long> result;
    ExpandableViewController* dialog = nullptr;
};

class RodezozVerifyPinTest : public VerifyDialogTest {};

TEST_F(RodezozVerifyPinTest, PinReachesTheCallbackOnTheCallersThread) {
    probe.answer = CloseOnPin;
    std::thread::id callerThread;
    ASSERT_NO_FATAL_FAILURE(Show(Async([&] {
        callerThread = std::this_thread::get_id();
        return FrmVerifyPin(1, kEnglish, VerifyCallback, &probe, buffer.bytes, 30);
    })));
    EXPECT_EQ(Text(dialog, "m_userPwdLabel1"), "Verify your USB-Kestle password now:");
    Type(dialog, "m_userPwd", "12345");
    // OK stays disabled below six characters.
    EXPECT_FALSE(IsEnabled(dialog, "m_okBtn")) << "five characters";
    Type(dialog, "m_userPwd", "6");
    EXPECT_TRUE(IsEnabled(dialog, "m_okBtn")) << "the sixth enables OK";
    Click(dialog, "m_okBtn");
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
    ASSERT_EQ(probe.pins.size(), 1u);
    EXPECT_EQ(probe.pins[0], "123456");
    // The callback runs on the caller's thread, not on the GUI thread.
    EXPECT_EQ(probe.threads[0], callerThread);
    EXPECT_EQ(buffer.Text(), "123456");
    // Once the call has returned its window is off the stack.
    EXPECT_EQ(rodezoz::UIWrap::Instance().StackSize(), 0u);
    EXPECT_TRUE(WaitGone("VerifyPinController"));
}

TEST_F(RodezozVerifyPinTest, WrongPinAlertThenRetry) {
    // The first PIN raises the wrong-PIN alert with 3 attempts left; the retry closes the window
    // so the call returns.
    probe.answer = [](CallbackProbe& p) {
        if (p.pins.size() == 1)
            FrmAlert(p.slot, 2, 3);
        else
            FrmCloseWindow(p.slot);
    };
    ASSERT_NO_FATAL_FAILURE(Open());
    EnterPin(dialog, "wrong12");
    EXPECT_EQ(WaitForAlert(dialog),
              "Wrong USB-Kestle password you entered, you have 3 attempts left. Check and "
              "enter again.");
    AcknowledgeAlert(dialog);
    ASSERT_TRUE(WaitUntil([&] { return !dialog->CurrentAlert(); }));
    ASSERT_TRUE(WaitUntil([&] { return dialog->findChild<QPushButton*>("m_okBtn")->isEnabled(); }))
        << "the entry is kept and usable again";
    // The field still holds 'wrong12', so seven backspaces clear it before the new PIN.
    EnterPin(dialog, "\b\b\b\b\b\b\bright1");
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(probe.pins, (std::vector<std::string>{"wrong12", "right1"}));
    EXPECT_EQ(buffer.Text(), "right1") << "no tail of the longer first PIN stays behind";
}

TEST_F(RodezozVerifyPinTest, FrozenAlertEndsTheDialogWithOk) {
    // Alert kind 1 gives the frozen message; the call then stays open until the alert is
    // acknowledged, and returns 0.
    probe.answer = [](CallbackProbe& p) { FrmAlert(p.slot, 1, 0); };
    ASSERT_NO_FATAL_FAILURE(Open());
    EnterPin(dialog, "123456");
    EXPECT_EQ(WaitForAlert(dialog),
              "You have wrongly entered USB-Kestle password for 6 times, it is now frozen. "
              "Please go to the bank to reset it.");
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "open until acknowledged";
    AcknowledgeAlert(dialog);
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
}

TEST_F(RodezozVerifyPinTest, CancelGives15AndNoCallback) {
    ASSERT_NO_FATAL_FAILURE(Open());
    Type(dialog, "m_userPwd", "123456");
    Click(dialog, "m_cancelBtn");
    ASSERT_TRUE(Finished(result));
    // Cancel makes the call return 15 without invoking the callback or writing the buffer.
    EXPECT_EQ(result.get(), 15);
    EXPECT_TRUE(probe.pins.empty());
    EXPECT_EQ(buffer.Text(), "");
}

// A PIN over sixteen characters, or longer than the caller's buffer, is refused until it is
// shortened; the buffer gets the shortened PIN and nothing past its end.
TEST_F(RodezozVerifyPinTest, OverlongPinNeverReachesTheCallback) {
    struct Case {
        const char* what;
        unsigned long capacity;
        const char* typed;
        const char* shorten;
        const char* accepted;
    };
    const Case cases[] = {
        {"sixteen characters are accepted", 30, "12345678901234567", "\b", "1234567890123456"},
        {"the caller's buffer holds eight", 8, "1234567890", "\b\b", "12345678"},
    };
    // Bytes of 'G' placed after the capacity reveal any write past it.
    constexpr size_t kGuard = 8;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case opens its own dialog over a guarded buffer of its own size.
        CallbackProbe probe;
        probe.answer = CloseOnPin;
        std::vector<char> buffer(c.capacity + kGuard, 0);
        std::memset(buffer.data() + c.capacity, 'G', kGuard);
        auto result = Async([&] {
            return FrmVerifyPin(1, kEnglish, VerifyCallback, &probe, buffer.data(), c.capacity);
        });
        auto* dialog = WaitForDialog("VerifyPinController");
        ASSERT_NE(dialog, nullptr);
        EnterPin(dialog, c.typed);
        // The buffer-limit case gets the same 6 - 16 message, though its limit is 8.
        EXPECT_EQ(WaitForAlert(dialog), "Enter USB-Kestle password of 6 - 16 characters");
        AcknowledgeAlert(dialog);
        EXPECT_TRUE(probe.pins.empty());
        // Backspaces trim the typed PIN to the accepted length: 17 less one is 16, 10 less two is
        // 8.
        EnterPin(dialog, c.shorten);
        ASSERT_TRUE(Finished(result));
        EXPECT_EQ(result.get(), 0);
        ASSERT_EQ(probe.pins.size(), 1u);
        EXPECT_EQ(probe.pins[0], c.accepted);
        EXPECT_EQ(std::string(buffer.data(), std::strlen(c.accepted)), c.accepted);
        EXPECT_EQ(std::string(buffer.data() + c.capacity, kGuard), "GGGGGGGG");
        ASSERT_TRUE(WaitGone("VerifyPinController"));
    }
}

TEST_F(RodezozVerifyPinTest, SoftKeyboardEntersTheCharactersItShows) {
    probe.answer = CloseOnPin;
    ASSERT_NO_FATAL_FAILURE(Open());
    std::string expected;
    // Ticking the box unfolds the soft keyboard; keys are only clicked once the animation has
    // ended.
    OnGui([&] { dialog->findChild<QCheckBox*>("m_key")->click(); });
    ASSERT_TRUE(
        WaitUntil([&] { return dialog->IsKeyboardExpanded() && !dialog->IsKeyboardAnimating(); }));
    OnGui([&] {
        rodezoz::SoftKeyboardViewController* kb = dialog->Keyboard();
        auto key = [&](const char* name) { kb->findChild<QPushButton*>(name)->click(); };
        // Digit key 0 and letter key 0 show whatever was dealt there.
        expected += kb->numberKeys()[0];
        key("_btnNumber0");
        expected += kb->alphabetKeys()[0];
        key("_btnA");
        key("_btnCapsLk");
        // After caps lock the second letter key enters its capital: ASCII letters differ from
        // their capitals by 32.
        expected += static_cast<char>(kb->alphabetKeys()[1] - 32);
        key("_btnB");
        // Symbol keys keep fixed characters: the fifth is '&' and the thirty-first '~'.
        expected += '&';
        key("_btnSymbol5");
        expected += '~';
        key("_btnSymbol31");
    });
    Type(dialog, "m_userPwd", "a");  // typed with the keyboard's shift on
    expected += 'A';
    // The keyboard's backspace removes the last character whichever way it was entered.
    OnGui([&] { dialog->Keyboard()->findChild<QPushButton*>("_btnBackspace")->click(); });
    expected.pop_back();
    // EnterPin types and then presses OK, so the PIN ends with '9'.
    EnterPin(dialog, "9");
    expected += '9';
    ASSERT_TRUE(Finished(result));
    ASSERT_EQ(probe.pins.size(), 1u);
    EXPECT_EQ(probe.pins[0], expected);
}

TEST_F(RodezozVerifyPinTest, TextsComeFromTheLanguageFile) {
    ASSERT_NO_FATAL_FAILURE(Show(Async([&] {
        // sizeof gives the full 31 bytes here, unlike the 30 the other calls pass.
        return FrmVerifyPin(1, 2052, VerifyCallback, &probe, buffer.bytes, sizeof buffer.bytes);
    })));
    EXPECT_EQ(Text(dialog, "m_userPwdLabel1"),
              QString::fromUtf8("\u8bf7\u73b0\u5728\u9a8c\u8bc1\u60a8\u7684 USB-Kestle "
                                "\u5bc6\u7801\uff1a"));
    Click(dialog, "m_cancelBtn");
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 15);
}

class RodezozPinFieldTest : public VerifyDialogTest {};

TEST_F(RodezozPinFieldTest, CaretStaysAtTheEnd) {
    probe.answer = CloseOnPin;
    ASSERT_NO_FATAL_FAILURE(Open());
    Type(dialog, "m_userPwd", "abcdef");
    OnGui([&] {
        auto* field = dialog->findChild<rodezoz::CustomTextField*>("m_userPwd");
        EXPECT_NE(field->text(), "abcdef") << "the field never holds the PIN";
        QTest::mouseClick(field, Qt::LeftButton, {}, QPoint(12, field->height() / 2));
        EXPECT_EQ(field->cursorPosition(), 6) << "a click between bullets keeps the caret";
        field->setDelete();
        field->setCursorPosition(2);
        EXPECT_EQ(field->cursorPosition(), 2) << "one change passes after setDelete";
        field->setCursorPosition(1);
        EXPECT_EQ(field->cursorPosition(), 6) << "the next is forced to the end again";
    });
    // The field still holds the six characters typed before, so 'g' makes a seven-character PIN.
    EnterPin(dialog, "g");
    ASSERT_TRUE(Finished(result));
    ASSERT_EQ(probe.pins.size(), 1u);
    EXPECT_EQ(probe.pins[0], "abcdefg");
}

class RodezozSoftKeyboardTest : public VerifyDialogTest {};

TEST_F(RodezozSoftKeyboardTest, EveryDealIsAPermutationAndFoldsEndFolded) {
    ASSERT_NO_FATAL_FAILURE(Open());
    OnGui([&] {
        rodezoz::SoftKeyboardViewController* kb = dialog->Keyboard();
        // The host's rand() is neither drawn from nor reseeded by a deal.
        std::srand(12345);
        const int hostDraws[2] = {std::rand(), std::rand()};
        std::srand(12345);
        kb->Random();
        EXPECT_EQ(std::rand(), hostDraws[0]);
        kb->Random();
        EXPECT_EQ(std::rand(), hostDraws[1]);
        // Every deal is shuffled (never the fixed layout) and deals differ from each other;
        // a repeat by chance is about one in 10^26 for the 20 deals.
        const std::string fixedLayout = "0123456789abcdefghijklmnopqrstuvwxyz";
        std::set<std::string> deals;
        // Twenty deals, each checked as a permutation of the fixed digits and letters and against
        // the digit buttons' labels.
        for (int i = 0; i < 20; ++i) {
            kb->Random();
            const std::string deal = kb->numberKeys() + kb->alphabetKeys();
            EXPECT_NE(deal, fixedLayout);
            EXPECT_TRUE(deals.insert(deal).second) << "a deal came twice: " << deal;
            std::string digits = kb->numberKeys(), letters = kb->alphabetKeys();
            std::sort(digits.begin(), digits.end());
            std::sort(letters.begin(), letters.end());
            ASSERT_EQ(digits, "0123456789");
            ASSERT_EQ(letters, "abcdefghijklmnopqrstuvwxyz");
            for (int k = 0; k < 10; ++k)
                ASSERT_EQ(kb->findChild<QPushButton*>(QString("_btnNumber%1").arg(k))->text(),
                          QString(QChar(kb->numberKeys()[k])));
        }
        // Ticking twice quickly: the window ends folded.
        auto* box = dialog->findChild<QCheckBox*>("m_key");
        // The second click arrives while the first unfold is still animating.
        box->click();
        box->click();
    });
    ASSERT_TRUE(WaitUntil([&] { return !dialog->IsKeyboardAnimating(); }));
    OnGui([&] {
        EXPECT_FALSE(dialog->IsKeyboardExpanded());
        EXPECT_EQ(dialog->findChild<QWidget*>("_keyboardTransactionView")->height(), 0);
        // Near the bottom of the screen the window moves up so the keyboard fits.
        const QRect screen = dialog->screen()->availableGeometry();
        // Places the window two pixels above the available bottom, so unfolding the keyboard in
        // place would overrun the screen.
        dialog->move(dialog->x(), screen.bottom() - dialog->frameGeometry().height() - 2);
        dialog->findChild<QCheckBox*>("m_key")->click();
    });
    ASSERT_TRUE(WaitUntil([&] { return !dialog->IsKeyboardAnimating(); }));
    OnGui([&] {
        EXPECT_TRUE(dialog->IsKeyboardExpanded());
        EXPECT_GT(dialog->findChild<QWidget*>("_keyboardTransactionView")->height(), 100);
        // The window was moved up so its frame stays on screen.
        EXPECT_LE(dialog->frameGeometry().bottom(), dialog->screen()->availableGeometry().bottom());
        // The disclosure fold keeps the deal, and the box follows it.
        rodezoz::SoftKeyboardViewController* kb = dialog->Keyboard();
        const std::string dealt = kb->numberKeys() + kb->alphabetKeys();
        dialog->disclosureToggle(false);
        EXPECT_FALSE(dialog->IsKeyboardExpanded());
        EXPECT_FALSE(dialog->findChild<QCheckBox*>("m_key")->isChecked());
        dialog->disclosureToggle(true);
        EXPECT_TRUE(dialog->IsKeyboardExpanded());
        EXPECT_TRUE(dialog->findChild<QCheckBox*>("m_key")->isChecked());
        EXPECT_EQ(kb->numberKeys() + kb->alphabetKeys(), dealt);
    });
    Click(dialog, "m_cancelBtn");
    ASSERT_TRUE(Finished(result));
}

// ---- change PIN -------------------------------------------------------------------------

struct ChangeCase {
    const char* what;
    const char* oldPin;
    const char* newPin;
    const char* confirm;
    const char* message;  // null: accepted
};

// The lambda captures by reference, so probe and both buffers must outlive the returned future.
std::future<long> OpenChange(CallbackProbe& probe, PinBuffer& oldBuffer, PinBuffer& newBuffer) {
    return Async([&probe, &oldBuffer, &newBuffer] {
        return FrmChangeUPin(probe.slot, kEnglish, ChangeCallback, &probe, oldBuffer.bytes,
                             newBuffer.bytes);
    });
}

void EnterChange(ExpandableViewController* dialog, const char* oldPin, const char* newPin,
                 const char* confirm) {
    Type(dialog, "m_oldPwd", oldPin);
    Type(dialog, "m_newPwd", newPin);
    Type(dialog, "m_confirmPwd", confirm);
}

// A change-PIN dialog opened from a thread of its own, with what its callback saw.
class RodezozChangePinTest : public ::testing::Test {
protected:
    void Open() {
        result = OpenChange(probe, oldBuffer, newBuffer);
        dialog = WaitForDialog("ChangeUserPinController");
        ASSERT_NE(dialog, nullptr);
    }

    CallbackProbe probe;
    PinBuffer oldBuffer, newBuffer;
    std::future<long> result;
    ExpandableViewController* dialog = nullptr;
};

TEST_F(RodezozChangePinTest, ChecksInOrderThenHandsBothPinsOver) {
    const ChangeCase cases[] = {
        {"all the same", "123456", "123456", "123456",
         "New USB-Kestle passwords should not be the same as the old, enter again"},
        {"confirmation differs", "123456", "654321", "654322",
         "Two new USB-Kestle passwords are entered differently, please check"},
        {"old too long", "12345678901234567", "654321", "654321",
         "Enter USB-Kestle password of 6 - 16 characters"},
        {"new too long", "123456", "65432109876543210", "65432109876543210",
         "Enter USB-Kestle password of 6 - 16 characters"},
        {"sixteen characters", "1234567890123456", "abcdefghijklmnop", "abcdefghijklmnop", nullptr},
    };
    for (const ChangeCase& c : cases) {
        SCOPED_TRACE(c.what);
        probe = CallbackProbe{};  // each case starts afresh
        // Only the accepted case reaches the callback, which closes the window so the call returns
        // 0.
        probe.answer = CloseOnPin;
        oldBuffer = newBuffer = PinBuffer{};
        ASSERT_NO_FATAL_FAILURE(Open());
        // The length tip shows before anything is entered.
        EXPECT_EQ(Text(dialog, "m_pwdTip"), "Enter USB-Kestle password of 6 - 16 characters");
        EnterChange(dialog, c.oldPin, c.newPin, c.confirm);
        Click(dialog, "m_okBtn");
        // A refused case never calls the callback and ends the call with Cancel, which returns 15.
        if (c.message) {
            EXPECT_EQ(WaitForAlert(dialog), c.message);
            AcknowledgeAlert(dialog);
            EXPECT_TRUE(probe.pins.empty());
            Click(dialog, "m_cancelBtn");
            ASSERT_TRUE(Finished(result));
            EXPECT_EQ(result.get(), 15);
        } else {
            ASSERT_TRUE(Finished(result));
            EXPECT_EQ(result.get(), 0);
            EXPECT_EQ(oldBuffer.Text(), c.oldPin);
            EXPECT_EQ(newBuffer.Text(), c.newPin);
        }
        ASSERT_TRUE(WaitGone("ChangeUserPinController"));
    }
}

TEST_F(RodezozChangePinTest, WrongOldPinAlertThenFrozen) {
    // First callback: wrong-PIN alert with 2 attempts left; second: frozen alert.
    probe.answer = [](CallbackProbe& p) { FrmAlert(p.slot, p.pins.size() == 1 ? 2 : 1, 2); };
    ASSERT_NO_FATAL_FAILURE(Open());
    EnterChange(dialog, "1111111", "222222", "222222");
    Click(dialog, "m_okBtn");
    EXPECT_TRUE(
        WaitForAlert(dialog).startsWith("Wrong USB-Kestle password you entered, you have 2"));
    AcknowledgeAlert(dialog);
    // OK comes back enabled once the alert is gone, with the fields' contents kept.
    ASSERT_TRUE(WaitUntil([&] { return dialog->findChild<QPushButton*>("m_okBtn")->isEnabled(); }));
    // A shorter old PIN the second time: the callback reads it up to the terminator.
    Type(dialog, "m_oldPwd", "\b");
    Click(dialog, "m_okBtn");
    EXPECT_TRUE(WaitForAlert(dialog).contains("for 6 times, it is now frozen"));
    AcknowledgeAlert(dialog);
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0) << "a frozen PIN ends the dialog with 0 once acknowledged";
    EXPECT_EQ(probe.pins, (std::vector<std::string>{"1111111", "111111"}));
    EXPECT_EQ(probe.newPins, (std::vector<std::string>{"222222", "222222"}));
}

TEST_F(RodezozChangePinTest, TabMovesThroughTheFieldsToOk) {
    ASSERT_NO_FATAL_FAILURE(Open());
    OnGui([&] {
        QWidget* old = dialog->findChild<QWidget*>("m_oldPwd");
        EXPECT_EQ(old->nextInFocusChain(), dialog->findChild<QWidget*>("m_newPwd"));
        EXPECT_EQ(dialog->findChild<QWidget*>("m_confirmPwd")->nextInFocusChain(),
                  dialog->findChild<QWidget*>("m_okBtn"));
        // Return with OK disabled does nothing.
        QTest::keyClick(dialog->findChild<QWidget*>("m_confirmPwd"), Qt::Key_Return);
    });
    // A short wait that times out shows the call is still blocked.
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(probe.pins.empty());
    Click(dialog, "m_cancelBtn");
    ASSERT_TRUE(Finished(result));
}

// ---- set PIN ----------------------------------------------------------------------------

TEST(RodezozSetPinTest, AcceptsMatchingEntriesAndRefusesOthers) {
    PinBuffer buffer;
    // FrmSetPin takes no callback: on OK the PIN goes straight into the buffer.
    auto result = Async([&] { return FrmSetPin(1, kEnglish, buffer.bytes); });
    auto* dialog = WaitForDialog("SetPinController");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "m_newPwd", "123456");
    Type(dialog, "m_confirmPwd", "123457");
    Click(dialog, "m_okBtn");
    EXPECT_EQ(WaitForAlert(dialog),
              "Two new USB-Kestle passwords are entered differently, please check");
    AcknowledgeAlert(dialog);
    // Text is appended, so the new field now holds 19 characters and the confirm field, after its
    // backspace, 27; both exceed sixteen and the length message comes.
    Type(dialog, "m_newPwd", "7890123456789");
    Type(dialog, "m_confirmPwd", "\b8901234567890123456789");
    Click(dialog, "m_okBtn");
    EXPECT_EQ(WaitForAlert(dialog), "Enter USB-Kestle password of 6 - 16 characters");
    AcknowledgeAlert(dialog);
    Click(dialog, "m_cancelBtn");
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 15) << "cancel after a failed check";
    EXPECT_EQ(buffer.Text(), "") << "the buffer is untouched";

    // A second call, and so a new dialog, over the same buffer.
    result = Async([&] { return FrmSetPin(1, kEnglish, buffer.bytes); });
    dialog = WaitForDialog("SetPinController");
    ASSERT_NE(dialog, nullptr);
    Type(dialog, "m_newPwd", "abcdefgh");
    Type(dialog, "m_confirmPwd", "abcdefgh");
    Click(dialog, "m_okBtn");
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(buffer.Text(), "abcdefgh");
}

// ---- windows the caller closes ------------------------------------------------------------

TEST(RodezozPressConfirmTest, ClosedFromAnotherThread) {
    auto result = Async([] { return FrmPressConfirm("sign", 1, 3082); });
    auto* dialog = WaitForDialog("PressConfirmController");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(Text(dialog, "m_tipMsg"),
              "Please click 'OK' on keyboard of the Internet Banking USB-Kestle,\n otherwise "
              "click 'C' to cancel.")
        << "a language without a file shows the English text";
    // Escape reaches the dialog but does not end it.
    OnGui([&] { QTest::keyClick(dialog, Qt::Key_Escape); });
    EXPECT_EQ(result.wait_for(50ms), std::future_status::timeout) << "the user cannot close it";
    // FrmCloseWindow returns at once; the blocked call then returns 0.
    EXPECT_EQ(FrmCloseWindow(1), 0);
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
    EXPECT_TRUE(WaitGone("PressConfirmController"));
}

// The caller's button thread may close before the caller's own call has begun.
TEST(RodezozPressConfirmTest, CloseBeforeTheWindowIsShownStillClosesIt) {
    // Slot 7 has no window yet, and the call that follows still ends at once.
    EXPECT_EQ(FrmCloseWindow(7), 0);
    auto result = Async([] { return FrmPressConfirm("sign", 7, kEnglish); });
    ASSERT_TRUE(Finished(result)) << "no hang";
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(rodezoz::UIWrap::Instance().StackSize(), 0u);
}

// Waits, without the GUI thread, until the stack holds `size` windows.
bool StackHolds(size_t size) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    // Polls from the test thread because GuiHold may keep the GUI thread busy.
    while (rodezoz::UIWrap::Instance().StackSize() != size) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Counts the windows of one class that were shown. The filter lives on the GUI thread, as
// the windows do.
class ShowCounter {
public:
    explicit ShowCounter(const char* name) {
        OnGui([&] {
            // Created on the GUI thread so the filter lives on the thread of the windows it
            // watches.
            m_filter = new Filter(QString::fromLatin1(name));
            // An application-wide filter sees the events of every object, windows included.
            QCoreApplication::instance()->installEventFilter(m_filter);
        });
    }
    ~ShowCounter() {
        // Deleted on the GUI thread too; deleting a filter object removes it from the
        // application's filters.
        OnGui([this] { delete m_filter; });
    }
    int Count() {
        int n = 0;
        OnGui([&] { n = m_filter->count; });
        return n;
    }

private:
    struct Filter : QObject {
        explicit Filter(QString n) : name(std::move(n)) {}
        bool eventFilter(QObject* object, QEvent* event) override {
            // Returns false so the event still reaches its window.
            if (event->type() == QEvent::Show && object->objectName() == name) ++count;
            return false;
        }
        QString name;
        int count = 0;
    };
    Filter* m_filter = nullptr;
};

// Holds the GUI thread until it goes out of scope.
class GuiHold {
public:
    GuiHold() {
        // Shares the future into the queued functor, which blocks the GUI thread until the
        // destructor sets the promise.
        std::shared_future<void> released = m_release.get_future().share();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [released] { released.wait(); }, Qt::QueuedConnection);
    }
    ~GuiHold() { m_release.set_value(); }

private:
    std::promise<void> m_release;
};

// A close that comes once the call has begun but before its window is made ends that window
// unseen, however long the making takes.
TEST(RodezozPressConfirmTest, CloseWhileTheWindowIsBeingMadeEndsIt) {
    // The GUI thread must exist before GuiHold queues onto it.
    ASSERT_TRUE(rodezoz::GuiHost::Instance().Ensure());
    ShowCounter shown("PressConfirmController");
    std::future<long> result;
    {
        GuiHold hold;  // the call cannot make its window meanwhile
        result = Async([] { return FrmPressConfirm("sign", 9, kEnglish); });
        // One stack entry shows the call has begun though its window cannot be made yet.
        EXPECT_TRUE(StackHolds(1));
        EXPECT_EQ(FrmCloseWindow(9), 0);
        // Longer than a close that found no window is kept.
        std::this_thread::sleep_for(rodezoz::UIWrap::kOvertakingCloseLifetime + 50ms);
    }
    ASSERT_TRUE(Finished(result)) << "no hang";
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(rodezoz::UIWrap::Instance().StackSize(), 0u);
    EXPECT_EQ(shown.Count(), 0);
}

// A close with no window open does not end a window opened later.
TEST(RodezozPressConfirmTest, StrayCloseLeavesALaterWindowOpen) {
    for (const char* window : {"PressConfirmController", "TransInfoController"}) {
        SCOPED_TRACE(window);
        // Closes slot 8 with nothing open, then waits out the time such a close is kept.
        EXPECT_EQ(FrmCloseWindow(8), 0);
        std::this_thread::sleep_for(rodezoz::UIWrap::kOvertakingCloseLifetime + 50ms);
        const bool press = std::string(window) == "PressConfirmController";
        // Transaction text is rows of a field name, a colon and a value, each row ended by \n\a.
        auto result = Async([press] {
            return press ? FrmPressConfirm("sign", 8, kEnglish)
                         : FrmTransInfo(8, kEnglish, "Payee:Alice\n\a");
        });
        EXPECT_NE(WaitForDialog(window), nullptr) << "the window shows";
        EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
        EXPECT_EQ(FrmCloseWindow(8), 0);
        ASSERT_TRUE(Finished(result));
        EXPECT_TRUE(WaitGone(window));
    }
}

class RodezozWindowStackTest : public VerifyDialogTest {};

TEST_F(RodezozWindowStackTest, CloseAndAlertChooseTheirSlotsWindow) {
    auto& wrap = rodezoz::UIWrap::Instance();
    // FrmWaitControll returns 0 at once and leaves its busy window open.
    EXPECT_EQ(FrmWaitControll("busy", 2, kEnglish), 0);
    auto* busy = WaitForDialog("WaitingController");
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(Text(busy, "m_tipMsg"),
              "The REvu is in operation now, please wait...\n\nDO NOT remove the REvu!");
    // Slot 1's confirm window blocks its call, so it runs on a thread of its own.
    auto confirm = Async([] { return FrmPressConfirm("x", 1, kEnglish); });
    ASSERT_NE(WaitForDialog("PressConfirmController"), nullptr);
    // Two windows now: slot 2's busy window and slot 1's confirm window.
    EXPECT_EQ(wrap.StackSize(), 2u);

    // A PIN dialog of slot 2 opened on top: the alert of slot 2 goes to it.
    probe.slot = 2;
    // Alert kind 2 with 4 attempts left, sent for slot 2.
    probe.answer = [](CallbackProbe& p) { FrmAlert(p.slot, 2, 4); };
    ASSERT_NO_FATAL_FAILURE(Open());
    EnterPin(dialog, "123456");
    EXPECT_TRUE(WaitForAlert(dialog).contains("4 attempts"));
    AcknowledgeAlert(dialog);
    EXPECT_EQ(FrmCloseWindow(2), 0) << "the window opened last for slot 2: the PIN dialog";
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
    EXPECT_EQ(wrap.StackSize(), 2u) << "the other windows stay where they are";

    EXPECT_EQ(FrmCloseWindow(2), 0) << "now the busy window of slot 2";
    EXPECT_TRUE(WaitGone("WaitingController"));
    EXPECT_EQ(confirm.wait_for(0s), std::future_status::timeout) << "slot 1's window stays open";
    EXPECT_EQ(FrmCloseWindow(1), 0);
    ASSERT_TRUE(Finished(confirm));
    EXPECT_EQ(wrap.StackSize(), 0u);
    EXPECT_EQ(FrmAlert(3, 2, 1), 0) << "no dialog: nothing happens";
}

TEST_F(RodezozWindowStackTest, MessageWindowIsClosedByTheUserOnly) {
    // The message call returns at once.
    EXPECT_EQ(FrmDisplayWinMessage("note", 4, kEnglish), 0);
    auto* message = WaitForDialog("DisplayWindMsgController");
    ASSERT_NE(message, nullptr);
    // FrmCloseWindow leaves this window open.
    EXPECT_EQ(FrmCloseWindow(4), 0);
    EXPECT_NE(WaitForDialog("DisplayWindMsgController"), nullptr);
    Click(message, "m_okBtn");
    EXPECT_TRUE(WaitGone("DisplayWindMsgController"));
    // The stack entry can go after the window does, so this polls.
    EXPECT_TRUE(WaitUntil([] { return rodezoz::UIWrap::Instance().StackSize() == 0; }));
}

TEST(RodezozTransInfoTest, ShowsTheTableAndEndsOnClose) {
    // Rows are split on \n\a; the second value ends in 'black', and that row is expected bold.
    const char* text =
        "Payee:Alice Example\n\aAmount:1,000.00 CNYblack\n\aTime:2026-12-12 18:30:05\n\a"
        "Note:<b>not bold</b>\n\a";
    auto result = Async([&] { return FrmTransInfo(5, kEnglish, text); });
    auto* dialog = WaitForDialog("TransInfoController");
    ASSERT_NE(dialog, nullptr);
    OnGui([&] {
        auto* info = static_cast<rodezoz::TransInfoController*>(dialog);
        EXPECT_EQ(info->windowTitle(), "Please verify transaction details input.");
        ASSERT_EQ(info->Rows().size(), 4u);
        EXPECT_TRUE(info->Rows()[1].bold);
        EXPECT_EQ(info->Rows()[2].value, "2026-12-12 18:30:05");
        EXPECT_EQ(info->TableHeight(), 323) << "few rows: 273 + 50";
        // The English warning uses 13 points; the 2052 case below expects 12.
        EXPECT_EQ(info->WarnFontSize(), 13.0);
        auto* warning = info->findChild<QPlainTextEdit*>("m_alertScroll");
        EXPECT_TRUE(warning->toPlainText().startsWith("Please check the transaction details"));
        EXPECT_TRUE(warning->toPlainText().endsWith("click \"C\" on USB-Kestle  to cancel."));
    });
    EXPECT_EQ(FrmCloseWindow(5), 0);
    ASSERT_TRUE(Finished(result));
    EXPECT_EQ(result.get(), 0);
}

TEST(RodezozTransInfoTest, LongValuesGrowTheTable) {
    std::string text;
    // Twelve rows whose values are 120 characters each, long enough to wrap.
    for (int i = 0; i < 12; ++i) text += "Reference:" + std::string(120, 'X') + "\n\a";
    auto result = Async([&] { return FrmTransInfo(5, 2052, text.c_str()); });
    auto* dialog = WaitForDialog("TransInfoController");
    ASSERT_NE(dialog, nullptr);
    OnGui([&] {
        auto* info = static_cast<rodezoz::TransInfoController*>(dialog);
        EXPECT_EQ(info->WarnFontSize(), 12.0);
        EXPECT_GT(info->TableHeight(), 12 * 45) << "each long value wraps to several lines";
        // The height is the computed table height plus the same 50 as above.
        EXPECT_EQ(info->TableHeight(), info->calNewHeight() + 50);
    });
    EXPECT_EQ(FrmCloseWindow(5), 0);
    ASSERT_TRUE(Finished(result));
}

TEST(RodezozActivationTest, BrowserAndKeyToolAreRemembered) {
    auto& wrap = rodezoz::UIWrap::Instance();
    // The plug-in process is remembered as the browser's id.
    wrap.appDidActivate("com.apple.WebKit.PluginProcess");
    EXPECT_EQ(wrap.AppToActivate(), "com.apple.Safari");
    wrap.appDidActivate("com.vormid.NTRB-USBKeyTool-JW");
    EXPECT_EQ(wrap.AppToActivate(), "com.vormid.NTRB-USBKeyTool-JW");
    // Any other app clears the remembered id.
    wrap.appDidActivate("org.example.Other");
    EXPECT_EQ(wrap.AppToActivate(), "");
}

}  // namespace
