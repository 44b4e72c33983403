// Every text a dialog shows: its id in the language files and the built-in English default.
#pragma once

#include <QString>
#include <initializer_list>

namespace rodezoz {

// Pairs a language-file id with its fallback text; both parts of every constant below are fixed at
// compile time.
struct DialogText {
    unsigned long id;
    const char* def;
};

namespace texts {

// As inline constexpr variables, each constant has one definition across every file that includes
// this header; the ids in this list are all distinct.
inline constexpr DialogText kOk{1, "OK"};
inline constexpr DialogText kCancel{2, "Cancel"};
inline constexpr DialogText kChangePinTitle{140, "USB-Kestle password"};
inline constexpr DialogText kVerifyPrompt{1010, "Verify your USB-Kestle password now:"};
inline constexpr DialogText kVerifyFieldLabel{1011, "USB-Kestle password:"};
inline constexpr DialogText kSetNewPinLabel{1013, "New password:"};
inline constexpr DialogText kPressConfirm{
    1015,
    "Please click 'OK' on keyboard of the Internet Banking USB-Kestle,\n otherwise click 'C' "
    "to cancel."};
inline constexpr DialogText kSoftKeyboard{2003, "Enable soft keyboard"};
inline constexpr DialogText kConfirmLabel{2010, "Confirm:"};
inline constexpr DialogText kTransInfoTitle{2013, "Please verify transaction details input."};
inline constexpr DialogText kOldPinLabel{2014, "Old password:"};
inline constexpr DialogText kNewPinLabel{2015, "New password:"};
inline constexpr DialogText kSetPinTitle{2018, "USB-Kestle initialization-Set new password"};
inline constexpr DialogText kBusy{
    2022, "The REvu is in operation now, please wait...\r\n\r\nDO NOT remove the REvu!"};
inline constexpr DialogText kVerifyTitle{20001, "Verify password"};
// The single %d takes a count through FormatNumbers; a language-file text with no mark drops the
// number, and one with extra marks shows them as written.
inline constexpr DialogText kPinFrozen{
    20002,
    "You have wrongly entered USB-Kestle password for %d times, it is now frozen. Please go "
    "to the bank to reset it."};
// Its one %d takes the number of attempts left.
inline constexpr DialogText kPinWrong{
    20003,
    "Wrong USB-Kestle password you entered, you have %d attempts left. Check and enter "
    "again."};
inline constexpr DialogText kTransWarning{
    30005,
    "Please check the transaction details on the screen and verify whether the bolded "
    "information matches displayed on the USB-Kestle. If the information does not match, "
    "remove the USB-Kestle and terminate the transaction.\nIf details are correct, press "
    "\"OK\" to complete the transaction on the USB-Kestle. If you do not wish to continue, "
    "click \"C\" on USB-Kestle  to cancel."};
// Shown by ChangeUserPinController when the new PIN is empty or differs from its confirmation.
inline constexpr DialogText kNewPinsDiffer{
    33014, "Two new USB-Kestle passwords are entered differently, please check"};
// Shown when the old and new PIN are equal, after the old PIN's length has passed.
inline constexpr DialogText kNewPinSameAsOld{
    33015, "New USB-Kestle passwords should not be the same as the old, enter again"};
// Two marks, filled in order with kMinPinLength and then kMaxPinLength, both for the change-PIN
// tip and for its length-failure message.
inline constexpr DialogText kPinRange{33035, "Enter USB-Kestle password of %d - %d characters"};

}  // namespace texts

// Puts the numbers, in order, in place of the text's "%d" marks. Texts come from language
// files, so they are never used as printf formats; any other "%" stays as it is.
QString FormatNumbers(const QString& text, std::initializer_list<long> numbers);

}  // namespace rodezoz
