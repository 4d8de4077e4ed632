/*
 * Builds the explanation shown with a permission question: a risk level, a reason, a hint and
 * ready-made permission updates the user can accept. explainAsk tests the call against a fixed
 * order of cases, and the first that fits supplies the answer; a call that fits none gets the
 * neutral explanation or a low-risk offer to allow the tool. The helpers look up the text in one
 * of two languages and derive the updates from the path, host or command. Nothing here applies an
 * update or decides the call.
 */
#include "utils/permissions/permission_explainer.h"

#include <QUrl>

#include "utils/bash/bash_command_prefix.h"
#include "utils/fs_paths.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/dangerous_paths.h"
#include "utils/permissions/permission_tool.h"
#include "utils/permissions/tl_permission_context.h"

namespace tl {

namespace {

/// The text of `key` in "zh" or "en" with "{host}", "{path}" and "{tool}" filled in.
QString _t(const QString &language, _MsgKey key, const std::optional<QString> &host = std::nullopt,
           const std::optional<QString> &path = std::nullopt, const std::optional<QString> &tool = std::nullopt);

// Both texts are UTF-8 literals and may hold placeholders in braces, which _t fills in.
struct ExplainerText {
    const char *zh;
    const char *en;
};

// The integer value of a key is its row number, so the rows must stand in the order of the
// enumerators. A key inserted in the middle needs its row at the same place, or later keys show
// the wrong text.
const ExplainerText &explainerText(_MsgKey key) {
    static const ExplainerText table[] = {
        {"即将写入敏感文件位置（{path}），强烈建议拒绝。",
         "About to write to a sensitive location ({path}); strongly recommend denying."},
        {"敏感位置，确认前请仔细核对改动内容；可点下方建议动作减少后续询问。",
         "Sensitive location — review the change carefully before approving; suggestion actions below reduce future "
         "prompts."},
        {"即将访问未授权过的网站（{host}）。", "About to fetch from an unrecognised site ({host})."},
        {"可选「始终允许 {host}」加入用户规则，下次同域不再询问。",
         "You can pick \"Always allow {host}\" to add a user rule and skip future prompts."},
        {"即将读取工作目录之外。", "Will read outside the working directory."},
        {"可在 Settings → 项目 中添加工作目录后跳过这类提示。",
         "Add this directory in Settings → Projects to skip future prompts."},
        {"即将写入工作目录之外。", "Will write outside the working directory."},
        {"可在 Settings → 项目 中添加工作目录后切到 acceptEdits 模式跳过这类提示。",
         "Add this directory in Settings → Projects, then switch to acceptEdits to skip future prompts."},
        {"AI 想运行 shell 命令。", "AI wants to run a shell command."},
        {"可选「始终允许」加入命令前缀规则，下次同类命令不再询问。",
         "You can pick \"Always allow\" to add a command-prefix rule and skip future prompts."},
    };
    return table[int(key)];
}

// A missing key and a value that is not a string both give none, so a number under "url" does not
// throw here.
std::optional<QString> explainerTextArg(const Json &input, const char *key) {
    auto it = input.find(key);
    if (it == input.end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

PermissionExplanation explanationOf(RiskLevel level, QString reason, std::optional<QString> suggestion,
                                    QList<PermissionUpdate> updates) {
    PermissionExplanation e;
    e.level = level;
    e.reason = std::move(reason);
    e.suggestion = std::move(suggestion);
    e.suggestions = std::move(updates);
    return e;
}

QString _t(const QString &language, _MsgKey key, const std::optional<QString> &host, const std::optional<QString> &path,
           const std::optional<QString> &tool) {
    const ExplainerText &row = explainerText(key);
    // Only the exact string "zh" selects Chinese; every other value gives English. Callers
    // therefore normalise the locale first.
    QString text = QString::fromUtf8(language == QLatin1String("zh") ? row.zh : row.en);
    text.replace(QStringLiteral("{path}"), path.value_or(QString()));
    text.replace(QStringLiteral("{tool}"), tool.value_or(QString()));
    text.replace(QStringLiteral("{host}"), host.value_or(QString()));
    return text;
}

bool _isPathDangerous(const QString &path) { return matchesSensitiveWritePath(FsPaths::canon(path)); }

// None means the URL did not parse in strict mode. A relative URL can parse and still have no
// host, which gives an empty string, so the caller tests for both.
std::optional<QString> _hostOf(const QString &url) {
    const QUrl parsed(url, QUrl::StrictMode);
    if (!parsed.isValid()) return std::nullopt;
    return parsed.host();
}

// In default mode, a file /a/b/c.txt outside the working directories gets two updates: switch the
// session to acceptEdits, and add /a/b to its directories. Inside them only the mode switch
// remains, and in another mode the list is empty.
QList<PermissionUpdate> _writeSuggestions(const TlPermissionContext &context, const QString &path) {
    QList<PermissionUpdate> updates;
    if (context.mode == PermissionMode::defaultMode)
        updates.append(SetModeUpdate{SessionSource{}, PermissionMode::acceptEdits});
    if (context.workingDirs.contains(path)) return updates;
    const QStringList forms = FsPaths::canonForms(FsPaths::parent(path));
    if (!forms.isEmpty()) updates.append(AddSessionDirectoriesUpdate{forms});
    return updates;
}

QList<PermissionUpdate> _readOutsideSuggestions(const PermissionTool &tool, const QString &path) {
    const QStringList forms = FsPaths::canonForms(FsPaths::parent(path));
    if (forms.isEmpty()) return {};
    AddRulesUpdate update;
    update.source = SessionSource{};
    update.bucket = QStringLiteral("allow");
    for (const QString &form : forms) update.rules.append(PermissionRule{tool.name(), form + QStringLiteral("/**")});
    return {update};
}

}  // namespace

PermissionExplanation explainAsk(const Json &input, const TlPermissionContext &context, const PermissionTool &tool,
                                 const std::optional<QString> &locale) {
    // An exception from the tool's own methods or from a helper ends in the neutral explanation,
    // so a failed explanation does not break the question itself.
    try {
        // "en-US" gives English; a missing locale or one such as "fr" gives Chinese.
        const QString language =
            locale && locale->toLower().startsWith(QLatin1String("en")) ? QStringLiteral("en") : QStringLiteral("zh");
        const QString name = tool.userFacingName(input);
        std::optional<QString> path = tool.getPath(input);
        // An empty path counts as no path, so the cases below need only test whether one is
        // present.
        if (path && path->isEmpty()) path.reset();

        // Tested first, so a sensitive location is rated high even inside a working directory.
        if (path && _isPathDangerous(*path)) {
            return explanationOf(RiskLevel::high, _t(language, _MsgKey::dangerousPath, std::nullopt, *path),
                                 _t(language, _MsgKey::dangerousPathSuggestion), _writeSuggestions(context, *path));
        }
        if (tool.name() == QLatin1String("WebFetch")) {
            const std::optional<QString> url = explainerTextArg(input, "url");
            const std::optional<QString> host = url ? _hostOf(*url) : std::nullopt;
            if (host && !host->isEmpty()) {
                const PermissionRule rule{QStringLiteral("WebFetch"), QStringLiteral("domain:") + *host};
                // A host already covered by this exact bundled rule, like a URL without a usable
                // host, falls through to the later cases.
                if (!bundledDefaultRules().allow.contains(rule)) {
                    AddRulesUpdate update;
                    update.source = UserSource{};
                    update.bucket = QStringLiteral("allow");
                    update.rules.append(rule);
                    return explanationOf(RiskLevel::medium, _t(language, _MsgKey::unknownDomain, *host),
                                         _t(language, _MsgKey::unknownDomainSuggestion, *host), {update});
                }
            }
        }
        // Read-only is judged for this call and its input, while isDestructive below speaks for
        // the tool as a whole. Testing this first offers a read call a read rule instead of
        // acceptEdits.
        if (path && tool.isReadOnlyCall(input) && !context.workingDirs.contains(*path)) {
            return explanationOf(RiskLevel::medium, _t(language, _MsgKey::outsideReadDir),
                                 _t(language, _MsgKey::outsideReadDirSuggestion), _readOutsideSuggestions(tool, *path));
        }
        if (path && tool.isDestructive() && !context.workingDirs.contains(*path)) {
            return explanationOf(RiskLevel::medium, _t(language, _MsgKey::outsideWorkingDir),
                                 _t(language, _MsgKey::outsideWorkingDirSuggestion), _writeSuggestions(context, *path));
        }
        if (tool.name() == QLatin1String("Bash")) {
            const std::optional<QString> command = explainerTextArg(input, "command");
            if (command && !command->trimmed().isEmpty()) {
                return explanationOf(RiskLevel::medium,
                                     _t(language, _MsgKey::bashCommand, std::nullopt, std::nullopt, name),
                                     _t(language, _MsgKey::bashCommandSuggestion), bashSuggestionForCommand(*command));
            }
        }
        // The rule below names the tool without any content and is stored under the project, so it
        // needs a project id.
        if (!tool.skipsSchemaCheck() || context.projectId.isEmpty()) return PermissionExplanation::neutral();
        AddRulesUpdate update;
        update.source = LocalSource{context.projectId};
        update.bucket = QStringLiteral("allow");
        update.rules.append(PermissionRule{tool.name(), std::nullopt});
        return explanationOf(RiskLevel::low, QString(), std::nullopt, {update});
    } catch (...) {
        return PermissionExplanation::neutral();
    }
}

}  // namespace tl
