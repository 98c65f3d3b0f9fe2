#pragma once

#include "app/IndicatorLook.h"
#include "dictation/RecordingState.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <array>
#include <functional>

namespace tolvane {

class RecordingViewModel;

// The card that shows what the dictation controller is doing: level dots while recording,
// a spinner while processing, the error with a Dismiss button. Everything shown is read from
// the controller. Repaints at 60 fps only while something moves, and not at all when hidden.
class RecordingIndicatorView : public QWidget {
    Q_OBJECT
public:
    RecordingIndicatorView(RecordingViewModel& viewModel, std::function<QString()> dictationKeyName,
                           QWidget* parent = nullptr);

    // The card's rectangle in this widget (empty when idle).
    QRectF cardRect() const;
    QRectF dismissButtonRect() const;
    // The size a window needs to show the current card with its shadow; never below the
    // window's standard 320 x 180.
    QSize preferredWindowSize() const;
    bool isAnimating() const { return m_frameTimer.isActive(); }

signals:
    void preferredWindowSizeChanged(QSize size);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Transition {
        qreal from = 0;
        qreal elapsed = 1; // seconds since start
        qreal duration = 1;
        qreal progress() const { return indicator::easeInOut(elapsed / duration); }
        bool running() const { return elapsed < duration; }
    };

    void stateChanged();
    void levelChanged(float level);
    void modesChanged();
    void processingMessageChanged();
    void advanceFrame();
    void updateAnimationTimer();
    bool needsFrames() const;
    void updateCardGeometry();

    QSizeF recordingCardSize() const;
    QSizeF processingCardSize() const;
    QSizeF errorCardSize() const;
    QRectF errorMessageRect(qreal cardWidth) const;

    void paintCardBackground(QPainter& painter, const QRectF& card, qreal radius, const indicator::CardPalette& palette,
                             const QColor& material) const;
    void paintShadow(QPainter& painter, const QRectF& card, qreal radius) const;
    void paintRecordingCard(QPainter& painter, const QRectF& card);
    void paintProcessingCard(QPainter& painter, const QRectF& card);
    void paintErrorCard(QPainter& painter, const QRectF& card);

    QPointer<RecordingViewModel> m_viewModel;
    std::function<QString()> m_dictationKeyName;
    RecordingState::Kind m_state = RecordingState::Kind::idle;
    QString m_errorMessage;

    float m_level = 0;
    std::array<indicator::Spring, 5> m_dotLifts;
    indicator::Modes m_modes;
    indicator::CardPalette m_shownPalette;
    indicator::CardPalette m_fromPalette;
    Transition m_paletteTransition;
    QString m_message;
    QString m_previousMessage;
    Transition m_messageTransition;
    double m_rotation = 0;

    QTimer m_frameTimer;
    QElapsedTimer m_frameClock;
    QSize m_preferredSize;
    // The blurred shadow is made once per card size.
    mutable QImage m_shadow;
    mutable QSize m_shadowFor;
    mutable qreal m_shadowRadius = 0;
};

} // namespace tolvane
