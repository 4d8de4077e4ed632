#pragma once
// Patterns in .gitignore syntax compiled to regular expressions. Skills and instruction rules
// carry such patterns in their "paths" lists to say which files activate them.
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

namespace tl {

class EcmaRegex;

class GitIgnoreMatcher {
public:
    explicit GitIgnoreMatcher(const QStringList &patterns);
    ~GitIgnoreMatcher();
    GitIgnoreMatcher(GitIgnoreMatcher &&) noexcept;
    GitIgnoreMatcher &operator=(GitIgnoreMatcher &&) noexcept;

    /// Whether the last pattern that matches the path or one of its ancestor folders ignores it.
    bool ignores(const QString &path) const;

    /// `path` relative to `cwd` (host rules), or none when it is `cwd` itself or not below it.
    static std::optional<QString> relativeToCwd(const QString &path, const QString &cwd);

    /// The regular expression one pattern compiles to, and whether it is negated.
    struct CompiledPattern {
        bool negated = false;
        QString expression;
    };
    static CompiledPattern compile(const QString &pattern);

private:
    struct Pattern;
    std::vector<Pattern> _patterns;
};

}  // namespace tl
