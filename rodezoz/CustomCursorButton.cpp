/*
 * Keeps a normal and a hover icon and swaps the button's icon as the mouse enters and leaves, each
 * swap skipped when that icon is null.
 */
#include "rodezoz/CustomCursorButton.h"

#include <QEnterEvent>

namespace rodezoz {

CustomCursorButton::CustomCursorButton(QWidget* parent) : QPushButton(parent) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    // Not an auto-default button, so Return in the dialog is never taken by a key.
    setAutoDefault(false);
}

void CustomCursorButton::setNormalImage(const QIcon& normal, const QIcon& hover) {
    _normalImage = normal;
    _hoverImage = hover;
    setIcon(_normalImage);
}

void CustomCursorButton::enterEvent(QEnterEvent* event) {
    if (!_hoverImage.isNull()) setIcon(_hoverImage);
    QPushButton::enterEvent(event);
}

void CustomCursorButton::leaveEvent(QEvent* event) {
    if (!_normalImage.isNull()) setIcon(_normalImage);
    QPushButton::leaveEvent(event);
}

}  // namespace rodezoz
