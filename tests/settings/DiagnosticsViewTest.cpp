#include "settings/ApplicationDiagnostics.h"
#include "settings/DiagnosticsView.h"
#include "settings/UpdateDialogPresenter.h"
#include "settings/UpdateManager.h"

#include "DiagnosticsFixture.h"
#include "account/KeychainService.h"
#include "dictation/KeyboardService.h"
#include "support/SlowSecretStore.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QFile>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

QPushButton* button(QWidget& view, const QString& text)
{
    for (QPushButton* b : view.findChildren<QPushButton*>()) {
        if (b->text() == text)
            return b;
    }
    return nullptr;
}

QString labelText(QWidget& view, const QString& name)
{
    auto* label = view.findChild<QLabel*>(name);
    return label ? label->text() : QStringLiteral("<none>");
}

bool rowShown(QWidget& view, const QString& title)
{
    auto* form = view.findChild<QFormLayout*>();
    for (int row = 0; form && row < form->rowCount(); ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        if (label && label->text() == title)
            return form->isRowVisible(row);
    }
    return false;
}

QString valueShown(QWidget& view, const QString& title)
{
    auto* form = view.findChild<QFormLayout*>();
    for (int row = 0; form && row < form->rowCount(); ++row) {
        auto* label = qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::LabelRole)->widget());
        if (label && label->text() == title)
            return qobject_cast<QLabel*>(form->itemAt(row, QFormLayout::FieldRole)->widget())->text();
    }
    return QStringLiteral("<none>");
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

template <typename T> T* topLevel()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* found = qobject_cast<T*>(widget); found && found->isVisible())
            return found;
    }
    return nullptr;
}

// Types the path into the dialog's file name field, as a user would, and presses Save.
void choose(QFileDialog* dialog, const QString& path)
{
    auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_TRUE(name);
    name->setText(path);
    static_cast<QDialog*>(dialog)->accept();
}

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

} // namespace

TEST(DiagnosticsViewTest, ShowsTheLiveStateAndFollowsTheSession)
{
    test::DiagnosticsFixture f;
    f.monitoring = false;
    DiagnosticsView view(f.sources());
    view.observe(*f.session.session);
    view.show();
    ASSERT_TRUE(test::waitUntil(
        [&] { return valueShown(view, QStringLiteral("Account")) == QStringLiteral("ada@example.com"); }));
    EXPECT_EQ(labelText(view, QStringLiteral("Accessibility")), QStringLiteral("OK"));
    EXPECT_EQ(labelText(view, QStringLiteral("Microphone")), QStringLiteral("OK"));
    EXPECT_EQ(labelText(view, QStringLiteral("Keyboard Monitoring")), QStringLiteral("Missing"));
    EXPECT_EQ(valueShown(view, QStringLiteral("Engine")), QStringLiteral("On-Device"));
    EXPECT_TRUE(rowShown(view, QStringLiteral("Model Status")));
    EXPECT_EQ(valueShown(view, QStringLiteral("Input Device")), QStringLiteral("System Default"));

    // With the cloud engine the model row goes; signing out shows the personal key.
    f.engine = TranscriptionEngineType::cloud;
    f.monitoring = true;
    f.session.session->signOut();
    ASSERT_TRUE(test::waitUntil(
        [&] { return valueShown(view, QStringLiteral("Account")) == QStringLiteral("Personal API key"); }));
    EXPECT_FALSE(rowShown(view, QStringLiteral("Model Status")));
    EXPECT_EQ(labelText(view, QStringLiteral("Keyboard Monitoring")), QStringLiteral("OK"));
}

// Wired to the application's real services: the X11 key monitor, the engine manager and the session.
TEST(DiagnosticsViewTest, FollowsTheApplicationsServices)
{
    test::DiagnosticsFixture f;
    PreferencesStore& preferences = f.session.preferences;
    preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
    // A chosen model file that is not there: preparing fails at once, without any download.
    preferences.setString(
        TranscriptionEngineManager::modelPathKey, f.session.dir.filePath(QStringLiteral("missing.bin")));
    TolvaneAPIClient api(*f.session.session, f.session.configuration, preferences);
    TranscriptionEngineManager engines(
        preferences, f.session.keychain, api, std::make_unique<OpenAIService>(f.session.configuration));
    KeyboardService keyboard(createDesktopModifierMonitorPlatform());
    keyboard.startMonitoring();
    ASSERT_TRUE(keyboard.isMonitoring());

    DiagnosticsView view(applicationDiagnosticsSources(
        keyboard, engines, *f.session.session, f.session.keychain, preferences, QStringLiteral("7")));
    observeApplication(view, engines, *f.session.session);
    view.show();
    ASSERT_TRUE(test::waitUntil([&] { return valueShown(view, QStringLiteral("Engine")) == QStringLiteral("Cloud"); }));
    EXPECT_EQ(labelText(view, QStringLiteral("Keyboard Monitoring")), QStringLiteral("OK"));
    EXPECT_EQ(labelText(view, QStringLiteral("Accessibility")), QStringLiteral("OK"));
    EXPECT_FALSE(rowShown(view, QStringLiteral("Model Status")));

    engines.setEngineType(TranscriptionEngineType::onDevice);
    ASSERT_TRUE(test::waitUntil([&] { return engines.onDeviceModelState().kind == OnDeviceModelState::Kind::error; }));
    ASSERT_TRUE(test::waitUntil([&] { return rowShown(view, QStringLiteral("Model Status")); }));
    EXPECT_EQ(valueShown(view, QStringLiteral("Model Status")), engines.onDeviceModelState().message);

    DiagnosticsReporter reporter(applicationDiagnosticsSources(
        keyboard, engines, *f.session.session, f.session.keychain, preferences, QStringLiteral("7")));
    const QString summary = test::run(reporter.summary());
    EXPECT_TRUE(summary.contains(QStringLiteral("\nKeyboard Monitoring: Active\nKey Backend: X11 XInput2\n")))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral(" (build 7)\n")));
    EXPECT_TRUE(summary.contains(QStringLiteral("\nEngine: On-Device\n")));
    keyboard.removeMonitor();
}

// Another tab chosen while the view gathers its values: the view goes at once, the keyring read it
// started is over by then, and the values that arrive later touch nothing of it (this program runs
// with freed memory poisoned, so a late read of the view crashes).
TEST(DiagnosticsViewTest, AViewGoneWhileGatheringLeavesNothingRunning)
{
    test::DiagnosticsFixture f;
    f.session.session->signOut(); // the personal key's state is read too
    auto slow = std::make_unique<test::SlowSecretStore>(std::map<QString, QByteArray>{}, 300ms);
    test::SlowSecretStore& store = *slow;
    auto keychain = std::make_unique<KeychainService>(std::move(slow), f.session.preferences,
                                                      QStringLiteral("com.tolvane.test.slow"));
    DiagnosticsSources sources = f.sources();
    sources.keychain = keychain.get();
    auto view = std::make_unique<DiagnosticsView>(sources);
    ASSERT_TRUE(test::waitUntil([&] { return store.lookups > 0; }, 5s));
    view.reset();
    EXPECT_EQ(store.lookupsAnswered, store.lookups) << "the keyring read outlived its view";
    keychain.reset();
    QTest::qWait(1000); // the system facts arrive after the view
}

TEST(DiagnosticsViewTest, CopyPutsTheSummaryOnTheClipboardWithBriefFeedback)
{
    test::DiagnosticsFixture f;
    DiagnosticsView view(f.sources());
    view.setTiming(Timing{0.1}); // the 2 s feedback lasts 200 ms
    view.show();
    QList<bool> copied;
    QObject::connect(&view, &DiagnosticsView::copiedChanged, [&](bool c) { copied << c; });
    QPushButton* copy = button(view, QStringLiteral("Copy Summary"));
    ASSERT_TRUE(copy);
    copy->click();
    ASSERT_TRUE(test::waitUntil([&] { return view.copied(); }));
    EXPECT_EQ(copy->text(), QStringLiteral("Copied!"));
    const QString text = QGuiApplication::clipboard()->text();
    EXPECT_TRUE(text.startsWith(QStringLiteral("Tolvane Diagnostics\n--------------------\nVersion: ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("\nPersonal API Key: Configured\n")));
    for (const QString& secret : f.secrets())
        EXPECT_FALSE(text.contains(secret));
    ASSERT_TRUE(test::waitUntil([&] { return !view.copied(); }, 2s));
    EXPECT_EQ(copy->text(), QStringLiteral("Copy Summary"));
    EXPECT_EQ(copied, (QList<bool>{true, false}));
}

TEST(DiagnosticsViewTest, ExportWritesTheReportWhereTheUserChose)
{
    test::DiagnosticsFixture f;
    QTemporaryDir target;
    DiagnosticsView view(f.sources());
    view.show();
    QList<bool> finished;
    QObject::connect(&view, &DiagnosticsView::exportFinished, [&](bool written) { finished << written; });

    QPushButton* exportButton = button(view, QStringLiteral("Export Full Log"));
    ASSERT_TRUE(exportButton);
    exportButton->click();
    view.exportReport(); // a second press while the first runs does nothing
    EXPECT_TRUE(view.exporting());
    EXPECT_EQ(exportButton->text(), QStringLiteral("Saving..."));
    EXPECT_FALSE(exportButton->isEnabled());
    ASSERT_TRUE(test::waitUntil([&] { return view.saveDialog() && view.saveDialog()->isVisible(); }));
    QFileDialog* dialog = view.saveDialog();
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    const QString suggested = QFileInfo(dialog->selectedFiles().value(0)).fileName();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^Tolvane-diagnostics-\\d{4}-\\d\\d-\\d\\d-\\d{4}\\.log$"))
                    .match(suggested)
                    .hasMatch())
        << suggested.toStdString();

    const QString path = target.filePath(QStringLiteral("support.log"));
    choose(dialog, path);
    ASSERT_TRUE(test::waitUntil([&] { return !finished.isEmpty(); }));
    EXPECT_EQ(finished, QList<bool>{true});
    EXPECT_FALSE(view.exporting());
    EXPECT_TRUE(exportButton->isEnabled());
    EXPECT_EQ(exportButton->text(), QStringLiteral("Export Full Log"));
    QPointer<QFileDialog> closed(dialog);
    EXPECT_TRUE(closed.isNull() || !closed->isVisible()) << "the dialog is gone";

    const QString written = QString::fromUtf8(readFile(path));
    EXPECT_TRUE(
        written.startsWith(QString(40, QLatin1Char('=')) + QStringLiteral("\nTolvane Diagnostic Report\nGenerated: ")));
    EXPECT_TRUE(written.contains(QStringLiteral("\nSYSTEM INFO\n-----------\nVersion: 0.1.0 (build 42)\nLinux: ")));
    EXPECT_TRUE(written.contains(QStringLiteral("\nAccount: ada@example.com\nPersonal API Key: Configured\n")));
    EXPECT_TRUE(written.contains(QStringLiteral("\nRECENT LOGS (last 30 min)\n-------------------------\n[")));
    EXPECT_TRUE(written.endsWith(QStringLiteral("End of report\n") + QString(40, QLatin1Char('='))));
    for (const QString& secret : f.secrets())
        EXPECT_FALSE(written.contains(secret));
}

TEST(DiagnosticsViewTest, CancelledOrFailedExportsLeaveNoFileAndSaySo)
{
    test::DiagnosticsFixture f;
    QTemporaryDir target;
    DiagnosticsView view(f.sources());
    view.show();
    QList<bool> finished;
    QObject::connect(&view, &DiagnosticsView::exportFinished, [&](bool written) { finished << written; });

    view.exportReport();
    ASSERT_TRUE(test::waitUntil([&] { return view.saveDialog() && view.saveDialog()->isVisible(); }));
    view.saveDialog()->reject();
    ASSERT_TRUE(test::waitUntil([&] { return !view.exporting(); }));
    EXPECT_EQ(finished, QList<bool>{false});
    EXPECT_TRUE(QDir(target.path()).isEmpty());

    // A folder that does not exist: nothing is written and the user is told.
    view.exportReport();
    ASSERT_TRUE(test::waitUntil([&] { return view.saveDialog() && view.saveDialog()->isVisible(); }));
    choose(view.saveDialog(), target.filePath(QStringLiteral("gone/report.log")));
    ASSERT_TRUE(test::waitUntil([&] { return finished.size() == 2; }));
    EXPECT_FALSE(finished.last());
    EXPECT_FALSE(view.exporting());
    QMessageBox* box = topLevel<QMessageBox>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text(), QStringLiteral("The report could not be saved."));
    box->close();
    EXPECT_TRUE(QDir(target.path()).isEmpty());
}

TEST(UpdateDialogTest, OffersTheDownloadPageAndReportsChecksTheUserAsked)
{
    QTemporaryDir dir;
    PreferencesStore preferences(dir.filePath(QStringLiteral("defaults.json")));
    test::StubHttpServer server;
    preferences.setString(UpdateManager::feedUrlKey, server.baseUrl().toString() + QStringLiteral("/appcast.xml"));
    UpdateManager::Options options;
    options.currentVersion = QStringLiteral("1.0");
    options.scheduledChecks = false;
    UpdateManager manager(options, preferences);
    UpdateDialogPresenter presenter(manager);
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");

    const auto feed = [](const QByteArray& version) {
        test::StubReply reply = test::StubReply::text(200,
            "<rss xmlns:t=\"urn:tolvane:update\"><channel><item><t:version>" + version
                + "</t:version><link>https://tolvane.example/download</link>"
                  "</item></channel></rss>");
        return reply;
    };
    // The daily check stays quiet when nothing is new.
    server.enqueue("/appcast.xml", feed("1.0"));
    manager.checkInBackground();
    ASSERT_TRUE(test::waitUntil([&] { return manager.checkState() == CheckState::upToDate(); }));
    test::processEventsFor(50ms);
    EXPECT_EQ(presenter.currentDialog(), nullptr);

    server.enqueue("/appcast.xml", feed("1.0"));
    manager.checkForUpdates();
    ASSERT_TRUE(test::waitUntil([&] { return presenter.currentDialog() != nullptr; }));
    EXPECT_EQ(presenter.currentDialog()->text(), QStringLiteral("You're up to date!"));

    server.enqueue("/appcast.xml", feed("1.1"));
    manager.checkInBackground();
    ASSERT_TRUE(test::waitUntil([&] {
        return presenter.currentDialog() && presenter.currentDialog()->text().contains(QStringLiteral("new version"));
    }));
    QMessageBox* box = presenter.currentDialog();
    EXPECT_TRUE(box->informativeText().contains(QStringLiteral("1.1")));
    QPushButton* open = nullptr;
    for (QAbstractButton* b : box->buttons()) {
        if (b->text() == QStringLiteral("Open Download Page"))
            open = qobject_cast<QPushButton*>(b);
    }
    ASSERT_TRUE(open);
    open->click();
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("https://tolvane.example/download"))});
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

#include "DiagnosticsViewTest.moc"
