/*
 * Runs the system bash to check that a user's configuration is captured in a snapshot file and
 * works again in later commands. The snapshot tests redirect both HOME and the shell's temporary
 * folder, and both objects must be alive before a snapshot is created and until it has been used.
 * Results are read back as text and, in one test, used through execShell. The last test covers the
 * environment files of hooks, which lie in the same temporary folder under one subfolder per
 * session.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/shell/exec_shell.h"
#include "utils/shell/shell_provider.h"
#include "utils/shell/shell_snapshot.h"
#include "utils/shell/shell_test_support.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;

namespace {

// Points HOME at a folder with the given .bashrc for the life of the object.
class FixtureHome {
public:
    // A null array means that no .bashrc is written at all, whereas an empty but non-null one
    // would create an empty file. HOME belongs to the whole process, so two of these objects must
    // not overlap unless they are nested.
    explicit FixtureHome(const QByteArray &bashrc) : _old(qgetenv("HOME")) {
        if (!bashrc.isNull()) {
            QFile rc(_dir.path() + QStringLiteral("/.bashrc"));
            rc.open(QIODevice::WriteOnly);
            rc.write(bashrc);
        }
        qputenv("HOME", _dir.path().toUtf8());
    }
    ~FixtureHome() { qputenv("HOME", _old); }
    QString path() const { return _dir.path(); }

private:
    // The destructor body restores HOME before this member goes and deletes the folder.
    QTemporaryDir _dir;
    QByteArray _old;
};

QString readAll(const QString &path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return QString::fromUtf8(f.readAll());
}

}  // namespace

TEST(ShellSnapshot, RestoresAliasesFunctionsAndPathFromTheUserConfiguration) {
    test::ShellTempScope temp;
    // Each entry stands for one rule: an alias, a function with a pipe, a name with one leading
    // underscore that is dropped, one with two that is kept, a body with nested quotes that must
    // survive unchanged, and a PATH entry put in front.
    FixtureHome home(
        "alias greet='echo hello from alias'\n"
        "shout() { echo \"LOUD: $1\" | tr a-z A-Z; }\n"
        "_comp() { :; }\n"
        "__init_env() { echo init; }\n"
        "quoting() { printf '%s\\n' \"it's \\\"quoted\\\" \\$HOME\"; }\n"
        "export PATH=\"/opt/fixture-bin:$PATH\"\n");
    const auto snapshot = test::runTask(createAndSaveSnapshot(test::systemBash()), 20s);
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_TRUE(snapshot->startsWith(temp.path() + QStringLiteral("/tl_shell_snapshots/snapshot-bash-")));
    EXPECT_TRUE(snapshot->endsWith(QStringLiteral(".sh")));
    const QString text = readAll(*snapshot);
    EXPECT_TRUE(text.startsWith(QStringLiteral("# Snapshot file\n# Unset all aliases to avoid conflicts with functions\nunalias -a 2>/dev/null || true\n# Functions\n")));
    // The -- ends the options, so an alias whose name starts with a dash is still read as a name.
    EXPECT_TRUE(text.contains(QStringLiteral("alias -- greet='echo hello from alias'")));
    // A non-interactive bash does not expand aliases unless this option is set.
    EXPECT_TRUE(text.contains(QStringLiteral("shopt -s expand_aliases")));
    EXPECT_TRUE(text.contains(QStringLiteral("export PATH=\"/opt/fixture-bin:")));

    // Commands run through the provider see the alias and the functions, but not _comp.
    auto provider = createBashShellProvider(test::systemBash());
    // The alias works because the provider sources the snapshot on an earlier line than the
    // command: bash expands aliases while it reads a line, so they must be defined by then.
    const auto result = test::runTask(execShell(provider,
        QStringLiteral("greet; shout quiet; quoting; __init_env; type _comp >/dev/null 2>&1 || echo no-comp; echo \"$PATH\" | cut -d: -f1"),
        home.path(), {}, 20s), 30s);
    EXPECT_EQ(result.exitCode, 0) << result.stdoutText.toStdString();
    EXPECT_EQ(result.stdoutText, QStringLiteral("hello from alias\nLOUD: QUIET\nit's \"quoted\" $HOME\ninit\nno-comp\n/opt/fixture-bin\n"));
}

TEST(ShellSnapshot, WithoutConfigurationOnlyTheFixedLines) {
    test::ShellTempScope temp;
    // The braces matter: with parentheses this would declare a function instead of an object.
    FixtureHome home{QByteArray()};
    // The script is only built here, not run, so /s need not exist. The false argument selects the
    // variant without a configuration file.
    const QString script = getSnapshotScript(QStringLiteral("/s/snap.sh"), home.path() + QStringLiteral("/.bashrc"), false);
    EXPECT_TRUE(script.startsWith(QStringLiteral("SNAPSHOT_FILE=/s/snap.sh\n# No user config file to source\n\n")));
    EXPECT_FALSE(script.contains(QStringLiteral("# Functions")));
    const auto snapshot = test::runTask(createAndSaveSnapshot(test::systemBash()), 20s);
    ASSERT_TRUE(snapshot.has_value());
    const QStringList lines = readAll(*snapshot).split(u'\n', Qt::SkipEmptyParts);
    // Two comment lines come first, then unalias, expand_aliases and PATH. Empty lines were
    // skipped in the split.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines.at(2), QStringLiteral("unalias -a 2>/dev/null || true"));
    EXPECT_EQ(lines.at(3), QStringLiteral("shopt -s expand_aliases"));
    EXPECT_TRUE(lines.at(4).startsWith(QStringLiteral("export PATH=\"")));
}

TEST(ShellSnapshot, ConfigurationThatWaitsForInputOrFailsDoesNotHang) {
    test::ShellTempScope temp;
    {
        // stdin is /dev/null while sourcing, so read returns at once
        FixtureHome home("read -r answer\nalias after_read='echo ok'\n");
        const auto snapshot = test::runTask(createAndSaveSnapshot(test::systemBash()), 20s);
        ASSERT_TRUE(snapshot.has_value());
        // The alias is defined after the read, so finding it shows that sourcing went on past that
        // line.
        EXPECT_TRUE(readAll(*snapshot).contains(QStringLiteral("after_read")));
    }
    {
        // a configuration that exits makes the snapshot fail: commands then run as login shells
        FixtureHome home("exit 4\n");
        EXPECT_FALSE(test::runTask(createAndSaveSnapshot(test::systemBash()), 20s).has_value());
    }
    // A shell that cannot be started also gives an empty result.
    EXPECT_FALSE(test::runTask(createAndSaveSnapshot(QStringLiteral("/nonexistent/bash")), 20s).has_value());
}

TEST(SessionEnvFiles, PathsAndClearingFollowTheGivenSession) {
    test::ShellTempScope temp;
    // Without a session there is no path, and the next check shows that no folder is created as a
    // side effect.
    EXPECT_FALSE(test::runTask(hookEnvFilePath(std::nullopt, QStringLiteral("sessionstart"), 0)).has_value());
    EXPECT_FALSE(QDir(temp.path() + QStringLiteral("/tl_session_env")).exists());
    test::runTask(clearCwdEnvFiles(std::nullopt));  // nothing to do, never fails

    // The session id becomes a folder name, so one that would climb out of the parent folder is
    // refused.
    EXPECT_FALSE(test::runTask(hookEnvFilePath(QStringLiteral("../escape"), QStringLiteral("setup"), 1)).has_value());

    const QString session = QStringLiteral("sess-1");
    const auto path = test::runTask(hookEnvFilePath(session, QStringLiteral("cwdchanged"), 2));
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(*path, temp.path() + QStringLiteral("/tl_session_env/sess-1/cwdchanged-hook-2.sh"));
    // The call creates the session's folder but not the file. The loop below relies on this, as it
    // opens files there without making the folder.
    EXPECT_FALSE(QFile::exists(*path));
    const QString dir = temp.path() + QStringLiteral("/tl_session_env/sess-1/");
    // The first two names are to be cleared: a cwdchanged or filechanged event with a numeric
    // index. The third has no number and the fourth belongs to another event, so both keep their
    // contents.
    const QStringList names = {QStringLiteral("cwdchanged-hook-2.sh"), QStringLiteral("filechanged-hook-0.sh"),
                               QStringLiteral("cwdchanged-hook-x.sh"), QStringLiteral("sessionstart-hook-0.sh")};
    for (const QString &name : names) {
        QFile f(dir + name);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("export A=1\n");
    }
    test::runTask(clearCwdEnvFiles(session));
    EXPECT_EQ(QFileInfo(dir + names[0]).size(), 0);
    EXPECT_EQ(QFileInfo(dir + names[1]).size(), 0);
    EXPECT_GT(QFileInfo(dir + names[2]).size(), 0);
    EXPECT_GT(QFileInfo(dir + names[3]).size(), 0);
    // sessionstart-hook-0.sh still has contents, yet nothing is returned: passing a session to the
    // other calls does not make it the current one.
    EXPECT_FALSE(test::runTask(getSessionEnvironmentScript()).has_value());
}

}  // namespace TL_UNITY_ID
