#pragma once
// The tables of external commands that may run without a permission question when every
// argument uses only flags known to be harmless: git's read-only subcommands, a general table
// (grep, sort, sed, tree, ps …), ripgrep, pyright and two docker subcommands.
//
// "Read-only" here is a statement about what the command does, never about which files it may
// read: a command these tables accept can still read a secret file or a file outside the
// session's working directories. A caller that allows a command because of these tables must
// still run the path checks (bash path validation, deny rules) on it; the bash read-only check
// offers `checkReadOnlyWithPathChecks` for exactly that, and nothing should allow on
// `checkReadOnlyConstraints` alone.
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace tl {

class EcmaRegex;

/// What a flag takes after it.
enum class FlagArgType { none, number, string, char_, braces, eof };
/// "FlagArgType." followed by the value's name ("FlagArgType.char" for char_).
QString flagArgTypeDebugText(FlagArgType type);

using FlagMap = QHash<QString, FlagArgType>;

/// One row of a read-only table; immutable once its table is built.
struct ExternalCommandConfig {
    /// Exact flag text to what it takes; shared between rows that list the same flags.
    std::shared_ptr<const FlagMap> allowedFlags;
    /// When set, the whole raw command text must match it.
    std::shared_ptr<const EcmaRegex> commandPattern;
    /// (raw command text, words after the row's key) -> true when the arguments make it unsafe.
    std::function<bool(const QString &rawCommand, const QStringList &args)> argumentsAreDangerous;
    /// True: a "--" token ends flag validation with success.
    bool stopsAtDoubleDash = true;
};

struct CommandTableRow {
    QString key;  // "grep", "git log", "git config --get"
    std::shared_ptr<const ExternalCommandConfig> config;
};
using CommandTable = QList<CommandTableRow>;

/// The 24 git rows, in lookup order ("git remote show" before "git remote").
const CommandTable &gitReadOnlyCommands();
const CommandTable &ripgrepReadOnlyCommands();
const CommandTable &pyrightReadOnlyCommands();
/// "docker logs", "docker inspect".
const CommandTable &dockerReadOnlyCommands();
/// All 50 rows in lookup order: git, the general rows, rg, the rest, pyright, docker.
const CommandTable &commandAllowlist();
/// The first row whose key words equal the leading words; nullptr when none does.
const CommandTableRow *findCommandRow(const CommandTable &table, const QStringList &words);

}  // namespace tl
