/*
 * Resolves path text in one fixed order for reads and writes: trim, expand the tilde, anchor at
 * base(), check for another user's tree, check confinement unless on desktop, then derive the
 * display path. resolveSync shares the anchoring but skips both checks, so its result suits
 * display and is no permission to open anything. The project's folders are looked up again on each
 * call and nothing is cached here, so a change in the store shows in the next resolution.
 */
#include "tools/tool_path_resolver.h"

#include "utils/ecma_regex.h"
#include "utils/file_tools_sandbox.h"
#include "utils/fs_paths.h"

namespace tl {
namespace {

const QChar kNul(0);

QString nulMessage() { return QStringLiteral("path contains null byte"); }

// Compares canonical forms, so two spellings that canon maps to the same text count as one folder.
bool samePath(const QString &a, const QString &b) { return FsPaths::canon(a) == FsPaths::canon(b); }

}  // namespace

ToolPathResolver::ToolPathResolver(QString userId, std::optional<QString> projectId, bool isDesktop,
                                   const ProjectPathStore *projectPaths)
    : _userId(std::move(userId)), _projectId(std::move(projectId)), _isDesktop(isDesktop), _projectPaths(projectPaths) {}

std::optional<ProjectPaths> ToolPathResolver::projectPaths() const {
    // The order matters: the id is dereferenced only once it is known to exist. An empty id counts
    // as no project.
    if (!_projectPaths || !_projectId || _projectId->isEmpty()) return std::nullopt;
    return _projectPaths->lookup(*_projectId);
}

std::optional<QString> ToolPathResolver::projectRoot() const {
    const auto paths = projectPaths();
    // A stored project with an empty root counts as having none, which makes base() fall back to
    // the app-data root.
    if (!paths || paths->rootPath.isEmpty()) return std::nullopt;
    return paths->rootPath;
}

// Does not depend on the root: a project whose rootPath is empty still contributes its additional
// directories.
QStringList ToolPathResolver::additionalDirs() const {
    const auto paths = projectPaths();
    return paths ? paths->additionalDirs : QStringList();
}

QString ToolPathResolver::base() const {
    if (const auto root = projectRoot()) return FsPaths::normalize(*root);
    // Reached only without a project root, so a missing app-data root makes this method fail only
    // in that case.
    return FsPaths::normalize(FileToolsSandbox::appDataRootPathSync());
}

QString ToolPathResolver::absoluteFor(const QString &expanded, const QString &baseDir) const {
    // An absolute input ignores baseDir entirely, which is why callers must run their checks on
    // the result and not assume it lies below the base.
    if (FsPaths::isAbsolute(expanded)) return FsPaths::normalize(expanded);
    return FsPaths::join(baseDir, expanded);
}

QStringList ToolPathResolver::displaySearchDirs() const {
    return FileToolsSandbox::displaySearchRoots(additionalDirs(), _projectId.value_or(QString()), _userId,
                                                projectRoot().value_or(QString()));
}

void ToolPathResolver::checkOtherUser(const QString &absolute) const {
    const QString message = QStringLiteral("path resolves into another account's data tree: ") + absolute;
    if (FileToolsSandbox::isOtherUserTree(absolute, _userId)) throw SandboxViolation(message);

    // The lexical path may be harmless while a symbolic link on the way leads into another
    // user's folder; judge where the path really lands as well.
    const auto real = FsPaths::realpathBestEffort(absolute);
    // A real path equal to the lexical one has already been judged above.
    if (!real || *real == absolute) return;
    if (FileToolsSandbox::isOtherUserTree(*real, _userId)) throw SandboxViolation(message);
    // The app-data root itself may be reached through a link (a linked Documents folder):
    // express the real path under the root's lexical form before asking again.
    const QString root = FileToolsSandbox::appDataRootPathSync();
    const auto realRoot = FsPaths::realpathBestEffort(root);
    // If the root is not a link, rebasing would only rebuild the path just tested. Otherwise, with
    // root /docs/app leading to /mnt/app, a real path /mnt/app/x/f has the relative part x/f and
    // is tested again as /docs/app/x/f.
    if (realRoot && *realRoot != root && FsPaths::isWithin(*realRoot, *real)) {
        const QString rebased = FsPaths::join(root, FsPaths::relative(*realRoot, *real));
        if (FileToolsSandbox::isOtherUserTree(rebased, _userId)) throw SandboxViolation(message);
    }
}

bool ToolPathResolver::outsideAppData(const QString &absolute) const {
    const QString root = FileToolsSandbox::appDataRootPathSync();
    // A path that is lexically outside is refused at once, even if a link on it would lead back
    // into the root.
    if (!FsPaths::isWithin(root, absolute)) return true;
    // Inside lexically; a symbolic link inside the root must not lead out of it.
    const auto real = FsPaths::realpathBestEffort(absolute);
    if (!real) return false;
    if (FsPaths::isWithin(root, *real)) return false;
    const auto realRoot = FsPaths::realpathBestEffort(root);
    // Covers a root that is itself a link: with /docs/app leading to /mnt/app, the real path
    // /mnt/app/x is not within /docs/app but still counts as inside, whereas /mnt/other counts as
    // outside.
    return !(realRoot && FsPaths::isWithin(*realRoot, *real));
}

QString ToolPathResolver::resolveSync(const std::optional<QString> &path) const {
    QString baseDir;
    try {
        baseDir = base();
    } catch (const TlError &) {
        baseDir.clear();  // no root yet: absolute paths still display, relative ones stay relative
    }
    if (!path) return baseDir;
    const QString trimmed = ecmaTrim(*path);
    if (trimmed.isEmpty()) return baseDir;
    // Text with a NUL is handed back untouched, before any path function sees it, because display
    // must not throw where the other two resolvers do.
    if (path->contains(kNul)) return *path;
    const QString expanded = FsPaths::expandTilde(trimmed);
    // Without a base, a relative a/b is merely normalized and stays relative.
    if (FsPaths::isAbsolute(expanded) || baseDir.isEmpty()) return FsPaths::normalize(expanded);
    return FsPaths::join(baseDir, expanded);
}

ReadPathResolution ToolPathResolver::resolveRead(const std::optional<QString> &path) const {
    const QString baseDir = base();
    const QString trimmed = path ? ecmaTrim(*path) : QString();
    // A missing or blank path means the base itself; the display path stays empty so that callers
    // can tell this from a base that was named explicitly.
    if (trimmed.isEmpty()) return {baseDir, QString(), baseDir, true};

    const QString expanded = FsPaths::expandTilde(trimmed);
    // Trimming does not remove a NUL, since ECMAScript does not count it as white space. The test
    // must come before the checks below, which consult the file system.
    if (expanded.contains(kNul)) throw SandboxViolation(nulMessage());
    const QString absolute = absoluteFor(expanded, baseDir);
    // Applies on desktop too, and comes first, so a path that breaks both rules is reported as
    // belonging to another account.
    checkOtherUser(absolute);
    // Judges the anchored path, not the text as typed: a relative path is refused as well when the
    // project root it was joined to lies outside the app-data root.
    if (!_isDesktop && outsideAppData(absolute))
        throw SandboxViolation(QStringLiteral("path must be relative to the app data dir, got absolute: ") + expanded);
    return {absolute, FsPaths::relativizeForDisplay(absolute, baseDir), baseDir, samePath(absolute, baseDir)};
}

SandboxedPath ToolPathResolver::resolveWrite(const std::optional<QString> &path) const {
    // Tested on the raw text before base() is called, so a NUL is reported even while no app-data
    // root is set.
    if (path && path->contains(kNul)) throw SandboxViolation(nulMessage());
    // Unlike a read, a blank path gets no early return: it becomes an empty string, passes through
    // the same checks as other input, and isBase tells the caller whether the target is the base
    // folder itself.
    const QString expanded = FsPaths::expandTilde(path ? ecmaTrim(*path) : QString());
    const QString baseDir = base();
    const QString absolute = absoluteFor(expanded, baseDir);
    checkOtherUser(absolute);
    if (!_isDesktop && outsideAppData(absolute))
        throw SandboxViolation(
            QStringLiteral("write rejected — mobile builds confine writes to the app data dir; use a relative path "
                           "instead of: ") +
            expanded);
    return {absolute, FsPaths::relativizeForDisplay(absolute, baseDir), samePath(absolute, baseDir)};
}

}  // namespace tl
