#pragma once

#include <QWidget>

namespace tolvane {

// A borderless, transparent, always-on-top window that never takes the keyboard focus from
// the user's application and shows on every workspace. `clickThrough` windows also let the
// mouse pass to what lies below.
class FloatingWindow : public QWidget {
    Q_OBJECT
public:
    explicit FloatingWindow(QSize size, bool clickThrough = false, QWidget* parent = nullptr);

    // Holds `content` over the whole window.
    void setContent(QWidget* content);

    // Bottom centre of the primary screen's available area, `bottomMargin` above its bottom edge.
    void placeAtBottomCentre(int bottomMargin);
    // Shows the window without activating it.
    void orderFront();
};

} // namespace tolvane
