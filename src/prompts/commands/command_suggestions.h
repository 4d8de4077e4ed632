#pragma once
// The slash commands offered while the user types: a fuzzy match of the typed name against
// every visible command, ranked by exact and prefix matches, match quality and recent use; with
// nothing typed after the slash, recently used skills and then every command grouped by origin.
// Also the argument words of a typed command and the hint for the arguments still missing.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

#include "types/command.h"

namespace tl {

struct SlashCommandSuggestion {
    QString id;
    QString displayText;
    QString description;
    CommandPtr command;
};

struct MidInputSlashCommand {
    QString token;
    int startPos = 0;
    bool operator==(const MidInputSlashCommand &) const = default;
};

struct BitapResult {
    bool isMatch = false;
    double score = 1.0;
};

/// How often and how recently the user ran a skill, by its display name (0 when never).
using SkillUsageScore = std::function<double(const QString &name)>;

bool isCommandInput(const QString &text);
/// Starts with "/", holds a blank and does not end with one.
bool hasCommandArgs(const QString &text);
std::optional<MidInputSlashCommand> findMidInputSlashCommand(const QString &text, int cursor);
std::vector<SlashCommandSuggestion> generateCommandSuggestions(const QString &text, const CommandList &commands,
                                                               const SkillUsageScore &usage = {});

QString getCommandId(const Command &command);
QString formatDescriptionWithSource(const Command &command);
QString cleanWord(const QString &word);

using PatternAlphabet = QHash<QChar, quint32>;
PatternAlphabet createPatternAlphabet(const QString &pattern);
/// Approximate search with location 0, distance 100 and threshold 0.3; patterns above 32
/// characters never match.
BitapResult bitapSearch(const QString &text, const QString &pattern, const PatternAlphabet &alphabet);

/// The match total of one command for a lower-cased query (lower is better), over its display
/// name, name parts and description words; none when nothing matched.
std::optional<double> commandMatchTotal(const Command &command, const QString &query);

/// The argument words: shell words of the text, or its blank-separated pieces when the text
/// cannot be tokenized (an unterminated quote).
QStringList parseArguments(const QString &args);
/// "[name]" for each argument name not yet typed, joined by blanks; none when all are typed.
std::optional<QString> generateProgressiveArgumentHint(const QStringList &names, const QStringList &typed);

}  // namespace tl
