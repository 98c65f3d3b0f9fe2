#include "history/UnsentRecordingsSection.h"

#include "core/NotificationHub.h"
#include "history/RelativeAge.h"
#include "ui/SymbolIcon.h"
#include "ui/SystemColors.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tolvane {
namespace {

constexpr int maximumListHeight = 190; // about two and a half rows; the rest scrolls
constexpr int statusMilliseconds = 4000;

QString lengthText(const std::optional<double>& seconds)
{
    if (!seconds)
        return UnsentRecordingRow::tr("length unknown");
    const int whole = int(std::lround(*seconds));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

void setPixelSize(QWidget* widget, int size, bool bold = false)
{
    QFont font = widget->font();
    font.setPixelSize(size);
    if (bold)
        font.setWeight(QFont::DemiBold);
    widget->setFont(font);
}

void setTextColor(QWidget* widget, const QColor& color)
{
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, color);
    widget->setPalette(palette);
}

} // namespace

UnsentRecordingRow::UnsentRecordingRow(UnsentRecording recording, QWidget* parent)
    : QFrame(parent)
    , m_recording(std::move(recording))
    , m_icon(new QLabel(this))
    , m_error(new QLabel(this))
    , m_details(new QLabel(this))
    , m_retry(new QPushButton(tr("Retry"), this))
    , m_delete(new QPushButton(tr("Delete"), this))
{
    setObjectName(QStringLiteral("unsentRow"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(12);
    m_icon->setFixedSize(28, 28);
    m_icon->setAlignment(Qt::AlignCenter);
    row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    setPixelSize(m_error, 13);
    m_error->setMaximumHeight(QFontMetrics(m_error->font()).lineSpacing() * 2 + 2);
    m_error->setText(m_recording.error.isEmpty() ? tr("Not transcribed") : m_recording.error);
    column->addWidget(m_error);
    setPixelSize(m_details, 11);
    column->addWidget(m_details);
    row->addLayout(column, 1);

    m_retry->setObjectName(QStringLiteral("retry"));
    m_retry->setToolTip(tr("Transcribe again with the current engine and copy the text"));
    m_delete->setObjectName(QStringLiteral("delete"));
    m_delete->setToolTip(tr("Delete this recording"));
    for (QPushButton* button : {m_retry, m_delete}) {
        button->setAutoDefault(false);
        button->setCursor(Qt::PointingHandCursor);
        setPixelSize(button, 11);
        row->addWidget(button, 0, Qt::AlignVCenter);
    }
    setAccessibleName(tr("Not transcribed: %1").arg(m_error->text()));
    connect(m_retry, &QPushButton::clicked, this, &UnsentRecordingRow::retryRequested);
    connect(m_delete, &QPushButton::clicked, this, &UnsentRecordingRow::deleteRequested);
    refreshDetails();
    applyStyle();
}

void UnsentRecordingRow::refreshDetails()
{
    QStringList parts{relativeAge(m_recording.recordedAt.toLocalTime()), lengthText(m_recording.duration)};
    if (!m_recording.engine.isEmpty())
        parts << m_recording.engine;
    m_details->setText(parts.join(QStringLiteral(" · ")));
}

void UnsentRecordingRow::setRetrying(bool retrying)
{
    m_retry->setText(retrying ? tr("Retrying…") : tr("Retry"));
    m_retry->setEnabled(!retrying);
    m_delete->setEnabled(!retrying);
}

void UnsentRecordingRow::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(SystemColors::withAlpha(SystemColors::red(palette()), 0.08));
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    QFrame::paintEvent(event);
}

void UnsentRecordingRow::changeEvent(QEvent* event)
{
    QFrame::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
}

void UnsentRecordingRow::applyStyle()
{
    if (std::exchange(m_styling, true))
        return;
    const QPalette& p = palette();
    m_icon->setPixmap(SymbolIcon::pixmap(QStringLiteral("exclamationmark.triangle.fill"), SystemColors::red(p), 18,
                                         devicePixelRatioF()));
    setTextColor(m_error, p.color(QPalette::Text));
    setTextColor(m_details, SystemColors::secondary(p));
    const QString button = QStringLiteral("QPushButton#%1 { background: %2; color: %3; border: none; border-radius: 6px;"
                                          " padding: 5px 12px; } QPushButton#%1:disabled { color: %4; }"
                                          " QPushButton#%1:focus { border: 2px solid %5; }");
    const QString highlight = SystemColors::css(p.color(QPalette::Highlight));
    const QString disabled = SystemColors::css(SystemColors::secondary(p));
    const QColor deepBlue = SystemColors::blue(QPalette(QColor(0xf0, 0xf0, 0xf0))); // white text needs the deep blue
    m_retry->setStyleSheet(button.arg(QStringLiteral("retry"), SystemColors::css(deepBlue),
                                      QStringLiteral("white"), disabled, highlight));
    m_delete->setStyleSheet(button.arg(QStringLiteral("delete"),
                                       SystemColors::css(SystemColors::withAlpha(SystemColors::red(p), 0.15)),
                                       SystemColors::css(SystemColors::red(p)), disabled, highlight));
    m_styling = false;
}

UnsentRecordingsSection::UnsentRecordingsSection(UnsentRecordings& store, UnsentRecordingRetrier* retrier,
                                                 QWidget* parent)
    : QWidget(parent)
    , m_store(store)
    , m_retrier(retrier)
    , m_title(new QLabel(tr("Not transcribed"), this))
    , m_status(new QLabel(this))
    , m_scroll(new QScrollArea(this))
    , m_content(new QWidget)
    , m_list(new QVBoxLayout(m_content))
    , m_statusTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("unsentSection"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 4, 20, 12);
    layout->setSpacing(8);
    auto* header = new QHBoxLayout;
    setPixelSize(m_title, 12, true);
    header->addWidget(m_title);
    header->addStretch(1);
    m_status->setObjectName(QStringLiteral("unsentStatus"));
    m_status->setTextFormat(Qt::PlainText);
    setPixelSize(m_status, 11);
    header->addWidget(m_status);
    layout->addLayout(header);

    m_list->setContentsMargins(0, 0, 0, 0);
    m_list->setSpacing(6);
    m_scroll->setWidget(m_content);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_content->setAutoFillBackground(false);
    layout->addWidget(m_scroll);

    m_statusTimer->setSingleShot(true);
    m_statusTimer->setInterval(statusMilliseconds);
    connect(m_statusTimer, &QTimer::timeout, this, [this] {
        m_status->clear();
        reload();
    });
    connect(&NotificationHub::shared(), &NotificationHub::posted, this, [this](const QString& name) {
        if (name == Notifications::unsentRecordingsDidUpdate)
            reload();
    });
    applyStyle();
    reload();
}

QList<UnsentRecordingRow*> UnsentRecordingsSection::rows() const
{
    return m_content->findChildren<UnsentRecordingRow*>(Qt::FindDirectChildrenOnly);
}

void UnsentRecordingsSection::reload()
{
    for (UnsentRecordingRow* row : rows()) {
        row->hide();
        row->deleteLater(); // it may be the sender of the deletion being handled
        row->setParent(nullptr);
    }
    const QList<UnsentRecording> recordings = m_store.list();
    for (const UnsentRecording& recording : recordings) {
        auto* row = new UnsentRecordingRow(recording, m_content);
        row->setRetrying(m_retrying.contains(recording.id));
        row->retryButton()->setVisible(m_retrier != nullptr);
        connect(row, &UnsentRecordingRow::retryRequested, this, [this, row] { retry(row); });
        connect(row, &UnsentRecordingRow::deleteRequested, this,
                [this, id = recording.id] { m_store.remove(id); }, Qt::QueuedConnection);
        m_list->addWidget(row);
        // Shown now, not on the loop's next turn as a layout shows a new child of a visible
        // widget: a hidden row would be left out of the height the list is given below.
        row->show();
    }
    m_content->adjustSize();
    m_scroll->setFixedHeight(std::min(m_content->sizeHint().height(), maximumListHeight));
    m_scroll->setVisible(!recordings.isEmpty());
    setVisible(!recordings.isEmpty() || m_statusTimer->isActive());
}

void UnsentRecordingsSection::retry(UnsentRecordingRow* row)
{
    const UnsentRecording recording = row->recording();
    if (!m_retrier || m_retrying.contains(recording.id))
        return;
    m_retrying.insert(recording.id);
    row->setRetrying(true);
    // Parameters, not captures: the coroutine outlives this call.
    [](QPointer<UnsentRecordingsSection> self, UnsentRecordingRetrier* retrier,
       UnsentRecording recording) -> QCoro::Task<void> {
        bool succeeded = false;
        try {
            co_await retrier->retry(recording);
            succeeded = true;
        } catch (...) {
            // The recording's record now shows the new error.
        }
        if (!self)
            co_return;
        self->m_retrying.remove(recording.id);
        self->showStatus(succeeded ? tr("Transcribed — copied to the clipboard") : tr("Retry failed"), !succeeded);
        self->reload();
    }(this, m_retrier, recording);
}

void UnsentRecordingsSection::showStatus(const QString& text, bool failed)
{
    m_statusFailed = failed;
    m_status->setText(text);
    m_status->setToolTip(text);
    applyStyle();
    m_statusTimer->start();
}

void UnsentRecordingsSection::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange)
        applyStyle();
}

void UnsentRecordingsSection::applyStyle()
{
    const QPalette& p = palette();
    setTextColor(m_title, SystemColors::secondary(p));
    setTextColor(m_status, m_statusFailed ? SystemColors::red(p) : SystemColors::green(p));
}

} // namespace tolvane
