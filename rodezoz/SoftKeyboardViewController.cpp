/*
 * Builds an on-screen keyboard of digit, letter and symbol keys plus Backspace, Caps Lock and
 * Random, and passes each press to the delegate followed by countDidChange. Digits and letters are
 * dealt in a random order by Deal, which shuffles with SecureShuffle; symbols keep a fixed order.
 * Buttons are bound by position, so a click looks up the character currently dealt to that index,
 * and re-dealing only relabels the buttons. Caps Lock changes both how letters are shown and how
 * they are sent.
 */
#include "rodezoz/SoftKeyboardViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "rodezoz/DialogLog.h"
#include "rodezoz/SecureShuffle.h"

namespace rodezoz {

// Symbol keys in fixed order; the array holds one entry more than kSymbolKeys, for the terminating
// null.
const char SoftKeyboardViewController::kSymbols[kSymbolKeys + 1] =
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";

namespace {

constexpr int kKeyWidth = 30;
constexpr int kKeyHeight = 26;
constexpr int kLettersPerRow = 13;
constexpr int kSymbolsPerRow = 16;

QString KeyTitle(char c) {
    // "&" would mark a mnemonic in a button title.
    return c == '&' ? QStringLiteral("&&") : QString(QLatin1Char(c));
}

// Deals the characters afresh into keys. A failing random source leaves the previous deal
// rather than an ordered one.
void Deal(std::string& keys, const char* ordered) {
    // Shuffles a copy so the current deal stays in use when the source fails; only an empty deal
    // falls back to the ordered characters.
    std::string fresh = ordered;
    if (!SecureShuffle(fresh)) {
        DialogLog("soft keyboard: random source failed, keys not dealt afresh");
        if (keys.empty()) keys = ordered;
        return;
    }
    keys = fresh;
}

}  // namespace

SoftKeyboardViewController::SoftKeyboardViewController(PassValueDelegate* delegate_,
                                                       QWidget* parent)
    : QWidget(parent), delegate(delegate_) {
    setObjectName(QStringLiteral("SoftKeyboardViewController"));
    auto* rows = new QVBoxLayout(this);
    rows->setContentsMargins(8, 4, 8, 4);
    rows->setSpacing(3);

    auto* digitRow = new QHBoxLayout;
    digitRow->setSpacing(3);
    for (int i = 0; i < kNumberKeys; ++i) {
        _btnNumbers[i] = MakeKey(QString(), QStringLiteral("_btnNumber%1").arg(i));
        // The index is captured by value so each button keeps its position; the character comes
        // from the current deal at click time.
        connect(_btnNumbers[i], &QPushButton::clicked, this, [this, i] { NumberKey(i); });
        digitRow->addWidget(_btnNumbers[i]);
    }
    _btnBackspace = MakeKey(QStringLiteral("\u2190"), QStringLiteral("_btnBackspace"));
    _btnBackspace->setFixedWidth(kKeyWidth * 2);
    connect(_btnBackspace, &QPushButton::clicked, this, [this] { Backspace(); });
    digitRow->addWidget(_btnBackspace);
    digitRow->addStretch();
    rows->addLayout(digitRow);

    auto* grid = new QGridLayout;
    grid->setSpacing(3);
    for (int i = 0; i < kAlphabetKeys; ++i) {
        // Names follow the position (A for the first button), not the letter currently dealt.
        _btnLetters[i] = MakeKey(QString(), QStringLiteral("_btn%1").arg(QChar('A' + i)));
        connect(_btnLetters[i], &QPushButton::clicked, this, [this, i] { AlphabetKey(i); });
        // Thirteen per row, so index 14 lands at row 1, column 1.
        grid->addWidget(_btnLetters[i], i / kLettersPerRow, i % kLettersPerRow);
    }
    rows->addLayout(grid);

    auto* symbols = new QGridLayout;
    symbols->setSpacing(3);
    for (int i = 0; i < kSymbolKeys; ++i) {
        // Titles are set once here because symbols are never shuffled; KeyTitle doubles the
        // ampersand.
        _btnSymbols[i] = MakeKey(KeyTitle(kSymbols[i]), QStringLiteral("_btnSymbol%1").arg(i));
        connect(_btnSymbols[i], &QPushButton::clicked, this, [this, i] { SymbolKey(i); });
        symbols->addWidget(_btnSymbols[i], i / kSymbolsPerRow, i % kSymbolsPerRow);
    }
    rows->addLayout(symbols);

    auto* functionRow = new QHBoxLayout;
    _btnCapsLk = MakeKey(QStringLiteral("Caps Lock"), QStringLiteral("_btnCapsLk"));
    _btnCapsLk->setFixedWidth(kKeyWidth * 3);
    // Checkable so its pressed look shows the shift state; setShift keeps it in step with
    // m_bShift.
    _btnCapsLk->setCheckable(true);
    connect(_btnCapsLk, &QPushButton::clicked, this, [this] { CapsLk(); });
    _btnRandom = MakeKey(QStringLiteral("Random"), QStringLiteral("_btnRandom"));
    _btnRandom->setFixedWidth(kKeyWidth * 3);
    connect(_btnRandom, &QPushButton::clicked, this, [this] { Random(); });
    functionRow->addWidget(_btnCapsLk);
    functionRow->addWidget(_btnRandom);
    functionRow->addStretch();
    rows->addLayout(functionRow);

    // Lower case before the first deal, so letters start unshifted.
    m_bShift = false;
    genRandomkeyboard();
}

CustomCursorButton* SoftKeyboardViewController::MakeKey(const QString& title, const QString& name) {
    auto* key = new CustomCursorButton(this);
    key->setObjectName(name);
    key->setText(title);
    key->setFixedSize(kKeyWidth, kKeyHeight);
    return key;
}

// Deals both orders first, then relabels every digit and letter button from them.
void SoftKeyboardViewController::genRandomkeyboard() {
    initNumberKeys();
    initAlphabetKeys();
    setNumberKeys();
    setAlphabetKeys();
}

void SoftKeyboardViewController::initNumberKeys() { Deal(_numberKeys, "0123456789"); }

void SoftKeyboardViewController::initAlphabetKeys() {
    Deal(_alphabetKeys, "abcdefghijklmnopqrstuvwxyz");
}

QString SoftKeyboardViewController::getNumberKey(int index) const {
    // std::string::at throws for an index beyond the dealt digits.
    return QString(QLatin1Char(_numberKeys.at(index)));
}

QString SoftKeyboardViewController::getAlphabetKey(int index) const {
    const char c = _alphabetKeys.at(index);
    // Shifted letters become upper case by subtracting 32, the ASCII distance: a (97) becomes A
    // (65).
    return QString(QLatin1Char(m_bShift ? static_cast<char>(c - 32) : c));
}

void SoftKeyboardViewController::setNumberKeys() {
    for (int i = 0; i < kNumberKeys; ++i) _btnNumbers[i]->setText(getNumberKey(i));
}

void SoftKeyboardViewController::setAlphabetKeys() {
    for (int i = 0; i < kAlphabetKeys; ++i) _btnLetters[i]->setText(getAlphabetKey(i));
}

void SoftKeyboardViewController::setShift(bool shift) {
    m_bShift = shift;
    // Updates only the state and the button; CapsLk relabels the letters afterwards.
    _btnCapsLk->setChecked(shift);
}

void SoftKeyboardViewController::NumberKey(int index) {
    if (delegate) delegate->passValue(_numberKeys.at(index));
    // Emitted even when no delegate is set.
    emit countDidChange();
}

void SoftKeyboardViewController::AlphabetKey(int index) {
    // Sends the letter as shown, so Caps Lock decides the case that reaches the PIN.
    if (delegate) delegate->passValue(getAlphabetKey(index).at(0).toLatin1());
    emit countDidChange();
}

void SoftKeyboardViewController::SymbolKey(int index) {
    if (delegate) delegate->passValue(kSymbols[index]);
    emit countDidChange();
}

void SoftKeyboardViewController::Backspace() {
    if (delegate) delegate->backspaceLastInput();
    emit countDidChange();
}

void SoftKeyboardViewController::CapsLk() {
    // Clicking a checkable button already toggles its check; setShift sets it again from the
    // flipped m_bShift, so the two cannot drift apart.
    setShift(!m_bShift);
    setAlphabetKeys();
}

// Re-deals digits and letters on request; characters already entered are unaffected.
void SoftKeyboardViewController::Random() { genRandomkeyboard(); }

}  // namespace rodezoz
