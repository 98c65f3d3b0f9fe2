// The history window's "Not transcribed" list with the real retry: the real cloud engine, the
// service's translation and the clipboard, against services on 127.0.0.1.
#include "dictation/DictationAdapters.h"
#include "dictation/TextCaseFormat.h"
#include "dictation/UnsentRecordingRetry.h"
#include "history/HistoryItemRow.h"
#include "history/HistoryService.h"
#include "history/HistoryView.h"
#include "history/UnsentRecordingsSection.h"
#include "platform/Clipboard.h"
#include "support/SessionFixture.h"
#include "support/WavFile.h"
#include "support/WindowProbes.h"
#include "transcription/OpenAIService.h"
#include "transcription/TolvaneAPIClient.h"
#include "transcription/TranscriptionEngineManager.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

// Clicks the button as a user can: once it is shown whole, not cut off by the list around it.
::testing::AssertionResult clickWhenShown(QPushButton* button)
{
    const auto shownWhole = [button] { return button->isVisible() && button->visibleRegion() == QRegion(button->rect()); };
    if (!test::waitUntil(shownWhole, 2s)) {
        return ::testing::AssertionFailure() << button->text().toStdString() << " is shown "
                                             << button->visibleRegion().boundingRect().height() << " of "
                                             << button->height() << " pixels high";
    }
    QTest::mouseClick(button, Qt::LeftButton);
    return ::testing::AssertionSuccess();
}

class UnsentRetryWindow : public ::testing::Test {
protected:
    UnsentRetryWindow()
    {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        fx.preferences.setBool(QStringLiteral("enableTranslation"), true);
        fx.preferences.setString(QStringLiteral("targetLanguage"), QStringLiteral("German"));
        fx.preferences.setString(QStringLiteral("textCaseFormat"), rawValue(TextCaseFormat::uppercase));
        fx.storeTokens(fx.server.accessToken, fx.server.refreshToken);
        fx.session->handleAuthCallback(fx.server.accessToken, fx.server.refreshToken);
    }

    // A kept recording as the dictation controller leaves it.
    UnsentRecording keep(const QString& error, int minutesAgo, bool translate = true)
    {
        QDir().mkpath(fx.dir.filePath(QStringLiteral("recordings")));
        const QString path = fx.dir.filePath(QStringLiteral("recordings/%1.wav").arg(++count));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray::fromStdString(test::pcmWav(16000, 1, std::string(32000 * 3, '\1'))));
        file.close();
        UnsentRecordings::Failure failure{QStringLiteral("Cloud"), error, translate, 3.0,
                                          QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo)};
        return *unsent.keep(path, failure);
    }

    std::unique_ptr<HistoryView> openWindow()
    {
        auto view = std::make_unique<HistoryView>(history);
        view->showUnsentRecordings(unsent, &retry);
        view->setPalette(test::lightPalette());
        view->show();
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        return view;
    }

    test::SessionFixture fx;
    // The current engine is the service's; set before the engines are made.
    const bool cloudChosen = [this] {
        fx.preferences.setString(TranscriptionEngineManager::engineKey, QStringLiteral("cloud"));
        return true;
    }();
    TolvaneAPIClient api{*fx.session, fx.configuration, fx.preferences};
    TranscriptionEngineManager manager{fx.preferences, fx.keychain, api, std::make_unique<OpenAIService>(fx.configuration)};
    EnginesAdapter engines{manager};
    SessionAdapter session{*fx.session};
    PersonalKeyAdapter personalKey{fx.keychain};
    OpenAITranslator openAI{std::make_unique<OpenAIService>(fx.configuration)};
    ServiceTranslatorAdapter serviceTranslator{api};
    HistoryService history{fx.preferences};
    UnsentRecordings unsent{fx.dir.filePath(QStringLiteral("unsent"))};
    UnsentRecordingRetry retry{{engines, {&session, &personalKey, &openAI, &serviceTranslator}, history, fx.preferences,
                                unsent, createDesktopClipboard()}};
    int count = 0;
};

// Retry sends the kept audio to the current engine, translates and re-cases the text as a
// dictation would, copies it and records it; a failing engine leaves the recording with the new
// error; Delete removes file and record.
TEST_F(UnsentRetryWindow, RetryCopiesAndRemembersTheTextAFailureKeepsItAndDeleteRemovesIt)
{
    const UnsentRecording older = keep(QStringLiteral("The request timed out."), 30);
    const UnsentRecording newer = keep(QStringLiteral("Session expired. Please sign in again."), 2, false);
    auto view = openWindow();
    UnsentRecordingsSection* section = view->unsentSection();
    ASSERT_TRUE(section && section->isVisible());
    EXPECT_EQ(section->titleLabel()->text(), QStringLiteral("Not transcribed"));
    ASSERT_EQ(section->rows().size(), 2);
    UnsentRecordingRow* first = section->rows()[0];
    EXPECT_EQ(first->recording().id, newer.id) << "newest first";
    EXPECT_EQ(first->errorLabel()->text(), newer.error);
    EXPECT_EQ(first->detailsLabel()->text(), QStringLiteral("2 minutes ago · 0:03 · Cloud"));
    EXPECT_TRUE(view->showsEmptyState()) << "no results yet; the section stands above them";
    EXPECT_LT(section->geometry().bottom(), view->emptyTitle()->mapTo(view.get(), QPoint()).y());

    // The engine fails again: the recording stays, with the new error.
    fx.server.enqueue("/api/transcribe",
                      test::StubReply::json(413, test::SubstituteServices::apiError(QStringLiteral("FILE_TOO_LARGE"),
                                                                                   QStringLiteral("The recording is too long."))));
    ASSERT_TRUE(clickWhenShown(section->rows()[1]->retryButton()));
    EXPECT_FALSE(section->rows()[1]->retryButton()->isEnabled()) << "one retry at a time";
    ASSERT_TRUE(test::waitUntil([&] { return section->statusLabel()->text() == QStringLiteral("Retry failed"); }, 10s));
    ASSERT_EQ(section->rows().size(), 2);
    EXPECT_EQ(section->rows()[1]->errorLabel()->text(), QStringLiteral("The recording is too long."))
        << section->rows()[1]->errorLabel()->text().toStdString();
    EXPECT_TRUE(QFile::exists(older.audioPath));
    EXPECT_TRUE(history.loadHistory().isEmpty());

    // It works now: translated (this dictation asked for it) and re-cased, copied and remembered.
    QGuiApplication::clipboard()->setText(QStringLiteral("before"));
    ASSERT_TRUE(clickWhenShown(section->rows()[1]->retryButton()));
    // The status shows once the retry has ended, rows and all.
    ASSERT_TRUE(test::waitUntil(
        [&] { return section->statusLabel()->text() == QStringLiteral("Transcribed — copied to the clipboard"); }, 10s));
    ASSERT_EQ(section->rows().size(), 1);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("HALLO VOM STUB"));
    const QList<HistoryItem> items = history.loadHistory();
    ASSERT_EQ(items.size(), 1);
    EXPECT_EQ(items[0].originalText, QStringLiteral("hello from the stub"));
    EXPECT_EQ(items[0].translatedText, QStringLiteral("Hallo vom Stub"));
    EXPECT_TRUE(items[0].wasTranslated);
    EXPECT_FALSE(QFile::exists(older.audioPath));
    EXPECT_FALSE(unsent.find(older.id));
    ASSERT_TRUE(test::waitUntil([&] { return view->rows().size() == 1; }, 2s)) << "the result shows in the list below";
    const QList<test::RecordedRequest> uploads = fx.server.requests("/api/transcribe");
    ASSERT_EQ(uploads.size(), 2);
    EXPECT_TRUE(uploads.back().body.contains(QByteArray(32000, '\1'))) << "the kept audio itself was sent";

    // A transcribe-only dictation stays untranslated on retry.
    ASSERT_TRUE(clickWhenShown(section->rows()[0]->retryButton()));
    ASSERT_TRUE(test::waitUntil([&] { return QGuiApplication::clipboard()->text() == QStringLiteral("HELLO FROM THE STUB"); }, 10s));
    EXPECT_TRUE(section->rows().isEmpty());
    EXPECT_EQ(fx.server.requestCount("/api/translate"), 1);

    // Delete: file and record go.
    const UnsentRecording third = keep(QStringLiteral("Offline"), 1);
    ASSERT_TRUE(test::waitUntil([&] { return section->rows().size() == 1; }, 2s));
    ASSERT_TRUE(clickWhenShown(section->rows()[0]->deleteButton()));
    ASSERT_TRUE(test::waitUntil([&] { return section->rows().isEmpty(); }, 2s));
    EXPECT_TRUE(QDir(unsent.folder()).entryList(QDir::Files).isEmpty());
    EXPECT_EQ(fx.server.requestCount("/api/transcribe"), 3) << "Delete sends nothing";
}

TEST_F(UnsentRetryWindow, ScreenshotsInLightAndDarkPalettes)
{
    keep(QStringLiteral("Transcription failed: The request timed out."), 12);
    HistoryItem item;
    item.originalText = QStringLiteral("Please send the report to the team tomorrow morning.");
    history.addItem(item);
    auto view = openWindow();
    UnsentRecordingsSection* section = view->unsentSection();
    ASSERT_EQ(section->rows().size(), 1);
    UnsentRecordingRow* row = section->rows()[0];
    const QString dir = QStringLiteral(SCREENSHOT_DIR);
    for (const auto& [name, palette] : {std::pair{QStringLiteral("history-unsent-light"), test::lightPalette()},
                                        std::pair{QStringLiteral("history-unsent-dark"), test::darkPalette()}}) {
        SCOPED_TRACE(name.toStdString());
        view->setPalette(palette);
        QApplication::processEvents();
        const QImage shot = test::screenshot(*view, dir, name);
        const QColor window = shot.pixelColor(3, 3);
        EXPECT_LT(test::contrast(window, palette.color(QPalette::Window)), 1.1);
        auto area = [&](const QWidget* widget) { return QRect(widget->mapTo(view.get(), QPoint()), widget->size()); };

        // Above the results: the section under the search bar, the first result under the section.
        const QRect rowArea = area(row);
        EXPECT_GT(rowArea.top(), area(view->searchField()).bottom());
        ASSERT_EQ(view->rows().size(), 1);
        EXPECT_GT(area(view->rows()[0]).top(), rowArea.bottom());

        // A red warning sign, the error readable on the row's tint, a blue Retry with white text.
        const QColor tint = shot.pixelColor(rowArea.left() + 4, rowArea.center().y());
        EXPECT_GT(tint.red(), tint.blue()) << "the row carries a red tint";
        const QColor sign = test::mostDistinct(shot, QRect(rowArea.topLeft() + QPoint(12, 10), QSize(28, 28)), tint);
        EXPECT_GT(sign.red(), sign.green() + 60);
        const QRect error = area(row->errorLabel());
        EXPECT_GT(test::contrast(test::mostDistinct(shot, error, tint), tint), 4.5);
        const QRect retry = area(row->retryButton());
        const QColor retryFill = shot.pixelColor(retry.left() + 4, retry.center().y());
        EXPECT_GT(retryFill.blue(), retryFill.red() + 60);
        EXPECT_GT(test::contrast(test::mostDistinct(shot, retry.adjusted(4, 4, -4, -4), retryFill), retryFill), 3.0);
        const QRect remove = area(row->deleteButton());
        const QColor removeInk = test::mostDistinct(shot, remove.adjusted(4, 4, -4, -4),
                                                    shot.pixelColor(remove.left() + 4, remove.center().y()));
        EXPECT_GT(removeInk.red(), removeInk.green() + 60);
        EXPECT_GT(test::contrast(test::mostDistinct(shot, area(section->titleLabel()), window), window), 3.0);
    }
}

} // namespace
