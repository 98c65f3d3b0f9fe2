/*
 * Starts the built program in an almost empty environment and checks how it responds to help,
 * version, bad arguments, and the presence or absence of a running instance. A `SingleInstance`
 * created in the test plays that running instance. It listens on the socket path the program looks
 * for, and `QSignalSpy` records what the child hands over. Several tests also drive
 * `SingleInstance` directly, checking that a stale socket file is taken over, and that a live
 * instance blocks a second one even when its socket file is gone.
 */
#include "app/SingleInstance.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace tolvane;

namespace {

// Outcome of one run. `exitCode` stays -1 unless the process result overwrites it.
struct ProgramRun {
    int exitCode = -1;
    QString out;
    QString err;
};

// The real program, started without any display, session bus or audio server.
ProgramRun tolvane(const QStringList& arguments, const QString& runtimeDir = {}, const QString& qtPlatform = {})
{
    QProcess process;
    // Starts from an empty environment with only PATH and HOME, so no display, session bus or
    // audio server variable is inherited.
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    environment.insert(QStringLiteral("HOME"), qEnvironmentVariable("HOME"));
    // An empty `runtimeDir` leaves `XDG_RUNTIME_DIR` unset altogether.
    if (!runtimeDir.isEmpty())
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    if (!qtPlatform.isEmpty())
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), qtPlatform);
    process.setProcessEnvironment(environment);
    process.start(qEnvironmentVariable("TOLVANE_BUILD_DIR") + QStringLiteral("/src/app/tolvane"), arguments);
    EXPECT_TRUE(process.waitForStarted());
    EXPECT_TRUE(test::waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(20)));
    // A crash fails the test even when the exit code happens to match.
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit) << "crashed: " << process.readAllStandardError().toStdString();
    return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
            QString::fromUtf8(process.readAllStandardError())};
}

TEST(CommandLineTest, HelpVersionAndCommandHelpNeedNoDisplay)
{
    struct Case {
        QStringList arguments;
        QString expected;
    };
    // Help wins over everything else: `transcribe x.wav --engine cloud --help` prints the
    // command's usage and exits 0. `TOLVANE_VERSION` is joined to the literal at compile time.
    const Case cases[] = {
        {{QStringLiteral("--help")}, QStringLiteral("Usage: tolvane [options]")},
        {{QStringLiteral("-h")}, QStringLiteral("transcribe")},
        {{QStringLiteral("--version")}, QStringLiteral("tolvane " TOLVANE_VERSION)},
        {{QStringLiteral("transcribe"), QStringLiteral("--help")}, QStringLiteral("usage: tolvane transcribe FILE")},
        {{QStringLiteral("transcribe"), QStringLiteral("x.wav"), QStringLiteral("--engine"), QStringLiteral("cloud"),
          QStringLiteral("--help")},
         QStringLiteral("usage: tolvane transcribe FILE")},
        {{QStringLiteral("translate"), QStringLiteral("--help")}, QStringLiteral("Usage: tolvane translate TEXT --to")},
    };
    for (const Case& c : cases) {
        const ProgramRun run = tolvane(c.arguments);
        EXPECT_EQ(run.exitCode, 0) << c.arguments.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.out.contains(c.expected)) << c.arguments.join(' ').toStdString() << " printed "
                                                  << run.out.toStdString();
    }
}

TEST(CommandLineTest, MistakesAreUsageErrorsNotCrashes)
{
    struct Case {
        QStringList arguments;
        QString expected;
    };
    // Each mistake must exit with 2 and name the problem on stderr. The cases are a misspelt
    // command, an unknown option, `translate` with no text, `--threads 0`, and a URL followed by
    // an extra argument.
    const Case cases[] = {
        {{QStringLiteral("transcibe")}, QStringLiteral("unknown command 'transcibe'")},
        {{QStringLiteral("--frobnicate")}, QStringLiteral("Unknown option 'frobnicate'")},
        {{QStringLiteral("translate")}, QStringLiteral("usage: tolvane translate")},
        {{QStringLiteral("transcribe"), QStringLiteral("--threads"), QStringLiteral("0")}, QStringLiteral("--threads")},
        {{QStringLiteral("tolvane://auth/callback"), QStringLiteral("elsewhere")}, QStringLiteral("not a tolvane:// URL")},
    };
    for (const Case& c : cases) {
        const ProgramRun run = tolvane(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << c.arguments.join(' ').toStdString() << ": " << run.err.toStdString();
        EXPECT_TRUE(run.err.contains(c.expected)) << c.arguments.join(' ').toStdString() << " said "
                                                  << run.err.toStdString();
    }
}

TEST(CommandLineTest, StartingTheTrayWithoutDisplaySaysSo)
{
    QTemporaryDir runtime;
    // With no arguments the program tries to start the tray. The runtime directory is set, but no
    // display is, so it exits with 1.
    const ProgramRun run = tolvane({}, runtime.path());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("no display"))) << run.err.toStdString();
}

TEST(CommandLineTest, SecondStartHandsItsUrlToTheRunningInstanceAndExits)
{
    QTemporaryDir runtime;
    const QString path = QDir(runtime.path()).filePath(QStringLiteral("tolvane-%1.socket").arg(::getuid()));
    SingleInstance running(path);
    ASSERT_TRUE(running.listen());
    QSignalSpy received(&running, &SingleInstance::urlsReceived);

    // The percent-encoded space must arrive unchanged.
    const QString url = QStringLiteral("tolvane://auth/callback?access_token=a%20b&refresh_token=r");
    const ProgramRun run = tolvane({url}, runtime.path());

    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return received.count() == 1; }));
    // The signal's first argument is a list holding exactly the one URL.
    EXPECT_EQ(received.front().front().toStringList(), QStringList{url});
}

TEST(CommandLineTest, ToggleReachesTheRunningInstanceAsACommandAndFailsWithoutOne)
{
    QTemporaryDir runtime;
    // With no instance listening, `--toggle` fails with exit code 1.
    const ProgramRun alone = tolvane({QStringLiteral("--toggle")}, runtime.path());
    EXPECT_EQ(alone.exitCode, 1);
    EXPECT_TRUE(alone.err.contains(QStringLiteral("not running"))) << alone.err.toStdString();

    const QString path = QDir(runtime.path()).filePath(QStringLiteral("tolvane-%1.socket").arg(::getuid()));
    SingleInstance running(path);
    ASSERT_TRUE(running.listen());
    QSignalSpy commands(&running, &SingleInstance::commandReceived);
    QSignalSpy urls(&running, &SingleInstance::urlsReceived);
    const ProgramRun run = tolvane({QStringLiteral("--toggle")}, runtime.path());
    EXPECT_EQ(run.exitCode, 0) << run.err.toStdString();
    ASSERT_TRUE(test::waitUntil([&] { return commands.count() == 1; }));
    EXPECT_EQ(commands.front().front().toString(), QStringLiteral("--toggle"));
    // `--toggle` arrives only through `commandReceived`. An empty `urlsReceived` would mean
    // something else to the instance.
    EXPECT_EQ(urls.count(), 0) << "a command is not a start without URLs (which opens the settings)";

    // Mixing `--toggle` with a URL is rejected as a usage error, exit code 2.
    EXPECT_EQ(tolvane({QStringLiteral("--toggle"), QStringLiteral("tolvane://x")}, runtime.path()).exitCode, 2) << "a usage error";
}

TEST(CommandLineTest, StaleSocketOfACrashedInstanceIsTakenOver)
{
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("instance.socket"));
    {
        // A plain file at the socket path stands in for the leftover of a crashed instance.
        QFile stale(path);
        ASSERT_TRUE(stale.open(QIODevice::WriteOnly));
    }
    // Hand-over finds no one listening and reports failure.
    EXPECT_FALSE(SingleInstance::handOver({}, path));
    SingleInstance instance(path);
    // The first `listen()` takes over the stale path, and a second instance is then refused.
    EXPECT_TRUE(instance.listen()) << instance.errorString().toStdString();
    SingleInstance second(path);
    EXPECT_FALSE(second.listen());
}

// While the first instance lives, no second one starts: not when its socket file is gone (a
// cleaner removed it), nor when it does not answer; once it ends, the next one may start.
TEST(CommandLineTest, NoSecondInstanceStartsWhileTheFirstLives)
{
    QTemporaryDir runtime;
    const QString path = runtime.filePath(QStringLiteral("instance.socket"));
    auto first = std::make_unique<SingleInstance>(path);
    ASSERT_TRUE(first->listen());
    // Deletes the socket file while `first` still listens.
    ASSERT_TRUE(QFile::remove(path));
    SingleInstance second(path);
    // `second` is refused even though the file is gone.
    EXPECT_FALSE(second.listen());
    EXPECT_EQ(second.errorString(), QStringLiteral("another instance is running"));

    // The real program beside a running instance that never answers: it says so and does not start.
    QTemporaryDir runtimeOfProgram;
    const QString socket = QDir(runtimeOfProgram.path()).filePath(QStringLiteral("tolvane-%1.socket").arg(::getuid()));
    SingleInstance silent(socket);
    ASSERT_TRUE(silent.listen());
    // Removes the socket file as well. `silent` never answers, since nothing reads its signals,
    // yet the program must still refuse to start.
    QFile::remove(socket);
    // The offscreen platform gives the program a display, so it gets past the display check to the
    // instance check.
    const ProgramRun run = tolvane({}, runtimeOfProgram.path(), QStringLiteral("offscreen"));
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(run.err.contains(QStringLiteral("another instance is running"))) << run.err.toStdString();

    // Destroying `first` releases its claim, and `second` may then listen. `silent` guards another
    // path, so it does not interfere.
    first.reset();
    EXPECT_TRUE(second.listen()) << second.errorString().toStdString();
}

} // namespace
