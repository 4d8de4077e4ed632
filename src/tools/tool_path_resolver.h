#pragma once
// Turns the path text a model passes to a file tool into an absolute path, a display path and a
// verdict. It anchors relative paths at the conversation's project root (or the app-data root)
// and refuses a NUL character, a path into another user's data folder (lexically or through
// symbolic links) and, for a confined resolver, a path outside the app-data root. Whether a tool
// may touch a path is the permission engine's decision, not this class's.
#include <QString>
#include <QStringList>

#include <optional>

#include "utils/errors.h"
#include "utils/settings/project_path_store.h"

namespace tl {

class SandboxViolation : public TlError {
public:
    explicit SandboxViolation(const QString &message) : TlError(message) {}
    /// "SandboxViolation: " + message.
    QString toString() const { return QStringLiteral("SandboxViolation: ") + message(); }
};

struct SandboxedPath {
    QString absolutePath;
    QString path;  // display path
    bool isBase = false;
    bool operator==(const SandboxedPath &) const = default;
};

struct ReadPathResolution {
    QString absolutePath;
    QString path;  // display path; empty when no path was given
    QString baseDir;
    bool isBase = false;
    bool operator==(const ReadPathResolution &) const = default;
};

class ToolPathResolver {
public:
    /// `projectPaths` is read on every call (none: no project has a folder on this device); it
    /// must outlive the resolver.
    ToolPathResolver(QString userId, std::optional<QString> projectId, bool isDesktop, const ProjectPathStore *projectPaths);

    /// The resolver of a tool built without one: the user alone, confined to the app-data root.
    static ToolPathResolver confinedFor(const QString &userId) { return ToolPathResolver(userId, std::nullopt, false, nullptr); }

    const QString &userId() const { return _userId; }
    const std::optional<QString> &projectId() const { return _projectId; }
    bool isDesktop() const { return _isDesktop; }

    /// For display uses; never throws.
    QString resolveSync(const std::optional<QString> &path) const;
    /// Throws SandboxViolation, or StateError while the app-data root is not set.
    ReadPathResolution resolveRead(const std::optional<QString> &path) const;
    SandboxedPath resolveWrite(const std::optional<QString> &path) const;

    bool hasProjectRoot() const { return projectRoot().has_value(); }
    QStringList displaySearchDirs() const;

private:
    std::optional<QString> projectRoot() const;
    QStringList additionalDirs() const;
    QString base() const;
    QString absoluteFor(const QString &expanded, const QString &base) const;
    void checkOtherUser(const QString &absolute) const;
    bool outsideAppData(const QString &absolute) const;

    std::optional<ProjectPaths> projectPaths() const;

    QString _userId;
    std::optional<QString> _projectId;
    bool _isDesktop;
    const ProjectPathStore *_projectPaths;
};

}  // namespace tl
