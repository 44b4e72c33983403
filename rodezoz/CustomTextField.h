// The PIN entry field. It never holds the PIN: the owning dialog keeps the characters and
// has the field show one bullet per character. Typed characters and Backspace are reported
// to the dialog; the caret always stays at the end, so the only edits are appending and
// removing the last character. Paste, drag and drop, input methods and the context menu are
// off.
#pragma once

#include <QLineEdit>
#include <cstddef>

namespace rodezoz {

class CustomTextField : public QLineEdit {
    Q_OBJECT
public:
    explicit CustomTextField(QWidget* parent = nullptr);

    // The next caret or selection change is a deletion and is let through unchanged.
    void setDelete();
    // The field is the one being edited (it keeps this while another window, such as an
    // alert, has the focus).
    bool beFocued() const { return m_bFocused; }
    // Shows that many bullets, caret at the end.
    void ShowLength(size_t length);

signals:
    void characterTyped(char c);
    void backspacePressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void KeepCaretAtEnd();

    bool m_bFocused = false;
    bool m_bDelete = false;
};

}  // namespace rodezoz
