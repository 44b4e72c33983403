// The tool's window against the fake module: tokens in the tree and the list, slot events,
// the change-PIN, rename and certificate sheets, and quitting while the event thread waits.
#include <QPlainTextEdit>

#include <future>

#include "tests/tool/ToolDriver.h"
#include "tool/CertDetailsDialog.h"
#include "tool/VZCertInfoController.h"
#include "tool/VZChangeTokenNameController.h"

using namespace tooltest;
using testcerts::CertSpec;
using testcerts::KeyKind;

namespace {

// The flag that makes a token demand a new PIN; passed as the flags of fakep11_AddToken, it makes
// the window open its forced change-PIN sheet on its own, with no click.
constexpr CK_FLAGS kMustChange = CKF_USER_PIN_TO_BE_CHANGED;
using App = hm::VZAppDelegate;  // its sheet getters name the sheets to open

// Each test scripts the fake first and only then calls Start or StartShowing. SetUp resets the
// fake, and the window reads whatever the fake holds at the moment it starts.
class WindowTest : public ToolFixture {
protected:
    // Slot 1: a two-word label with an RSA exchange and an SM2 signature certificate.
    void AddBankKey(const char* pin = "730518", CK_ULONG retries = 6, CK_FLAGS flags = 0) {
        s_fake.fakep11_AddToken(1, "Bank Key", flags, pin, retries, 1);
        // The default spec is the certificate the tree later shows as "Alice-exh", opened in the
        // RSA details dialog. An encrypt value of 1 makes it an exchange certificate.
        s_fake.AddCert(1, CertSpec{}, 0x11, 1);
        CertSpec sm2;
        sm2.key = KeyKind::Sm2;
        sm2.subject = {{"C", "CN"}, {"O", "Bank"}, {"CN", "Bob"}};
        // An encrypt value of 0 gives CKA_ENCRYPT false, so this certificate shows as "Bob-sig".
        // Its id 0x22 differs from the first certificate's 0x11.
        s_fake.AddCert(1, sm2, 0x22, 0);
    }
};

// The tree lists every token, labelled or not, with its certificates as children named
// "subject-kind". The list has one row for each certificate, numbered "slot-position-kind": Bank
// Key gives 1-1 and 1-2, and Second gives 2-1.
TEST_F(WindowTest, TokensShowAsTreeAndRows) {
    AddBankKey();
    s_fake.fakep11_AddToken(2, "Second", 0, "730518", 6, 1);
    s_fake.fakep11_AddToken(3, "", 0, "730518", 6, 1);  // no label, no certificates
    CertSpec noKey;
    noKey.subject = {{"CN", "Carol"}};
    // An encrypt value of -1 adds no public key object, and such a certificate counts as exchange;
    // the same rule is traced case by case in ReadsEveryCertificateWithItsKind.
    s_fake.AddCert(2, noKey, 0x33, -1);  // no public key object: exchange
    // Waiting for three tree rows before reading keeps the checks from racing the window's first
    // scan.
    ASSERT_NO_FATAL_FAILURE(StartShowing(3));

    EXPECT_EQ(TokenText(0), "Bank Key");
    EXPECT_EQ(TokenText(1), "Second");
    EXPECT_EQ(TokenText(2), "");
    auto* bank = window->treeModel()->item(0);
    ASSERT_EQ(bank->rowCount(), 2);
    EXPECT_EQ(bank->child(0)->text(), "Alice-exh");
    EXPECT_EQ(bank->child(1)->text(), "Bob-sig");
    EXPECT_EQ(window->treeModel()->item(1)->child(0)->text(), "Carol-exh");

    const auto& rows = window->rows();
    ASSERT_EQ(rows.size(), 3u);  // the unlabelled token has no row
    EXPECT_EQ(rows[0].usbKey, "Bank Key");
    EXPECT_EQ(rows[0].certIndex, "1-1-exh");
    EXPECT_EQ(rows[0].module, "256");
    EXPECT_EQ(rows[1].certIndex, "1-2-sig");
    EXPECT_EQ(rows[1].module, "65");
    EXPECT_EQ(rows[2].certIndex, "2-1-exh");
    EXPECT_TRUE(window->findChild<QPushButton*>("m_changePasswordButton")->isEnabled());
}

// The window starts empty, so the token can only arrive as a slot event while the event thread
// waits. Refresh stays disabled whenever no token is shown.
TEST_F(WindowTest, InsertAndRemoveEvents) {
    Start();
    EXPECT_EQ(TokenCount(), 0);
    EXPECT_FALSE(window->findChild<QPushButton*>("m_refreshButton")->isEnabled());
    AddBankKey();
    // AddBankKey adds the token present; taking it out first makes the next Insert a real change
    // that the waiting thread reports.
    s_fake.fakep11_Remove(1);  // not present yet
    s_fake.fakep11_Insert(1);
    // Waiting for both counts matters because the two rows, one per certificate, can come after
    // the tree node.
    ASSERT_TRUE(WaitFor([&] { return TokenCount() == 1 && window->rows().size() == 2; }));
    EXPECT_TRUE(window->findChild<QPushButton*>("m_refreshButton")->isEnabled());

    // Removing the token while its sheet is open ends the sheet; the next one opens.
    ASSERT_NE(OpenSheet("Bank Key", "m_changePasswordButton", &App::changeSheet), nullptr);
    // The token goes away under the open change-PIN sheet. The window must close the sheet and
    // free its one-sheet slot, or the second OpenSheet below would fail.
    s_fake.fakep11_Remove(1);
    ASSERT_TRUE(WaitFor([&] { return TokenCount() == 0; }));
    EXPECT_FALSE(window->changeSheet()->isVisible());
    EXPECT_FALSE(window->sheetOpen());
    EXPECT_TRUE(window->rows().empty());
    EXPECT_FALSE(window->findChild<QPushButton*>("m_refreshButton")->isEnabled());

    s_fake.fakep11_Insert(1);
    ASSERT_TRUE(WaitFor([&] { return TokenCount() == 1; }));
    EXPECT_NE(OpenSheet("Bank Key", "m_changePasswordButton", &App::changeSheet), nullptr);
}

// fakep11_InsertAfterSlotList brings token 2 in only after the window has read the slot list, so
// the token reaches neither the first scan nor a wait that is already blocked. StartShowing(2)
// shows that the window still finds it.
TEST_F(WindowTest, TokenPluggedBetweenScanAndFirstWaitIsShown) {
    AddBankKey();
    s_fake.fakep11_AddToken(2, "Late", 0, "730518", 6, 0);
    s_fake.fakep11_InsertAfterSlotList(2);
    ASSERT_NO_FATAL_FAILURE(StartShowing(2));
    EXPECT_EQ(TokenText(1), "Late");
}

TEST_F(WindowTest, RefreshClosesTheSessionsOfReplacedTokens) {
    AddBankKey();
    s_fake.fakep11_AddToken(2, "Second", 0, "730518", 6, 1);
    ASSERT_NO_FATAL_FAILURE(StartShowing(2));
    // Each refresh rebuilds both tokens. The final session count of 2, one per token, holds only
    // if each refresh closes the sessions of the tokens it replaces.
    for (int i = 0; i < 3; ++i) {
        Click("m_refreshButton");
        ASSERT_TRUE(WaitFor([&] { return TokenCount() == 2 && window->rows().size() == 3; }));
    }
    // Pump sends deferred deletions, so this gives the replaced tokens time to be destroyed before
    // the sessions are counted.
    Settle(50);
    EXPECT_EQ(s_fake.fakep11_OpenSessionCount(), 2u);
}

// One change-PIN attempt on the normal sheet and what the user then sees.
struct PinCase {
    const char* name;
    // The tries the fake token starts with. A wrong old PIN takes one: 6 leaves "5 times", 2
    // leaves the last chance, and 1 locks the token.
    CK_ULONG retries;
    CK_RV scripted;  // CKR_OK: the fake checks the PINs itself
    const char* oldPin;
    const char* newPin;
    const char* repeat;
    const char* alertText;  // nullptr: the sheet ends without an alert
    bool endsSheet;         // the alert's OK ends the sheet
    // The set-PIN calls the fake should have seen. It is 0 where the tool itself refuses the input
    // (weak, sequential, mismatched or empty) before anything reaches the token.
    CK_ULONG setPinCalls;
};

// Each case builds a fresh fake token and window, so the retries and the scripted result of one
// case never carry into the next.
TEST_F(WindowTest, ChangePinResults) {
    const PinCase cases[] = {
        {"success", 6, CKR_OK, "730518", "246813", "246813",
         "Change USB Key password successfully!", true, 1},
        {"tries left", 6, CKR_OK, "135790", "246813", "246813",
         "USB Key password is wrong, you can try 5 times.", false, 1},
        {"last chance", 2, CKR_OK, "135790", "246813", "246813",
         "Incorrect password. \r\nNow is't the last chance to try.\r\nIf the password is still "
         "incorrect, the token will be blocked.", false, 1},
        {"locked", 1, CKR_OK, "135790", "246813", "246813", "USB Key password locked.", true, 1},
        {"weak", 6, CKR_OK, "730518", "112233", "112233",
         "New password is not secure, please enter again.", false, 0},
        {"sequential", 6, CKR_OK, "730518", "654321", "654321",
         "New password is not secure, please enter again.", false, 0},
        {"mismatch", 6, CKR_OK, "730518", "246813", "246831",
         "Please ensure the new USB Key password is consistent!", false, 0},
        {"token refuses", 6, CKR_PIN_INVALID, "730518", "246813", "246813",
         "Password is too weak! Click \"OK\" to set this weak password or click \"Cancel\" to "
         "re-enter new password.", false, 1},
        {"cancel on token", 6, CKR_CANCEL, "730518", "246813", "246813", nullptr, true, 1},
        {"empty old PIN", 6, CKR_OK, "", "246813", "246813",
         "Input password has something error!", false, 0},
    };
    for (const PinCase& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp resets the fake only once per test, so each case resets it again here to restore
        // its own retries and clear the call counts.
        s_fake.fakep11_Reset();
        AddBankKey("730518", c.retries);
        // Only failing results are scripted. CKR_PIN_INVALID leads to the weak-password question,
        // and CKR_CANCEL ends the sheet with no alert.
        if (c.scripted != CKR_OK) s_fake.fakep11_SetNextSetPinResult(c.scripted);
        ASSERT_NO_FATAL_FAILURE(StartShowing(1));
        auto* sheet = OpenSheet("Bank Key", "m_changePasswordButton", &App::changeSheet);
        ASSERT_NE(sheet, nullptr);
        // The empty old PIN: a PIN typed, then removed in one edit (no length signal).
        Type(sheet, "m_oldPassword", *c.oldPin ? c.oldPin : "730518");
        if (!*c.oldPin) sheet->findChild<QLineEdit*>("m_oldPassword")->clear();
        // The old PIN is already in its field above, so nullptr keeps SubmitPins from typing it a
        // second time.
        ASSERT_NO_FATAL_FAILURE(SubmitPins(sheet, nullptr, c.newPin, c.repeat));
        if (c.alertText == nullptr) {
            EXPECT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));
        } else {
            QMessageBox* alert = AlertOf(sheet);
            ASSERT_NE(alert, nullptr);
            EXPECT_EQ(alert->text(), QString::fromUtf8(c.alertText));
            PressAlertOk(alert);
            // This gives the sheet time to act on the alert's OK before its visibility is checked.
            Settle(30);
            EXPECT_EQ(sheet->isVisible(), !c.endsSheet);
        }
        EXPECT_EQ(s_fake.fakep11_SetPinCalls(), c.setPinCalls);
        // Every way out of an attempt leaves the fields empty.
        for (const char* f : {"m_oldPassword", "m_newPassword", "m_reNewPassword"})
            EXPECT_TRUE(sheet->findChild<QLineEdit*>(f)->text().isEmpty()) << f;
        // The new-PIN field must still hide what is typed after the fields are cleared.
        EXPECT_EQ(sheet->findChild<QLineEdit*>("m_newPassword")->echoMode(), QLineEdit::Password);
        // The window is torn down in the same order TearDown uses: the sheet stops, then the
        // monitor, then the window is destroyed. The next case then starts against a window-free
        // fixture.
        sheet->stop();
        EXPECT_FALSE(window->sheetOpen());
        window->stopMonitor();
        window.reset();
    }
}

// A token with zero retries left gets a locked notice, and the change-PIN sheet is never shown.
TEST_F(WindowTest, LockedTokenShowsNoticeInsteadOfSheet) {
    AddBankKey("730518", 0);
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));
    ASSERT_TRUE(Select("Bank Key"));
    Click("m_changePasswordButton");
    ASSERT_TRUE(WaitFor([&] { return window->lockedAlert() != nullptr; }));
    EXPECT_FALSE(window->changeSheet()->isVisible());

    // A retry count the module cannot give counts as unknown, not as locked.
    static_cast<QMessageBox*>(window->lockedAlert())->accept();
    // After a failed retry query the sheet opens. Unknown does not block the way a count of 0
    // does.
    s_fake.fakep11_SetRetryCountFails(1);
    Click("m_changePasswordButton");
    EXPECT_TRUE(WaitFor([&] { return window->changeSheet()->isVisible(); }));
}

// The retries drop to 0 after the sheet has opened. The tool asks for the count again on OK, shows
// the locked alert and sends no set-PIN call.
TEST_F(WindowTest, TokenLockedWhileTheSheetIsOpenSendsNothing) {
    AddBankKey();
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));
    auto* sheet = OpenSheet("Bank Key", "m_changePasswordButton", &App::changeSheet);
    ASSERT_NE(sheet, nullptr);
    s_fake.fakep11_SetRetries(1, 0);  // another program used up the tries
    SubmitPins(sheet, "730518", "246813", "246813");
    QMessageBox* alert = AlertOf(sheet);
    ASSERT_NE(alert, nullptr);
    EXPECT_TRUE(alert->text().startsWith("Because you have continuously entered wrong password"));
    EXPECT_EQ(s_fake.fakep11_SetPinCalls(), 0u);
    PressAlertOk(alert);
    EXPECT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));
}

// The forced sheet has no old-PIN field. The tool supplies the old PIN itself, and the fake
// records it as the PIN the token was created with.
TEST_F(WindowTest, ForcedChangeSendsTheDefaultPinOnce) {
    AddBankKey("730518", 6, kMustChange);
    Start();
    auto* forced = window->forcedSheet();
    ASSERT_TRUE(WaitFor([&] { return forced->isVisible(); }));
    EXPECT_EQ(forced->findChild<QLineEdit*>("m_oldPassword"), nullptr);
    SubmitPins(forced, nullptr, "246813", "246813");
    QMessageBox* alert = AlertOf(forced);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Change USB Key password successfully!");
    EXPECT_EQ(s_fake.LastOldPin(), "730518");
    PressAlertOk(alert);
    EXPECT_TRUE(WaitFor([&] { return !forced->isVisible() && !window->sheetOpen(); }));
}

// The token's PIN is not the one the tool supplies, so the forced attempt fails once and costs a
// try (6 to 5). The tool then falls back to the normal sheet with the forced sheet's fields
// cleared.
TEST_F(WindowTest, ForcedChangeFallsBackToNormalSheetAfterWrongDefault) {
    AddBankKey("999999", 6, kMustChange);
    Start();
    auto* forced = window->forcedSheet();
    ASSERT_TRUE(WaitFor([&] { return forced->isVisible(); }));
    SubmitPins(forced, nullptr, "246813", "246813");
    ASSERT_TRUE(WaitFor([&] { return window->changeSheet()->isVisible(); }));
    EXPECT_FALSE(forced->isVisible());
    EXPECT_EQ(s_fake.fakep11_SetPinCalls(), 1u);
    EXPECT_EQ(s_fake.fakep11_Retries(1), 5u);
    EXPECT_TRUE(forced->findChild<QLineEdit*>("m_newPassword")->text().isEmpty());
}

// Only one sheet shows at a time. A token that demands a change while the rename sheet is open
// waits, and its forced sheet opens only after the rename sheet is cancelled.
TEST_F(WindowTest, ForcedChangeWaitsForTheOpenSheet) {
    AddBankKey();
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));
    ASSERT_NE(OpenSheet("Bank Key", "m_changeTokenNameButton", &App::renameSheet), nullptr);

    s_fake.fakep11_AddToken(2, "Must Change", kMustChange, "730518", 6, 0);
    s_fake.fakep11_Insert(2);
    ASSERT_TRUE(WaitFor([&] { return TokenCount() == 2; }));
    // The window gets time to open the forced sheet if it wrongly would, so that the check below
    // has meaning.
    Settle(50);
    EXPECT_FALSE(window->forcedSheet()->isVisible());
    window->renameSheet()->findChild<QPushButton*>("m_cancelBtn")->click();
    EXPECT_TRUE(WaitFor([&] { return window->forcedSheet()->isVisible(); }));
    // The forced sheet is tied to slot 2, the token that demanded the change, and not to the slot
    // of the sheet that was open.
    EXPECT_EQ(window->forcedSheet()->contextKey(), "2");
}

TEST_F(WindowTest, RenameRoundTrip) {
    AddBankKey();
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));
    auto* sheet = OpenSheet("Bank Key", "m_changeTokenNameButton", &App::renameSheet);
    ASSERT_NE(sheet, nullptr);
    auto* ok = sheet->findChild<QPushButton*>("m_okBtn");
    // With "abc" the name is too short and OK stays disabled. Typing appends, so "d Home" makes
    // "abcd Home", and the length signal enables OK.
    Type(sheet, "m_newTokenName", "abc");
    EXPECT_FALSE(ok->isEnabled());
    Type(sheet, "m_newTokenName", "d Home");
    EXPECT_TRUE(ok->isEnabled());
    ok->click();
    QMessageBox* alert = AlertOf(sheet);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Change USB Key Name Successfully!");
    PressAlertOk(alert);
    ASSERT_TRUE(WaitFor([&] { return TokenCount() == 1 && TokenText(0) == "abcd Home"; }));
    EXPECT_EQ(s_fake.Label(1), "abcd Home");
    EXPECT_FALSE(window->sheetOpen());

    // The field holds the token's 32 bytes: 11 Chinese characters (33 bytes) are refused,
    // 10 (30 bytes) are taken and become the label.
    sheet = OpenSheet("abcd Home", "m_changeTokenNameButton", &App::renameSheet);
    ASSERT_NE(sheet, nullptr);
    auto* field = sheet->findChild<QLineEdit*>("m_newTokenName");
    ok = sheet->findChild<QPushButton*>("m_okBtn");
    // insert() edits through the validator like typing does.
    field->insert(QString::fromUtf8("一二三四五六七八九十百"));
    // The 11-character insert is refused as a whole, so the field is left empty rather than cut
    // down to fit.
    EXPECT_EQ(field->text(), "");
    EXPECT_FALSE(ok->isEnabled());
    field->insert(QString::fromUtf8("一二三四五六七八九十"));
    EXPECT_EQ(field->text(), QString::fromUtf8("一二三四五六七八九十"));
    ok->click();
    alert = AlertOf(sheet);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->text(), "Change USB Key Name Successfully!");
    PressAlertOk(alert);
    EXPECT_TRUE(WaitFor([&] { return !sheet->isVisible(); }));
    EXPECT_EQ(s_fake.Label(1), "一二三四五六七八九十");
}

// Cancel closes the sheet at once with no alert, clears the field and leaves the token's label
// unchanged.
TEST_F(WindowTest, RenameCancelEndsWithoutRefresh) {
    AddBankKey();
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));
    auto* sheet = OpenSheet("Bank Key", "m_changeTokenNameButton", &App::renameSheet);
    ASSERT_NE(sheet, nullptr);
    Type(sheet, "m_newTokenName", "Other");
    sheet->findChild<QPushButton*>("m_cancelBtn")->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_TRUE(sheet->findChild<QLineEdit*>("m_newTokenName")->text().isEmpty());
    EXPECT_EQ(s_fake.Label(1), "Bank Key");
    EXPECT_FALSE(window->sheetOpen());
}

TEST_F(WindowTest, BothCertificateViews) {
    AddBankKey();
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));

    // A token node has no certificate: nothing opens.
    ASSERT_TRUE(Select("Bank Key"));
    Click("m_showCertButton");
    Settle(30);
    // Only a certificate node opens a view; a token node opens neither the sheet nor the dialog.
    EXPECT_FALSE(window->certSheet()->isVisible());
    EXPECT_EQ(window->certPanel(), nullptr);

    // SM2: the tool's own sheet
    auto* sheet = OpenSheet("Bob-sig", "m_showCertButton", &App::certSheet);
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->findChild<QLabel*>("m_subjectName")->text(), "Bob");
    EXPECT_EQ(sheet->findChild<QLabel*>("m_issureName")->text(), "Bank CA");
    EXPECT_EQ(sheet->findChild<QLabel*>("m_usefulLife")->text(), "2020-1-1 to 2030-12-31");
    sheet->findChild<QPushButton*>("m_closeButton")->click();
    EXPECT_FALSE(sheet->isVisible());
    EXPECT_FALSE(window->sheetOpen());

    // RSA certificates open a separate dialog that shows the certificate as text, with its
    // fingerprints.
    ASSERT_TRUE(Select("Alice-exh"));  // RSA: the details dialog
    Click("m_showCertButton");
    ASSERT_TRUE(WaitFor([&] { return window->certPanel() && window->certPanel()->isVisible(); }));
    const QString text = window->certPanel()->findChild<QPlainTextEdit*>("m_certText")->toPlainText();
    EXPECT_TRUE(text.contains("CN = Alice")) << text.toStdString();
    EXPECT_TRUE(text.contains("SHA-1 Fingerprint"));
    EXPECT_TRUE(text.contains("SHA-256 Fingerprint"));
    window->certPanel()->findChild<QPushButton*>("m_closeButton")->click();
    // After close the window lets go of the dialog, and its pointer reads null once the pumped
    // events have run.
    EXPECT_TRUE(WaitFor([&] { return window->certPanel() == nullptr; }));

    // The sheet is free again.
    EXPECT_EQ(OpenSheet("Bob-sig", "m_showCertButton", &App::certSheet), sheet);
}

// stopMonitor runs on another thread, so a stop that stays stuck in the fake's blocking wait fails
// after 20 seconds instead of hanging the test. Afterwards nothing may still be waiting in the
// fake, and the fake must be finalized.
TEST_F(WindowTest, QuitWhileTheEventThreadWaits) {
    AddBankKey();
    ASSERT_NO_FATAL_FAILURE(StartShowing(1));
    ASSERT_EQ(s_fake.fakep11_BlockedWaiters(), 1u);
    auto done = std::async(std::launch::async, [&] { window->stopMonitor(); });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(s_fake.fakep11_BlockedWaiters(), 0u);
    EXPECT_EQ(s_fake.fakep11_IsInitialized(), 0);
}

}  // namespace

namespace {

// The token model alone over the fake.
class TokenModelTest : public ToolFixture {};

// The fake gets no window here, so the test initializes the module itself and calls Finalize at
// the end. With encrypt = i%3==0 ? -1 : i%3-1, i=0 gives -1 (exh), i=1 gives 0 (sig), i=2 gives 1
// (exh), and i=24 gives -1, which is position 25, "4-25-exh".
TEST_F(TokenModelTest, ReadsEveryCertificateWithItsKind) {
    s_fake.fakep11_AddToken(4, "Many", 0, "730518", 6, 1);
    const auto der = testcerts::MakeCert(CertSpec{});
    for (unsigned char i = 0; i < 25; ++i)  // more than the 20 the old table held
        s_fake.fakep11_AddCert(4, der.data(), der.size(), &i, 1, i % 3 == 0 ? -1 : i % 3 - 1);
    hm::VZMgrCPKCS11* module = hm::VZMgrCPKCS11::getVZMgrCPKCS11Inst();
    module->GetP11Func()->C_Initialize(nullptr);
    hm::VZToken token(module->GetP11Func(), module->GetP11AuxFunc());
    token.setSlotId(4);
    const auto& certs = token.getCertArray();
    ASSERT_EQ(certs.size(), 25u);
    EXPECT_EQ(certs[0].first, "4-1-exh");   // no public key
    EXPECT_EQ(certs[1].first, "4-2-sig");   // CKA_ENCRYPT false
    EXPECT_EQ(certs[2].first, "4-3-exh");   // CKA_ENCRYPT true
    EXPECT_EQ(certs[24].first, "4-25-exh");
    EXPECT_EQ(token.getSlot().getTokenName(), "Many");
    module->Finalize();
}

// changePassword must empty both strings. The pointer saved before the call shows that the bytes
// were zeroed in place and not just dropped, while the fake still got the old PIN.
TEST_F(TokenModelTest, PinCopiesAreWipedAfterTheChange) {
    s_fake.fakep11_AddToken(5, "Wipe", 0, "730518", 6, 1);
    hm::VZMgrCPKCS11* module = hm::VZMgrCPKCS11::getVZMgrCPKCS11Inst();
    module->GetP11Func()->C_Initialize(nullptr);
    hm::VZToken token(module->GetP11Func(), module->GetP11AuxFunc());
    token.setSlotId(5);
    std::string oldPin = "730518", newPin = "246813";
    const char* oldBytes = oldPin.data();
    EXPECT_EQ(token.changePassword(oldPin, newPin), hm::kTokenOk);
    EXPECT_TRUE(oldPin.empty());
    EXPECT_TRUE(newPin.empty());
    // The short-string buffer stays in place: its bytes are zero now.
    EXPECT_EQ(std::string(oldBytes, 6), std::string(6, '\0'));
    EXPECT_EQ(s_fake.LastOldPin(), "730518");
    module->Finalize();
}

}  // namespace
