/*
 * Builds agent definitions from the Markdown files of plugins. For each plugin the main agents
 * folder is walked first, then the extra paths, and a set of paths shared by both keeps a file
 * from being loaded twice. Loading one file throws on any problem, and loadPluginAgents catches
 * that per file, so one bad file costs only its own agent. Results keep the order of the plugins
 * and, within one, the order in which files were found.
 */
#include "plugin_system/plugin_agent_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_path_guard.h"
#include "prompts/skills/frontmatter.h"
#include "utils/errors.h"

namespace tl {
namespace {

bool isPluginAgentMarkdown(const QString &fileName) { return fileName.toLower().endsWith(QStringLiteral(".md")); }

// The ending is dropped in any letter case: "Review.MD" gives "Review".
QString pluginAgentBaseName(const QString &path) {
    QString name = QFileInfo(path).fileName();
    if (isPluginAgentMarkdown(name)) name.chop(3);
    return name;
}

std::optional<QString> pluginAgentEffortText(const std::optional<EffortValue> &effort) {
    if (!effort) return std::nullopt;
    // A numeric effort is passed on as its digits, so 2048 tokens become "2048".
    if (const auto *numeric = std::get_if<EffortNumericValue>(&*effort)) return QString::number(numeric->tokens);
    switch (std::get<EffortLevelValue>(*effort).level) {
    case EffortLevel::low: return QStringLiteral("low");
    case EffortLevel::medium: return QStringLiteral("medium");
    case EffortLevel::high: return QStringLiteral("high");
    case EffortLevel::max: return QStringLiteral("max");
    }
    return std::nullopt;
}

// A folder reached again through a link is not walked twice.
void walkPluginAgentFolder(const QString &folder, const QStringList &ns, QSet<QString> &visited,
                           const std::function<void(const QString &, const QStringList &)> &callback) {
    const QString real = QFileInfo(folder).canonicalFilePath();
    // The canonical path is empty for a folder that is gone or a broken link. The visited check
    // also ends the recursion when a link points back to a parent folder.
    if (real.isEmpty() || visited.contains(real)) return;
    visited.insert(real);
    const QDir dir(folder);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            // Each level adds its folder name: a file in review/deep below the start folder is
            // reported with ["review", "deep"].
            walkPluginAgentFolder(entry.filePath(), ns + QStringList{entry.fileName()}, visited, callback);
        } else if (isPluginAgentMarkdown(entry.fileName())) {
            callback(entry.filePath(), ns);
        }
    }
}

/// Every Markdown file below the folder with the sub-folder names leading to it, in listing
/// order; nothing when the folder does not exist.
void _walkPluginMarkdownFiles(const QString &folder,
                              const std::function<void(const QString &path, const QStringList &ns)> &callback) {
    if (!QFileInfo(folder).isDir()) return;
    QSet<QString> visited;
    walkPluginAgentFolder(folder, {}, visited, callback);
}

/// Throws when the file cannot be read or parsed.
SubagentDefinitionPtr _loadPluginAgentFromFile(const QString &path, const LoadedPlugin &plugin, const QString &userId,
                                               const QStringList &ns) {
    // Checked before the file is opened, so nothing is read from a file that fails the check.
    if (!realPathInside(plugin.path, path)) throw StateError(path + QStringLiteral(" lies outside the plugin folder"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read agent file ") + path);
    const ParsedAgentFile parsed = parseAgentFile(QString::fromUtf8(file.readAll()), pluginAgentBaseName(path));
    const AgentFrontmatter &f = parsed.frontmatter;

    auto d = std::make_shared<SubagentDefinition>();
    // Plugin "tools", sub-folder "review" and name "lint" give "tools:review:lint". Empty parts
    // are skipped, so no doubled colon appears.
    QStringList typeParts;
    for (const QString &part : QStringList{plugin.name} + ns + QStringList{f.name})
        if (!part.isEmpty()) typeParts.append(part);
    d->agentType = typeParts.join(u':');
    // An empty text counts as missing, so the choice moves on to the next candidate and ends with
    // a generated sentence.
    d->whenToUse = f.description && !f.description->isEmpty() ? *f.description
                   : f.whenToUse && !f.whenToUse->isEmpty()   ? *f.whenToUse
                       : QStringLiteral("Agent from ") + plugin.name + QStringLiteral(" plugin");

    // Plugin variables are replaced before the user's option values go in, so this step does not
    // expand variable-like text inside an option value.
    QString prompt = substitutePluginVariables(parsed.body.trimmed(), plugin.path, plugin.source, userId);
    if (plugin.manifest.userConfig)
        prompt = substituteUserConfigInContent(prompt, loadPluginOptions(plugin.optionValues, plugin.source), *plugin.manifest.userConfig);
    // The finished text is captured by value: options changed later reach the agent only when it
    // is loaded again.
    d->getSystemPrompt = [prompt] { return prompt; };

    // Any other text leaves the memory scope unset. This has to be settled before the tools, whose
    // list depends on it.
    if (f.memory == QStringLiteral("user")) d->memory = AgentMemoryScope::user;
    else if (f.memory == QStringLiteral("project")) d->memory = AgentMemoryScope::project;
    else if (f.memory == QStringLiteral("local")) d->memory = AgentMemoryScope::local;
    // Without a list the tools stay unset, even with memory. With memory, repeats are dropped and
    // the three file tools added if absent: [Read, Grep, Read] becomes [Read, Grep, Write, Edit].
    // Without memory the list is copied as it is.
    if (f.tools) {
        QStringList tools;
        for (const QString &t : *f.tools)
            if (!d->memory || !tools.contains(t)) tools.append(t);
        if (d->memory)
            for (const QString &needed : {QStringLiteral("Write"), QStringLiteral("Edit"), QStringLiteral("Read")})
                if (!tools.contains(needed)) tools.append(needed);
        d->tools = tools;
    }
    d->disallowedTools = f.disallowedTools.value_or(QStringList{});
    d->skills = f.skills;
    d->model = f.model;
    // "inherit" in any letter case is stored as no model at all.
    if (d->model && d->model->compare(QStringLiteral("inherit"), Qt::CaseInsensitive) == 0) d->model.reset();
    // An agent that states no limit gets 50 turns.
    d->maxTurns = f.maxTurns ? int(*f.maxTurns) : 50;
    d->background = f.background.value_or(false);
    d->effort = pluginAgentEffortText(f.effort);
    d->source = SubagentSource::plugin;
    d->fileName = f.name;
    d->filePath = path;
    return d;
}

}  // namespace

std::vector<SubagentDefinitionPtr> loadPluginAgents(const LoadedPlugin &plugin, const QString &userId) {
    QSet<QString> taken;
    std::vector<SubagentDefinitionPtr> out;
    auto loadOne = [&](const QString &path, const QStringList &ns) {
        try {
            out.push_back(_loadPluginAgentFromFile(path, plugin, userId, ns));
        } catch (const std::exception &) {
            // An unreadable or malformed agent file is left out; the others still load.
        }
    };
    auto loadFromDir = [&](const QString &folder) {
        // Files are collected during the walk and loaded only after it has finished.
        QList<QPair<QString, QStringList>> found;
        _walkPluginMarkdownFiles(folder, [&](const QString &path, const QStringList &ns) {
            if (taken.contains(path)) return;
            taken.insert(path);
            found.append({path, ns});
        });
        for (const auto &[path, ns] : found) loadOne(path, ns);
    };
    if (plugin.agentsPath) loadFromDir(*plugin.agentsPath);
    for (const QString &extra : plugin.agentsPaths) {
        // A file named directly gets no sub-folder parts in its type, wherever it lies. Missing
        // paths and files without the Markdown ending are skipped without an error.
        const QFileInfo info(extra);
        if (info.isDir()) {
            loadFromDir(extra);
        } else if (info.isFile() && isPluginAgentMarkdown(info.fileName()) && !taken.contains(extra)) {
            taken.insert(extra);
            loadOne(extra, {});
        }
    }
    return out;
}

std::vector<SubagentDefinitionPtr> loadAgentsOfPlugins(const QList<LoadedPlugin> &plugins, const QString &userId) {
    std::vector<SubagentDefinitionPtr> out;
    for (const LoadedPlugin &plugin : plugins)
        for (SubagentDefinitionPtr &d : loadPluginAgents(plugin, userId)) out.push_back(std::move(d));
    return out;
}

}  // namespace tl
