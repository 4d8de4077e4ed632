#pragma once
// Fetching a plugin published as an npm package. Each requested version is installed into a
// folder of its own below plugins/npm-cache, without running the package's scripts, so the
// copy always holds the version that was asked for.
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

/// Copies the package's folder to `target`, installing it first when its version folder does
/// not hold it yet. A package without a version is installed afresh each time (the newest).
QCoro::Task<void> installFromNpm(QString package, QString target, QString userId, std::optional<QString> registry,
                                 std::optional<QString> version);

/// The npm prefix of one package version: plugins/npm-cache/<package>@<version or "latest">.
QString npmInstallPrefix(const QString &userId, const QString &package, const std::optional<QString> &version);

/// PluginFormatError unless the package name, version and registry are safe to hand to npm.
void validateNpmSpec(const QString &package, const std::optional<QString> &version, const std::optional<QString> &registry);

}  // namespace tl
