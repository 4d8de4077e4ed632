#pragma once
// A shell provider turns one command into the executable and arguments of one child process
// whose shell appends everything the command prints to an output file and leaves its final
// directory in a cwd file.
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

class OneShotEvent;

class ShellProvider {
public:
    virtual ~ShellProvider() = default;
    virtual QString executable() const = 0;
    /// The command line for `command`; output and final directory go to the two files.
    virtual QCoro::Task<QString> buildExecCommand(QString command, QString outputPath, QString cwdPath) = 0;
    /// The arguments for the text that buildExecCommand just returned.
    virtual QStringList getSpawnArgs(const QString &commandLine) const = 0;
    virtual bool isPowerShell() const { return false; }
};

class BashProvider final : public ShellProvider {
public:
    explicit BashProvider(QString shellPath);
    ~BashProvider() override;
    QString executable() const override { return _executable; }
    QCoro::Task<QString> buildExecCommand(QString command, QString outputPath, QString cwdPath) override;
    QStringList getSpawnArgs(const QString &commandLine) const override;
    /// The snapshot sourced by the most recent command line (none: commands run as login shells).
    std::optional<QString> currentSnapshotPath() const { return _currentSnapshotPath; }

private:
    struct SnapshotState;
    QString _executable;
    std::shared_ptr<SnapshotState> _snapshot;
    std::optional<QString> _currentSnapshotPath;
};

class PowerShellProvider final : public ShellProvider {
public:
    explicit PowerShellProvider(QString executablePath) : _executable(std::move(executablePath)) {}
    QString executable() const override { return _executable; }
    QCoro::Task<QString> buildExecCommand(QString command, QString outputPath, QString cwdPath) override;
    QStringList getSpawnArgs(const QString &commandLine) const override;
    bool isPowerShell() const override { return true; }

private:
    QString _executable;
};

/// A bash provider; starts taking the shell snapshot at once without waiting for it.
std::shared_ptr<ShellProvider> createBashShellProvider(const QString &shellPath);
std::shared_ptr<ShellProvider> createPowerShellProvider(const QString &executablePath);

QStringList buildPowerShellArgs(const QString &command);
/// Wraps `command` for the prefix program of ZAZOVA_CODE_SHELL_PREFIX.
QString formatShellPrefixCommand(const QString &prefix, const QString &command);
/// Turns a Windows "nul" redirection target into /dev/null.
QString rewriteWindowsNullRedirect(const QString &command);
/// One shell word: unchanged when it needs no quoting, else single-quoted.
QString posixQuote(const QString &text);
/// `path` with every backslash turned into a forward slash (what bash expects in a word).
QString withForwardSlashes(QString path);
/// "C:\x\y" → "/c/x/y"; other paths only get their backslashes turned.
QString windowsPathToPosixPath(const QString &path);

}  // namespace tl
