#include "settings/SettingsSidebar.h"

#include "settings/SettingsForm.h"
#include "settings/SettingsSymbols.h"

#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace tolvane {

namespace {

constexpr int itemOuterPadding = 8;  // around each item
constexpr int itemHorizontalPadding = 16;
constexpr int itemVerticalPadding = 10;
constexpr int symbolSize = 16;
constexpr int symbolFrame = 20;
constexpr int symbolTextSpacing = 12;

QFrame* divider(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setFixedHeight(1);
    QPalette palette = line->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::Mid));
    line->setPalette(palette);
    return line;
}

} // namespace

QPixmap applicationMark(int size, qreal devicePixelRatio)
{
    QPixmap pixmap(QSize(size, size) * devicePixelRatio);
    pixmap.setDevicePixelRatio(devicePixelRatio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient gradient(QPointF(0, 0), QPointF(size, size));
    gradient.setColorAt(0, settingsui::blue);
    gradient.setColorAt(1, settingsui::purple);

    // A speech bubble with a tail, and two caption lines cut out of it.
    const qreal s = size;
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(s * 0.06, s * 0.12, s * 0.88, s * 0.62), s * 0.16, s * 0.16);
    QPainterPath tail;
    tail.moveTo(s * 0.26, s * 0.70);
    tail.lineTo(s * 0.22, s * 0.92);
    tail.lineTo(s * 0.46, s * 0.72);
    tail.closeSubpath();
    QPainterPath lines;
    lines.addRoundedRect(QRectF(s * 0.20, s * 0.30, s * 0.42, s * 0.08), s * 0.04, s * 0.04);
    lines.addRoundedRect(QRectF(s * 0.66, s * 0.30, s * 0.14, s * 0.08), s * 0.04, s * 0.04);
    lines.addRoundedRect(QRectF(s * 0.20, s * 0.48, s * 0.22, s * 0.08), s * 0.04, s * 0.04);
    lines.addRoundedRect(QRectF(s * 0.46, s * 0.48, s * 0.34, s * 0.08), s * 0.04, s * 0.04);
    painter.fillPath(bubble.united(tail).subtracted(lines), gradient);
    return pixmap;
}

// MARK: item

SidebarItem::SidebarItem(SettingsTab tab, QWidget* parent) : QAbstractButton(parent), m_tab(tab)
{
    setText(settingsTabTitle(tab));
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(settingsTabTitle(tab));
    QFont font = settingsui::subheadlineFont();
    setFont(font);
}

void SidebarItem::setSelected(bool selected)
{
    if (m_selected == selected)
        return;
    m_selected = selected;
    update();
}

QRect SidebarItem::highlightRect() const
{
    return rect().adjusted(itemOuterPadding, 0, -itemOuterPadding, 0);
}

QRect SidebarItem::symbolRect() const
{
    const QRect background = highlightRect();
    const int left = background.left() + itemHorizontalPadding + (symbolFrame - symbolSize) / 2;
    return {left, background.center().y() - symbolSize / 2 + 1, symbolSize, symbolSize};
}

QSize SidebarItem::sizeHint() const
{
    const int textHeight = fontMetrics().height();
    return {200, std::max(textHeight, symbolSize) + 2 * itemVerticalPadding};
}

void SidebarItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRect background = highlightRect();
    if (m_selected) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(palette().color(QPalette::Highlight));
        painter.drawRoundedRect(background, 6, 6);
    } else if (underMouse() || hasFocus()) {
        painter.setPen(Qt::NoPen);
        QColor hover = palette().color(QPalette::Highlight);
        hover.setAlpha(30);
        painter.setBrush(hover);
        painter.drawRoundedRect(background, 6, 6);
    }
    const QColor symbolColor = m_selected ? QColor(Qt::white) : settingsui::secondaryTextColor(palette());
    const QColor textColor = m_selected ? QColor(Qt::white) : palette().color(QPalette::WindowText);

    const QRect symbolFrameRect(background.left() + itemHorizontalPadding, background.top(), symbolFrame,
                                background.height());
    // Selected items draw their symbol white on the accent; the others may use the theme's icon.
    const QPixmap symbol = settingsui::symbolPixmap(
        settingsTabSymbol(m_tab), symbolSize, symbolColor, devicePixelRatioF(),
        m_selected ? settingsui::SymbolStyle::tinted : settingsui::SymbolStyle::themed);
    painter.drawPixmap(symbolRect().topLeft(), symbol);
    painter.setPen(textColor);
    const QRect textRect(symbolFrameRect.right() + 1 + symbolTextSpacing, background.top(),
                         background.right() - symbolFrameRect.right() - symbolTextSpacing, background.height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text());
}

// MARK: sidebar

SettingsSidebar::SettingsSidebar(const QString& version, QWidget* parent) : QWidget(parent)
{
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, palette.color(QPalette::Base)); // the control background
    setPalette(palette);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(this);
    auto* headerLayout = new QVBoxLayout(header);
    headerLayout->setContentsMargins(0, 20, 0, 20);
    headerLayout->setSpacing(6);
    auto* mark = new QLabel(header);
    mark->setPixmap(applicationMark(48, devicePixelRatioF()));
    mark->setAlignment(Qt::AlignCenter);
    headerLayout->addWidget(mark);
    auto* name = settingsui::textLabel(QStringLiteral("Tolvane"), settingsui::headlineFont(), {}, header);
    name->setAlignment(Qt::AlignCenter);
    headerLayout->addWidget(name);
    auto* motto = settingsui::textLabel(QStringLiteral("Speak. Transcribe. Translate."), settingsui::captionFont(),
                                        settingsui::secondaryTextColor(palette), header);
    motto->setAlignment(Qt::AlignCenter);
    headerLayout->addWidget(motto);
    layout->addWidget(header);
    layout->addWidget(divider(this));

    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* list = new QWidget(scroll);
    auto* listLayout = new QVBoxLayout(list);
    listLayout->setContentsMargins(0, 8, 0, 8);
    listLayout->setSpacing(4);
    for (SettingsTab tab : allSettingsTabs) {
        auto* item = new SidebarItem(tab, list);
        connect(item, &QAbstractButton::clicked, this, [this, tab] { emit tabPressed(tab); });
        listLayout->addWidget(item);
        m_items.push_back(item);
    }
    listLayout->addStretch(1);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    list->setAutoFillBackground(false);
    layout->addWidget(scroll, 1);

    layout->addWidget(divider(this));
    auto* footer = settingsui::textLabel(QStringLiteral("Version ") + version, settingsui::caption2Font(),
                                         settingsui::secondaryTextColor(palette), this);
    footer->setObjectName(QStringLiteral("versionFooter"));
    footer->setAlignment(Qt::AlignCenter);
    footer->setContentsMargins(0, 8, 0, 8);
    layout->addWidget(footer);
}

void SettingsSidebar::setSelectedTab(SettingsTab tab)
{
    for (SidebarItem* item : m_items)
        item->setSelected(item->tab() == tab);
}

SidebarItem* SettingsSidebar::item(SettingsTab tab) const
{
    for (SidebarItem* item : m_items) {
        if (item->tab() == tab)
            return item;
    }
    return nullptr;
}

} // namespace tolvane
