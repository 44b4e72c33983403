// A soft-keyboard key: a hand cursor while the mouse is over it, and an optional hover image.
// Keys never take the keyboard focus, so the PIN field keeps it while the user clicks.
#pragma once

#include <QIcon>
#include <QPushButton>

namespace rodezoz {

class CustomCursorButton : public QPushButton {
    Q_OBJECT
public:
    explicit CustomCursorButton(QWidget* parent = nullptr);

    void setNormalImage(const QIcon& normal, const QIcon& hover);
    const QIcon& normalImage() const { return _normalImage; }
    const QIcon& hoverImage() const { return _hoverImage; }

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QIcon _normalImage;
    QIcon _hoverImage;
};

}  // namespace rodezoz
