#include "app/FloatingWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

namespace tolvane {

FloatingWindow::FloatingWindow(QSize size, bool clickThrough, QWidget* parent) : QWidget(parent)
{
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                            | Qt::WindowDoesNotAcceptFocus | Qt::NoDropShadowWindowHint
                            | Qt::X11BypassWindowManagerHint;
    if (clickThrough)
        flags |= Qt::WindowTransparentForInput;
    setWindowFlags(flags);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_X11DoNotAcceptFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents, clickThrough);
    setFocusPolicy(Qt::NoFocus);
    resize(size);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void FloatingWindow::setContent(QWidget* content)
{
    content->setParent(this);
    layout()->addWidget(content);
}

void FloatingWindow::placeAtBottomCentre(int bottomMargin)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return; // stays where it is
    const QRect visible = screen->availableGeometry();
    move(visible.left() + visible.width() / 2 - width() / 2, visible.top() + visible.height() - bottomMargin - height());
}

void FloatingWindow::orderFront()
{
    show();
    raise();
}

} // namespace tolvane
