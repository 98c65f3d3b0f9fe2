#pragma once

#include <QColor>
#include <QFont>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QString>

class QVBoxLayout;

namespace tolvane::settingsui {

// The colours the settings window names.
inline const QColor green{40, 167, 69};
inline const QColor red{220, 53, 69};
inline const QColor orange{230, 126, 0};
inline const QColor blue{0, 110, 230};
inline const QColor purple{150, 70, 210};

QColor secondaryTextColor(const QPalette& palette);

// Type styles relative to the application font.
QFont headlineFont();
QFont subheadlineFont();
QFont captionFont();
QFont caption2Font();

QLabel* textLabel(const QString& text, const QFont& font, const QColor& color = {}, QWidget* parent = nullptr);
// A label that keeps a symbol of `size` pixels, drawn in `color`.
QLabel* symbolLabel(const QString& symbol, int size, const QColor& color, QWidget* parent = nullptr,
                    bool themed = false);
void setSymbol(QLabel* label, const QString& symbol, int size, const QColor& color, bool themed = false);
void setTextColor(QWidget* widget, const QColor& color);

// One titled group of a grouped form: an optional header above a rounded box of rows and an
// optional footer below it.
class FormSection : public QWidget {
    Q_OBJECT
public:
    explicit FormSection(const QString& header = {}, QWidget* parent = nullptr);

    void addRow(QWidget* row);
    void addRow(QLayout* row);
    void setFooter(const QString& text);
    QLabel* footer() const { return m_footer; }
    QLabel* header() const { return m_header; }

private:
    QLabel* m_header = nullptr;
    QFrame* m_box = nullptr;
    QVBoxLayout* m_rows = nullptr;
    QLabel* m_footer = nullptr;
};

// A scrolling column of sections: the body of every tab.
class SettingsForm : public QScrollArea {
    Q_OBJECT
public:
    explicit SettingsForm(QWidget* parent = nullptr);

    FormSection* addSection(const QString& header = {});
    void finish(); // pushes the sections to the top

private:
    QVBoxLayout* m_sections = nullptr;
};

// A row of a form with a label on the left and `control` on the right.
QWidget* labelledRow(const QString& label, QWidget* control);

// Small rows shared by several tabs.
QWidget* featureRow(const QString& symbol, const QString& text);
QWidget* privacyInfoRow(const QString& symbol, const QString& text, const QColor& color);
QWidget* personalizationExample(const QString& symbol, const QString& text);
QWidget* shortcutRow(const QString& key, const QString& description);
// A symbol and a text side by side in one colour, for status lines that change.
class StatusLine : public QWidget {
    Q_OBJECT
public:
    explicit StatusLine(QWidget* parent = nullptr);
    // The text takes `textColor` when given, else the symbol's colour.
    void setStatus(const QString& symbol, const QString& text, const QColor& color, const QColor& textColor = {});
    QString text() const;
    QString symbol() const { return m_symbolName; }

private:
    QLabel* m_symbol;
    QLabel* m_text;
    QString m_symbolName;
};

// A plain button showing a label on the left and a value on the right.
class ValueButton : public QPushButton {
    Q_OBJECT
public:
    ValueButton(const QString& label, QWidget* parent = nullptr);
    void setValue(const QString& value, const QColor& color);
    QString label() const { return m_label->text(); }
    QString value() const { return m_value->text(); }

private:
    QLabel* m_label;
    QLabel* m_value;
};

} // namespace tolvane::settingsui
