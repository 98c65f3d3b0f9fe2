#include "ui/WidgetFade.h"

#include <QGraphicsOpacityEffect>
#include <QVariantAnimation>
#include <QWidget>

namespace tolvane {

WidgetFade& WidgetFade::of(QWidget* widget)
{
    if (auto* existing = widget->findChild<WidgetFade*>(QString(), Qt::FindDirectChildrenOnly))
        return *existing;
    return *new WidgetFade(widget); // owned by the widget
}

WidgetFade::WidgetFade(QWidget* widget) : QObject(widget), m_widget(widget), m_animation(new QVariantAnimation(this))
{
    m_animation->setDuration(milliseconds);
    m_animation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        if (m_effect)
            m_effect->setOpacity(value.toDouble());
    });
    connect(m_animation, &QVariantAnimation::finished, this, &WidgetFade::finish);
}

double WidgetFade::opacity() const
{
    if (m_widget->isHidden())
        return 0;
    return m_effect ? m_effect->opacity() : 1;
}

void WidgetFade::fadeTo(double target)
{
    m_target = target;
    const double from = opacity();
    const bool onScreen = m_widget->parentWidget() && m_widget->parentWidget()->isVisible();
    if (!onScreen || from == target) {
        m_animation->stop();
        finish();
        return;
    }
    if (!m_effect) {
        m_effect = new QGraphicsOpacityEffect(m_widget);
        m_effect->setOpacity(from);
        m_widget->setGraphicsEffect(m_effect); // owned by the widget
    }
    m_widget->show();
    m_animation->stop();
    m_animation->setStartValue(from);
    m_animation->setEndValue(target);
    m_animation->start();
}

void WidgetFade::hideAtOnce()
{
    m_target = 0;
    m_animation->stop();
    finish();
}

void WidgetFade::finish()
{
    m_widget->setVisible(m_target > 0);
    if (m_effect)
        m_widget->setGraphicsEffect(nullptr); // deletes the effect
}

} // namespace tolvane
