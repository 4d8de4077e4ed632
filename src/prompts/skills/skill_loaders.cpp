/*
 * Turns skill and command files, shipped assets and MCP prompts or resources into PromptCommand
 * objects whose getPrompt produces the text when the skill is invoked. Files and assets are parsed
 * and pass through _buildSkillCommand; for shipped skills _loadOne then replaces getPrompt with
 * the skill's own expansion. The folder and shipped loaders hand their commands to the registry,
 * while the MCP functions just return them. Bodies are read at load time and captured in the
 * closures, so an edited file takes effect after the next load. The cache of extracted files is
 * shared by the whole process.
 */
#include "prompts/skills/skill_loaders.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>

#include <utility>

#include "prompts/skills/bundled_skill_assets.h"
#include "prompts/skills/skill_prompt.h"
#include "services/analytics/analytics_events.h"
#include "services/mcp/mcp_client.h"
#include "services/mcp/normalization.h"
#include "utils/errors.h"
#include "utils/file_tools_sandbox.h"
#include "utils/messages.h"
#include "utils/settings/user_settings.h"

namespace tl {

namespace {

const QString kSkillFile = QStringLiteral("SKILL.md");

QString readUtf8File(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw StateError(QStringLiteral("Cannot read ") + path + QStringLiteral(": ") + file.errorString());
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    // The decoder reports malformed bytes through this flag and still returns text, so without the
    // check a damaged file would load with replacement characters in its prompt.
    if (decoder.hasError()) throw StateError(QStringLiteral("Not valid UTF-8: ") + path);
    return text;
}

/// The folder's path relative to the root, separators turned into ":" (empty at the root).
QString namespaceOf(const QString &root, const QString &folder) {
    const QString relative = QDir(root).relativeFilePath(folder);
    // relativeFilePath gives "." for the root itself, which would otherwise end up as a namespace
    // in the command name.
    if (relative.isEmpty() || relative == u".") return QString();
    QString out = relative;
    out.replace(u'/', u':');
    out.replace(u'\\', u':');
    return out;
}

// Space "a:b" and name "c" give "a:b:c"; at the root the name stands alone.
QString namespaced(const QString &space, const QString &name) { return space.isEmpty() ? name : space + u':' + name; }

QStringList sortedSubfolders(const QString &folder) {
    // Sorting by name keeps the registration order the same from run to run. Hidden folders take
    // part; "." and ".." must stay out, or the recursive walks would not end.
    return QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

Json effortJson(const std::optional<EffortValue> &effort) {
    if (!effort) return nullptr;
    if (const auto *level = std::get_if<EffortLevelValue>(&*effort)) {
        static const char *const names[] = {"low", "medium", "high", "max"};
        // The enum's numeric value is the index, so this array has to follow the order of the
        // enum's levels and grow with it.
        return names[static_cast<int>(level->level)];
    }
    return std::get<EffortNumericValue>(*effort).tokens;
}

// ---- Shipped skills -------------------------------------------------------------------------

const char *const kShippedAssets[] = {
    "assets/skills/vision-analysis/SKILL.md",  "assets/skills/orchard-recording/SKILL.md",
    "assets/skills/cooking-recipes/SKILL.md",  "assets/skills/inventory-management/SKILL.md",
    "assets/skills/simplify/SKILL.md",         "assets/skills/remember/SKILL.md",
    "assets/skills/skillify/SKILL.md",         "assets/skills/update-config/SKILL.md",
    "assets/skills/verify/SKILL.md",           "assets/skills/run-skill-generator/SKILL.md",
};

QString extractedMcpPaths(QString text, const SkillInvokeContext &context) {
    QString user, project, local;
    // Real paths need a user id and a warmed sandbox, and the sandbox is asked for paths after
    // that test has passed. Without them the text shows path patterns with <uid> and <pid> left
    // in. With a user but no project, the two project entries read "(no active project)".
    if (context.userId && !context.userId->isEmpty() && FileToolsSandbox::isWarmed()) {
        user = FileToolsSandbox::mcpConfigPath(*context.userId);
        if (context.projectId && !context.projectId->isEmpty()) {
            const QString folder = QDir(FileToolsSandbox::userRootPath(*context.userId)).filePath(QStringLiteral("projects/") + *context.projectId);
            project = QDir(folder).filePath(QStringLiteral("mcp.json"));
            local = QDir(folder).filePath(QStringLiteral("mcp.local.json"));
        } else {
            project = local = QStringLiteral("(no active project)");
        }
    } else {
        user = QStringLiteral("<docs>/tl_files/user_<uid>/mcp.json");
        project = QStringLiteral("<docs>/tl_files/user_<uid>/projects/<pid>/mcp.json");
        local = QStringLiteral("<docs>/tl_files/user_<uid>/projects/<pid>/mcp.local.json");
    }
    text.replace(QStringLiteral("{{mcpConfigPath}}"), user);
    text.replace(QStringLiteral("{{projectMcpConfigPath}}"), project);
    text.replace(QStringLiteral("{{localMcpConfigPath}}"), local);
    return text;
}

QHash<QString, std::shared_ptr<std::optional<QString>>> &extractionCache() {
    // The values are shared pointers so that _extractBundledSkillFiles can enter a result first
    // and fill it in afterwards.
    static QHash<QString, std::shared_ptr<std::optional<QString>>> cache;
    return cache;
}

/// A prompt command built from a parsed skill file; `skillDir` is the folder given to the
/// standard expansion.
std::shared_ptr<PromptCommand> _buildSkillCommand(const ParsedSkillFile &parsed, const QString &name, LoadedFrom loadedFrom,
                                                  CommandSource source, const std::optional<QString> &skillDir,
                                                  const std::optional<QString> &skillRoot) {
    // skillDir reaches just the expansion closure, while skillRoot is stored on the command. Skill
    // folders pass the same folder for both, command files pass no root, and shipped skills pass
    // neither.
    const SkillFrontmatter &f = parsed.frontmatter;
    auto command = std::make_shared<PromptCommand>();
    command->name = name;
    command->description = f.description;
    command->hasUserSpecifiedDescription = f.hasUserSpecifiedDescription;
    command->whenToUse = f.whenToUse;
    command->argumentHint = f.argumentHint;
    command->userInvocable = f.userInvocable;
    command->disableModelInvocation = f.disableModelInvocation;
    command->isHidden = !f.userInvocable;
    command->isMcp = false;
    command->platforms = f.platforms;
    command->loadedFrom = loadedFrom;
    command->source = source;
    command->body = parsed.body;
    command->context = commandContextFromFrontmatter(f.context);
    command->allowedTools = f.allowedTools;
    command->model = f.model;
    command->argumentNames = f.argumentNames;
    command->hooks = f.hooks;
    command->agent = f.agent;
    // Assigned only when the frontmatter sets an effort; otherwise the field keeps the default of
    // a new PromptCommand.
    if (f.effort) command->effort = effortJson(f.effort);
    command->shell = f.shell;
    command->paths = f.paths;
    command->domains = f.domains;
    command->activationConditions = f.activationConditions;
    command->skillRoot = skillRoot;
    // The closure outlives the parsed file, so it captures copies. It also must not capture the
    // command itself: a shared pointer held by its own member would keep the command alive for
    // good.
    const QStringList names = f.argumentNames;
    const QString body = parsed.body;
    const std::optional<FrontmatterShell> shell = f.shell;
    command->getPrompt = [names, skillDir, loadedFrom, body, name, shell](const QString &args, const SkillInvokeContext &context) {
        return resolveSkillPrompt(names, args, skillDir, context, loadedFrom, body, name, true, shell);
    };
    return command;
}

}  // namespace

// ---- Folders --------------------------------------------------------------------------------

QCoro::Task<void> FilesystemSkillLoader::loadUser(QString userId) {
    // Skill folders are registered before command files, so a name present in both reaches the
    // registry from the skill folder first. Nothing here suspends, so the loading is finished when
    // the call returns its task.
    loadSkillDirs(FileToolsSandbox::skillsPath(userId), CommandSource::userSettings);
    loadCommandFiles(FileToolsSandbox::userCommandsPath(userId), CommandSource::userSettings);
    co_return;
}

QCoro::Task<void> FilesystemSkillLoader::loadProject(QString userId, QString projectId) {
    loadSkillDirs(FileToolsSandbox::projectSkillsPath(userId, projectId), CommandSource::projectSettings);
    loadCommandFiles(FileToolsSandbox::projectCommandsPath(userId, projectId), CommandSource::projectSettings);
    co_return;
}

void FilesystemSkillLoader::loadSkillDirs(const QString &root, CommandSource source) {
    // A missing root is a normal case and loads nothing.
    if (!QFileInfo(root).isDir()) return;
    _walkSkillDirs(root, root, source);
}

// A folder that holds SKILL.md is one skill and is not searched further; a folder without it only
// adds a namespace level. A SKILL.md lying directly in the root is not looked at, since the test
// is made on subfolders.
void FilesystemSkillLoader::_walkSkillDirs(const QString &root, const QString &folder, CommandSource source) {
    for (const QString &entry : sortedSubfolders(folder)) {
        const QString dir = QDir(folder).filePath(entry);
        const QString skillFile = QDir(dir).filePath(kSkillFile);
        if (!QFileInfo(skillFile).isFile()) {
            _walkSkillDirs(root, dir, source);
            continue;
        }
        try {
            const ParsedSkillFile parsed = parseSkillFile(readUtf8File(skillFile), entry);
            // The namespace comes from the parent folder and the last part from the frontmatter,
            // not from the folder's own name. With tools/git-helper/SKILL.md naming itself "git",
            // the command is "tools:git".
            const QString name = namespaced(namespaceOf(root, folder), parsed.frontmatter.name);
            _registry.registerUser(_buildSkillCommand(parsed, name, LoadedFrom::skills, source, dir, dir));
        } catch (const FrontmatterFormatError &) {
            // This one file is skipped; the others still load.
        }
    }
}

void FilesystemSkillLoader::loadCommandFiles(const QString &root, CommandSource source) {
    if (!QFileInfo(root).isDir()) return;
    _walkCommandFiles(root, root, source);
}

void FilesystemSkillLoader::_walkCommandFiles(const QString &root, const QString &folder, CommandSource source) {
    const QDir dir(folder);
    if (folder != root && QFileInfo(dir.filePath(kSkillFile)).isFile()) {
        const QString base = QFileInfo(folder).fileName();
        // The namespace is taken from the parent because the folder itself supplies the last part:
        // ops/deploy/SKILL.md becomes "ops:deploy". Unlike in _walkSkillDirs, the name in the
        // frontmatter is not used.
        const QString name = namespaced(namespaceOf(root, QFileInfo(folder).path()), base);
        try {
            const ParsedSkillFile parsed = parseSkillFile(readUtf8File(dir.filePath(kSkillFile)), base);
            _registry.registerUser(_buildSkillCommand(parsed, name, LoadedFrom::commandsDeprecated, source, folder, std::nullopt));
        } catch (const FrontmatterFormatError &) {
        }
        return;
    }
    for (const QString &entry : sortedSubfolders(folder)) _walkCommandFiles(root, dir.filePath(entry), source);
    const QStringList files = dir.entryList(QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString &file : files) {
        if (!file.endsWith(QStringLiteral(".md"), Qt::CaseInsensitive)) continue;
        // Cuts the three characters of the extension in whatever case it was written, so
        // ops/check.MD gives the name "ops:check".
        const QString base = file.left(file.size() - 3);
        const QString name = namespaced(namespaceOf(root, folder), base);
        try {
            const ParsedSkillFile parsed = parseSkillFile(readUtf8File(dir.filePath(file)), base, QStringLiteral("Custom command"));
            // A single-file command gets the commands root as its expansion folder, not the
            // subfolder it lies in; a SKILL.md command above gets its own folder.
            _registry.registerUser(_buildSkillCommand(parsed, name, LoadedFrom::commandsDeprecated, source, root, std::nullopt));
        } catch (const FrontmatterFormatError &) {
        }
    }
}

namespace {

// The expansions of the four shipped skills that have their own.
// ---- Shipped skills -------------------------------------------------------------------------

QString _renderSimplify(const QString &body, const QString &args) {
    // Arguments of nothing but whitespace count as no focus, so no empty heading is added.
    const QString focus = args.trimmed();
    return focus.isEmpty() ? body : body + QStringLiteral("\n\n## Additional Focus\n\n") + focus;
}

// Has two outcomes. Arguments that start with the marker, after optional whitespace, yield the
// hooks section of the body plus the task, and return before any placeholder is filled in. Other
// arguments yield the whole body with the default settings and the MCP paths inserted.
QString _renderUpdateConfig(const QString &body, const QString &args, const SkillInvokeContext &context) {
    static const QString kMarker = QStringLiteral("[hooks-only]");
    static const QString kStart = QStringLiteral("<!-- HOOKS_ONLY_START -->");
    static const QString kEnd = QStringLiteral("<!-- HOOKS_ONLY_END -->");
    QString rest = args;
    while (!rest.isEmpty() && rest.front().isSpace()) rest.remove(0, 1);
    if (rest.startsWith(kMarker)) {
        const QString task = rest.mid(kMarker.size()).trimmed();
        QString text = body;
        const qsizetype a = body.indexOf(kStart);
        const qsizetype e = body.indexOf(kEnd);
        // Both markers stay in the cut. With the start at 100, the end at 400 and an end marker of
        // 23 characters, the length is 323 and the last character taken is at 422. If a marker is
        // missing or they are in the wrong order, the whole body is used.
        if (a >= 0 && e >= 0 && a < e) text = body.mid(a, e + kEnd.size() - a);
        return task.isEmpty() ? text : text + QStringLiteral("\n\n## Task\n\n") + task;
    }
    QString text = body;
    text.replace(QStringLiteral("{{settingsDefaultJson}}"), fromStd(UserSettings::defaults().toJson().dump(2)));
    text = extractedMcpPaths(text, context);
    // Appended after the replacements, so a placeholder typed by the user stays as typed.
    if (!args.isEmpty()) text += QStringLiteral("\n\n## User Request\n\n") + args;
    return text;
}

QString _renderSkillify(const QString &body, const QString &args, const SkillInvokeContext &context) {
    // Runs on the bare body, before notes and conversation text are inserted, so folder variables
    // that occur in those are left alone.
    QString text = substituteSkillDirVars(body, context);
    text.replace(QStringLiteral("{{sessionMemory}}"),
                 context.sessionMemory.isEmpty() ? QStringLiteral("No session memory available.") : context.sessionMemory);
    QStringList userTexts;
    if (context.messages) {
        // Keeps the user messages that have visible text, in their order. A message without
        // content is treated as empty and skipped; the others go in untrimmed. Without a
        // conversation the placeholder is replaced by an empty string.
        for (const MessagePtr &message : filterLlmView(*context.messages)) {
            const auto *user = message->as<UserMessage>();
            if (!user) continue;
            const QString content = message->content().value_or(QString());
            if (!content.trimmed().isEmpty()) userTexts << content;
        }
    }
    text.replace(QStringLiteral("{{userMessages}}"), userTexts.join(QStringLiteral("\n\n---\n\n")));
    text.replace(QStringLiteral("{{userDescriptionBlock}}"),
                 args.isEmpty() ? QString() : QStringLiteral("The user described this process as: \"") + args + u'"');
    return text;
}

/// Writes a shipped skill's extra files once per process; the folder, or none after a failure.
QCoro::Task<std::optional<QString>> _extractBundledSkillFiles(QString name, std::vector<std::pair<QString, QString>> files) {
    auto &cache = extractionCache();
    // Copies: QCoro moves out of an lvalue named in co_return, and the cache keeps the folder.
    if (auto it = cache.constFind(name); it != cache.constEnd()) co_return std::as_const(**it);
    auto result = std::make_shared<std::optional<QString>>();
    // The map and this coroutine hold the same optional, so setting *result below also updates the
    // cached entry. A failure is remembered in the same way: later calls get none and do not try
    // again until the process restarts.
    cache.insert(name, result);
    try {
        const QString folder = FileToolsSandbox::bundledSkillPath(name);
        for (const auto &[relative, asset] : files) {
            const std::optional<QString> text = loadBundledSkillAsset(asset);
            if (!text) throw StateError(QStringLiteral("Missing asset ") + asset);
            const QString target = QDir(folder).filePath(relative);
            // Opening a file does not create its folders, and a relative path such as
            // examples/cli.md needs the examples folder first. mkpath also succeeds when the
            // folder is already there.
            if (!QDir().mkpath(QFileInfo(target).path())) throw StateError(QStringLiteral("Cannot create ") + target);
            QFile file(target);
            // Truncating replaces a copy left by an earlier run, so no tail of a longer old file
            // remains.
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw StateError(file.errorString());
            if (file.write(text->toUtf8()) < 0) throw StateError(file.errorString());
        }
        *result = folder;
    } catch (const std::exception &) {
        *result = std::nullopt;
    }
    co_return std::as_const(*result);
}

// The parameters are taken by value because this coroutine awaits: references to the caller's
// arguments could be gone by the time it resumes.
QCoro::Task<QString> _renderVerify(QString body, QString args, SkillInvokeContext context) {
    auto extraction = _extractBundledSkillFiles(
        QStringLiteral("verify"), {{QStringLiteral("examples/cli.md"), QStringLiteral("assets/skills/verify/examples/cli.md")},
                                   {QStringLiteral("examples/server.md"), QStringLiteral("assets/skills/verify/examples/server.md")}});
    // A failed extraction is not an error for the caller. The prompt is still produced, just
    // without the line naming the base directory.
    const std::optional<QString> folder = co_await std::move(extraction);
    // The variables are replaced before the request is added, so the user's own text is not
    // rewritten.
    QString text = substituteSkillDirVars(body, context);
    const QString request = args.trimmed();
    if (!request.isEmpty()) text += QStringLiteral("\n\n## User Request\n\n") + request;
    if (folder) text = QStringLiteral("Base directory for this skill: ") + *folder + QStringLiteral("\n\n") + text;
    co_return text;
}

}  // namespace

std::shared_ptr<PromptCommand> BundledSkillLoader::_loadOne(const QString &assetPath) {
    const std::optional<QString> text = loadBundledSkillAsset(assetPath);
    // In contrast to the folder walks, nothing is skipped here: a missing asset or bad frontmatter
    // throws out of the loader.
    if (!text) throw StateError(QStringLiteral("Missing shipped skill asset ") + assetPath);
    const ParsedSkillFile parsed = parseSkillFile(*text);
    const QString name = parsed.frontmatter.name;
    auto command = _buildSkillCommand(parsed, name, LoadedFrom::bundled, CommandSource::bundled, std::nullopt, std::nullopt);
    // Overwrites what _buildSkillCommand copied from the frontmatter, so activation conditions
    // written in a shipped file have no effect; they are set here.
    command->activationConditions = name == u"vision-analysis"
                                        ? QStringList{QStringLiteral("has_image"), QStringLiteral("model_mode=single")}
                                        : QStringList();
    const QString body = parsed.body;
    const QStringList names = parsed.frontmatter.argumentNames;
    // The choice rests on the name in the asset's frontmatter. Renaming a skill there without
    // changing this chain silently gives it the standard expansion.
    if (name == u"simplify") {
        // A coroutine lambda reaches its captures through the closure, and the arguments are
        // references. That works because the body runs to its end without suspending; adding a
        // co_await here would first require copies in the coroutine's own frame.
        command->getPrompt = [body](const QString &args, const SkillInvokeContext &) -> QCoro::Task<QString> {
            co_return _renderSimplify(body, args);
        };
    } else if (name == u"update-config") {
        command->getPrompt = [body](const QString &args, const SkillInvokeContext &context) -> QCoro::Task<QString> {
            co_return _renderUpdateConfig(body, args, context);
        };
    } else if (name == u"skillify") {
        command->getPrompt = [body](const QString &args, const SkillInvokeContext &context) -> QCoro::Task<QString> {
            co_return _renderSkillify(body, args, context);
        };
    } else if (name == u"verify") {
        // Not a coroutine itself: it passes the task of _renderVerify on, whose by-value
        // parameters hold the copies that must survive the wait.
        command->getPrompt = [body](const QString &args, const SkillInvokeContext &context) {
            return _renderVerify(body, args, context);
        };
    } else {
        command->getPrompt = [names, body, name](const QString &args, const SkillInvokeContext &context) {
            return resolveSkillPrompt(names, args, std::nullopt, context, LoadedFrom::bundled, body, name, false);
        };
    }
    return command;
}

QCoro::Task<void> BundledSkillLoader::loadAll() {
    loadAllNow();
    co_return;
}

void BundledSkillLoader::loadAllNow() {
    std::vector<std::shared_ptr<PromptCommand>> built;
    // Everything is built before anything is registered, so an asset that throws leaves the
    // registry without a partial set of shipped skills.
    for (const char *asset : kShippedAssets) built.push_back(_loadOne(QString::fromLatin1(asset)));
    for (auto &command : built) _registry.registerBundled(std::move(command));
}

// ---- MCP ------------------------------------------------------------------------------------

namespace McpSkillLoader {

std::shared_ptr<PromptCommand> toSkill(const QString &serverName, const McpPromptDescriptor &prompt) {
    auto command = std::make_shared<PromptCommand>();
    // Only the server name is normalised; the prompt name goes in unchanged. A server normalised
    // to "files" with a prompt "search" gives "mcp__files__search".
    command->name = QStringLiteral("mcp__") + normalizeNameForMcp(serverName) + QStringLiteral("__") + prompt.name;
    command->hasUserSpecifiedDescription = !prompt.description.isEmpty();
    command->description = prompt.description.isEmpty() ? QStringLiteral("MCP prompt: ") + prompt.name : prompt.description;
    command->isMcp = true;
    command->loadedFrom = LoadedFrom::mcp;
    command->source = CommandSource::mcp;
    command->body = QStringLiteral("Dynamic MCP Prompt Template. Use Skill to execute.");
    if (!prompt.arguments.empty()) {
        QStringList described;
        for (const Json &argument : prompt.arguments) {
            const QString name = jsonString(argument, "name");
            // The value lookup throws on JSON that is not an object, so the type test has to come
            // first. Anything but a boolean true, such as a missing key or the text "true", counts
            // as optional.
            const bool required = argument.is_object() && argument.value("required", Json()).is_boolean() &&
                                  argument.value("required", Json()).get<bool>();
            described << name + QStringLiteral(" (") + (required ? QStringLiteral("required") : QStringLiteral("optional")) +
                             QStringLiteral("): ") + jsonString(argument, "description");
            // An argument without a name still appears in the hint, but cannot be offered as a
            // named argument.
            if (!name.isEmpty()) command->argumentNames << name;
        }
        command->argumentHint = QStringLiteral("Pass arguments as a JSON object, e.g., {\"key\": \"value\"}. Expected keys: ") +
                                described.join(QStringLiteral(", "));
    }
    const QStringList names = command->argumentNames;
    const QString body = command->body;
    const QString name = command->name;
    // Captures copies of the fields, not the command, for the same ownership reason as in
    // _buildSkillCommand.
    command->getPrompt = [names, body, name](const QString &args, const SkillInvokeContext &context) {
        return resolveSkillPrompt(names, args, std::nullopt, context, LoadedFrom::mcp, body, name);
    };
    return command;
}

std::shared_ptr<PromptCommand> toResourceSkill(const QString &serverName, const McpResourceDescriptor &resource) {
    static const QString kScheme = QStringLiteral("skill://");
    // Callers have to pass skill resources only; another scheme throws and is not skipped.
    if (!resource.uri.startsWith(kScheme)) throw ArgumentError(QStringLiteral("Not a skill resource: ") + resource.uri);
    const QString item = resource.uri.mid(kScheme.size());
    auto command = std::make_shared<PromptCommand>();
    command->name = QStringLiteral("mcp__") + normalizeNameForMcp(serverName) + QStringLiteral("__") + item;
    command->hasUserSpecifiedDescription = !resource.description.isEmpty();
    command->description = resource.description.isEmpty() ? QStringLiteral("MCP skill: ") + item : resource.description;
    command->isMcp = true;
    command->loadedFrom = LoadedFrom::mcp;
    command->source = CommandSource::mcp;
    command->body = QStringLiteral("Dynamic MCP Skill. Use Skill to execute.");
    command->resourceUri = resource.uri;
    const QString body = command->body;
    const QString name = command->name;
    command->getPrompt = [body, name](const QString &args, const SkillInvokeContext &context) {
        // A resource brings no argument list, so the expansion gets no argument names.
        return resolveSkillPrompt({}, args, std::nullopt, context, LoadedFrom::mcp, body, name);
    };
    return command;
}

}  // namespace McpSkillLoader

void logSkillsLoaded(const SkillRegistry &registry) {
    for (const PromptCommandPtr &skill : registry.all()) {
        // The event carries the first 16 hex digits of the name's SHA-256, which is 8 bytes, in
        // place of the name itself.
        const QByteArray digest = QCryptographicHash::hash(skill->name.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
        const QString source = toString(skill->source);
        QString loadedFrom = QStringLiteral("unknown");
        if (skill->loadedFrom) {
            loadedFrom = toString(*skill->loadedFrom);
            // Keeps what follows the first dot. Without a dot indexOf returns -1, so the cut
            // starts at 0 and the text stays whole.
            loadedFrom = loadedFrom.mid(loadedFrom.indexOf(u'.') + 1);
        }
        Json properties{{"skill_name", digest.toStdString()},
                        {"skill_source", toStd(source.mid(source.indexOf(u'.') + 1))},
                        {"skill_loaded_from", toStd(loadedFrom)},
                        {"skill_budget", 8000}};
        // The returned task is dropped, so the logging may still be running after this statement.
        // The lambda therefore captures nothing, as its closure is gone by then, and takes the
        // properties by value into the coroutine's frame.
        [](Json props) -> QCoro::Task<void> { co_await logEvent(QStringLiteral("vezud_skill_loaded"), std::move(props)); }(
            std::move(properties));
    }
}

}  // namespace tl
