// The on-screen keyboard of the PIN dialogs. Digit and letter keys are dealt in a fresh
// uniformly random arrangement every time the keyboard is dealt, so the position of a click
// does not tell the character; the symbol keys stay fixed. Every click hands one character
// (or a backspace) to the delegate, the dialog that owns the keyboard.
#pragma once

#include <QWidget>
#include <array>
#include <string>

#include "rodezoz/CustomCursorButton.h"
#include "rodezoz/PassValueDelegate.h"

namespace rodezoz {

class SoftKeyboardViewController : public QWidget {
    Q_OBJECT
public:
    static constexpr int kNumberKeys = 10;
    static constexpr int kAlphabetKeys = 26;
    static constexpr int kSymbolKeys = 32;
    // The fixed symbol keys, in key order: the printable ASCII characters that are neither
    // digits nor letters.
    static const char kSymbols[kSymbolKeys + 1];

    explicit SoftKeyboardViewController(PassValueDelegate* delegate, QWidget* parent = nullptr);

    // Deals digits and letters afresh; the shift state is kept.
    void genRandomkeyboard();
    QString getNumberKey(int index) const;
    QString getAlphabetKey(int index) const;
    bool getShift() const { return m_bShift; }
    void setShift(bool shift);

    // Key order as dealt: _numberKeys[k] is shown on digit key k, _alphabetKeys[k] (lower
    // case) on letter key k.
    const std::string& numberKeys() const { return _numberKeys; }
    const std::string& alphabetKeys() const { return _alphabetKeys; }

    // Key actions, also reachable from tests.
    void NumberKey(int index);
    void AlphabetKey(int index);
    void SymbolKey(int index);
    void Backspace();
    void CapsLk();
    void Random();

signals:
    // After every character or backspace.
    void countDidChange();

private:
    void initNumberKeys();
    void initAlphabetKeys();
    void setNumberKeys();
    void setAlphabetKeys();
    CustomCursorButton* MakeKey(const QString& title, const QString& name);

    CustomCursorButton* _btnBackspace = nullptr;
    CustomCursorButton* _btnCapsLk = nullptr;
    CustomCursorButton* _btnRandom = nullptr;
    std::array<CustomCursorButton*, kNumberKeys> _btnNumbers{};
    std::array<CustomCursorButton*, kAlphabetKeys> _btnLetters{};
    std::array<CustomCursorButton*, kSymbolKeys> _btnSymbols{};
    bool m_bShift = false;
    std::string _numberKeys;
    std::string _alphabetKeys;
    PassValueDelegate* delegate;
};

}  // namespace rodezoz
