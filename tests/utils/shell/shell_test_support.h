#pragma once
// Helpers shared by the shell tests: a private temporary folder for shell files, the system
// bash, and a look at the process table.
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QStringList>
#include <QTemporaryDir>

#include "utils/shell/shell_discovery.h"
#include "utils/shell/shell_temp_dir.h"

namespace tl::test {

/// Points the shell's temporary folder at a fresh folder for the life of the object.
class ShellTempScope {
public:
    ShellTempScope() { ShellTempDir::setPathForTesting(_dir.path() + QStringLiteral("/shell")); }
    ~ShellTempScope() { ShellTempDir::setPathForTesting(QString()); }
    QString path() const { return _dir.path() + QStringLiteral("/shell"); }
    /// Files left in the folder, snapshot folder excepted.
    QStringList leftovers() const {
        return QDir(path()).entryList(QDir::Files | QDir::Hidden | QDir::System);
    }

private:
    QTemporaryDir _dir;
};

inline QString systemBash() { return QStringLiteral("/usr/bin/bash"); }

/// A `sleep` argument of `seconds` (as "957" or "0.137") with random digits added to its
/// fraction: no other process on the machine carries it, so a test that looks for its sleeps in
/// the process table finds its own only, not those of a test running beside it or of another
/// checkout's run of the same test.
inline QString uniqueSleepSeconds(const QString &seconds) {
    const QString digits = QString::number(QRandomGenerator::global()->bounded(100000000, 999999999));
    return seconds + (seconds.contains(QLatin1Char('.')) ? QString() : QStringLiteral(".")) + digits;
}

/// Live (non-zombie) processes whose command line contains every one of `parts` as an
/// argument sequence, e.g. {"sleep", "987"}.
inline QStringList liveProcessesWith(const QStringList &parts) {
    QStringList found;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric) continue;
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray statText = stat.readAll();
        const int close = statText.lastIndexOf(')');
        if (close < 0 || close + 2 >= statText.size()) continue;
        if (statText.at(close + 2) == 'Z') continue;  // a zombie runs nothing
        QFile cmdline(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
        if (!cmdline.open(QIODevice::ReadOnly)) continue;
        const QStringList args = QString::fromUtf8(cmdline.readAll()).split(QChar(0), Qt::SkipEmptyParts);
        for (int i = 0; i + parts.size() <= args.size(); ++i) {
            if (args.mid(i, parts.size()) == parts) {
                found << pid;
                break;
            }
        }
    }
    return found;
}

}  // namespace tl::test
