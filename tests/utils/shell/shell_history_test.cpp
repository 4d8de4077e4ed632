/*
 * Checks the per-user shell history, from what is written to its file through the list read back
 * to the completion offered for typed text, and the prompt prefix built from host, directory and
 * user. The history test moves the application data root to a temporary folder before its first
 * call and puts it back at the end. The prefix test changes real environment variables and
 * restores them.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QHostInfo>
#include <QTemporaryDir>

#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/shell/shell_history.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

TEST(ShellHistory, AppendsListsNewestFirstAndCompletes) {
    QTemporaryDir root;
    FileToolsSandbox::setAppDataRootForTesting(root.path());
    EXPECT_EQ(test::runTask(ShellHistory::commands(QStringLiteral("u1"))), QStringList());
    // Five inputs give three lines: commands are trimmed and blank ones skipped, but the repeated
    // ls is written again, so the file may hold duplicates.
    for (const char *cmd : {"ls", "  git status ", "", "ls", "   "}) test::runTask(ShellHistory::appendBashCommand(QStringLiteral("u1"), QString::fromUtf8(cmd)));
    QFile file(ShellHistory::historyFilePath(QStringLiteral("u1")));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("!ls\n!git status\n!ls\n"));
    EXPECT_EQ(ShellHistory::historyFilePath(QStringLiteral("u1")), root.path() + QStringLiteral("/user_u1/history.jsonl"));
    const QStringList commands = test::runTask(ShellHistory::commands(QStringLiteral("u1")));
    // Duplicates go at reading: from the end the file gives ls, git status, ls, and the older ls
    // is dropped.
    EXPECT_EQ(commands, (QStringList{QStringLiteral("ls"), QStringLiteral("git status")}));

    // only the newest 50 distinct commands are read
    for (int i = 0; i < 60; ++i) test::runTask(ShellHistory::appendBashCommand(QStringLiteral("u2"), QStringLiteral("cmd") + QString::number(i)));
    const QStringList many = test::runTask(ShellHistory::commands(QStringLiteral("u2")));
    ASSERT_EQ(many.size(), 50);
    EXPECT_EQ(many.first(), QStringLiteral("cmd59"));
    // Of cmd0 to cmd59 the newest 50 are cmd59 down to cmd10.
    EXPECT_EQ(many.last(), QStringLiteral("cmd10"));

    const QStringList list = {QStringLiteral("git status"), QStringLiteral("git stash"), QStringLiteral("grep x")};
    // The result is the part still to be typed, so "gi" gives "t status". The first match in list
    // order wins: "git sta" completes to git status, ahead of git stash. A single character, a
    // blank prefix and a fully typed command give nothing.
    const struct { QString prefix; std::optional<QString> rest; } cases[] = {
        {QStringLiteral("g"), std::nullopt},
        {QStringLiteral("gi"), QStringLiteral("t status")},
        {QStringLiteral("git sta"), QStringLiteral("tus")},
        {QStringLiteral("git status"), std::nullopt},
        {QStringLiteral("  "), std::nullopt},
        {QStringLiteral("zz"), std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(ShellHistory::completion(c.prefix, list), c.rest) << c.prefix.toStdString();
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(ShellPromptPrefix, HostDirectoryAndUser) {
    const QByteArray oldUser = qgetenv("USER");
    QString host = QHostInfo::localHostName();
    // Cuts the name at its first dot, so box.lan becomes box. A dot in first place is ignored, as
    // cutting there would leave nothing.
    if (const qsizetype dot = host.indexOf(u'.'); dot > 0) host = host.left(dot);
    if (host.isEmpty()) host = QStringLiteral("localhost");

    qputenv("USER", "root");
    EXPECT_EQ(shellPromptPrefix(QDir::homePath()), host + QStringLiteral(":~ root# "));
    // An empty directory is shown like the home directory.
    EXPECT_EQ(shellPromptPrefix(QString()), host + QStringLiteral(":~ root# "));
    qputenv("USER", "ana");
    // The last folder name is shown even with a trailing slash; the bare root has no name and
    // stays "/".
    EXPECT_EQ(shellPromptPrefix(QStringLiteral("/work/proj/src/")), host + QStringLiteral(":src ana$ "));
    EXPECT_EQ(shellPromptPrefix(QStringLiteral("/")), host + QStringLiteral(":/ ana$ "));
    qunsetenv("USER");
    const QByteArray oldUserName = qgetenv("USERNAME");
    // USERNAME is cleared along with USER, because the fallback "user" is expected when neither
    // names anyone.
    qunsetenv("USERNAME");
    EXPECT_EQ(shellPromptPrefix(QStringLiteral("/x")), host + QStringLiteral(":x user$ "));
    // qgetenv gives a null array for an unset variable and an empty one for an empty value, so
    // isNull keeps a variable that was absent from being created.
    if (!oldUserName.isNull()) qputenv("USERNAME", oldUserName);
    if (!oldUser.isNull()) qputenv("USER", oldUser);
}

}  // namespace TL_UNITY_ID
