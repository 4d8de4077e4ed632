#pragma once
// Path helpers that every path decision goes through. Two dialects meet here: the host's own
// rules to join, normalise and relativise real paths, and the canonical comparison form
// (POSIX separators, normalised; case folded only where the host's file system folds it).
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

class FsPaths {
public:
    static QString expandTilde(const QString &path);
    /// "\" → "/" when `windows` (default: the host is Windows); otherwise unchanged.
    static QString toPosix(const QString &path, std::optional<bool> windows = std::nullopt);
    static QString foldCase(const QString &path) { return path.toLower(); }
    /// The canonical comparison form.
    static QString canon(const QString &path, std::optional<bool> windows = std::nullopt);
    static std::optional<QString> realpathBestEffort(const QString &path);
    static QStringList canonForms(const QString &path);
    static bool isWithin(const QString &root, const QString &candidate, std::optional<bool> windows = std::nullopt);
    static bool isUnc(const QString &path);
    static bool hasSuspiciousWindowsPattern(const QString &path);
    /// Absolute, normalised path for a typed path relative to `base`. Throws ArgumentError
    /// "Path contains null bytes".
    static QString expandPath(const QString &path, const QString &base);
    static QString getDisplayPath(const QString &path, const QStringList &roots);
    static QString relativizeForDisplay(const QString &absolute, const QString &base);

    // Host-rule primitives, shared with the sandbox and resolver.
    static bool isAbsolute(const QString &path);
    static QString join(const QString &base, const QString &rest);
    static QString normalize(const QString &path);
    /// Relative path from `from` to `to` (host rules); "" when equal.
    static QString relative(const QString &from, const QString &to);
    static QString parent(const QString &path);
    /// POSIX normalisation ("." and ".." collapsed, repeated and trailing "/" removed).
    static QString posixNormalize(const QString &path);
};

}  // namespace tl
