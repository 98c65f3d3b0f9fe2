#include "settings/SettingsForm.h"

#include "settings/SettingsSymbols.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tolvane::settingsui {

namespace {

QFont scaledFont(double factor, QFont::Weight weight = QFont::Normal)
{
    QFont font;
    font.setPointSizeF(font.pointSizeF() * factor);
    font.setWeight(weight);
    return font;
}

} // namespace

QColor secondaryTextColor(const QPalette& palette)
{
    QColor text = palette.color(QPalette::WindowText);
    const QColor window = palette.color(QPalette::Window);
    // Half-way between text and background reads as secondary on light and dark themes.
    return QColor((text.red() + window.red()) / 2, (text.green() + window.green()) / 2,
                  (text.blue() + window.blue()) / 2);
}

QFont headlineFont() { return scaledFont(1.1, QFont::DemiBold); }
QFont subheadlineFont() { return scaledFont(0.95); }
QFont captionFont() { return scaledFont(0.85); }
QFont caption2Font() { return scaledFont(0.8); }

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    if (color.isValid()) {
        palette.setColor(QPalette::WindowText, color);
        palette.setColor(QPalette::Text, color);
        palette.setColor(QPalette::ButtonText, color);
    } else {
        palette = QPalette();
    }
    widget->setPalette(palette);
}

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::NoTextInteraction);
    if (color.isValid())
        setTextColor(label, color);
    return label;
}

void setSymbol(QLabel* label, const QString& symbol, int size, const QColor& color, bool themed)
{
    label->setPixmap(symbolPixmap(symbol, size, color, label->devicePixelRatioF(),
                                  themed ? SymbolStyle::themed : SymbolStyle::tinted));
    label->setFixedSize(size + 4, size + 4);
    label->setAlignment(Qt::AlignCenter);
    label->setProperty("symbol", symbol);
}

QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent, bool themed)
{
    auto* label = new QLabel(parent);
    setSymbol(label, symbol, size, color, themed);
    return label;
}

// MARK: sections

FormSection::FormSection(const QString& header, QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header.isEmpty()) {
        m_header = textLabel(header, captionFont(), secondaryTextColor(palette()), this);
        QFont font = m_header->font();
        font.setWeight(QFont::DemiBold);
        m_header->setFont(font);
        m_header->setContentsMargins(10, 0, 0, 0);
        layout->addWidget(m_header);
    }
    m_box = new QFrame(this);
    m_box->setObjectName(QStringLiteral("formSectionBox"));
    m_box->setStyleSheet(QStringLiteral("QFrame#formSectionBox { background: palette(base); border: 1px solid "
                                        "palette(midlight); border-radius: 8px; }"));
    m_rows = new QVBoxLayout(m_box);
    m_rows->setContentsMargins(14, 10, 14, 10);
    m_rows->setSpacing(10);
    layout->addWidget(m_box);
    m_footer = textLabel(QString(), captionFont(), secondaryTextColor(palette()), this);
    m_footer->setContentsMargins(10, 0, 0, 0);
    m_footer->hide();
    layout->addWidget(m_footer);
}

void FormSection::addRow(QWidget* row) { m_rows->addWidget(row); }

void FormSection::addRow(QLayout* row) { m_rows->addLayout(row); }

void FormSection::setFooter(const QString& text)
{
    m_footer->setText(text);
    m_footer->setVisible(!text.isEmpty());
}

SettingsForm::SettingsForm(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget(this);
    body->setAutoFillBackground(false);
    m_sections = new QVBoxLayout(body);
    m_sections->setContentsMargins(24, 20, 24, 20);
    m_sections->setSpacing(18);
    setWidget(body);
    viewport()->setAutoFillBackground(false);
}

FormSection* SettingsForm::addSection(const QString& header)
{
    auto* section = new FormSection(header, widget());
    m_sections->addWidget(section);
    return section;
}

void SettingsForm::finish() { m_sections->addStretch(1); }

// MARK: rows

QWidget* labelledRow(const QString& label, QWidget* control)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* name = new QLabel(label, row);
    name->setBuddy(control);
    layout->addWidget(name);
    layout->addStretch(1);
    layout->addWidget(control);
    return row;
}

namespace {

QWidget* symbolTextRow(const QString& symbol, int symbolSize, const QColor& symbolColor, const QString& text,
                       const QFont& font, const QColor& textColor, int spacing, bool themed)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    layout->addWidget(symbolLabel(symbol, symbolSize, symbolColor, row, themed), 0, Qt::AlignTop);
    layout->addWidget(textLabel(text, font, textColor, row), 1);
    return row;
}

QColor accentColor() { return QPalette().color(QPalette::Highlight); }

} // namespace

QWidget* featureRow(const QString& symbol, const QString& text)
{
    return symbolTextRow(symbol, 12, accentColor(), text, subheadlineFont(), secondaryTextColor(QPalette()), 8, true);
}

QWidget* privacyInfoRow(const QString& symbol, const QString& text, const QColor& color)
{
    return symbolTextRow(symbol, 14, color, text, subheadlineFont(), secondaryTextColor(QPalette()), 10, false);
}

QWidget* personalizationExample(const QString& symbol, const QString& text)
{
    QFont font = captionFont();
    font.setItalic(true);
    return symbolTextRow(symbol, 12, accentColor(), text, font, secondaryTextColor(QPalette()), 8, true);
}

QWidget* shortcutRow(const QString& key, const QString& description)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    QFont keyFont = captionFont();
    keyFont.setFamily(QStringLiteral("monospace"));
    keyFont.setStyleHint(QFont::Monospace);
    keyFont.setWeight(QFont::DemiBold);
    auto* keyLabel = textLabel(key, keyFont, {}, row);
    keyLabel->setWordWrap(false);
    keyLabel->setObjectName(QStringLiteral("shortcutKey"));
    keyLabel->setStyleSheet(QStringLiteral("QLabel#shortcutKey { background: rgba(128, 128, 128, 51); "
                                           "border-radius: 4px; padding: 4px 8px; }"));
    layout->addWidget(keyLabel, 0, Qt::AlignTop);
    layout->addWidget(textLabel(description, subheadlineFont(), secondaryTextColor(QPalette()), row), 1,
                      Qt::AlignTop);
    return row;
}

StatusLine::StatusLine(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    m_symbol = new QLabel(this);
    m_text = textLabel(QString(), subheadlineFont(), {}, this);
    layout->addWidget(m_symbol, 0, Qt::AlignTop);
    layout->addWidget(m_text, 1);
}

void StatusLine::setStatus(const QString& symbol, const QString& text, const QColor& color, const QColor& textColor)
{
    m_symbolName = symbol;
    setSymbol(m_symbol, symbol, 14, color);
    m_text->setText(text);
    setTextColor(m_text, textColor.isValid() ? textColor : color);
}

QString StatusLine::text() const { return m_text->text(); }

ValueButton::ValueButton(const QString& label, QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(label);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(4, 2, 4, 2);
    m_label = new QLabel(label, this);
    m_value = new QLabel(this);
    m_label->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_value->setAttribute(Qt::WA_TransparentForMouseEvents);
    layout->addWidget(m_label);
    layout->addStretch(1);
    layout->addWidget(m_value);
    setMinimumHeight(m_label->sizeHint().height() + 8);
}

void ValueButton::setValue(const QString& value, const QColor& color)
{
    m_value->setText(value);
    setTextColor(m_value, color);
}

} // namespace tolvane::settingsui
