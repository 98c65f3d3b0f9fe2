#pragma once

#include "core/Timing.h"
#include "settings/DiagnosticsReport.h"

#include <QFileDialog>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class QFormLayout;
class QLabel;
class QPushButton;

namespace tolvane {

class SessionManager;

// The "Diagnostics" section of the About tab: live status rows, the engine, model, input
// device and account, and two actions: copy a summary, export the full report to a file.
class DiagnosticsView : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticsView(DiagnosticsSources sources, QWidget* parent = nullptr);
    ~DiagnosticsView() override = default;

    // Redraws the rows from the sources (call when the engine, model or session changes).
    void refresh();
    // Refreshes whenever the session's sign-in state or e-mail changes.
    void observe(SessionManager& session);
    // Tests shrink the copy feedback.
    void setTiming(Timing timing) { m_timing = timing; }

    bool copied() const { return m_copied; }
    bool exporting() const { return m_exporting; }
    // The save dialog while an export waits for it.
    QFileDialog* saveDialog() const { return m_saveDialog; }

    void copySummary();
    void exportReport();

signals:
    void copiedChanged(bool copied);
    void exportingChanged(bool exporting);
    void summaryCopied(const QString& text);
    void exportFinished(bool written); // false: cancelled or not written

private:
    QCoro::Task<> refreshTask();
    QCoro::Task<> copyTask();
    QCoro::Task<> exportTask();
    QCoro::Task<> writeTask(QString path, QString report);
    void showValues(const DiagnosticsValues& values);
    void setCopied(bool copied);
    void setExporting(bool exporting);
    void updateButtons();

    DiagnosticsReporter m_reporter;
    Timing m_timing;
    bool m_copied = false;
    bool m_exporting = false;
    int m_copyGeneration = 0;
    int m_refreshGeneration = 0;
    QPointer<QFileDialog> m_saveDialog;
    QLabel* m_accessibility = nullptr;
    QLabel* m_microphone = nullptr;
    QLabel* m_monitoring = nullptr;
    QFormLayout* m_values = nullptr;
    QLabel* m_engine = nullptr;
    QLabel* m_modelState = nullptr;
    QLabel* m_inputDevice = nullptr;
    QLabel* m_account = nullptr;
    QPushButton* m_copyButton = nullptr;
    QPushButton* m_exportButton = nullptr;
};

} // namespace tolvane
