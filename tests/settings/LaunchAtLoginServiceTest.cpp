#include "settings/LaunchAtLoginService.h"

#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

// A temporary XDG_CONFIG_HOME with an executable standing in for Tolvane (its path has a
// space and a quote, so the Exec line must quote it).
class LaunchAtLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(home.isValid());
        // Log captures start at a millisecond; keep the previous test's lines out of them.
        QThread::msleep(2);
        previousConfigHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.filePath(QStringLiteral("config")).toUtf8());
        QDir().mkpath(home.filePath(QStringLiteral("my apps")));
        executable = home.filePath(QStringLiteral("my apps/tol\"vane"));
        writeFile(executable, "#!/bin/sh\n");
        QFile::setPermissions(executable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        entryPath = defaultAutostartEntryPath();
    }

    void TearDown() override { qputenv("XDG_CONFIG_HOME", previousConfigHome); }

    static void writeFile(const QString& path, const QByteArray& content)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    static QByteArray readFile(const QString& path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    QTemporaryDir home;
    QByteArray previousConfigHome;
    QString executable;
    QString entryPath;
};

} // namespace

TEST_F(LaunchAtLoginTest, EntryLivesUnderXdgConfigHome)
{
    EXPECT_EQ(entryPath, home.filePath(QStringLiteral("config/autostart/tolvane.desktop")));
}

TEST_F(LaunchAtLoginTest, StatusReflectsTheEntryOnDisk)
{
    LaunchAtLoginService service(createXdgAutostartLoginItem(entryPath, executable));
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);

    ASSERT_TRUE(service.setEnabled(true));
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);
    EXPECT_TRUE(service.isEnabled());
    // The desktop reads the program back from the entry: quoted, with the quote escaped.
    EXPECT_TRUE(readFile(entryPath).contains(
        "\nExec=\"" + home.filePath(QStringLiteral("my apps/tol\\\\\"vane")).toUtf8() + "\"\n"))
        << readFile(entryPath).constData();

    const QByteArray enabledEntry = readFile(entryPath);
    struct Case {
        const char* name;
        QByteArray entry;
        LoginItemStatus status;
    };
    const QByteArray otherProgram
        = "[Desktop Entry]\nType=Application\nExec=" + home.filePath(QStringLiteral("gone")).toUtf8() + "\n";
    for (const Case& c : {
             Case{"Hidden", QByteArray(enabledEntry).append("Hidden=true\n"), LoginItemStatus::requiresApproval},
             Case{"GNOME switch",
                 QByteArray(enabledEntry).replace("X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false"),
                 LoginItemStatus::requiresApproval},
             Case{"Hidden in another group", QByteArray(enabledEntry).append("[Desktop Action x]\nHidden=true\n"),
                 LoginItemStatus::enabled},
             Case{"program gone", otherProgram, LoginItemStatus::notFound},
             Case{"program on PATH", "[Desktop Entry]\nExec=sh -c true\n", LoginItemStatus::enabled},
         }) {
        writeFile(entryPath, c.entry);
        EXPECT_EQ(service.status(), c.status) << c.name;
    }

    // Without an executable to point at, nothing can be registered.
    QFile::remove(entryPath);
    QFile::remove(executable);
    EXPECT_EQ(service.status(), LoginItemStatus::notFound);
}

TEST_F(LaunchAtLoginTest, SwitchingActsOnlyWhenTheStatusDiffers)
{
    LaunchAtLoginService service(createXdgAutostartLoginItem(entryPath, executable));
    test::LogCapture log;

    // Already enabled: the entry (with a key of the user's own) is left untouched.
    ASSERT_TRUE(service.setEnabled(true));
    writeFile(entryPath, readFile(entryPath) + "X-User-Note=mine\n");
    EXPECT_TRUE(service.setEnabled(true));
    EXPECT_TRUE(readFile(entryPath).contains("X-User-Note=mine"));

    // Requires approval: switching on registers again and enables it.
    writeFile(entryPath, readFile(entryPath) + "Hidden=true\n");
    ASSERT_EQ(service.status(), LoginItemStatus::requiresApproval);
    EXPECT_TRUE(service.setEnabled(true));
    EXPECT_EQ(service.status(), LoginItemStatus::enabled);

    // Requires approval: switching off removes the entry.
    writeFile(entryPath, readFile(entryPath) + "Hidden=true\n");
    EXPECT_TRUE(service.setEnabled(false));
    EXPECT_FALSE(QFileInfo::exists(entryPath));
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(service.setEnabled(false));

    EXPECT_EQ(log.messages(),
        (QStringList{QStringLiteral("✅ Launch at login enabled successfully"),
            QStringLiteral("✅ Launch at login already enabled"),
            QStringLiteral("✅ Launch at login enabled successfully"),
            QStringLiteral("✅ Launch at login disabled successfully"),
            QStringLiteral("✅ Launch at login already disabled")}));
}

TEST_F(LaunchAtLoginTest, RefusedRegistrationsReturnFalseAndLogTheReason)
{
    LaunchAtLoginService service(createXdgAutostartLoginItem(entryPath, executable));
    QList<LoginItemStatus> reported;
    QObject::connect(&service, &LaunchAtLoginService::statusChanged, [&](LoginItemStatus s) { reported << s; });

    // The autostart folder cannot be created: a file is in its way.
    writeFile(QFileInfo(entryPath).absolutePath(), "not a folder");
    {
        test::LogCapture log;
        EXPECT_FALSE(service.setEnabled(true));
        ASSERT_FALSE(log.lines().isEmpty());
        EXPECT_TRUE(
            log.lines().last().startsWith(QStringLiteral("[ERROR] [General] ❌ Failed to enable launch at login: ")))
            << log.lines().last().toStdString();
    }
    EXPECT_EQ(service.status(), LoginItemStatus::notRegistered);

    // The entry cannot be removed: something other than a file sits at its path.
    QFile::remove(QFileInfo(entryPath).absolutePath());
    QDir().mkpath(entryPath + QStringLiteral("/sub"));
    EXPECT_EQ(service.status(), LoginItemStatus::notFound);
    {
        test::LogCapture log;
        EXPECT_FALSE(service.setEnabled(false));
        ASSERT_FALSE(log.lines().isEmpty());
        EXPECT_TRUE(
            log.lines().last().startsWith(QStringLiteral("[ERROR] [General] ❌ Failed to disable launch at login: ")))
            << log.lines().last().toStdString();
    }
    EXPECT_EQ(reported, (QList<LoginItemStatus>{LoginItemStatus::notRegistered, LoginItemStatus::notFound}));

    // Nothing to point at: registering is refused with the reason.
    QDir(entryPath).removeRecursively();
    QFile::remove(executable);
    test::LogCapture log;
    EXPECT_FALSE(service.setEnabled(true));
    ASSERT_FALSE(log.lines().isEmpty());
    EXPECT_TRUE(log.messages().last().contains(QStringLiteral("could not be found")))
        << log.lines().last().toStdString();
}
