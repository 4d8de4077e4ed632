#pragma once
// The security front end of the bash parser: turns one command line into the flat list of
// simple commands it can run (argument vectors after quote removal and variable resolution,
// prefix assignments, redirect targets), or refuses it with a short English reason. Pure and
// synchronous; never throws.
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

namespace tl {

struct TsNode;

/// Stands for the output of a command substitution inside a resolved word.
inline constexpr const char* kCmdSubPlaceholder = "__CMDSUB_OUTPUT__";
/// Stands for the value of a variable known to be set but decided only at run time.
inline constexpr const char* kTrackedVarPlaceholder = "__TRACKED_VAR__";

/// One assignment written in front of a command name; only the resolved value is kept.
struct BashEnvVar {
    QString value;
    bool operator==(const BashEnvVar&) const = default;
};

/// The resolved target word of one file redirect.
struct BashRedirect {
    QString target;
    bool operator==(const BashRedirect&) const = default;
};

struct BashSimpleCommand {
    QStringList argv;              // argv[0] is the command name; empty for a bare redirect
    QList<BashEnvVar> envVars;     // prefix assignments, in source order
    QList<BashRedirect> redirects; // own redirects, then those of an enclosing statement
    QString text;                  // the text rules are matched against
    bool operator==(const BashSimpleCommand&) const = default;
};

/// Every construct was understood; `commands` holds every simple command in walk order.
struct BashParseSimple {
    QList<BashSimpleCommand> commands;
};

/// The line uses something the analysis refuses.
struct BashParseTooComplex {
    QString reason;
    std::optional<QString> nodeType;  // the syntax node kind; none for the character pre-checks
    bool operator==(const BashParseTooComplex&) const = default;
};

/// The line is longer than the analysis limit.
struct BashParseUnavailable {};

using BashSecurityParse = std::variant<BashParseSimple, BashParseTooComplex, BashParseUnavailable>;

/// Lines longer than this many UTF-16 units are not analysed.
inline constexpr int kBashSecurityMaxLength = 10000;

BashSecurityParse parseBashForSecurity(const QString& command);
/// The pre-checks and the walk over a tree that parseBashSource built from `command`.
BashSecurityParse parseBashForSecurityFromAst(const QString& command, const TsNode& root);

namespace bashsec {
/// The text with every "{" inside single or double quotes replaced by a blank.
QString maskBracesInQuotedContexts(const QString& text);
/// True when the word holds a character the shell would treat specially.
bool needsShellEscape(const QString& word);
/// The word single-quoted when it needs it ("''" for the empty word).
QString shellEscapeArg(const QString& word);
bool containsAnyPlaceholder(const QString& text);
}  // namespace bashsec

}  // namespace tl
