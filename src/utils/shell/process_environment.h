#pragma once
// The one builder of every child process's environment: children never inherit the
// application's environment implicitly; they get exactly the map built here.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

class QProcess;

namespace tl {

/// An environment in insertion order. Names compare the host's way (without regard to case on
/// Windows); merging an entry removes every entry of an equal name and appends the new one.
class EnvironmentMap {
public:
    EnvironmentMap() = default;
    EnvironmentMap(std::initializer_list<std::pair<QString, QString>> entries);
    static EnvironmentMap fromProcessEnvironment(const QProcessEnvironment &env);

    void merge(const QString &name, const QString &value);
    std::optional<QString> value(const QString &name) const;
    bool isEmpty() const { return _entries.empty(); }
    const std::vector<std::pair<QString, QString>> &entries() const { return _entries; }
    QStringList names() const;
    QProcessEnvironment toProcessEnvironment() const;
    bool operator==(const EnvironmentMap &) const = default;

private:
    std::vector<std::pair<QString, QString>> _entries;
};

/// What the shells need of the private work environment (tool folders, Node, Python). Until
/// that subsystem installs itself here the work environment counts as inactive.
struct WorkEnvironmentSeam {
    std::function<EnvironmentMap()> overlay;              // empty while inactive
    std::function<QString()> shellPrelude;                // "" while inactive
    std::function<std::optional<QString>(const QString &)> executableFor;  // e.g. "pwsh"
    std::function<void()> refreshInventory;               // errors swallowed by the seam
};
void installWorkEnvironmentSeam(WorkEnvironmentSeam seam);
const WorkEnvironmentSeam &workEnvironmentSeam();

/// The host's separator of folder lists in PATH-like variables (";" on Windows, ":" elsewhere).
QChar pathListSeparator();
/// `front` followed by the entries of `value` split at the list separator, without empty
/// entries and later duplicates (compared the host's way: case and slash direction folded on
/// Windows), joined with the list separator.
QString mergeWorkEnvironmentPath(const QStringList &front, const QString &value);

struct ProcessEnvironmentOptions {
    std::optional<EnvironmentMap> explicitEnvironment;
    std::optional<EnvironmentMap> overlay;
    std::optional<EnvironmentMap> parentEnvironment;
};
EnvironmentMap buildProcessEnvironment(const ProcessEnvironmentOptions &options);
EnvironmentMap buildProcessEnvironment();

/// Folders of the bash executables in use: that of TL_GIT_BASH_PATH in `environment`
/// (default: the application's), that of `selectedShellPath`, that of the minimal Git's bash.
QStringList managedWindowsBashBinPaths(const std::optional<EnvironmentMap> &environment = std::nullopt,
                                       const std::optional<QString> &selectedShellPath = std::nullopt);

/// After `process` has exited, asks the work environment to refresh its inventory.
void refreshWorkEnvironmentAfterProcess(QProcess *process);

/// The application's own environment (what the process was started with, as Qt reports it).
EnvironmentMap applicationEnvironment();

}  // namespace tl
