#pragma once

#include <QColor>
#include <QString>
#include <QVector>

namespace tolvane::indicator {

// The numbers behind the recording indicator's drawing, kept apart from painting so that
// each can be checked on its own.

inline const QColor perplexityColor = QColor::fromRgbF(0.2f, 0.8f, 0.8f, 1.0f);

struct Modes {
    bool handsFree = false;
    bool transcribeOnly = false;
    bool perplexity = false;
    bool any() const { return handsFree || transcribeOnly || perplexity; }
};

struct CardPalette {
    QColor gradientTop;
    QColor gradientBottom;
    QColor border;
    qreal borderWidth = 1;
};

// Gradient and border of the recording card for the active modes (first matching row wins).
CardPalette recordingCardPalette(const Modes& modes);
// The processing card always wears the plain colours.
CardPalette plainCardPalette();
// Blend of two palettes, `t` from 0 (a) to 1 (b).
CardPalette blend(const CardPalette& a, const CardPalette& b, qreal t);

struct Badge {
    QString label;
    QColor color;
};
// `keyName` is the dictation key as the keyboard names it ("Right Ctrl").
QVector<Badge> modeBadges(const Modes& modes, const QString& keyName);
QString recordingTitle(bool handsFree);

// Bouncing dots: colour and lift of dot `index` at `level`.
QColor levelDotColor(float level);
qreal levelDotLift(float level, int index);

// Spinner: opacity of dot `index` when the ring has turned `rotation` degrees.
qreal spinnerDotOpacity(int index, double rotation);

// Ease-in-ease-out progress for a linear `t` in 0..1.
qreal easeInOut(qreal t);

// A spring that follows its target (response and damping fraction as the indicator's dots use).
class Spring {
public:
    Spring(qreal response, qreal dampingFraction) : m_response(response), m_damping(dampingFraction) {}
    void setTarget(qreal target) { m_target = target; }
    void jumpTo(qreal value) { m_value = m_target = value; m_velocity = 0; }
    // Advances by `seconds`; true while still moving.
    bool step(qreal seconds);
    qreal value() const { return m_value; }
    bool isSettled() const;

private:
    qreal m_response;
    qreal m_damping;
    qreal m_value = 0;
    qreal m_target = 0;
    qreal m_velocity = 0;
};

} // namespace tolvane::indicator
