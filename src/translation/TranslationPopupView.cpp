#include "translation/TranslationPopupView.h"

#include "translation/RTLAwareTextEditor.h"
#include "translation/TranslationViewModel.h"
#include "ui/SymbolIcon.h"
#include "ui/SystemColors.h"

#include <QCloseEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace tolvane {
namespace {

// One frame of the small indeterminate spinner shown while a request runs.
QIcon spinnerFrame(const QColor& color, int step)
{
    QPixmap pixmap(24, 24);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawArc(QRectF(3, 3, 18, 18), -step * 30 * 16, 270 * 16);
    return QIcon(pixmap);
}

} // namespace

TranslationPopupView::TranslationPopupView(TranslationViewModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(model)
    , m_editor(new RTLAwareTextEditor(this))
    , m_counter(new QLabel(this))
    , m_errorRow(new QFrame(this))
    , m_errorIcon(new QLabel(m_errorRow))
    , m_errorLabel(new QLabel(m_errorRow))
    , m_errorDismiss(new QToolButton(m_errorRow))
    , m_clearButton(new QPushButton(tr("Clear"), this))
    , m_cancelButton(new QPushButton(tr("Cancel"), this))
    , m_translateButton(new QPushButton(tr("Translate"), this))
    , m_spinnerTimer(new QTimer(this))
{
    setWindowTitle(QStringLiteral("Tolvane"));
    setFixedSize(450, 280);
    setAutoFillBackground(true);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);

    m_editor->setObjectName(QStringLiteral("translationEditor"));
    m_editor->setAccessibleName(tr("Text to translate"));
    m_editor->setText(model.inputText());
    layout->addWidget(m_editor, 1);

    m_counter->setObjectName(QStringLiteral("counter"));
    m_counter->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_counter, 0, Qt::AlignHCenter);

    m_errorRow->setObjectName(QStringLiteral("errorRow"));
    auto* errorLayout = new QHBoxLayout(m_errorRow);
    errorLayout->setContentsMargins(12, 8, 12, 8);
    errorLayout->setSpacing(8);
    m_errorLabel->setWordWrap(true);
    m_errorLabel->setObjectName(QStringLiteral("errorLabel"));
    m_errorLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_errorDismiss->setAutoRaise(true);
    m_errorDismiss->setToolTip(tr("Dismiss"));
    m_errorDismiss->setAccessibleName(tr("Dismiss error"));
    errorLayout->addWidget(m_errorIcon, 0, Qt::AlignTop);
    errorLayout->addWidget(m_errorLabel, 1);
    errorLayout->addWidget(m_errorDismiss, 0, Qt::AlignTop);
    layout->addWidget(m_errorRow);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    for (QPushButton* button : {m_clearButton, m_cancelButton, m_translateButton}) {
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        button->setAutoDefault(false);
        buttons->addWidget(button, 1);
    }
    m_translateButton->setObjectName(QStringLiteral("translateButton"));
    layout->addLayout(buttons);

    // Ctrl stands for the Command key of these shortcuts; Ctrl+Backspace alone would be the
    // editor's delete-word.
    m_clearButton->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Backspace));
    m_clearButton->setToolTip(tr("Clear the text (Ctrl+Shift+Backspace)"));
    m_cancelButton->setShortcut(QKeySequence(Qt::Key_Escape));
    m_cancelButton->setToolTip(tr("Close without translating (Esc)"));
    m_translateButton->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    m_translateButton->setToolTip(tr("Translate and copy (Return or Ctrl+Return)"));

    setTabOrder(m_editor, m_errorDismiss);
    setTabOrder(m_errorDismiss, m_clearButton);
    setTabOrder(m_clearButton, m_cancelButton);
    setTabOrder(m_cancelButton, m_translateButton);

    connect(m_editor, &RTLAwareTextEditor::textEdited, &m_model, &TranslationViewModel::setInputText);
    connect(m_editor, &RTLAwareTextEditor::sendRequested, this, &TranslationPopupView::startTranslation);
    connect(m_translateButton, &QPushButton::clicked, this, &TranslationPopupView::startTranslation);
    connect(m_clearButton, &QPushButton::clicked, this, [this] {
        m_model.setInputText(QString());
        m_model.setErrorMessage(std::nullopt);
    });
    connect(m_cancelButton, &QPushButton::clicked, this, &TranslationPopupView::dismissed);
    connect(m_errorDismiss, &QToolButton::clicked, this, [this] { m_model.setErrorMessage(std::nullopt); });
    connect(&m_model, &TranslationViewModel::inputTextChanged, this, [this](const QString& text) {
        m_editor->setText(text);
        refresh();
    });
    connect(&m_model, &TranslationViewModel::isTranslatingChanged, this, &TranslationPopupView::refresh);
    connect(&m_model, &TranslationViewModel::errorMessageChanged, this, &TranslationPopupView::refresh);
    m_spinnerTimer->setInterval(80);
    connect(m_spinnerTimer, &QTimer::timeout, this, [this] {
        ++m_spinnerStep;
        m_translateButton->setIcon(spinnerFrame(m_translateButton->palette().color(QPalette::ButtonText), m_spinnerStep));
    });

    applyStyle();
    refresh();
}

void TranslationPopupView::startTranslation()
{
    m_model.translate(); // runs on; its outcome arrives through the model's properties
}

void TranslationPopupView::refresh()
{
    m_counter->setText(tr("%1 chars · %2 words").arg(m_model.characterCount()).arg(m_model.wordCount()));
    m_clearButton->setEnabled(!m_model.inputText().isEmpty());
    m_translateButton->setEnabled(m_model.canTranslate());

    const auto& error = m_model.errorMessage();
    m_errorLabel->setText(error.value_or(QString()));
    m_errorRow->setVisible(error.has_value());

    if (m_model.isTranslating()) {
        m_translateButton->setText(tr("Translating..."));
        if (!m_spinnerTimer->isActive()) {
            m_spinnerTimer->start();
            m_translateButton->setIcon(spinnerFrame(m_translateButton->palette().color(QPalette::ButtonText), 0));
        }
    } else {
        m_spinnerTimer->stop();
        m_translateButton->setIcon(QIcon());
        m_translateButton->setText(tr("Translate"));
    }
}

void TranslationPopupView::applyStyle()
{
    if (std::exchange(m_styling, true))
        return;
    const QPalette& p = palette();
    const QColor secondary = SystemColors::secondary(p);
    const QColor red = SystemColors::red(p);
    m_editor->setStyleSheet(QStringLiteral("QTextEdit { background: %1; color: %2; border: 1px solid %3;"
                                           " border-radius: 8px; padding: 4px; }")
                                .arg(SystemColors::css(p.color(QPalette::Base)), SystemColors::css(p.color(QPalette::Text)),
                                     SystemColors::css(SystemColors::withAlpha(secondary, 0.3))));
    m_counter->setStyleSheet(QStringLiteral("QLabel { font-size: 10px; color: %1; background: %2; border-radius: 4px;"
                                            " padding: 2px 8px; }")
                                 .arg(SystemColors::css(secondary),
                                      SystemColors::css(SystemColors::withAlpha(secondary, 0.08))));
    m_errorRow->setStyleSheet(QStringLiteral("QFrame#errorRow { background: %1; border-radius: 6px; }"
                                             " QLabel#errorLabel { color: %2; font-size: 11px; }"
                                             " QToolButton { border: none; background: transparent; }")
                                  .arg(SystemColors::css(SystemColors::withAlpha(red, 0.1)), SystemColors::css(red)));
    // At most two lines of message.
    QFont caption = m_errorLabel->font();
    caption.setPixelSize(11);
    m_errorLabel->setMaximumHeight(QFontMetrics(caption).lineSpacing() * 2 + 2);
    m_errorIcon->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), red, 14,
                                              devicePixelRatioF()));
    m_errorDismiss->setIcon(SymbolIcon::drawn(QStringLiteral("xmark.circle.fill"), secondary));
    m_errorDismiss->setIconSize(QSize(14, 14));
    const QColor accent = p.color(QPalette::Highlight);
    m_translateButton->setStyleSheet(
        QStringLiteral("QPushButton#translateButton { background: %1; color: %2; border: none; border-radius: 6px;"
                       " padding: 5px 10px; font-weight: 600; }"
                       " QPushButton#translateButton:focus { border: 2px solid %3; }"
                       " QPushButton#translateButton:disabled { background: %4; color: %5; }")
            .arg(SystemColors::css(accent), SystemColors::css(p.color(QPalette::HighlightedText)),
                 SystemColors::css(p.color(QPalette::Text)), SystemColors::css(SystemColors::withAlpha(accent, 0.35)),
                 SystemColors::css(SystemColors::withAlpha(p.color(QPalette::HighlightedText), 0.7))));
    m_styling = false;
}

void TranslationPopupView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
}

void TranslationPopupView::closeEvent(QCloseEvent* event)
{
    QWidget::closeEvent(event);
    emit closed();
}

} // namespace tolvane
