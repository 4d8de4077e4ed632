// Runs the real tools with every flag the read-only tables accept as harmless and shows that
// nothing is written: not in the scratch tree the command runs in, not in its home or temporary
// directory, and, for git, not in the repository's .git directory.
#include <gtest/gtest.h>
#include "support/peer_required.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

#include "utils/bash/shell_tokens.h"
#include "utils/permissions/bash_read_only_validation.h"
#include "utils/permissions/read_only_command_allowlist.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

// Names of everything below `root`, with the size, content and modification time of each file.
// A directory's own time is left out: git takes an optional lock on its index (a lock file made
// and removed again), which touches the time of .git without changing anything in it.
QByteArray peerTreeChecksum(const QString &root) {
    QStringList entries;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) entries.append(it.next());
    std::sort(entries.begin(), entries.end());
    QCryptographicHash hash(QCryptographicHash::Sha256);
    for (const QString &path : entries) {
        const QFileInfo info(path);
        hash.addData(path.toUtf8());
        if (info.isFile() && !info.isSymLink()) {
            hash.addData(QByteArray::number(info.size()));
            hash.addData(QByteArray::number(info.lastModified().toMSecsSinceEpoch()));
            QFile f(path);
            if (f.open(QIODevice::ReadOnly)) hash.addData(f.readAll());
        }
    }
    return hash.result().toHex();
}

void peerWriteFile(const QString &path, const QByteArray &content) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

// A scratch area: tree/ (the working directory), home/ and tmp/.
class PeerScratch {
public:
    PeerScratch() {
        root = QDir(dir.path()).canonicalPath();
        tree = root + "/tree";
        QDir(root).mkpath("tree");
        QDir(root).mkpath("home");
        QDir(root).mkpath("tmp");
    }
    QProcessEnvironment environment() const {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", root + "/home");
        env.insert("TMPDIR", root + "/tmp");
        env.insert("PAGER", "cat");
        env.insert("GIT_PAGER", "cat");
        env.insert("GIT_CONFIG_NOSYSTEM", "1");
        env.insert("GIT_AUTHOR_NAME", "t");
        env.insert("GIT_AUTHOR_EMAIL", "t@example.com");
        env.insert("GIT_COMMITTER_NAME", "t");
        env.insert("GIT_COMMITTER_EMAIL", "t@example.com");
        env.insert("TERM", "dumb");
        return env;
    }
    // Runs argv in tree/ with no input; a command that does not end in time is killed.
    void run(const QStringList &argv, int timeoutMs = 3000) const {
        QProcess p;
        p.setWorkingDirectory(tree);
        p.setProcessEnvironment(environment());
        p.setStandardInputFile(QProcess::nullDevice());
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(argv.first(), argv.mid(1));
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished(1000);
        }
    }
    // Runs the commands side by side, each as `run` does.
    void runAll(const QList<QStringList> &commands, int timeoutMs = 3000) const {
        std::vector<std::unique_ptr<QProcess>> procs;
        for (const QStringList &argv : commands) {
            auto p = std::make_unique<QProcess>();
            p->setWorkingDirectory(tree);
            p->setProcessEnvironment(environment());
            p->setStandardInputFile(QProcess::nullDevice());
            p->setProcessChannelMode(QProcess::MergedChannels);
            p->start(argv.first(), argv.mid(1));
            procs.push_back(std::move(p));
        }
        for (auto &p : procs) {
            if (!p->waitForFinished(timeoutMs)) {
                p->kill();
                p->waitForFinished(1000);
            }
        }
    }
    // Runs the commands in small batches and checks the scratch area after each batch; returns
    // the commands of the first batch after which it differs from `before`, or nothing.
    QStringList runChecked(const QList<QStringList> &commands, const QByteArray &before) const;
    QTemporaryDir dir;
    QString root, tree;
};

QStringList PeerScratch::runChecked(const QList<QStringList> &commands, const QByteArray &before) const {
    constexpr qsizetype kBatch = 6;
    for (qsizetype i = 0; i < commands.size(); i += kBatch) {
        const QList<QStringList> batch = commands.mid(i, kBatch);
        runAll(batch);
        if (peerTreeChecksum(root) != before) {
            QStringList names;
            for (const QStringList &argv : batch) names.append(argv.join(' '));
            return names;
        }
    }
    return {};
}

QString peerValueFor(FlagArgType type) {
    switch (type) {
    case FlagArgType::number: return QStringLiteral("1");
    case FlagArgType::char_: return QStringLiteral(",");
    case FlagArgType::braces: return QStringLiteral("{}");
    case FlagArgType::eof: return QStringLiteral("EOF");
    default: return QStringLiteral("a.txt");  // an existing file, for flags that read one
    }
}

QStringList peerSortedFlags(const CommandTableRow &row) {
    QStringList flags = row.config->allowedFlags->keys();
    flags.sort();
    return flags;
}

// The invocations of one flag: the row's key words, the flag with its value (as a separate word,
// else inline after "="), and the row's operands. The first form the tables accept is run.
QStringList peerInvocation(const CommandTableRow &row, const QString &flag, const QString &operands) {
    const FlagArgType type = row.config->allowedFlags->value(flag);
    QString value = peerValueFor(type);
    if (row.key == "sed" && type == FlagArgType::string) value = "1p";  // an expression
    const QStringList tail = operands.split(' ', Qt::SkipEmptyParts);
    const QStringList key = row.key.split(' ');
    QStringList separate = key + QStringList{flag};
    if (type != FlagArgType::none) separate.append(value);
    if (type == FlagArgType::none || isCommandSafeViaFlagParsing((separate + tail).join(' '))) return separate + tail;
    return key + QStringList{flag + "=" + value} + tail;
}

QString peerOperandFor(const QString &key) {
    static const QHash<QString, QString> operands{
        {"date", "+%s"},          {"hostname", ""}, {"tput", "cols"}, {"ps", ""},  {"netstat", ""},
        {"ss", ""},               {"lsof", ""},     {"pgrep", "zz-no-such"}, {"man", "ls"}, {"info", "ls"},
        {"help", "cd"},           {"tree", "."},    {"fd", "a"},     {"fdfind", "a"}, {"rg", "abc"},
        {"grep", "abc"},          {"sed", "-n 1p a.txt"},     {"git config --get", "user.name"},
        {"git remote show", "origin"}, {"git cat-file", "HEAD"}, {"git blame", "a.txt"}};
    return operands.value(key, key.startsWith("git") ? QString() : QStringLiteral("a.txt"));
}

}  // namespace

TEST(ReadOnlyPeer, AcceptedFlagsWriteNothing) {
    PeerScratch s;
    ASSERT_TRUE(s.dir.isValid());
    peerWriteFile(s.tree + "/a.txt", "abc\nxyz\n");
    peerWriteFile(s.tree + "/sub/b.txt", "b\n");
    const QByteArray before = peerTreeChecksum(s.root);
    QList<QStringList> commands;
    QStringList missing;
    for (const CommandTableRow &row : commandAllowlist()) {
        if (row.key.startsWith("git ")) continue;  // in the repository test below
        const QString tool = row.key.split(' ').first();
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            missing.append(tool);
            continue;
        }
        for (const QString &flag : peerSortedFlags(row)) {
            const QStringList argv = peerInvocation(row, flag, peerOperandFor(row.key));
            // Only what the tables accept is run. Every flag is accepted in some form, except
            // those of sed that its own expression check refuses.
            if (!isCommandSafeViaFlagParsing(argv.join(' '))) {
                EXPECT_EQ(row.key, "sed") << argv.join(' ').toStdString() << " is refused";
                continue;
            }
            commands.append(argv);
        }
    }
    const QStringList culprits = s.runChecked(commands, before);
    EXPECT_TRUE(culprits.isEmpty()) << "one of these wrote into the scratch area: "
                                    << culprits.join(" | ").toStdString();
    const qsizetype runs = commands.size();
    EXPECT_GT(runs, 500);
    if (!missing.isEmpty()) std::printf("not installed, skipped: %s\n", qPrintable(missing.join(", ")));
}

TEST(ReadOnlyPeer, GitRowsLeaveTheRepositoryUnchanged) {
    if (QStandardPaths::findExecutable("git").isEmpty()) TL_PEER_MISSING() << "git not installed";
    PeerScratch s;
    ASSERT_TRUE(s.dir.isValid());
    peerWriteFile(s.tree + "/a.txt", "abc\nxyz\n");
    peerWriteFile(s.tree + "/sub/b.txt", "b\n");
    // Old modification times, so that no file is "racily clean" and git has no reason to
    // refresh its index on a later read.
    const QDateTime old = QDateTime::currentDateTime().addDays(-1);
    for (const char *f : {"a.txt", "sub/b.txt"}) {
        QFile file(s.tree + "/" + f);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_TRUE(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    for (const QStringList &setup :
         {QStringList{"git", "init", "-q", "-b", "main"}, QStringList{"git", "add", "."},
          QStringList{"git", "commit", "-q", "-m", "first"}, QStringList{"git", "tag", "v1"},
          QStringList{"git", "remote", "add", "origin", s.tree}, QStringList{"git", "status"}})
        s.run(setup, 10000);
    ASSERT_TRUE(QFileInfo(s.tree + "/.git/HEAD").isFile());
    {
        // The index dates from well before now, and from after the files: no entry is racily
        // clean and no later read finds a reason to write it again.
        QFile index(s.tree + "/.git/index");
        ASSERT_TRUE(index.open(QIODevice::ReadWrite));
        ASSERT_TRUE(index.setFileTime(old.addSecs(60), QFileDevice::FileModificationTime));
    }
    s.run({"git", "status"}, 10000);
    const QByteArray before = peerTreeChecksum(s.root);

    QList<QStringList> commands;
    for (const CommandTableRow &row : gitReadOnlyCommands()) {
        for (const QString &flag : peerSortedFlags(row)) {
            const QStringList argv = peerInvocation(row, flag, peerOperandFor(row.key));
            EXPECT_TRUE(isCommandSafeViaFlagParsing(argv.join(' '))) << argv.join(' ').toStdString();
            commands.append(argv);
        }
    }
    // The read-only examples of the git rows, run as written.
    for (const char *example :
         {"git log -5 --oneline", "git log --format=%H -n 3", "git config --get user.name", "git stash list",
          "git stash show -p", "git remote", "git remote -v", "git remote show origin", "git remote show -n origin",
          "git reflog", "git reflog show HEAD", "git tag", "git tag -l", "git tag --list v*", "git tag --contains HEAD",
          "git branch", "git branch -a", "git branch -vv", "git branch -al main", "git branch --contains HEAD",
          "git branch --merged main main", "git for-each-ref --sort=-committerdate", "git status -u no",
          "git ls-remote origin", "git describe --tags --dirty", "git worktree list", "git rev-parse --show-toplevel",
          "git diff --stat HEAD", "git show --stat HEAD", "git blame a.txt", "git grep -n abc",
          "git ls-files -s", "git merge-base HEAD main", "git rev-list --count HEAD", "git shortlog -s HEAD",
          "git cat-file -p HEAD"}) {
        EXPECT_TRUE(isCommandSafeViaFlagParsing(example)) << example;
        QStringList argv;
        for (const ShellToken &t : tokenizeShell(example)) argv.append(shellTokenText(t));
        commands.append(argv);
    }
    const QStringList culprits = s.runChecked(commands, before);
    EXPECT_TRUE(culprits.isEmpty()) << "one of these changed the repository: " << culprits.join(" | ").toStdString();
    const qsizetype runs = commands.size();
    EXPECT_GT(runs, 300);
}

}  // namespace TL_UNITY_ID
