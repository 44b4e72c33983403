/*
 * Implements the shared dialog base: it looks texts up in the process-wide language table, brings
 * the window up, and ends it once by posting an Ended event on the DialogChannel and emitting
 * dialogEnded, while Submit posts entries without ending it. PIN dialogs call BuildPinLayout
 * first, which places the fields area above a clipped keyboard view whose height updateView
 * animates between zero and the keyboard's height as the check box toggles. Typed characters and
 * soft-keyboard keys both land in PinEntry objects owned by m_entries, and each change is followed
 * by UpdateOkButton. At most one window-modal alert is tracked in m_alert, and HideAlert tears it
 * down.
 */
#include "rodezoz/ExpandableViewController.h"

#include <QFile>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "rodezoz/DialogLog.h"
#include "rodezoz/DialogResources.h"
#include "rodezoz/LanguageApi.h"
#include "rodezoz/PinRules.h"

namespace rodezoz {

namespace {

// Length of one keyboard fold or unfold animation in updateView.
constexpr int kFoldMilliseconds = 200;
// Passed to wx_ml_setPrefix before every text lookup.
constexpr const char* kLanguagePrefix = "vzcsp";

// Loads locked.png or info.png from the resource folder, scaled to at most 48x48 with its aspect
// kept. When the file is missing or fails to load, it takes the standard Warning or Information
// icon from a throwaway QMessageBox.
QPixmap AlertIcon(bool locked) {
    const QString path =
        QString::fromStdString(DialogResources::FilePath(locked ? "locked.png" : "info.png"));
    QPixmap icon;
    if (QFile::exists(path) && icon.load(path)) return icon.scaled(48, 48, Qt::KeepAspectRatio);
    QMessageBox probe;
    probe.setIcon(locked ? QMessageBox::Warning : QMessageBox::Information);
    return probe.iconPixmap();
}

}  // namespace

// A parentless, top-level dialog that stays on top and has only a title and a close button; the
// class name becomes its object name.
ExpandableViewController::ExpandableViewController(std::shared_ptr<DialogChannel> channel,
                                                   const char* className)
    : QDialog(nullptr, Qt::Dialog | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint |
                           Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      m_channel(std::move(channel)) {
    setObjectName(QString::fromLatin1(className));
}

// HideAlert disconnects a pending alert first, so its done callback never runs on a dialog being
// destroyed.
ExpandableViewController::~ExpandableViewController() { HideAlert(); }

// The language table is process-wide, so path, prefix and code page are set again before every
// lookup, and the last caller's language stays set. The result is the text with text.id, or
// text.def.
QString ExpandableViewController::setStringValueforKey(const DialogText& text, long langId) {
    wx_ml_setPath(DialogResources::Folder());
    wx_ml_setPrefix(kLanguagePrefix);
    wx_ml_setCodePage(static_cast<unsigned long>(langId));
    return QString::fromStdString(::__(text.id, text.def));
}

QString ExpandableViewController::setStringValueforKey(const DialogText& text) const {
    return setStringValueforKey(text, m_langId);
}

// Ends with m_lastErr, the result the dialog has stored so far.
void ExpandableViewController::closeWindow() { Finish(m_lastErr); }

// Default for windows without alerts: the flag is only logged and the retry count is unused.
void ExpandableViewController::alertMsg(int flag, int) {
    DialogLog("alert %d ignored: the window %s shows no alerts", flag,
              objectName().toUtf8().constData());
}

void ExpandableViewController::showUIThread() {
    setWindowModality(Qt::ApplicationModal);
    show();
    raise();
    activateWindow();
}

// m_ended makes every later call a no-op, so only the first result is posted and dialogEnded is
// emitted once. The keyboard folds after hide(), because updateView sets the height directly on a
// hidden window.
void ExpandableViewController::Finish(long result) {
    if (m_ended) return;
    m_ended = true;
    HideAlert();
    hide();
    closeSafeKB();  // hidden: folds at once, so the next dialog opens folded
    if (m_channel) {
        DialogEvent event;
        event.kind = DialogEvent::Kind::Ended;
        event.result = result;
        m_channel->Post(std::move(event));
    }
    emit dialogEnded();
}

// Overwrites kind, so callers fill only the payload; the dialog stays open.
void ExpandableViewController::Submit(DialogEvent event) {
    event.kind = DialogEvent::Kind::Submit;
    if (m_channel) m_channel->Post(std::move(event));
}

// Escape and the close button go to UserDismiss instead of QDialog's hide-and-reject, so each
// subclass decides.
void ExpandableViewController::reject() { UserDismiss(); }

// The parent is _middleBoxView, which stays null until BuildPinLayout has run.
QPushButton* ExpandableViewController::MakeButton(const char* name, const DialogText& title) {
    auto* button = new QPushButton(setStringValueforKey(title), _middleBoxView);
    button->setObjectName(QString::fromLatin1(name));
    return button;
}

QLabel* ExpandableViewController::AddTipLabel(QBoxLayout* layout, int minimumWidth) {
    auto* label = new QLabel(this);
    label->setObjectName(QStringLiteral("m_tipMsg"));
    label->setTextFormat(Qt::PlainText);
    label->setMinimumWidth(minimumWidth);
    layout->addWidget(label);
    return label;
}

// ---- soft keyboard --------------------------------------------------------------------

QWidget* ExpandableViewController::BuildPinLayout() {
    // SetFixedSize makes the window follow its contents, so the dialog grows and shrinks as the
    // keyboard view's height animates.
    auto* outer = new QVBoxLayout(this);
    outer->setSizeConstraint(QLayout::SetFixedSize);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _middleBoxView = new QWidget(this);
    _middleBoxView->setObjectName(QStringLiteral("_middleBoxView"));
    outer->addWidget(_middleBoxView);

    _keyboardTransactionView = new QWidget(this);
    _keyboardTransactionView->setObjectName(QStringLiteral("_keyboardTransactionView"));
    // The keyboard keeps its natural size at 0,0 inside a view that starts 0 pixels high, so the
    // view clips it away until it unfolds.
    m_keyboardViewController = new SoftKeyboardViewController(this, _keyboardTransactionView);
    m_keyboardViewController->adjustSize();
    m_keyboardViewController->move(0, 0);
    _keyboardTransactionView->setFixedSize(m_keyboardViewController->width(), 0);
    outer->addWidget(_keyboardTransactionView);

    // NoFocus keeps the PIN field focused while the box is clicked; toggling it deals the keys
    // afresh through showKeyBoard.
    m_key = new QCheckBox(_middleBoxView);
    m_key->setObjectName(QStringLiteral("m_key"));
    m_key->setFocusPolicy(Qt::NoFocus);
    connect(m_key, &QCheckBox::toggled, this, [this](bool on) { showKeyBoard(on); });
    return _middleBoxView;
}

void ExpandableViewController::showKeyBoard(bool on) {
    _expanded = on;
    // Only unfolding re-deals the keys, before the animation starts; folding leaves them.
    if (on && m_keyboardViewController) m_keyboardViewController->genRandomkeyboard();
    updateView();
}

void ExpandableViewController::disclosureToggle(bool on) {
    _expanded = on;
    if (m_key) {
        // The box shows the fold; ticking it here must not deal the keys again.
        const QSignalBlocker quiet(m_key);
        m_key->setChecked(on);
    }
    updateView();
}

// Unticking goes through toggled, then showKeyBoard(false), then updateView. Nothing happens when
// the box is absent or already unticked.
void ExpandableViewController::closeSafeKB() {
    if (m_key && m_key->isChecked()) m_key->setChecked(false);
}

void ExpandableViewController::updateView() {
    // _shownExpanded is the state last folded toward; dialogs without a keyboard view, or with no
    // change, return here.
    if (!_keyboardTransactionView || _expanded == _shownExpanded) return;
    if (QVariantAnimation* running = _animation) {
        // A fold still running jumps to its end before the next one starts.
        _animation = nullptr;
        // Jumping to the duration puts the height on the old target and normally finishes the
        // animation, whose handler deletes it. _animation was cleared first, so that handler
        // leaves the new pointer alone.
        running->setCurrentTime(running->duration());
        if (running->state() != QAbstractAnimation::Stopped) {
            running->stop();
            running->deleteLater();
        }
    }
    _shownExpanded = _expanded;
    // May be a mid-fold height.
    const int from = _keyboardTransactionView->height();
    const int to = _expanded ? m_keyboardViewController->height() : 0;
    if (to > from && isVisible() && screen()) {
        // Move up first when the grown window would leave the screen.
        const QRect available = screen()->availableGeometry();
        // Example: frame bottom 900, growth 250 and available bottom 1000 give an overflow of 150,
        // so the window moves 150 up, but never above the available top.
        const int overflow = frameGeometry().bottom() + (to - from) - available.bottom();
        if (overflow > 0) move(x(), std::max(available.top(), y() - overflow));
    }
    // Hidden windows take the final height at once, with no animation.
    if (!isVisible()) {
        _keyboardTransactionView->setFixedHeight(to);
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(kFoldMilliseconds);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        _keyboardTransactionView->setFixedHeight(value.toInt());
    });
    connect(animation, &QVariantAnimation::finished, this, [this, animation] {
        if (_animation == animation) _animation = nullptr;
        animation->deleteLater();
    });
    _animation = animation;
    animation->start();
}

// ---- PIN input ------------------------------------------------------------------------

void ExpandableViewController::AddPinEntry(CustomTextField* field) {
    // unique_ptr keeps each PinEntry at a fixed address while the vector grows, so the raw pointer
    // captured below stays valid.
    m_entries.push_back(std::make_unique<PinEntry>(field));
    PinEntry* entry = m_entries.back().get();
    connect(field, &CustomTextField::characterTyped, this, [this, entry](char c) {
        // The soft keyboard's shift applies to typed letters too.
        if (c >= 'a' && c <= 'z' && m_keyboardViewController &&
            m_keyboardViewController->getShift())
            c = static_cast<char>(c - 32);
        entry->Append(c);
        UpdateOkButton();
    });
    connect(field, &CustomTextField::backspacePressed, this, [this, entry] {
        entry->RemoveLast();
        UpdateOkButton();
    });
}

// Prefers the field that reports beFocued, then the field Qt has focused, then the first entry;
// null only when there are no entries.
PinEntry* ExpandableViewController::FocusedEntry() {
    for (auto& entry : m_entries)
        if (entry->Field()->beFocued()) return entry.get();
    for (auto& entry : m_entries)
        if (entry->Field() == focusWidget()) return entry.get();
    return m_entries.empty() ? nullptr : m_entries.front().get();
}

void ExpandableViewController::passValue(char c) {
    if (PinEntry* entry = FocusedEntry()) entry->Append(c);
    // Called even when there is no entry to edit.
    UpdateOkButton();
}

void ExpandableViewController::backspaceLastInput() {
    if (PinEntry* entry = FocusedEntry()) entry->RemoveLast();
    UpdateOkButton();
}

void ExpandableViewController::ClearPins() {
    for (auto& entry : m_entries) entry->Clear();
}

bool ExpandableViewController::AllPinsHaveMinimum() const {
    // With no entries this returns true.
    for (const auto& entry : m_entries)
        if (entry->Size() < kMinPinLength) return false;
    return true;
}

// ---- alerts ---------------------------------------------------------------------------

void ExpandableViewController::ShowAlert(const QString& message, bool locked,
                                         std::function<void(bool)> done) {
    // Only one alert at a time: the previous one is removed without calling its done.
    HideAlert();
    auto* box = new QMessageBox(this);
    box->setObjectName(QStringLiteral("m_alert"));
    box->setWindowTitle(windowTitle());
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setIconPixmap(AlertIcon(locked));
    QPushButton* ok = box->addButton(setStringValueforKey(texts::kOk), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(ok);
    // Blocks only this dialog; open() returns at once and the result arrives through finished.
    box->setWindowModality(Qt::WindowModal);
    connect(box, &QMessageBox::finished, this, [this, box, ok, done = std::move(done)] {
        // Any ending other than a click on OK counts as not acknowledged.
        const bool acknowledged = box->clickedButton() == ok;
        if (m_alert == box) m_alert = nullptr;
        box->deleteLater();
        if (done) done(acknowledged);
    });
    m_alert = box;
    box->open();
}

void ExpandableViewController::HideAlert() {
    if (!m_alert) return;
    QMessageBox* box = m_alert;
    m_alert = nullptr;
    // Removing the finished handler means done is never called for a box hidden here.
    box->disconnect(this);
    box->hide();
    box->deleteLater();
}

}  // namespace rodezoz
