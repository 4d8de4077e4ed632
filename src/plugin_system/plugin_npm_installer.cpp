/*
 * Installs an npm package into a per-version cache folder by running npm, then copies the
 * package's folder to the plugin's target. installFromNpm validates its input before building any
 * path or command from it, and then decides whether the cached copy can serve. A failed install
 * removes its folder, so the next call starts clean.
 */
#include "plugin_system/plugin_npm_installer.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include "plugin_system/plugin_cache.h"
#include "plugin_system/plugin_exceptions.h"
#include "plugin_system/plugin_install_errors.h"
#include "plugin_system/plugin_process_runner.h"
#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"

namespace tl {
namespace {

QString npmFolderSegment(const QString &text) {
    static const QRegularExpression unsafe(QStringLiteral("[^a-zA-Z0-9\\-_.@]"));
    QString out = text;
    out.replace(unsafe, QStringLiteral("-"));
    return out;
}

// Reads the version that is really on disk. A missing, unreadable or malformed package.json gives
// no version, which leads to a new install.
std::optional<QString> npmInstalledVersion(const QString &packageFolder) {
    const std::optional<QByteArray> bytes = readFileBytes(packageFolder + QStringLiteral("/package.json"));
    if (!bytes) return std::nullopt;
    const std::optional<Json> doc = parseJson(*bytes);
    if (!doc || !doc->is_object() || !doc->contains("version") || !(*doc)["version"].is_string()) return std::nullopt;
    return fromStd((*doc)["version"].get<std::string>());
}

}  // namespace

void validateNpmSpec(const QString &package, const std::optional<QString> &version, const std::optional<QString> &registry) {
    // npm's own rules for package names: lower-case, URL-safe, optionally scoped.
    static const QRegularExpression name(QStringLiteral("^(@[a-z0-9][a-z0-9\\-._~]*/)?[a-z0-9][a-z0-9\\-._~]*$"));
    // The slash is allowed only once, after an "@scope" part. This matters beyond npm, because the
    // name is also appended to a folder path.
    if (package.size() > 214 || !name.match(package).hasMatch())
        throw PluginFormatError(QStringLiteral("Invalid npm package name: ") + package);
    // Besides exact versions this admits ranges and tags such as ">=1.2 <2" or "beta". A leading
    // dash is refused separately, since the character set itself contains one.
    static const QRegularExpression versionText(QStringLiteral("^[0-9A-Za-z.+\\-~^<>=| *]+$"));
    if (version && (version->startsWith(u'-') || !versionText.match(*version).hasMatch()))
        throw PluginFormatError(QStringLiteral("Invalid npm package version: ") + *version);
    if (registry) {
        const QUrl url(*registry, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        if (!url.isValid() || (scheme != u"https" && scheme != u"http") || url.host().isEmpty())
            throw PluginFormatError(QStringLiteral("Invalid npm registry URL: ") + *registry);
    }
}

QString npmInstallPrefix(const QString &userId, const QString &package, const std::optional<QString> &version) {
    return FileToolsSandbox::pluginsPath(userId) + QStringLiteral("/npm-cache/") +
           npmFolderSegment(package + u'@' + version.value_or(QStringLiteral("latest")));
}

QCoro::Task<void> installFromNpm(QString package, QString target, QString userId, std::optional<QString> registry,
                                 std::optional<QString> version) {
    validateNpmSpec(package, version, registry);
    const QString cache = FileToolsSandbox::pluginsPath(userId) + QStringLiteral("/npm-cache");
    QDir().mkpath(cache);
    const QString prefix = npmInstallPrefix(userId, package, version);
    const QString packageFolder = prefix + QStringLiteral("/node_modules/") + package;
    // An exact version already in its folder is used as it is; anything else is installed.
    const bool reuse = version && npmInstalledVersion(packageFolder) == version;
    if (!reuse) {
        // Starting from an empty folder keeps remains of an earlier or broken install out of the
        // copy.
        deleteFolderQuietly(prefix);
        QDir().mkpath(prefix);
        const QString spec = version ? package + u'@' + *version : package;
        QStringList args{QStringLiteral("install"), QStringLiteral("--ignore-scripts"), QStringLiteral("--no-audit"),
                         QStringLiteral("--no-fund"), QStringLiteral("--prefix"), prefix};
        if (registry) args << QStringLiteral("--registry") << *registry;
        // Everything after "--" is an operand to npm, so the package text cannot be read as an
        // option. New options must go before it.
        args << QStringLiteral("--") << spec;
        auto installing = execFileNoThrow(QStringLiteral("npm"), args, prefix);
        const ExecResult result = co_await installing;
        if (result.exitCode != 0) {
            deleteFolderQuietly(prefix);
            throw PluginInstallError(QStringLiteral("Failed to install npm package: ") + result.stderr_);
        }
        // A zero exit code alone is not enough: the copy below needs the folder under the
        // package's own name.
        if (!QFileInfo(packageFolder).isDir()) {
            deleteFolderQuietly(prefix);
            throw PluginInstallError(QStringLiteral("Failed to install npm package: ") + packageFolder +
                                     QStringLiteral(" is missing after the install"));
        }
    }
    copyPluginDirectorySync(packageFolder, target);
}

}  // namespace tl
