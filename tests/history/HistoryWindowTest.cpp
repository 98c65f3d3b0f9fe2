#include "ClipboardPeerProcess.h"

#include "core/PreferencesStore.h"
#include "history/HistoryItemRow.h"
#include "history/HistoryService.h"
#include "history/HistoryView.h"
#include "history/HistoryViewModel.h"
#include "history/RelativeAge.h"
#include "support/TestSupport.h"
#include "support/WindowProbes.h"
#include "ui/SymbolIcon.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEnterEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace tolvane;
using namespace std::chrono_literals;

namespace {

const QString kKey = QStringLiteral("TolvaneTranscriptionHistory");

HistoryItem dictated(const QString& text, int minutesAgo)
{
    HistoryItem item;
    item.originalText = text;
    item.timestamp = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
    return item;
}

HistoryItem translated(const QString& original, const QString& translation, int minutesAgo)
{
    HistoryItem item = dictated(original, minutesAgo);
    item.translatedText = translation;
    item.wasTranslated = true;
    item.sourceLanguage = QStringLiteral("Auto-detected");
    item.targetLanguage = QStringLiteral("English");
    return item;
}

QStringList shownTexts(const HistoryView& view)
{
    QStringList texts;
    for (HistoryItemRow* row : view.rows())
        texts << row->textLabel()->text();
    return texts;
}

class HistoryWindowTest : public ::testing::Test {
protected:
    HistoryWindowTest() { QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion"))); }

    // Oldest first, so the newest ends up on top.
    void seed(const QList<HistoryItem>& items)
    {
        for (const HistoryItem& item : items)
            history.addItem(item);
    }

    void seedStandard()
    {
        seed({dictated(QStringLiteral("Café au lait bitte"), 3 * 24 * 60),
              translated(QStringLiteral("Guten Morgen Welt"), QStringLiteral("Good morning world"), 90),
              dictated(QStringLiteral("NoSpacesHere"), 5)});
    }

    std::unique_ptr<HistoryView> openWindow()
    {
        auto view = std::make_unique<HistoryView>(history);
        view->setPalette(test::lightPalette());
        view->show();
        view->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(view.get()));
        return view;
    }

    QTemporaryDir dir;
    PreferencesStore preferences{dir.filePath(QStringLiteral("defaults.json"))};
    HistoryService history{preferences};
};

} // namespace

TEST_F(HistoryWindowTest, ListsNewestFirstAndFollowsChangesMadeElsewhere)
{
    seedStandard();
    auto view = openWindow();
    EXPECT_EQ(shownTexts(*view),
              (QStringList{"NoSpacesHere", "Good morning world", "Café au lait bitte"})); // the translation is shown
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("3 transcriptions"));
    const QList<HistoryItemRow*> rows = view->rows();
    EXPECT_EQ(rows[0]->ageLabel()->text(), QStringLiteral("5 minutes ago"));
    EXPECT_EQ(rows[1]->ageLabel()->text(), QStringLiteral("1 hour ago"));
    EXPECT_EQ(rows[2]->ageLabel()->text(), QStringLiteral("3 days ago"));

    // A dictation finishing while the window is open shows up on top by itself.
    history.addItem(dictated(QStringLiteral("Just dictated"), 0));
    EXPECT_EQ(shownTexts(*view).value(0), QStringLiteral("Just dictated"));
    EXPECT_EQ(view->rows().mid(1), rows); // the other rows are kept, not rebuilt
    EXPECT_TRUE(view->rows()[0]->showsDivider());
    EXPECT_FALSE(view->rows()[3]->showsDivider());
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("4 transcriptions"));
}

TEST_F(HistoryWindowTest, SearchFiltersOnlyAfterAQuarterSecondOfQuiet)
{
    seedStandard();
    auto view = openWindow();
    QElapsedTimer clock;
    clock.start();
    std::vector<qint64> filterChanges;
    QObject::connect(&view->viewModel(), &HistoryViewModel::debouncedSearchQueryChanged, view.get(),
                     [&] { filterChanges.push_back(clock.elapsed()); });

    // Three keys 100 ms apart: each restarts the wait.
    view->searchField()->setFocus();
    QTest::keyClick(view->searchField(), 'w');
    test::processEventsFor(100ms);
    QTest::keyClick(view->searchField(), 'o');
    test::processEventsFor(100ms);
    const qint64 lastKey = clock.elapsed();
    QTest::keyClick(view->searchField(), 'r');
    test::processEventsFor(180ms);
    EXPECT_TRUE(filterChanges.empty());
    EXPECT_EQ(view->rows().size(), 3);

    ASSERT_TRUE(test::waitUntil([&] { return !filterChanges.empty(); }, 2s));
    test::processEventsFor(300ms);
    ASSERT_EQ(filterChanges.size(), 1u); // filtered once, for the whole word
    EXPECT_GE(filterChanges[0] - lastKey, 249);
    EXPECT_EQ(view->viewModel().debouncedSearchQuery(), QStringLiteral("wor"));
    EXPECT_EQ(shownTexts(*view), QStringList{"Good morning world"});
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("3 transcriptions")); // the whole history
}

TEST_F(HistoryWindowTest, FilterRules)
{
    seedStandard();
    HistoryViewModel model(history);
    struct Case {
        QString query;
        QStringList shown;
    };
    const Case cases[] = {
        {QStringLiteral("morgen"), {"Good morning world"}},            // by the dictated text of a translation
        {QStringLiteral("WORLD"), {"Good morning world"}},             // case ignored
        {QStringLiteral(" "), {"Good morning world", "Café au lait bitte"}}, // a space is a query too
        {QStringLiteral("cafe"), {}},                                  // accents are not ignored
        {QStringLiteral("CAFÉ"), {"Café au lait bitte"}},
        {QStringLiteral("spaceshere"), {"NoSpacesHere"}},              // no word splitting
        {QString(), {"NoSpacesHere", "Good morning world", "Café au lait bitte"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        model.setSearchQuery(c.query);
        ASSERT_TRUE(test::waitUntil([&] { return model.debouncedSearchQuery() == c.query; }, 2s));
        QStringList shown;
        for (const HistoryItem& item : model.filteredItems())
            shown << HistoryViewModel::shownText(item);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST_F(HistoryWindowTest, CopyByRowClickButtonOrKeyPutsTheShownTextOnTheClipboard)
{
    seedStandard();
    auto view = openWindow();
    HistoryItemRow* translatedRow = view->rows()[1];

    QTest::mouseClick(translatedRow, Qt::LeftButton, {}, QPoint(200, 20));
    EXPECT_TRUE(translatedRow->showsCopiedFeedback());
    EXPECT_LT(translatedRow->copiedOpacity(), 1.0) << "\"Copied\" fades in";
    EXPECT_EQ(test::clipboardTextSeenByAnotherClient(), QStringLiteral("Good morning world")); // translation, not original
    EXPECT_TRUE(test::waitUntil([&] { return translatedRow->copiedOpacity() == 1.0; }, 1s));
    ASSERT_TRUE(test::waitUntil([&] { return !translatedRow->showsCopiedFeedback(); }, 3s));
    EXPECT_TRUE(test::waitUntil([&] { return translatedRow->copiedOpacity() == 0.0; }, 1s));

    // Keyboard: Tab to a row shows its buttons; Return copies, the copy button too.
    HistoryItemRow* dictatedRow = view->rows()[2];
    dictatedRow->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(dictatedRow->copyButton()->isVisible());
    QTest::keyClick(dictatedRow, Qt::Key_Return);
    EXPECT_EQ(test::clipboardTextSeenByAnotherClient(), QStringLiteral("Café au lait bitte"));
    view->rows()[0]->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(view->rows()[0]->copyButton(), Qt::LeftButton);
    EXPECT_TRUE(view->rows()[0]->showsCopiedFeedback());
    EXPECT_EQ(test::clipboardTextSeenByAnotherClient(), QStringLiteral("NoSpacesHere"));
}

TEST_F(HistoryWindowTest, HoverBackgroundEasesInAndOut)
{
    seedStandard();
    auto view = openWindow();
    HistoryItemRow* row = view->rows()[0];
    ASSERT_EQ(row->backgroundOpacity(), 0.0);
    QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), QPointF(10, 10));
    QApplication::sendEvent(row, &enter);
    EXPECT_TRUE(row->isHovering());
    EXPECT_LT(row->backgroundOpacity(), 0.5);
    EXPECT_TRUE(test::waitUntil([&] { return row->backgroundOpacity() == 0.5; }, 1s));
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(row, &leave);
    EXPECT_GT(row->backgroundOpacity(), 0.0) << "eases out, not at once";
    EXPECT_TRUE(test::waitUntil([&] { return row->backgroundOpacity() == 0.0; }, 1s));
}

TEST_F(HistoryWindowTest, DeleteAndClearChangeTheStoredHistory)
{
    seedStandard();
    auto view = openWindow();

    // Delete button, then the Delete key on a focused row.
    view->rows()[0]->setFocus(Qt::TabFocusReason);
    QTest::mouseClick(view->rows()[0]->deleteButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return view->rows().size() == 2; }));
    view->rows()[1]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->rows()[1], Qt::Key_Delete);
    ASSERT_TRUE(test::waitUntil([&] { return view->rows().size() == 1; }));
    QStringList stored;
    for (const HistoryItem& item : history.loadHistory())
        stored << item.originalText;
    EXPECT_EQ(stored, QStringList{"Guten Morgen Welt"});

    // Clear asks first: Cancel keeps everything, Clear All removes the stored key.
    auto answer = [&](const QString& buttonText) {
        view->clearAllButton()->click();
        auto* box = view->findChild<QMessageBox*>(QStringLiteral("clearConfirmation"));
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(test::waitUntil([&] { return box->isVisible(); }));
        for (QAbstractButton* button : box->buttons())
            if (button->text() == buttonText)
                button->click();
        test::processEventsFor(50ms);
    };
    answer(QStringLiteral("Cancel"));
    EXPECT_EQ(history.loadHistory().size(), 1);
    answer(QStringLiteral("Clear All"));
    EXPECT_FALSE(preferences.contains(kKey));
    EXPECT_TRUE(view->showsEmptyState());
    EXPECT_EQ(view->emptyTitle()->text(), QStringLiteral("No History Yet"));
    EXPECT_FALSE(view->clearAllButton()->isVisible());
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("0 transcriptions"));
}

TEST_F(HistoryWindowTest, EmptyStatesFollowTheLiveSearchText)
{
    auto view = openWindow();
    EXPECT_TRUE(view->showsEmptyState());
    EXPECT_EQ(view->emptyTitle()->text(), QStringLiteral("No History Yet"));
    EXPECT_EQ(view->emptyLine()->text(), QStringLiteral("Your transcription history will appear here"));
    EXPECT_FALSE(view->clearAllButton()->isVisible());
    EXPECT_EQ(view->countLabel()->text(), QStringLiteral("0 transcriptions"));

    seedStandard();
    view->searchField()->setText(QStringLiteral("zzz"));
    ASSERT_TRUE(test::waitUntil([&] { return view->showsEmptyState(); }, 2s));
    EXPECT_EQ(view->emptyTitle()->text(), QStringLiteral("No Results"));
    EXPECT_EQ(view->emptyLine()->text(), QStringLiteral("Try a different search term"));

    // The x button: the wording switches at once, the items return after the debounce.
    ASSERT_TRUE(view->searchClearButton()->isVisible());
    QTest::mouseClick(view->searchClearButton(), Qt::LeftButton);
    EXPECT_EQ(view->emptyTitle()->text(), QStringLiteral("No History Yet"));
    EXPECT_TRUE(view->showsEmptyState());
    EXPECT_FALSE(view->searchClearButton()->isVisible());
    ASSERT_TRUE(test::waitUntil([&] { return !view->showsEmptyState(); }, 2s));
    EXPECT_EQ(view->rows().size(), 3);

    // Deleting the last match of a search leaves "No Results".
    view->searchField()->setText(QStringLiteral("spaces"));
    ASSERT_TRUE(test::waitUntil([&] { return view->rows().size() == 1; }, 2s));
    view->rows()[0]->setFocus(Qt::TabFocusReason);
    QTest::keyClick(view->rows()[0], Qt::Key_Delete);
    ASSERT_TRUE(test::waitUntil([&] { return view->showsEmptyState(); }));
    EXPECT_EQ(view->emptyTitle()->text(), QStringLiteral("No Results"));
    EXPECT_EQ(history.loadHistory().size(), 2);
}

TEST_F(HistoryWindowTest, KeyboardReachesEverythingAndEscapeCloses)
{
    seedStandard();
    auto view = openWindow();
    bool closed = false;
    QObject::connect(view.get(), &HistoryView::closed, [&] { closed = true; });
    ASSERT_TRUE(test::waitUntil([&] { return view->searchField()->hasFocus(); }));

    QList<QWidget*> order;
    for (int i = 0; i < 4; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        order << QApplication::focusWidget();
    }
    const QList<HistoryItemRow*> rows = view->rows();
    EXPECT_EQ(order, (QList<QWidget*>{view->clearAllButton(), rows[0], rows[1], rows[2]}));

    ASSERT_TRUE(test::pressChord({"Control_L", "f"}));
    EXPECT_TRUE(view->searchField()->hasFocus());
    ASSERT_TRUE(test::pressChord({"Escape"}));
    EXPECT_TRUE(closed);
    EXPECT_FALSE(view->isVisible());
}

TEST(RelativeAge, SpellsOutTheLargestWholeUnit)
{
    const QDateTime now(QDate(2026, 3, 10), QTime(12, 0));
    const std::pair<qint64, const char*> cases[] = {
        {0, "0 seconds ago"},       {1, "1 second ago"},     {59, "59 seconds ago"},
        {60, "1 minute ago"},       {5 * 60, "5 minutes ago"}, {3600 * 2 + 59, "2 hours ago"},
        {86400, "1 day ago"},       {13 * 86400, "1 week ago"}, {45 * 86400, "1 month ago"},
        {800 * 86400, "2 years ago"}, {-180, "in 3 minutes"},
    };
    for (const auto& [secondsAgo, text] : cases)
        EXPECT_EQ(relativeAge(now.addSecs(-secondsAgo), now), QString::fromUtf8(text)) << secondsAgo;
}

TEST(SymbolIcon, EverySymbolOfTheWindowsIsDrawnInsideItsBox)
{
    const char* symbols[] = {"exclamationmark.triangle.fill", "xmark.circle.fill", "checkmark.circle.fill",
                             "clock.arrow.circlepath", "trash", "trash.fill", "magnifyingglass", "mic.slash",
                             "mic.fill", "arrow.right.arrow.left", "clock", "globe", "doc.on.doc.fill"};
    for (const char* name : symbols) {
        SCOPED_TRACE(name);
        const QString symbol = QString::fromLatin1(name);
        ASSERT_TRUE(SymbolIcon::canDraw(symbol));
        EXPECT_FALSE(SymbolIcon::themeName(symbol).isEmpty());
        const QImage image = SymbolIcon::pixmap(symbol, QColor(0, 0, 255), 48).toImage();
        int covered = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 48; ++x)
                if (qAlpha(image.pixel(x, y)) > 128) {
                    ++covered;
                    EXPECT_EQ(qRed(image.pixel(x, y)) + qGreen(image.pixel(x, y)), 0); // only the given colour
                }
        EXPECT_GT(covered, 48 * 48 / 20);  // visible
        EXPECT_LT(covered, 48 * 48 * 3 / 4); // a shape, not a filled box
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    }
    EXPECT_FALSE(SymbolIcon::canDraw(QStringLiteral("no.such.symbol")));
}

TEST_F(HistoryWindowTest, ScreenshotsInLightAndDarkPalettes)
{
    seedStandard();
    auto view = openWindow();
    const QString dir = QStringLiteral(SCREENSHOT_DIR);
    for (const auto& [name, palette] : {std::pair{QStringLiteral("history-light"), test::lightPalette()},
                                        std::pair{QStringLiteral("history-dark"), test::darkPalette()}}) {
        SCOPED_TRACE(name.toStdString());
        view->setPalette(palette);
        view->searchField()->clear();
        ASSERT_TRUE(test::waitUntil([&] { return view->rows().size() == 3; }, 2s));
        QApplication::processEvents();
        QImage shot = test::screenshot(*view, dir, name);
        ASSERT_EQ(shot.size(), QSize(650, 550) * shot.devicePixelRatio());
        const QColor window = shot.pixelColor(3, 3);
        EXPECT_LT(test::contrast(window, palette.color(QPalette::Window)), 1.1);

        // Header: blue symbol at the left, red Clear button at the right with white text.
        const QColor icon = test::mostDistinct(shot, QRect(20, 20, 24, 24), window);
        EXPECT_GT(icon.blue(), icon.red() + 60);
        const QRect clear(view->clearAllButton()->mapTo(view.get(), QPoint()), view->clearAllButton()->size());
        EXPECT_GT(clear.left(), 650 - 20 - 150);
        const QColor clearFill = shot.pixelColor(clear.left() + 3, clear.center().y());
        EXPECT_GT(clearFill.red(), clearFill.green() + 80);
        EXPECT_GT(test::contrast(test::mostDistinct(shot, clear.adjusted(3, 3, -3, -3), clearFill), clearFill), 3.0);

        // Rows below the search bar; their text readable on the window colour.
        HistoryItemRow* first = view->rows()[0];
        const QRect text(first->textLabel()->mapTo(view.get(), QPoint()), first->textLabel()->size());
        const QRect search(view->searchField()->mapTo(view.get(), QPoint()), view->searchField()->size());
        EXPECT_GT(text.top(), search.bottom());
        const QColor rowBackground = shot.pixelColor(text.right() - 2, text.top() + 1);
        EXPECT_GT(test::contrast(test::mostDistinct(shot, text, rowBackground), rowBackground), 4.5);
        // The translated row's language label is blue, the dictated row's kind icon green.
        HistoryItemRow* translatedRow = view->rows()[1];
        const QColor kind = test::mostDistinct(
            shot, QRect(translatedRow->mapTo(view.get(), QPoint(20, 14)), QSize(40, 40)), rowBackground);
        EXPECT_GT(kind.blue(), kind.green() + 40);
        const QColor dictatedKind =
            test::mostDistinct(shot, QRect(first->mapTo(view.get(), QPoint(20, 14)), QSize(40, 40)), rowBackground);
        EXPECT_GT(dictatedKind.green(), dictatedKind.red() + 40);

        // Empty state: the symbol centred, the title readable.
        view->searchField()->setText(QStringLiteral("zzz"));
        ASSERT_TRUE(test::waitUntil([&] { return view->showsEmptyState(); }, 2s));
        QApplication::processEvents();
        shot = test::screenshot(*view, dir, name + QStringLiteral("-no-results"));
        const QRect title(view->emptyTitle()->mapTo(view.get(), QPoint()), view->emptyTitle()->size());
        EXPECT_NEAR(title.center().x(), 325, 2);
        const QColor titleInk = test::mostDistinct(shot, title, window);
        EXPECT_GT(test::contrast(titleInk, window), 4.5);
        const QColor symbol = test::mostDistinct(shot, QRect(325 - 24, title.top() - 16 - 48, 48, 48), window);
        EXPECT_GT(test::contrast(symbol, window), 2.0);
    }
}
