/*
 * Builds the environment handed to child processes by layering name and value pairs. The parent's
 * entries come first, then the overlay of the work environment, then the caller's explicit
 * entries, and a later layer replaces an equal name. When there is an overlay, folders the user
 * had active in the parent, such as a Python environment, are put back at the front of the lists.
 * The overlay comes from the options or from the installed seam, one object shared by the whole
 * process.
 */
#include "utils/shell/process_environment.h"

#include "utils/host_platform.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>

namespace tl {

namespace {

bool sameName(const QString &a, const QString &b) {
    return HostPlatform::isWindows() ? a.compare(b, Qt::CaseInsensitive) == 0 : a == b;
}

// Used only for comparing: on Windows C:/Tools and c:\tools give the same key. A trailing
// separator is not folded, so /a and /a/ stay different.
QString folderKey(const QString &folder) {
    if (!HostPlatform::isWindows()) return folder;
    QString key = folder;
    key.replace(u'/', u'\\');
    return key.toLower();
}

// Joins a folder and a child the host's way.
QString hostJoin(const QString &base, const QString &child) {
    const QChar sep = HostPlatform::separator();
    if (base.endsWith(sep) || base.endsWith(u'/')) return base + child;
    return base + sep + child;
}

// On Windows C:/Git/bin/bash.exe gives C:\Git\bin. A bare name gives "." and a file directly under
// the root gives the root itself.
QString folderOf(const QString &file) {
    QString normalized = file;
    if (HostPlatform::isWindows()) normalized.replace(u'/', u'\\');
    const int cut = normalized.lastIndexOf(HostPlatform::separator());
    if (cut < 0) return QStringLiteral(".");
    if (cut == 0) return normalized.left(1);
    return normalized.left(cut);
}

// The wanted name must be in upper case, since on Windows the entry's name is raised to upper case
// before comparing. An empty value counts as not set.
std::optional<QString> inherited(const EnvironmentMap &parent, const QString &wanted) {
    for (const auto &[name, value] : parent.entries()) {
        const bool match = HostPlatform::isWindows() ? name.toUpper() == wanted : name == wanted;
        if (match) return value.isEmpty() ? std::nullopt : std::optional<QString>(value);
    }
    return std::nullopt;
}

WorkEnvironmentSeam &seamStorage() {
    static WorkEnvironmentSeam seam;
    return seam;
}

}  // namespace

EnvironmentMap::EnvironmentMap(std::initializer_list<std::pair<QString, QString>> entries) {
    for (const auto &[name, value] : entries) merge(name, value);
}

EnvironmentMap EnvironmentMap::fromProcessEnvironment(const QProcessEnvironment &env) {
    EnvironmentMap map;
    for (const QString &name : env.keys()) map.merge(name, env.value(name));
    return map;
}

// The replaced entry moves to the end and takes the new spelling, so on Windows Path becomes PATH.
// Neither argument may refer into this map's own entries, because erasing comes before appending.
void EnvironmentMap::merge(const QString &name, const QString &value) {
    std::erase_if(_entries, [&](const auto &entry) { return sameName(entry.first, name); });
    _entries.emplace_back(name, value);
}

std::optional<QString> EnvironmentMap::value(const QString &name) const {
    for (const auto &[key, value] : _entries) {
        if (sameName(key, name)) return value;
    }
    return std::nullopt;
}

QStringList EnvironmentMap::names() const {
    QStringList out;
    for (const auto &entry : _entries) out << entry.first;
    return out;
}

QProcessEnvironment EnvironmentMap::toProcessEnvironment() const {
    QProcessEnvironment env;
    for (const auto &[name, value] : _entries) env.insert(name, value);
    return env;
}

void installWorkEnvironmentSeam(WorkEnvironmentSeam seam) { seamStorage() = std::move(seam); }
const WorkEnvironmentSeam &workEnvironmentSeam() { return seamStorage(); }

QChar pathListSeparator() { return HostPlatform::isWindows() ? QChar(u';') : QChar(u':'); }

// With ":" as separator, a front of /a and /b and a value of /b:/c give /a:/b:/c. The first
// spelling of a folder is the one kept.
QString mergeWorkEnvironmentPath(const QStringList &front, const QString &value) {
    QStringList out;
    QStringList seen;
    auto add = [&](const QString &entry) {
        if (entry.isEmpty()) return;
        const QString key = folderKey(entry);
        if (seen.contains(key)) return;
        seen << key;
        out << entry;
    };
    for (const QString &folder : front) add(folder);
    for (const QString &entry : value.split(pathListSeparator())) add(entry);
    return out.join(pathListSeparator());
}

EnvironmentMap applicationEnvironment() {
    return EnvironmentMap::fromProcessEnvironment(QProcessEnvironment::systemEnvironment());
}

EnvironmentMap buildProcessEnvironment() { return buildProcessEnvironment(ProcessEnvironmentOptions{}); }

EnvironmentMap buildProcessEnvironment(const ProcessEnvironmentOptions &options) {
    const EnvironmentMap parent = options.parentEnvironment ? *options.parentEnvironment : applicationEnvironment();
    EnvironmentMap overlay;
    if (options.overlay) {
        // A given overlay, even an empty one, keeps the seam from being asked.
        overlay = *options.overlay;
    } else if (const auto &seam = workEnvironmentSeam(); seam.overlay) {
        overlay = seam.overlay();
    }

    EnvironmentMap result;
    for (const auto &[name, value] : parent.entries()) result.merge(name, value);
    for (const auto &[name, value] : overlay.entries()) result.merge(name, value);

    // The overlay may have replaced PATH and the other variables below, so the parent's choices
    // are restored on top of it. Without an overlay the parent's values are still in place and
    // stay as they are.
    if (!overlay.isEmpty()) {
        const QString pathName = QStringLiteral("PATH");
        const QStringList bins = managedWindowsBashBinPaths(parent);
        if (!bins.isEmpty()) result.merge(pathName, mergeWorkEnvironmentPath(bins, result.value(pathName).value_or(QString())));

        // The parent's folders go ahead of the overlay's: /p and /o become /p:/o.
        if (const auto nodePath = inherited(parent, QStringLiteral("NODE_PATH"))) {
            result.merge(QStringLiteral("NODE_PATH"),
                         mergeWorkEnvironmentPath(nodePath->split(pathListSeparator()),
                                                  result.value(QStringLiteral("NODE_PATH")).value_or(QString())));
        }
        // Merged into PATH last, so these folders precede the bash folders added above. With
        // VIRTUAL_ENV=/v, CONDA_PREFIX=/c and a PATH of /o, a host other than Windows gets
        // /v/bin:/c/bin:/o.
        QStringList front;
        if (const auto venv = inherited(parent, QStringLiteral("VIRTUAL_ENV"))) {
            result.merge(QStringLiteral("VIRTUAL_ENV"), *venv);
            front << hostJoin(*venv, HostPlatform::isWindows() ? QStringLiteral("Scripts") : QStringLiteral("bin"));
        }
        if (const auto conda = inherited(parent, QStringLiteral("CONDA_PREFIX"))) {
            result.merge(QStringLiteral("CONDA_PREFIX"), *conda);
            if (HostPlatform::isWindows()) {
                front << *conda << hostJoin(*conda, QStringLiteral("Library\\mingw-w64\\bin"))
                      << hostJoin(*conda, QStringLiteral("Library\\usr\\bin")) << hostJoin(*conda, QStringLiteral("Library\\bin"))
                      << hostJoin(*conda, QStringLiteral("Scripts")) << hostJoin(*conda, QStringLiteral("bin"));
            } else {
                front << hostJoin(*conda, QStringLiteral("bin"));
            }
        }
        if (!front.isEmpty()) result.merge(pathName, mergeWorkEnvironmentPath(front, result.value(pathName).value_or(QString())));
    }

    // Comes last so that the caller has the final word; an explicit PATH replaces the merged one
    // as a whole and is not joined with it.
    if (options.explicitEnvironment) {
        for (const auto &[name, value] : options.explicitEnvironment->entries()) result.merge(name, value);
    }
    return result;
}

// An empty setting counts as not set. The same folder may appear twice here;
// mergeWorkEnvironmentPath drops the repetition.
QStringList managedWindowsBashBinPaths(const std::optional<EnvironmentMap> &environment,
                                       const std::optional<QString> &selectedShellPath) {
    const EnvironmentMap env = environment ? *environment : applicationEnvironment();
    QStringList out;
    if (const auto configured = env.value(QStringLiteral("TL_GIT_BASH_PATH")); configured && !configured->isEmpty())
        out << folderOf(*configured);
    if (selectedShellPath && !selectedShellPath->isEmpty()) out << folderOf(*selectedShellPath);
    return out;
}

void refreshWorkEnvironmentAfterProcess(QProcess *process) {
    if (!process) return;
    // The seam is looked up when the process ends, so one installed in the meantime is used. The
    // process is also the context object, so the connection goes away with it.
    QObject::connect(process, &QProcess::finished, process, [] {
        if (const auto &seam = workEnvironmentSeam(); seam.refreshInventory) {
            // Exceptions must not leave a slot, and a failed refresh does not concern the run that
            // has ended.
            try {
                seam.refreshInventory();
            } catch (...) {
            }
        }
    });
}

}  // namespace tl
