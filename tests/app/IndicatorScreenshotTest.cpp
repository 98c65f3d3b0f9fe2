/*
 * Takes screenshots of the recording indicator on a white backdrop and checks the card's
 * placement, size, colours and drawn shapes, pixel by pixel. `ShellFixture` provides the
 * controller, the fake engines, `keys()` to press hotkey combinations, and the delegate that owns
 * the indicator window and view. Each test measures the dark card from the image and requires it
 * to match, within 2 pixels, the rectangle the view says it laid out. It then samples rows or
 * rings of pixels to count dots, detect the triangle, or read the border tint. The last test
 * checks that showing the indicator leaves another window active.
 */
#include "ShellFixture.h"

#include "app/RecordingIndicatorView.h"

#include <QTest>

using namespace tolvane;
using namespace tolvane::test;

namespace {

constexpr int cardThreshold = 160; // the cards are far darker than any shadow on white

class IndicatorScreenshots : public ShellFixture {
protected:
    QRect windowGeometry() const { return delegate->recordingWindow()->geometry(); }
    // The card as it appears on screen, measured from the pixels alone.
    QRect measuredCard(const QImage& shot) const { return darkBox(shot, windowGeometry(), cardThreshold); }
    // Treats the view's card rectangle as window-relative and shifts it to screen coordinates.
    // `toAlignedRect` rounds outward to whole pixels.
    QRect expectedCard() const
    {
        const QRectF card = delegate->indicatorView()->cardRect();
        return card.translated(windowGeometry().topLeft()).toAlignedRect();
    }
    // Each edge may differ by up to 2 pixels, allowing for antialiasing and rounding.
    void expectCardWhereLaidOut(const QRect& measured) const
    {
        const QRect expected = expectedCard();
        EXPECT_NEAR(measured.left(), expected.left(), 2);
        EXPECT_NEAR(measured.right(), expected.right(), 2);
        EXPECT_NEAR(measured.top(), expected.top(), 2);
        EXPECT_NEAR(measured.bottom(), expected.bottom(), 2);
    }
    void expectBottomCentre() const
    {
        const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
        const QRect window = windowGeometry();
        EXPECT_NEAR(window.center().x(), screen.center().x(), 1);
        // The window must sit exactly 80 pixels above the bottom of the available area.
        EXPECT_EQ(screen.bottom() - window.bottom(), 80);
    }

    // Lives for the whole test, so the dark card stands out against a known background.
    WhiteBackdrop backdrop;
};

TEST_F(IndicatorScreenshots, RecordingCardShowsModesLevelDotsAndItsBorder)
{
    keys(Fn | Option);           // hands-free from the start
    keys(Fn | Option | Command); // transcribe-only toggled on during the recording
    ASSERT_EQ(state(), RecordingState::Kind::recording);
    ASSERT_TRUE(controller->isHandsFreeMode() && controller->isTranscribeOnlyMode());
    processEventsFor(400ms); // the 0.2 s colour change has ended
    ASSERT_TRUE(delegate->recordingWindow()->isVisible());
    EXPECT_EQ(windowGeometry().size(), QSize(320, 180));
    expectBottomCentre();

    const QImage shot = screenshot(QStringLiteral("indicator-recording"));
    const QRect card = measuredCard(shot);
    ASSERT_FALSE(card.isEmpty()) << "no card on screen";
    expectCardWhereLaidOut(card);
    // Dots 50 + spacing 12 + title + 4 + badges, padded 16 above and below; wide enough for the badges.
    EXPECT_GE(card.height(), 16 + 50 + 12 + 13 + 4 + 10 + 16);
    EXPECT_LE(card.height(), 16 + 50 + 12 + 20 + 4 + 16 + 16);
    EXPECT_GE(card.width(), 5 * 12 + 4 * 10 + 48);

    // The 2-point border of hands-free + transcribe-only is purple, sRGB (0.6, 0.4, 0.7).
    const QColor border = shot.pixelColor(card.left() + 1, card.center().y());
    EXPECT_GT(border.red(), border.green() + 15) << border.name().toStdString();
    EXPECT_GT(border.blue(), border.green() + 15) << border.name().toStdString();

    // Level 0: five white-at-0.4 dots, each raised 2.5 points over the middle of its 50-point frame.
    const int dotsCentreY = card.top() + 16 + 25 - 2;
    int runs = 0;
    bool inDot = false;
    const QColor background = shot.pixelColor(card.left() + 8, dotsCentreY);
    // Counts dark-to-light transitions along the row. Each dot contributes one run, so five runs
    // mean five separate dots.
    for (int x = card.left() + 4; x < card.right() - 4; ++x) {
        const bool light = qGray(shot.pixel(x, dotsCentreY)) > qGray(background.rgb()) + 40;
        runs += light && !inDot;
        inDot = light;
    }
    EXPECT_EQ(runs, 5);
    EXPECT_FALSE(delegate->indicatorView()->isAnimating()) << "nothing moves, so nothing repaints";
}

TEST_F(IndicatorScreenshots, ProcessingCardSpinsInPlainColours)
{
    // The engine holds at the gate until `open()` below, so the state stays processing for the
    // screenshot.
    engines.engine.gate = std::make_shared<Gate>();
    keys(Fn);
    keys(0);
    ASSERT_EQ(state(), RecordingState::Kind::processing);
    EXPECT_TRUE(delegate->indicatorView()->isAnimating());

    const QImage shot = screenshot(QStringLiteral("indicator-processing"));
    const QRect card = measuredCard(shot);
    ASSERT_FALSE(card.isEmpty());
    expectCardWhereLaidOut(card);
    EXPECT_GE(card.height(), 16 + 50 + 12 + 13 + 4 + 10 + 16);
    // Black gradient: grey, no tint.
    const QColor inside = shot.pixelColor(card.left() + 6, card.bottom() - 20);
    // Red and blue within 8 of each other means grey, with no tint.
    EXPECT_LE(std::abs(inside.red() - inside.blue()), 8) << inside.name().toStdString();
    EXPECT_LT(qGray(inside.rgb()), cardThreshold);
    // The ring of eight dots: light pixels 20 points around the spinner's centre.
    const QPoint centre(card.center().x(), card.top() + 16 + 25);
    int lightOnRing = 0;
    // Samples 72 points, every 5 degrees on a radius of 20, and expects at least 20 of them to be
    // light.
    for (int degrees = 0; degrees < 360; degrees += 5) {
        const QPoint p = centre + QPoint(qRound(20 * std::sin(qDegreesToRadians(double(degrees)))),
                                         qRound(-20 * std::cos(qDegreesToRadians(double(degrees)))));
        lightOnRing += qGray(shot.pixel(p)) > 150;
    }
    EXPECT_GE(lightOnRing, 20);

    engines.engine.gate->open();
    ASSERT_TRUE(waitUntil([&] { return state() == RecordingState::Kind::idle; }));
    processEventsFor(50ms);
    EXPECT_FALSE(delegate->recordingWindow()->isVisible());
    EXPECT_FALSE(delegate->indicatorView()->isAnimating()) << "a hidden indicator must not repaint";
}

TEST_F(IndicatorScreenshots, ErrorCardShowsTheRedTriangleAndDismisses)
{
    // A long message tests that the card widens within its limits and stays inside the window.
    engines.engine.error = TestError(
        QStringLiteral("Transcription failed: the recognizer could not make sense of the recording, which was too "
                       "noisy for the chosen model. Try again closer to the microphone or choose a larger model in "
                       "the settings window."));
    keys(Fn);
    keys(0);
    ASSERT_EQ(state(), RecordingState::Kind::error);
    processEventsFor(100ms);

    const QImage shot = screenshot(QStringLiteral("indicator-error"));
    const QRect card = measuredCard(shot);
    ASSERT_FALSE(card.isEmpty());
    expectCardWhereLaidOut(card);
    EXPECT_GE(card.width(), 300 - 2);
    EXPECT_LE(card.width(), 450 + 2);
    // The window must hold the card with 16 pixels to spare on every side.
    EXPECT_TRUE(windowGeometry().contains(card.adjusted(-16, -16, 16, 16))) << "the card is never cut off";

    // The warning triangle: red, narrow at the top and wide at the bottom.
    const auto redWidth = [&](int y) {
        int count = 0;
        for (int x = card.left(); x <= card.right(); ++x) {
            const QColor c = shot.pixelColor(x, y);
            count += c.red() > 180 && c.green() < 110 && c.blue() < 110;
        }
        return count;
    };
    const int top = card.top() + 24;
    // The row 22 pixels below the start is more than 10 red pixels wider than the row at 5, so the
    // shape widens downward.
    EXPECT_GT(redWidth(top + 22), redWidth(top + 5) + 10);
    EXPECT_GT(redWidth(top + 5), 0);
    EXPECT_EQ(redWidth(card.bottom() - 60), 0) << "only the symbol is red";

    const QRectF button = delegate->indicatorView()->dismissButtonRect();
    // Clicks the centre of the dismiss button, given in view coordinates, which clears the error
    // and hides the window.
    QTest::mouseClick(delegate->indicatorView(), Qt::LeftButton, {}, button.center().toPoint());
    processEventsFor(50ms);
    EXPECT_EQ(state(), RecordingState::Kind::idle);
    EXPECT_FALSE(controller->errorMessage().has_value());
    EXPECT_FALSE(delegate->recordingWindow()->isVisible());
}

TEST_F(IndicatorScreenshots, IndicatorNeverTakesTheFocus)
{
    QWidget editor;
    editor.setWindowTitle(QStringLiteral("user's application"));
    editor.show();
    // Gives another window the focus first, so the test can see whether the indicator steals it.
    editor.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == &editor; }));
    keys(Fn);
    processEventsFor(200ms);
    ASSERT_TRUE(delegate->recordingWindow()->isVisible());
    EXPECT_EQ(QApplication::activeWindow(), &editor);
    EXPECT_TRUE(delegate->recordingWindow()->windowFlags().testFlag(Qt::WindowDoesNotAcceptFocus));
    // Releases the key so the recording does not outlive the test.
    keys(0);
}

} // namespace
