#pragma once
// Skills from their sources, handed to the registry: the user's and the project's skill
// folders and legacy command files, the skills shipped with the application, and the prompts
// and "skill://" resources of connected MCP servers.
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "prompts/skills/frontmatter.h"
#include "prompts/skills/skill_registry.h"

namespace tl {

struct McpPromptDescriptor;
struct McpResourceDescriptor;
struct SkillInvokeContext;

class FilesystemSkillLoader {
public:
    explicit FilesystemSkillLoader(SkillRegistry &registry) : _registry(registry) {}
    /// The user's skills folder, then the user's commands folder.
    QCoro::Task<void> loadUser(QString userId);
    /// The project's skills folder, then its commands folder.
    QCoro::Task<void> loadProject(QString userId, QString projectId);

    /// Skill folders below `root` (a folder holding SKILL.md is a skill and a leaf).
    void loadSkillDirs(const QString &root, CommandSource source);
    /// "*.md" files below `root`, and folders with a SKILL.md inside it.
    void loadCommandFiles(const QString &root, CommandSource source);

private:
    void _walkSkillDirs(const QString &root, const QString &folder, CommandSource source);
    void _walkCommandFiles(const QString &root, const QString &folder, CommandSource source);
    SkillRegistry &_registry;
};

class BundledSkillLoader {
public:
    explicit BundledSkillLoader(SkillRegistry &registry) : _registry(registry) {}
    /// Registers the ten shipped skills in their fixed order; any failure is thrown.
    QCoro::Task<void> loadAll();
    /// The same, done before returning.
    void loadAllNow();

private:
    /// The shipped skill of that asset, built (with its own expansion where it has one).
    static std::shared_ptr<PromptCommand> _loadOne(const QString &assetPath);

    SkillRegistry &_registry;
};

namespace McpSkillLoader {
/// "mcp__" + normalised server + "__" + prompt name.
std::shared_ptr<PromptCommand> toSkill(const QString &serverName, const McpPromptDescriptor &prompt);
/// ArgumentError "Not a skill resource: <uri>" for a URI outside "skill://".
std::shared_ptr<PromptCommand> toResourceSkill(const QString &serverName, const McpResourceDescriptor &resource);
}  // namespace McpSkillLoader

/// One analytics event per offered skill.
void logSkillsLoaded(const SkillRegistry &registry);

}  // namespace tl
