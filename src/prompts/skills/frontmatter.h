#pragma once
// Skills, legacy command files and custom agent files are Markdown documents that may open
// with a YAML frontmatter block. This is the one reader of that format: it splits a document
// into frontmatter and body, reads the YAML leniently (one repair attempt, never a hard
// failure on bad YAML) and turns the keys into typed records. Everything here is pure: callers
// read the file and pass its text in.
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

#include "types/command.h"
#include "utils/effort.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl {

/// A document whose name cannot be determined.
class FrontmatterFormatError : public TlError {
public:
    using TlError::TlError;
};

struct SkillFrontmatter {
    QString name;
    QString description;
    bool hasUserSpecifiedDescription = false;
    std::optional<QString> whenToUse;
    QStringList allowedTools;
    QString context = QStringLiteral("inline");
    std::optional<QString> argumentHint;
    QStringList argumentNames;
    QStringList activationConditions;
    bool userInvocable = true;
    bool disableModelInvocation = false;
    std::optional<QString> model;
    QStringList platforms{QStringLiteral("desktop")};
    QStringList domains;
    std::optional<QString> version;
    /// Event name → list of matcher-group objects, each accepted by HookMatcherGroup::fromJson.
    std::optional<Json> hooks;
    std::optional<QStringList> paths;
    std::optional<EffortValue> effort;
    std::optional<QString> agent;
    std::optional<FrontmatterShell> shell;
    bool disableNonInteractive = false;
};

struct ParsedSkillFile {
    SkillFrontmatter frontmatter;
    QString body;
};

struct AgentFrontmatter {
    QString name;
    std::optional<QString> description;
    std::optional<QString> whenToUse;
    std::optional<QStringList> tools;  // none: every tool
    QStringList skills;
    std::optional<QStringList> disallowedTools;
    std::optional<QString> model;
    std::optional<bool> background;  // true or none
    std::optional<qint64> maxTurns;
    std::optional<EffortValue> effort;
    std::optional<QString> memory;
    std::optional<Json> mcpServers;  // list of texts and maps
    std::optional<Json> hooks;
};

struct ParsedAgentFile {
    AgentFrontmatter frontmatter;
    QString body;
};

/// (body, frontmatter map). "\r\n" becomes "\n" first; a document without a closing "---"
/// line has no frontmatter.
std::pair<QString, Json> splitFrontmatter(const QString &text);

/// FrontmatterFormatError when neither the frontmatter nor `defaultName` gives a name.
ParsedSkillFile parseSkillFile(const QString &text, const std::optional<QString> &defaultName = std::nullopt,
                               const QString &descriptionFallbackLabel = QStringLiteral("Skill"));
ParsedAgentFile parseAgentFile(const QString &text, const std::optional<QString> &defaultName = std::nullopt);

/// The glob patterns of a "paths" value, or none when it sets no path condition.
std::optional<QStringList> parseGlobPaths(const Json &value);
/// The patterns written in a "paths" value (comma-separated text or lists), braces expanded.
QStringList splitPathInFrontmatter(const Json &value);

/// True exactly for the boolean true and the text "true".
bool parseBooleanFrontmatter(const Json &value);
std::optional<FrontmatterShell> parseShellFrontmatter(const Json &value);
std::optional<QString> coerceDescriptionToString(const Json &value);
/// The first non-empty line (a heading's text without its hashes), cut to 100 characters.
QString extractDescriptionFromMarkdown(const QString &body, const QString &fallbackLabel);
/// Double-quotes top-level values that hold YAML's special characters.
QString quoteProblematicValues(const QString &text);
QStringList parseArgumentNames(const Json &value);

/// The YAML text read into plain JSON values (YAML 1.2 core scalars); an empty map when the
/// root is no mapping or the text stays malformed after the repair.
Json parseYaml(const QString &text);

}  // namespace tl
