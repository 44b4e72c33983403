/*
 * Turns the QLineEdit into a display that only reports input: key presses become characterTyped or
 * backspacePressed signals, every other edit path is refused, and the dialog redraws the field
 * through ShowLength. Any caret move or selection is undone by KeepCaretAtEnd unless setDelete
 * armed a one-time pass, and m_bFocused tracks which field is being edited across alerts.
 */
#include "rodezoz/CustomTextField.h"

#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMouseEvent>

#include "rodezoz/PinRules.h"

namespace rodezoz {

CustomTextField::CustomTextField(QWidget* parent) : QLineEdit(parent) {
    setEchoMode(QLineEdit::Password);
    setAcceptDrops(false);
    setDragEnabled(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    setContextMenuPolicy(Qt::NoContextMenu);
    // Both signals also fire for mouse clicks and drags, so the caret is pulled back to the end
    // whatever moved it.
    connect(this, &QLineEdit::cursorPositionChanged, this, [this] { KeepCaretAtEnd(); });
    connect(this, &QLineEdit::selectionChanged, this, [this] { KeepCaretAtEnd(); });
}

void CustomTextField::setDelete() { m_bDelete = true; }

void CustomTextField::ShowLength(size_t length) {
    // Only the count is shown: the text is filler, never a PIN character.
    setText(QString(static_cast<int>(length), QLatin1Char('*')));
    KeepCaretAtEnd();
}

void CustomTextField::KeepCaretAtEnd() {
    // The pass is used up by the first change after setDelete, so the change after that is
    // corrected again.
    if (m_bDelete) {
        m_bDelete = false;
        return;
    }
    const int end = text().size();
    if (hasSelectedText()) deselect();
    if (cursorPosition() != end) setCursorPosition(end);
}

void CustomTextField::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        // Ignored keys propagate to the parent widget, so Tab, Return, Enter and Escape reach the
        // dialog.
        case Qt::Key_Tab:
        case Qt::Key_Backtab:
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->ignore();  // the dialog's keys
            return;
        case Qt::Key_Backspace:
            emit backspacePressed();
            event->accept();
            return;
        default:
            break;
    }
    const QString text = event->text();
    // Ctrl and Meta chords are dropped so shortcuts such as Ctrl+V never add a character; only
    // one-character texts that pass IsPinCharacter are reported.
    const bool plain = !(event->modifiers() & (Qt::ControlModifier | Qt::MetaModifier));
    if (plain && text.size() == 1 && IsPinCharacter(text.at(0).unicode()))
        emit characterTyped(static_cast<char>(text.at(0).unicode()));
    event->accept();  // nothing else edits the field
}

// Input-method text is refused here as well as switched off in the constructor, so composed
// characters never arrive.
void CustomTextField::inputMethodEvent(QInputMethodEvent* event) { event->ignore(); }

void CustomTextField::contextMenuEvent(QContextMenuEvent* event) { event->ignore(); }

void CustomTextField::mouseDoubleClickEvent(QMouseEvent* event) {
    event->accept();  // no word selection
    KeepCaretAtEnd();
}

void CustomTextField::focusInEvent(QFocusEvent* event) {
    // The base handler runs first and the caret is moved afterwards, so the end position wins over
    // Qt's own focus-in caret placement.
    QLineEdit::focusInEvent(event);
    m_bFocused = true;
    KeepCaretAtEnd();
}

void CustomTextField::focusOutEvent(QFocusEvent* event) {
    // Another window taking the focus (an alert) does not end the editing of this field.
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason)
        m_bFocused = false;
    QLineEdit::focusOutEvent(event);
}

}  // namespace rodezoz
