#pragma once
// What belongs to the private work environment and where it lies under its root: the folder
// layout, the baseline package lists, the catalogue of components shown to the user, the bin
// folders in PATH order, the micromamba root prefix and the variables a child process gets.
// Everything here is pure; the manager owns the root and applies it.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

#include "utils/shell/process_environment.h"

namespace tl {

enum class WorkEnvironmentComponentGroup { runtime, commands, documents, archive };
QString toString(WorkEnvironmentComponentGroup group);

struct WorkEnvironmentComponentSpec {
    QString key;    // the command name
    QString label;  // what the user reads
    WorkEnvironmentComponentGroup group = WorkEnvironmentComponentGroup::runtime;
    bool operator==(const WorkEnvironmentComponentSpec &) const = default;
};

/// The 17 components in the order the deployment page shows them.
const std::vector<WorkEnvironmentComponentSpec> &workEnvironmentCatalogue();
/// Every catalogue key but "soffice" (the conda tools step marks these active).
QStringList workEnvironmentToolKeys();
/// The command names that stand for a component ("7z" is either of "7z" and "7zz").
QStringList workEnvironmentKeysFor(const QString &key);

/// The micromamba match specifications of the conda prefix (a fresh list on every call).
QStringList workEnvironmentCondaPackagesFor();
/// The baseline Python distributions: name → requirement text handed to the installer.
const std::vector<std::pair<QString, QString>> &workEnvironmentPythonPackages();
const QStringList &workEnvironmentNpmPackages();
/// The requirement texts of the baseline Python packages that `installed` (distribution names,
/// compared after normalisation: lower case, runs of "-", "_" and "." as one "-") lacks.
QStringList missingWorkEnvironmentPythonPackages(const QStringList &installed);

/// Fixed places under the root.
namespace WorkEnvironmentLayout {
inline constexpr const char *state = "state.json";
inline constexpr const char *inventory = "inventory.json";
inline constexpr const char *lock = "install.lock";
inline constexpr const char *scripts = "scripts";
inline constexpr const char *micromamba = "bin/micromamba";
inline constexpr const char *jq = "bin/jq";
inline constexpr const char *tools = "tools";
inline constexpr const char *condaHistory = "tools/conda-meta/history";
inline constexpr const char *venv = "python";
inline constexpr const char *python = "python/bin/python";
inline constexpr const char *npm = "npm";
inline constexpr const char *npmModules = "npm/node_modules";
inline constexpr const char *libreOffice = "libreoffice";
inline constexpr const char *soffice = "libreoffice/program/soffice";
inline constexpr const char *libreOfficeLog = "libreoffice-install.log";
inline constexpr const char *downloads = "downloads";
inline constexpr const char *mamba = "mamba";
}  // namespace WorkEnvironmentLayout

/// `root` joined with a relative path of the layout.
QString workEnvironmentPath(const QString &root, const QString &relative);
/// The environment's bin folders in PATH order.
QStringList workEnvironmentBinPaths(const QString &root);
/// The files that may hold command `name`, in the order they are tried.
QStringList workEnvironmentToolCandidates(const QString &root, const QString &name);

/// The micromamba root prefix: `mamba` under the root when that path is ASCII, else under the
/// first ASCII candidate base ("TolvaneEngine/mamba-" and 8 hex digits of the root's SHA-1),
/// else the non-ASCII default.
QString workEnvironmentMambaRoot(const QString &root, const QStringList &candidates);

/// The variables a child process gets while the environment is in use, in order; `path` is
/// the PATH value to merge the bin folders into.
EnvironmentMap workEnvironmentVariables(const QString &root, const QString &mambaRoot, const QString &path);

/// `text` single-quoted for a POSIX shell.
QString workEnvironmentPosixQuote(const QString &text);

/// The bash lines that make a shell see the environment (empty for an empty overlay).
QString workEnvironmentShellPrelude(const QString &root, const EnvironmentMap &overlay);

}  // namespace tl
