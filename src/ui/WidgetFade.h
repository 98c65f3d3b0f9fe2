#pragma once

#include <QObject>
#include <QPointer>

class QGraphicsOpacityEffect;
class QVariantAnimation;
class QWidget;

namespace tolvane {

// Shows and hides a widget with a short fade of its opacity. The opacity effect lives only while
// a fade runs: a fully shown widget paints directly again (an effect renders it through a pixmap).
// A widget whose parent is not on screen (a view's first layout) changes at once; a show() during
// a fade-out, or a hide() during a fade-in, turns the fade around from where it stands.
class WidgetFade : public QObject {
    Q_OBJECT
public:
    static constexpr int milliseconds = 200;

    // The fade of `widget`, made on first use and owned by it.
    static WidgetFade& of(QWidget* widget);

    void show() { fadeTo(1); }
    void hide() { fadeTo(0); }
    // Hidden now, a fade-in that runs included (for a line that another takes the place of).
    void hideAtOnce();
    // 0 while hidden, 1 while shown, in between during a fade.
    double opacity() const;

private:
    explicit WidgetFade(QWidget* widget);
    void fadeTo(double target);
    void finish();

    QWidget* m_widget;
    QVariantAnimation* m_animation;
    QPointer<QGraphicsOpacityEffect> m_effect; // only during a fade
    double m_target = 1;
};

} // namespace tolvane
