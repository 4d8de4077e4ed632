#pragma once
// Glob handling shared by both search engines: splitting the Grep tool's glob text, making a
// glob relative to the searched folder, the literal base folder of an absolute glob, compiling a
// glob into a regular expression, and the exclusion of paths by glob.
#include <QHash>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace tl {

/// Pieces separated by whitespace or "," outside braces; commas inside braces are kept.
QStringList splitGlobPatterns(const QString &text);
/// One or two globs (or none) for searching `searchPath` on behalf of a caller based at `cwd`.
QStringList normalizeSearchGlob(const QString &glob, const QString &cwd, const QString &searchPath);
/// (literal base folder, rest of the pattern).
std::pair<QString, QString> extractGlobBaseDirectory(const QString &pattern);

class GlobMatcher {
public:
    /// Throws FormatError-like ArgumentError "unterminated glob brace at N" for an open "{".
    explicit GlobMatcher(const QString &glob);
    bool matches(const QString &path) const;
    bool basenameOnly() const { return _basenameOnly; }
    const QRegularExpression &regex() const { return _regex; }

    static QRegularExpression compileGlob(const QString &glob);

private:
    QRegularExpression _regex;
    bool _basenameOnly = false;
};

/// A path is excluded when it or any of its ancestor folders matches one of the globs.
class PathExclusion {
public:
    /// Folders already judged during one batch of paths, so that the paths of one folder test
    /// their common ancestors once.
    using FolderMemo = QHash<QString, bool>;

    explicit PathExclusion(const QStringList &globs);
    bool isExcluded(const QString &path) const;
    bool isExcluded(const QString &path, FolderMemo &folders) const;
    bool empty() const { return !_names && !_paths && _literalNames.empty() && _literalPaths.empty(); }

private:
    /// A glob of literal text and "**" only (a "*" beside a "**" adds nothing): the pieces
    /// between the "**"s, which a text matches when they occur in it in order, the first at its
    /// start and the last at its end. No expression is needed for these.
    struct Pieces {
        QStringList pieces;
        bool matches(QStringView text) const;
        static std::optional<Pieces> of(const QString &glob, bool basenameOnly);
    };

    bool excluded(const QString &path, FolderMemo *folders) const;
    bool matchesItself(const QString &text) const;
    bool folderExcluded(const QString &text, FolderMemo *folders) const;
    // Globs made of literal text and "**" (the usual ones: a secret file's name at any depth)
    // are matched as text; the others in two expressions (one match per test instead of one per
    // glob): those that match a base name and those that match a whole path.
    std::vector<Pieces> _literalNames;
    std::vector<Pieces> _literalPaths;
    std::optional<QRegularExpression> _names;
    std::optional<QRegularExpression> _paths;
};

/// The error of a glob that cannot be compiled.
class GlobFormatError : public std::runtime_error {
public:
    explicit GlobFormatError(const QString &message) : std::runtime_error(("FormatException: " + message).toStdString()) {}
};

}  // namespace tl
