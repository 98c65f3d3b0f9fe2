#include "app/IndicatorLook.h"

#include <QtMath>

#include <cmath>

namespace tolvane::indicator {

namespace {

QColor at(QColor color, qreal opacity)
{
    color.setAlphaF(float(color.alphaF() * opacity));
    return color;
}

QColor srgb(qreal r, qreal g, qreal b, qreal opacity) { return QColor::fromRgbF(float(r), float(g), float(b), float(opacity)); }

QColor mix(const QColor& a, const QColor& b, qreal t)
{
    const auto lerp = [t](float x, float y) { return float(x + (y - x) * t); };
    return QColor::fromRgbF(lerp(a.redF(), b.redF()), lerp(a.greenF(), b.greenF()), lerp(a.blueF(), b.blueF()),
                            lerp(a.alphaF(), b.alphaF()));
}

const QColor systemBlue = QColor(0, 122, 255);
const QColor systemOrange = QColor(255, 149, 0);
const QColor systemGreen = QColor(52, 199, 89);

} // namespace

CardPalette recordingCardPalette(const Modes& modes)
{
    const qreal width = modes.any() ? 2 : 1;
    if (modes.perplexity && modes.handsFree)
        return {srgb(0.2, 0.6, 0.7, 0.4), srgb(0.2, 0.5, 0.6, 0.6), srgb(0.2, 0.7, 0.8, 0.7), width};
    if (modes.perplexity)
        return {at(perplexityColor, 0.3), at(perplexityColor, 0.5), at(perplexityColor, 0.6), width};
    if (modes.handsFree && modes.transcribeOnly)
        return {srgb(0.3, 0.4, 0.6, 0.4), srgb(0.5, 0.4, 0.3, 0.6), srgb(0.6, 0.4, 0.7, 0.7), width};
    if (modes.handsFree)
        return {at(systemBlue, 0.3), at(systemBlue, 0.5), at(systemBlue, 0.6), width};
    if (modes.transcribeOnly)
        return {at(systemOrange, 0.3), at(systemOrange, 0.5), at(systemOrange, 0.6), width};
    return plainCardPalette();
}

CardPalette plainCardPalette()
{
    return {at(Qt::black, 0.3), at(Qt::black, 0.5), at(Qt::white, 0.2), 1};
}

CardPalette blend(const CardPalette& a, const CardPalette& b, qreal t)
{
    return {mix(a.gradientTop, b.gradientTop, t), mix(a.gradientBottom, b.gradientBottom, t), mix(a.border, b.border, t),
            a.borderWidth + (b.borderWidth - a.borderWidth) * t};
}

QVector<Badge> modeBadges(const Modes& modes, const QString& keyName)
{
    QVector<Badge> badges;
    if (modes.perplexity)
        badges.push_back({QStringLiteral("Perplexity"), perplexityColor});
    if (modes.handsFree)
        badges.push_back({QStringLiteral("Press %1 to stop").arg(keyName), at(systemBlue, 0.9)});
    if (modes.transcribeOnly)
        badges.push_back({QStringLiteral("Transcribe Only"), systemOrange});
    return badges;
}

QString recordingTitle(bool handsFree)
{
    return handsFree ? QStringLiteral("Recording (Hands-Free)") : QStringLiteral("Recording");
}

QColor levelDotColor(float level)
{
    if (level < 0.1f)
        return at(Qt::white, 0.4);
    return at(systemGreen, std::min(1.0, 0.6 + 0.4 * double(level)));
}

qreal levelDotLift(float level, int index)
{
    const float effective = std::max(0.0f, level - 0.03f * float(index));
    qreal lift = 30 * std::pow(double(effective), 0.7);
    if (effective < 0.08f)
        lift += 2.5;
    return lift;
}

qreal spinnerDotOpacity(int index, double rotation)
{
    return 0.3 + 0.7 * (std::fmod(45.0 * index + rotation, 360.0) / 360.0);
}

qreal easeInOut(qreal t)
{
    t = std::clamp(t, 0.0, 1.0);
    return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2;
}

bool Spring::step(qreal seconds)
{
    // Damped harmonic oscillator: stiffness from the response (period), damping from its fraction.
    const qreal omega = 2 * M_PI / m_response;
    const qreal stiffness = omega * omega;
    const qreal damping = 2 * m_damping * omega;
    constexpr qreal slice = 1.0 / 240;
    for (qreal left = seconds; left > 0; left -= slice) {
        const qreal dt = std::min(slice, left);
        const qreal acceleration = -stiffness * (m_value - m_target) - damping * m_velocity;
        m_velocity += acceleration * dt;
        m_value += m_velocity * dt;
    }
    if (isSettled())
        jumpTo(m_target);
    return !isSettled();
}

bool Spring::isSettled() const { return std::abs(m_value - m_target) < 0.01 && std::abs(m_velocity) < 0.05; }

} // namespace tolvane::indicator
