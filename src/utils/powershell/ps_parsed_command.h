#pragma once
// The model of one parsed PowerShell command line, as the parse script run by PowerShell itself
// summarises its syntax tree. Every PowerShell check reads this model; none parses by itself.
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tl {

struct ParseErrorRecord {
    QString errorId;
    QString message;
};

struct ParsedRedirection {
    QString operator_;  // ">", ">>", "2>", "2>>", "*>", "*>>" or "2>&1"
    QString target;     // the target's source text; empty for a merging redirection
    bool isMerging = false;
};

/// An argument attached to a colon-bound parameter (-Verb:RunAs): its text and element kind.
struct ParsedArgChild {
    QString text;
    QString type;
};

struct ParsedCommandElement {
    QString name;
    QString nameType;     // "cmdlet", "application" or "unknown"
    QString elementType;  // "CommandAst", "CommandExpressionAst" or "ParenExpressionAst"
    QStringList args;
    QString text;
    /// Index 0 is the command name's kind, index i+1 belongs to args[i].
    std::optional<QStringList> elementTypes;
    /// Aligned with args; absent when no argument has a colon-bound attachment.
    std::optional<QList<QList<ParsedArgChild>>> children;
    std::optional<QList<ParsedRedirection>> redirections;
};

struct ParsedStatement {
    QString statementType;
    QList<ParsedCommandElement> commands;
    QList<ParsedRedirection> redirections;
    QString text;
    std::optional<QList<ParsedCommandElement>> nestedCommands;
    std::optional<QMap<QString, bool>> securityPatterns;
};

struct ParsedVariable {
    QString path;  // "env:PATH"
    bool isSplatted = false;
};

struct ParsedPowerShellCommand {
    bool valid = false;
    QList<ParseErrorRecord> errors;
    QList<ParsedStatement> statements;
    QList<ParsedVariable> variables;
    bool hasStopParsing = false;
    std::optional<QStringList> typeLiterals;
    std::optional<bool> hasUsingStatements;
    std::optional<bool> hasScriptRequirements;
};

struct SecurityFlags {
    bool hasSubExpressions = false;
    bool hasScriptBlocks = false;
    bool hasSplatting = false;
    bool hasExpandableStrings = false;
    bool hasMemberInvocations = false;
    bool hasAssignments = false;
    bool hasStopParsing = false;
    bool any() const {
        return hasSubExpressions || hasScriptBlocks || hasSplatting || hasExpandableStrings || hasMemberInvocations ||
               hasAssignments || hasStopParsing;
    }
};

}  // namespace tl
