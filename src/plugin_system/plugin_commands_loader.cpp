/*
 * Turns a plugin's Markdown files and inline command texts into prompt commands and registers
 * them. loadAll and registerPlugins hand plugins to _registerPluginCommands, which collects
 * through loadPluginCommandsAndSkills: command folders and files first, then inline texts, then
 * skills. One set of seen paths runs through the file steps, so the first place that reaches a
 * file decides its name and kind. Items are read, parsed and built inside appendPluginCommand,
 * which contains their failures. The prompt text itself is produced later, on each call of
 * getPrompt.
 */
#include "plugin_system/plugin_commands_loader.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <algorithm>

#include "plugin_system/plugin_manifest_loader.h"
#include "plugin_system/plugin_options_storage.h"
#include "plugin_system/plugin_path_guard.h"
#include "prompts/skills/skill_prompt.h"
#include "utils/errors.h"
#include "utils/fs_paths.h"
#include "utils/host_platform.h"
#include "utils/log.h"

namespace tl {
namespace {

bool _isSkillFile(const QString &path);

bool isPluginMarkdownName(const QString &fileName) { return fileName.toLower().endsWith(QStringLiteral(".md")); }

// Throws StateError for a path outside the plugin, an unreadable file or broken UTF-8. Run it
// inside appendPluginCommand, which then drops just that item. The place is checked before the
// file is opened.
QString readPluginCommandText(const QString &path, const QString &pluginRoot) {
    // A link leading out of the plugin would put that outside file into the model's context.
    if (!realPathInside(pluginRoot, path)) throw StateError(path + QStringLiteral(" lies outside the plugin folder"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path);
    const QByteArray bytes = file.readAll();
    // Stateless makes a sequence cut off at the end of the file an error instead of saving it for
    // a next call. hasError tells something only after the conversion to QString in the following
    // line.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder(bytes);
    if (decoder.hasError()) throw StateError(QStringLiteral("Invalid UTF-8 in ") + path);
    return text;
}

QString withoutMarkdownSuffix(const QString &fileName) {
    return isPluginMarkdownName(fileName) ? fileName.chopped(3) : fileName;
}

// Unsorted, so the order of the commands is the one the file system gives.
QFileInfoList pluginFolderEntries(const QString &folder) {
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                      QDir::Unsorted);
}

void walkPluginMarkdownIn(const QString &folder, const QStringList &names,
                          const std::function<void(const QString &, const QStringList &)> &callback) {
    const QFileInfo self(folder);
    if (!self.isDir() || !self.isReadable()) return;
    const QFileInfoList entries = pluginFolderEntries(folder);
    // Looked up over the whole listing first, because with unsorted entries the skill file may
    // come after a sub-folder that must not be entered.
    const bool holdsSkill = std::any_of(entries.begin(), entries.end(), [](const QFileInfo &e) {
        return e.isFile() && _isSkillFile(e.fileName());
    });
    if (holdsSkill) {
        for (const QFileInfo &e : entries)
            if (e.isFile() && isPluginMarkdownName(e.fileName())) callback(e.filePath(), names);
        return;
    }
    for (const QFileInfo &e : entries) {
        if (e.isDir()) walkPluginMarkdownIn(e.filePath(), names + QStringList{e.fileName()}, callback);
        else if (e.isFile() && isPluginMarkdownName(e.fileName())) callback(e.filePath(), names);
    }
}

// Takes a function rather than a finished command, so that reading, parsing and building all
// happen inside the try. Nothing is appended unless build returns.
void appendPluginCommand(PromptCommandList &out, const std::function<PromptCommandPtr()> &build) {
    try {
        out.push_back(build());
    } catch (const std::exception &) {
        // One unreadable or malformed item is dropped; the plugin's others still load.
    }
}

// Any letter case counts here, for a bare name or a full path; _loadSkillsFromDirectory asks for
// the exact spelling SKILL.md.
bool _isSkillFile(const QString &path) {
    return QFileInfo(path).fileName().compare(QStringLiteral("skill.md"), Qt::CaseInsensitive) == 0;
}

/// Every Markdown file below the folder with the folder names leading to it; a folder holding
/// a skill file reports its own Markdown files and is not descended.
void _walkPluginMarkdown(const QString &folder,
                         const std::function<void(const QString &path, const QStringList &folders)> &callback) {
    walkPluginMarkdownIn(folder, {}, callback);
}

// Base /p/commands and folder /p/commands/git/hooks give "git:hooks".
QString _relativeNamespace(const QString &folder, const QString &base) {
    // A skill file directly in base makes the caller pass the folder above base, which fails the
    // prefix test and gives no namespace.
    if (!folder.startsWith(base) || folder == base) return QString();
    const QString relative = QDir(base).relativeFilePath(folder);
    if (relative.isEmpty() || relative == u".") return QString();
    return relative.split(HostPlatform::separator(), Qt::SkipEmptyParts).join(u':');
}

QString _commandNameFromFile(const QString &path, const QString &base, const QString &pluginName) {
    const QFileInfo info(path);
    QString ns;
    QString item;
    if (_isSkillFile(path)) {
        const QString skillFolder = FsPaths::parent(path);
        ns = _relativeNamespace(FsPaths::parent(skillFolder), base);
        item = QFileInfo(skillFolder).fileName();
    } else {
        ns = _relativeNamespace(FsPaths::parent(path), base);
        item = withoutMarkdownSuffix(info.fileName());
    }
    return ns.isEmpty() ? pluginName + u':' + item : pluginName + u':' + ns + u':' + item;
}

// Fields set in the metadata win over the frontmatter; unset ones leave it as parsed. The parsed
// file itself is not changed.
ParsedSkillFile _applyMetadataOverride(const std::optional<CommandMetadata> &metadata, const ParsedSkillFile &parsed) {
    if (!metadata) return parsed;
    ParsedSkillFile out = parsed;
    SkillFrontmatter &f = out.frontmatter;
    if (metadata->description) {
        f.description = *metadata->description;
        f.hasUserSpecifiedDescription = true;
    }
    if (metadata->allowedTools) f.allowedTools = *metadata->allowedTools;
    if (metadata->argumentHint) f.argumentHint = metadata->argumentHint;
    // The word inherit, in any letter case, clears the model, which also removes one the
    // frontmatter named.
    if (metadata->model)
        f.model = metadata->model->compare(QStringLiteral("inherit"), Qt::CaseInsensitive) == 0
                      ? std::nullopt
                      : metadata->model;
    return out;
}

// Shared by commands and skills. What getPrompt needs later is copied into it, because parsed and
// manifest may be gone by then.
std::shared_ptr<PromptCommand> _createPluginCommand(const std::optional<QString> &skillFolder, const QString &commandName,
                                                    const PluginManifest &manifest, const ParsedSkillFile &parsed,
                                                    const QString &pluginRoot, bool isSkill, const QString &pluginId,
                                                    const QString &userId, QPointer<const PluginOptionSnapshots> optionValues) {
    const SkillFrontmatter &f = parsed.frontmatter;
    auto command = std::make_shared<PromptCommand>();
    command->name = commandName;
    const QString shownName = f.name.isEmpty() ? commandName : f.name;
    command->userFacingName = [shownName]() -> std::optional<QString> { return shownName; };
    command->description = f.description;
    command->hasUserSpecifiedDescription = f.hasUserSpecifiedDescription;
    command->whenToUse = f.whenToUse;
    command->argumentHint = f.argumentHint;
    command->argumentNames = f.argumentNames;
    for (const QString &tool : f.allowedTools)
        command->allowedTools.append(substitutePluginVariables(tool, pluginRoot, pluginId, userId));
    command->model = f.model;
    if (command->model && command->model->compare(QStringLiteral("inherit"), Qt::CaseInsensitive) == 0)
        command->model.reset();
    command->context = commandContextFromFrontmatter(f.context);
    command->userInvocable = f.userInvocable;
    command->isHidden = !f.userInvocable;
    command->disableModelInvocation = f.disableModelInvocation;
    command->platforms = f.platforms;
    command->domains = f.domains;
    command->activationConditions = f.activationConditions;
    command->paths = f.paths;
    command->hooks = f.hooks;
    command->agent = f.agent;
    if (f.effort) {
        if (const auto *numeric = std::get_if<EffortNumericValue>(&*f.effort)) {
            command->effort = Json(numeric->tokens);
        } else {
            // Indexed by the enum's number, so this order must match the declaration of the level
            // type; adding or reordering levels there needs the same change here.
            static const char *const levels[] = {"low", "medium", "high", "max"};
            command->effort = Json(levels[int(std::get<EffortLevelValue>(*f.effort).level)]);
        }
    }
    command->shell = f.shell;
    command->body = parsed.body;
    // Only a skill gets a root folder; a command has none even when its file is a SKILL.md.
    command->skillRoot = isSkill ? skillFolder : std::nullopt;
    auto info = std::make_shared<PluginInfo>();
    info->pluginManifest = manifest;
    info->repository = pluginId;
    command->pluginInfo = info;
    command->loadedFrom = LoadedFrom::plugin;
    command->source = CommandSource::plugin;

    const QString body = parsed.body;
    const QStringList argumentNames = f.argumentNames;
    const std::optional<QString> dir = isSkill ? skillFolder : std::nullopt;
    const std::optional<FrontmatterShell> shell = f.shell;
    const std::optional<PluginUserConfigMap> options = manifest.userConfig;
    // The values are read at every use, from the user the command was loaded for: a prompt built
    // after that user signed out shows none of theirs, nor the next user's.
    command->getPrompt = [body, argumentNames, dir, shell, options, pluginRoot, pluginId, userId, commandName,
                          optionValues](const QString &args, const SkillInvokeContext &context) -> QCoro::Task<QString> {
        // The order matters: option values go in after the plugin variables, and the arguments are
        // passed on last, so variables written inside an option value or an argument are not
        // expanded by substitutePluginVariables. Both replacements run during the call itself, as
        // the lambda is no coroutine; the caller awaits only the task of resolveSkillPrompt.
        QString text = substitutePluginVariables(body, pluginRoot, pluginId, userId);
        if (options) text = substituteUserConfigInContent(text, loadPluginOptions(optionValues, pluginId), *options);
        return resolveSkillPrompt(argumentNames, args, dir, context, LoadedFrom::plugin, text, commandName, true, shell);
    };
    return command;
}

PromptCommandList _loadCommandsFromDirectory(const QString &folder, const LoadedPlugin &plugin, const QString &userId,
                                             QSet<QString> &seen) {
    QList<QPair<QString, QString>> pairs;  // (base folder, file)
    _walkPluginMarkdown(folder, [&](const QString &path, const QStringList &) {
        if (seen.contains(path)) return;
        // Marks also the files that the skill rule below drops, so a later explicit entry for the
        // same path does not bring one back.
        seen.insert(path);
        pairs.append({folder, path});
    });
    // Per parent folder, a skill file stands for the whole folder.
    QStringList groupOrder;
    // QHash has no dependable order, so groupOrder keeps the folders in the order in which they
    // were found.
    QHash<QString, QList<QPair<QString, QString>>> groups;
    for (const auto &pair : pairs) {
        const QString parent = FsPaths::parent(pair.second);
        if (!groups.contains(parent)) groupOrder.append(parent);
        groups[parent].append(pair);
    }
    PromptCommandList out;
    for (const QString &parent : groupOrder) {
        // With SKILL.md, notes.md and usage.md in one folder, only SKILL.md is kept. Without a
        // skill file all of them are, each as its own command.
        QList<QPair<QString, QString>> kept = groups.value(parent);
        for (const auto &pair : groups.value(parent)) {
            if (_isSkillFile(pair.second)) {
                kept = {pair};
                break;
            }
        }
        for (const auto &pair : kept) {
            const QString base = pair.first;
            const QString path = pair.second;
            appendPluginCommand(out, [&]() -> PromptCommandPtr {
                const QString name = _commandNameFromFile(path, base, plugin.manifest.name);
                const ParsedSkillFile parsed =
                    parseSkillFile(readPluginCommandText(path, plugin.path), name, QStringLiteral("Plugin command"));
                return _createPluginCommand(std::nullopt, name, plugin.manifest, parsed, plugin.path, false,
                                            plugin.source, userId, plugin.optionValues);
            });
        }
    }
    return out;
}

// A skill is a folder with SKILL.md, either the given folder or one directly below it; deeper ones
// are not searched. Its name has no namespace: skills/pdf/SKILL.md in plugin fmt becomes fmt:pdf.
PromptCommandList _loadSkillsFromDirectory(const QString &folder, const LoadedPlugin &plugin, const QString &userId,
                                           QSet<QString> &seen) {
    PromptCommandList out;
    auto loadSkill = [&](const QString &skillFolder) {
        const QString file = FsPaths::join(skillFolder, QStringLiteral("SKILL.md"));
        if (seen.contains(file)) return;
        seen.insert(file);
        appendPluginCommand(out, [&]() -> PromptCommandPtr {
            const QString base = QFileInfo(skillFolder).fileName();
            const QString name = plugin.manifest.name + u':' + base;
            const ParsedSkillFile parsed = parseSkillFile(readPluginCommandText(file, plugin.path), base);
            return _createPluginCommand(skillFolder, name, plugin.manifest, parsed, plugin.path, true, plugin.source,
                                        userId, plugin.optionValues);
        });
    };
    // When the folder is a skill itself, the folders inside it are not looked at as skills of
    // their own.
    if (QFileInfo(FsPaths::join(folder, QStringLiteral("SKILL.md"))).isFile()) {
        loadSkill(folder);
        return out;
    }
    // A path to a plain file ends here and yields nothing.
    if (!QFileInfo(folder).isDir()) return out;
    for (const QFileInfo &entry : pluginFolderEntries(folder)) {
        if (!(entry.isDir() || entry.isSymLink())) continue;
        const QString skillFolder = FsPaths::join(folder, entry.fileName());
        if (QFileInfo(FsPaths::join(skillFolder, QStringLiteral("SKILL.md"))).isFile()) loadSkill(skillFolder);
    }
    return out;
}

}  // namespace

PromptCommandList loadPluginCommandsAndSkills(const LoadedPlugin &plugin, const QString &userId) {
    QSet<QString> seen;
    PromptCommandList out;
    auto append = [&out](PromptCommandList more) {
        for (PromptCommandPtr &c : more) out.push_back(std::move(c));
    };
    const QString pluginName = plugin.manifest.name;
    if (plugin.commandsPath) append(_loadCommandsFromDirectory(*plugin.commandsPath, plugin, userId, seen));
    for (const QString &path : plugin.commandsPaths) {
        // An entry is either a folder, walked like the default one, or a single Markdown file.
        // Files found by a folder walk get no metadata.
        const QFileInfo info(path);
        if (info.isDir()) {
            append(_loadCommandsFromDirectory(path, plugin, userId, seen));
        } else if (info.isFile() && isPluginMarkdownName(info.fileName()) && !seen.contains(path)) {
            seen.insert(path);
            std::optional<CommandMetadata> metadata;
            QString name = pluginName + u':' + withoutMarkdownSuffix(info.fileName());
            if (plugin.commandsMetadata) {
                for (const auto &[key, entry] : *plugin.commandsMetadata) {
                    // The paths are compared as text, so both must be spelled alike. On a match
                    // the key replaces the file name: key ship for deploy.md gives fmt:ship, not
                    // fmt:deploy. The first matching entry wins.
                    if (entry.source && joinPluginRelativePath(plugin.path, *entry.source) == path) {
                        metadata = entry;
                        name = pluginName + u':' + key;
                        break;
                    }
                }
            }
            appendPluginCommand(out, [&]() -> PromptCommandPtr {
                const ParsedSkillFile parsed = _applyMetadataOverride(
                    metadata, parseSkillFile(readPluginCommandText(path, plugin.path), name, QStringLiteral("Plugin command")));
                return _createPluginCommand(std::nullopt, name, plugin.manifest, parsed, plugin.path, false,
                                            plugin.source, userId, plugin.optionValues);
            });
        }
    }
    if (plugin.commandsMetadata) {
        for (const auto &item : *plugin.commandsMetadata) {
            const CommandMetadata &entry = item.second;
            // Entries with a source belong to the file loop above; where both source and content
            // are set, the content is ignored.
            if (!entry.content || entry.source) continue;
            const QString &key = item.first;
            const QString name = pluginName + u':' + key;
            appendPluginCommand(out, [&]() -> PromptCommandPtr {
                const ParsedSkillFile parsed = _applyMetadataOverride(
                    entry, parseSkillFile(*entry.content, name, QStringLiteral("Plugin command")));
                return _createPluginCommand(std::nullopt, name, plugin.manifest, parsed, plugin.path, false,
                                            plugin.source, userId, plugin.optionValues);
            });
        }
    }
    // Skills come last, so a SKILL.md already reached as a command under the same path stays a
    // command.
    if (plugin.skillsPath) append(_loadSkillsFromDirectory(*plugin.skillsPath, plugin, userId, seen));
    for (const QString &path : plugin.skillsPaths) {
        const QFileInfo info(path);
        if (info.isDir() || info.isFile()) append(_loadSkillsFromDirectory(path, plugin, userId, seen));
    }
    return out;
}

void PluginLoader::_registerPluginCommands(const LoadedPlugin &plugin, const QString &userId) {
    PromptCommandList commands;
    // Loaded completely before anything is registered, so an exception while loading does not
    // leave half of the plugin's commands in the registry.
    try {
        commands = loadPluginCommandsAndSkills(plugin, userId);
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[plugins] commands of ") + plugin.source + QStringLiteral(" not loaded: ") +
                QString::fromUtf8(e.what()));
        return;
    }
    for (const PromptCommandPtr &command : commands) _registry.registerPlugin(command);
}

void PluginLoader::registerPlugins(const QList<LoadedPlugin> &plugins, const QString &userId) {
    for (const LoadedPlugin &plugin : plugins)
        if (plugin.enabled) _registerPluginCommands(plugin, userId);
}

// Holds no co_await: the loading runs in the calling thread and is over when the task is returned.
QCoro::Task<void> PluginLoader::loadAll(QString userId, std::optional<QString> currentProjectFolder,
                                        EnabledPluginsMap enabled) {
    const PluginLoadResult result = PluginManager::loadAllPlugins(userId, enabled, currentProjectFolder);
    for (const LoadedPlugin &plugin : result.enabled) _registerPluginCommands(plugin, userId);
    co_return;
}

}  // namespace tl
