#include "history/HistoryItemRow.h"

#include "history/HistoryViewModel.h"
#include "history/RelativeAge.h"
#include "ui/SymbolIcon.h"
#include "ui/SystemColors.h"
#include "ui/WidgetFade.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tolvane {
namespace {

QLabel* iconLabel(QWidget* parent, int size)
{
    auto* label = new QLabel(parent);
    label->setFixedSize(size, size);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

// A 32 x 32 square button: the symbol in its colour on the same colour at low opacity. Painted
// directly: a style sheet per button makes a list of 100 rows take a second to build.
class ActionButton : public QToolButton {
public:
    ActionButton(QWidget* parent, const QString& tip) : QToolButton(parent)
    {
        setFixedSize(32, 32);
        setToolTip(tip);
        setAccessibleName(tip);
        setFocusPolicy(Qt::NoFocus); // the row itself takes the keys
        setCursor(Qt::PointingHandCursor);
    }

    void setSymbol(const QString& symbol, const QColor& color)
    {
        m_symbol = symbol;
        m_color = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(SystemColors::withAlpha(m_color, isDown() ? 0.25 : underMouse() ? 0.18 : 0.1));
        painter.drawRoundedRect(QRectF(rect()), 6, 6);
        SymbolIcon::paint(painter, m_symbol, m_color, QRectF(9, 9, 14, 14));
    }

private:
    QString m_symbol;
    QColor m_color;
};

void setTextColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
}

void setPixelSize(QLabel* label, int size)
{
    QFont font = label->font();
    font.setPixelSize(size);
    label->setFont(font);
}

} // namespace

HistoryItemRow::HistoryItemRow(HistoryItem item, QWidget* parent)
    : QFrame(parent)
    , m_item(std::move(item))
    , m_kindIcon(iconLabel(this, 40))
    , m_text(new QLabel(this))
    , m_clockIcon(iconLabel(this, 12))
    , m_age(new QLabel(this))
    , m_copied(new QWidget(this))
    , m_copiedIcon(iconLabel(m_copied, 12))
    , m_copiedText(new QLabel(tr("Copied"), m_copied))
    , m_actions(new QWidget(this))
    , m_copyButton(new ActionButton(m_actions, tr("Copy to clipboard")))
    , m_deleteButton(new ActionButton(m_actions, tr("Delete from history")))
    , m_feedbackTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("historyRow"));
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setCursor(Qt::PointingHandCursor);
    const QString shown = HistoryViewModel::shownText(m_item);
    setAccessibleName(shown);
    setToolTip(tr("Click or press Return to copy, Delete to remove"));

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 14, 20, 14);
    row->setSpacing(16);
    row->addWidget(m_kindIcon, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(6);
    m_text->setText(shown);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    QFont textFont = m_text->font();
    textFont.setPixelSize(14);
    m_text->setFont(textFont);
    m_text->setMaximumHeight(QFontMetrics(textFont).lineSpacing() * 2 + 2); // at most two lines
    m_text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    m_text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    column->addWidget(m_text);

    auto* meta = new QHBoxLayout;
    meta->setSpacing(8);
    auto metaPair = [&](QLabel* icon, QLabel* text) {
        auto* pair = new QHBoxLayout;
        pair->setSpacing(4);
        pair->addWidget(icon);
        pair->addWidget(text);
        meta->addLayout(pair);
    };
    metaPair(m_clockIcon, m_age);
    if (m_item.wasTranslated && m_item.targetLanguage) {
        m_globeIcon = iconLabel(this, 12);
        m_language = new QLabel(*m_item.targetLanguage, this);
        metaPair(m_globeIcon, m_language);
    }
    auto* copiedLayout = new QHBoxLayout(m_copied);
    copiedLayout->setContentsMargins(0, 0, 0, 0);
    copiedLayout->setSpacing(4);
    copiedLayout->addWidget(m_copiedIcon);
    copiedLayout->addWidget(m_copiedText);
    m_copied->setVisible(false);
    meta->addWidget(m_copied);
    meta->addStretch(1);
    column->addLayout(meta);
    row->addLayout(column, 1);

    auto* actions = new QHBoxLayout(m_actions);
    actions->setContentsMargins(0, 0, 0, 0);
    actions->setSpacing(12);
    actions->addWidget(m_copyButton);
    actions->addWidget(m_deleteButton);
    // Keeps its room while hidden, so the text does not reflow under the pointer.
    QSizePolicy keepRoom = m_actions->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_actions->setSizePolicy(keepRoom);
    row->addWidget(m_actions, 0, Qt::AlignVCenter);

    connect(m_copyButton, &QToolButton::clicked, this, &HistoryItemRow::performCopy);
    connect(m_deleteButton, &QToolButton::clicked, this, &HistoryItemRow::deleteRequested);
    m_feedbackTimer->setSingleShot(true);
    m_feedbackTimer->setInterval(copiedFeedbackMilliseconds);
    connect(m_feedbackTimer, &QTimer::timeout, this, [this] {
        m_showCopiedFeedback = false;
        WidgetFade::of(m_copied).hide();
    });

    for (QLabel* label : {m_age, m_language, m_copiedText})
        if (label)
            setPixelSize(label, 11);
    refreshAge();
    applyStyle();
    updateActions();
}

void HistoryItemRow::refreshAge() { m_age->setText(relativeAge(m_item.timestamp)); }

void HistoryItemRow::performCopy()
{
    emit copyRequested();
    m_showCopiedFeedback = true;
    WidgetFade::of(m_copied).show();
    m_feedbackTimer->start();
}

double HistoryItemRow::copiedOpacity() const { return WidgetFade::of(m_copied).opacity(); }

void HistoryItemRow::fadeBackground()
{
    const double target = m_isHovering ? 0.5 : hasFocus() ? 0.35 : 0.0;
    if (!m_backgroundFade) {
        m_backgroundFade = new QVariantAnimation(this);
        m_backgroundFade->setDuration(150);
        m_backgroundFade->setEasingCurve(QEasingCurve::InOutQuad);
        connect(m_backgroundFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_backgroundOpacity = value.toDouble();
            update();
        });
    }
    m_backgroundFade->stop();
    m_backgroundFade->setStartValue(m_backgroundOpacity);
    m_backgroundFade->setEndValue(target);
    m_backgroundFade->start();
    update(); // the focus ring changes at once
}

void HistoryItemRow::setHovering(bool hovering)
{
    if (hovering == m_isHovering)
        return;
    m_isHovering = hovering;
    updateActions();
    fadeBackground();
}

void HistoryItemRow::updateActions() { m_actions->setVisible(m_isHovering || hasFocus()); }

void HistoryItemRow::enterEvent(QEnterEvent* event)
{
    QFrame::enterEvent(event);
    setHovering(true);
}

void HistoryItemRow::leaveEvent(QEvent* event)
{
    QFrame::leaveEvent(event);
    setHovering(false);
}

void HistoryItemRow::focusInEvent(QFocusEvent* event)
{
    QFrame::focusInEvent(event);
    updateActions();
    fadeBackground();
}

void HistoryItemRow::focusOutEvent(QFocusEvent* event)
{
    QFrame::focusOutEvent(event);
    updateActions();
    fadeBackground();
}

void HistoryItemRow::mouseReleaseEvent(QMouseEvent* event)
{
    QFrame::mouseReleaseEvent(event);
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        performCopy();
}

void HistoryItemRow::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        performCopy();
        return;
    case Qt::Key_Delete:
        emit deleteRequested();
        return;
    default:
        QFrame::keyPressEvent(event);
    }
}

void HistoryItemRow::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_backgroundOpacity > 0)
        painter.fillRect(rect(), SystemColors::withAlpha(palette().color(QPalette::Button), m_backgroundOpacity));
    if (hasFocus()) {
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        painter.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
    }
    if (m_showsDivider) {
        painter.setPen(QPen(SystemColors::withAlpha(SystemColors::secondary(palette()), 0.3), 1));
        painter.drawLine(QPointF(60, height() - 0.5), QPointF(width(), height() - 0.5));
    }
    // The kind icon's tinted disc.
    const QColor tint = m_item.wasTranslated ? SystemColors::blue(palette()) : SystemColors::green(palette());
    painter.setPen(Qt::NoPen);
    painter.setBrush(SystemColors::withAlpha(tint, 0.12));
    painter.drawEllipse(QRectF(m_kindIcon->geometry()));
    QFrame::paintEvent(event);
}

void HistoryItemRow::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
}

void HistoryItemRow::setShowsDivider(bool shows)
{
    if (shows == m_showsDivider)
        return;
    m_showsDivider = shows;
    update();
}

void HistoryItemRow::applyStyle()
{
    if (std::exchange(m_styling, true))
        return;
    const QPalette& p = palette();
    const qreal ratio = devicePixelRatioF();
    const QColor blue = SystemColors::blue(p);
    const QColor green = SystemColors::green(p);
    const QColor red = SystemColors::red(p);
    const QColor secondary = SystemColors::secondary(p);

    m_kindIcon->setPixmap(m_item.wasTranslated
                              ? SymbolIcon::pixmap(QStringLiteral("arrow.right.arrow.left"), blue, 16, ratio)
                              : SymbolIcon::pixmap(QStringLiteral("mic.fill"), green, 16, ratio));
    setTextColor(m_text, p.color(QPalette::Text));
    m_clockIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("clock"), secondary, 10, ratio));
    setTextColor(m_age, secondary);
    if (m_language) {
        m_globeIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("globe"), blue, 10, ratio));
        setTextColor(m_language, blue);
    }
    m_copiedIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("checkmark.circle.fill"), green, 10, ratio));
    setTextColor(m_copiedText, green);
    static_cast<ActionButton*>(m_copyButton)->setSymbol(QStringLiteral("doc.on.doc.fill"), blue);
    static_cast<ActionButton*>(m_deleteButton)->setSymbol(QStringLiteral("trash.fill"), red);
    m_styling = false;
}

} // namespace tolvane
