// The GNOME custom shortcut that runs `tolvane --toggle`, written with the real gsettings and
// GNOME's media-keys schema into a keyfile settings backend of the test's own.
#include "platform/GnomeToggleShortcut.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace tolvane;

namespace {

const QString customSchema = GnomeToggleShortcut::schema + QStringLiteral(".custom-keybinding:");
const QString otherPath = QStringLiteral("/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/");

QString gsettings(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("gsettings"), arguments);
    process.waitForFinished(5000);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// Each test gets a settings store of its own, which every gsettings it starts uses.
class GnomeShortcut : public ::testing::Test {
protected:
    void SetUp() override
    {
        qputenv("GSETTINGS_BACKEND", "keyfile");
        qputenv("XDG_CONFIG_HOME", config.path().toUtf8());
    }

    test::EnvironmentRestorer environment{"GSETTINGS_BACKEND", "XDG_CONFIG_HOME", "XDG_DATA_DIRS"};
    QTemporaryDir config;
};

TEST_F(GnomeShortcut, InstallKeepsTheUsersShortcutsAndRemoveTakesOnlyOurs)
{
    ASSERT_FALSE(gsettings({QStringLiteral("list-keys"), GnomeToggleShortcut::schema}).isEmpty())
        << "GNOME's media-keys schema (gnome-settings-daemon-common) is installed";
    // A shortcut the user made before.
    gsettings({QStringLiteral("set"), GnomeToggleShortcut::schema, QStringLiteral("custom-keybindings"),
               QStringLiteral("['%1']").arg(otherPath)});
    gsettings({QStringLiteral("set"), customSchema + otherPath, QStringLiteral("command"), QStringLiteral("gnome-terminal")});

    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), std::nullopt);
    ASSERT_TRUE(test::run(GnomeToggleShortcut::install()));
    ASSERT_TRUE(test::run(GnomeToggleShortcut::install(QStringLiteral("<Control><Alt>space")))) << "a second install updates";

    EXPECT_EQ(gsettings({QStringLiteral("get"), GnomeToggleShortcut::schema, QStringLiteral("custom-keybindings")}),
              QStringLiteral("['%1', '%2']").arg(otherPath, GnomeToggleShortcut::path));
    const QString ours = customSchema + GnomeToggleShortcut::path;
    // This program is not the `tolvane` on PATH, so the command names it by its path, quoted.
    EXPECT_EQ(gsettings({QStringLiteral("get"), ours, QStringLiteral("command")}),
              QStringLiteral("\"'%1' --toggle\"").arg(QCoreApplication::applicationFilePath()));
    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), QStringLiteral("<Control><Alt>space"));

    ASSERT_TRUE(test::run(GnomeToggleShortcut::remove()));
    EXPECT_EQ(gsettings({QStringLiteral("get"), GnomeToggleShortcut::schema, QStringLiteral("custom-keybindings")}),
              QStringLiteral("['%1']").arg(otherPath));
    EXPECT_EQ(gsettings({QStringLiteral("get"), ours, QStringLiteral("command")}), QStringLiteral("''"));
    EXPECT_EQ(gsettings({QStringLiteral("get"), customSchema + otherPath, QStringLiteral("command")}),
              QStringLiteral("'gnome-terminal'"));
    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), std::nullopt);
}

TEST_F(GnomeShortcut, WithoutGnomesSchemaNothingIsWrittenAndTheAnswerIsNo)
{
    QTemporaryDir noSchemas;
    qputenv("XDG_DATA_DIRS", noSchemas.path().toUtf8());
    EXPECT_FALSE(test::run(GnomeToggleShortcut::install()));
    EXPECT_EQ(test::run(GnomeToggleShortcut::installedBinding()), std::nullopt);
    EXPECT_TRUE(QDir(config.path()).isEmpty()) << "no settings were written";
}

TEST(GnomeShortcutText, StringArraysRoundTrip)
{
    const QStringList cases[]{{}, {QStringLiteral("/a/")}, {QStringLiteral("/a/"), QStringLiteral("it's \\ odd")}};
    for (const QStringList& items : cases)
        EXPECT_EQ(GnomeToggleShortcut::parseStringArray(GnomeToggleShortcut::formatStringArray(items)), items);
    EXPECT_EQ(GnomeToggleShortcut::parseStringArray(QStringLiteral("@as []")), QStringList());
}

} // namespace
