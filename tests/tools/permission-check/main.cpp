// permission-check: runs tool calls through the permission engine and prints each decision as
// one JSON line. A test tool: the tools are the application's own (composed as for a signed-in
// conversation), the rules and directories come from the options and from each input line.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextStream>

#include <qcoro/qcorotask.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "bootstrap/conversation_composition.h"
#include "services/settings_sync/local_project_states_controller.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/settings_store.h"
#include "services/state/session_scope.h"
#include "tool_registry.h"
#include "types/permission_mode.h"
#include "utils/file_tools_sandbox.h"
#include "utils/permissions/bundled_default_rules.h"
#include "utils/permissions/permission_engine.h"
#include "utils/permissions/permission_rule_parser.h"
#include "utils/settings/managed_settings.h"
#include "utils/settings/project_path_store.h"

using namespace tl;

namespace {

// Takes the place of the help text the parser could generate, which is why the option objects in
// main carry next to no descriptions. It goes to standard output for --help and to standard error
// after a parse error.
const char *kHelp = R"HELP(Usage: permission-check [options] [FILE]

Reads tool calls as JSON lines (FILE, or standard input when FILE is absent or "-") and prints,
for each, one JSON line with the permission engine's decision:
  {"decision": "allow" | "deny" | "ask", "reason": <deciding step>, "message": <text>}
The message is the deny's message or the question's text; "" for an allow. A line that is not a
JSON object gives {"error": <text>} and the exit code 1; blank lines are skipped.

Input line fields (all but "tool" optional; missing ones take the options' values):
  "tool"         the tool name as the model sends it ("Bash", "Read", "Write", "Edit"...)
  "arguments"    the call's arguments: an object, or the argument text as sent
  "mode"         default | acceptEdits | bypassPermissions | plan | dontAsk | auto
  "workingDirs"  list of working directories
  "shellCwd"     the shell's current directory
  "rules"        {"allow": [...], "deny": [...], "ask": [...]} rule strings of the user layer,
                 added to those of the options
  "alwaysAllow"  list of always-allowed rule strings (a skill's allowed tools)
  "background"   true: a background agent that cannot ask (asks become denials)

Options:
  --mode MODE          the permission mode (default: default)
  --working-dir DIR    a working directory; repeatable (default: the current directory)
  --shell-cwd DIR      the shell's directory (default: the first working directory)
  --allow RULE         a user-layer allow rule, such as "Bash(npm test)"; repeatable
  --deny RULE          a user-layer deny rule; repeatable
  --ask RULE           a user-layer ask rule; repeatable
  --no-bundled-rules   leave out the bundled default rules (secret-file reads and the like)
  --app-data DIR       the app-data root (default: a fresh temporary folder)
  --user-id ID         the signed-in user's id (default: local)
  --project ID         the conversation's project (default: default); its additional working
                       directories come from the user's project_local_state.json in the app data
  --project-settings FILE
                       the project settings layers as the backend keeps them:
                       {"<project id>": {"permissions": {"allow": [...], ...}, ...}}; the
                       conversation's project's layer gives the project rules
  --managed-settings DIR
                       the managed settings folder (managed-settings.json, managed-settings.d/);
                       default: the system's own
  -h, --help           show this help

Exit code 0 when every line was decided, 1 when a line could not be read, 2 on bad options.
)HELP";

// Values from the command line, used when an input line lacks the matching field. The user rules
// are different: a line's rules are added to them and do not replace them.
struct Defaults {
    PermissionMode mode = PermissionMode::defaultMode;
    QStringList workingDirs;
    QString shellCwd;
    PermissionRuleSet user;
    bool bundled = true;
};

/// The project layers of each project, read from a file in place of the backend's table.
class FileProjectSettingsStore : public SettingsStore {
public:
    explicit FileProjectSettingsStore(Json projects) : _projects(std::move(projects)) {}
    // Answers for the project source alone and returns nothing for any other. The top-level key is
    // the project id: with {"default": {"permissions": {}}} and the id "default" the result is
    // {"permissions": {}}. An unknown id, or a layer that is not an object, counts as no layer.
    QCoro::Task<std::optional<Json>> load(SettingSource source, QString projectId, QString) override {
        if (source != SettingSource::projectSettings || !_projects.is_object()) co_return std::nullopt;
        const auto it = _projects.find(toStd(projectId));
        if (it == _projects.end() || !it->is_object()) co_return std::nullopt;
        co_return Json(*it);  // a copy: co_return of the stored layer would move it out of the store
    }
    // Saves are dropped, so neither the loaded layers nor the file they came from ever change.
    QCoro::Task<void> save(SettingSource, Json, QString, QString) override { co_return; }

private:
    Json _projects;
};

// Gives an empty string for any other JSON type where get() would throw. For the tool name this
// means that 5 and a missing field lead to the same error.
QString text(const Json &value) { return value.is_string() ? fromStd(value.get<std::string>()) : QString(); }

// Tolerant by design of its checks: anything but an array gives an empty list, and items that are
// not strings are skipped, so ["a", 1, "b"] becomes "a", "b".
QStringList textList(const Json &value) {
    QStringList list;
    if (!value.is_array()) return list;
    for (const Json &item : value)
        if (item.is_string()) list << text(item);
    return list;
}

// Works on its own copy of the set. The append methods return the extended set, so each result
// must be assigned back or the rule is lost. A missing "rules" field arrives as null and leaves
// the set as it was; a missing list inside it counts as empty.
PermissionRuleSet withRules(PermissionRuleSet set, const Json &rules) {
    if (!rules.is_object()) return set;
    for (const QString &r : textList(rules.value("allow", Json::array()))) set = set.appendAllow(permissionRuleValueFromString(r));
    for (const QString &r : textList(rules.value("deny", Json::array()))) set = set.appendDeny(permissionRuleValueFromString(r));
    for (const QString &r : textList(rules.value("ask", Json::array()))) set = set.appendAsk(permissionRuleValueFromString(r));
    return set;
}

// Turns the engine's outcome into the output record. Whatever is neither an allow nor a deny is
// printed as "ask", and an ask that is not a confirmation has no text to show, so its message
// stays "".
Json describe(const PermissionOutcome &outcome) {
    Json line = Json::object();
    QString message;
    if (isAllow(outcome.decision)) {
        line["decision"] = "allow";
    } else if (const auto *deny = std::get_if<PermissionDeny>(&outcome.decision)) {
        line["decision"] = "deny";
        message = deny->message;
    } else {
        line["decision"] = "ask";
        if (const auto *confirm = std::get_if<PermissionAskConfirm>(&outcome.decision)) message = confirm->message;
    }
    line["reason"] = toStd(outcome.reason);
    line["message"] = toStd(message);
    return line;
}

/// One input line's decision, or an error text.
Json decideLine(const Json &call, const Defaults &defaults, const std::shared_ptr<ToolRegistry> &registry,
                const std::optional<QString> &userId, const ConversationInputs &inputs) {
    // Unusable input is returned as an object with an "error" key, never printed here. The caller
    // looks for that key to set the exit code, so a decision record must not contain it.
    if (!call.is_object()) return Json{{"error", "input line is not a JSON object"}};
    const QString tool = text(call.value("tool", Json()));
    if (tool.isEmpty()) return Json{{"error", "input line has no \"tool\""}};
    QString arguments;
    // A string is passed on exactly as sent, which makes it possible to test argument text that is
    // not valid JSON. Anything else is serialized first: the object {"command": "ls"} becomes the
    // text {"command":"ls"}.
    if (auto it = call.find("arguments"); it != call.end()) arguments = it->is_string() ? text(*it) : fromStd(it->dump());

    TlPermissionContext context;
    context.mode = defaults.mode;
    if (auto it = call.find("mode"); it != call.end()) {
        const std::optional<PermissionMode> mode = permissionModeFromWireName(text(*it));
        if (!mode) return Json{{"error", "unknown mode"}};
        context.mode = *mode;
    }
    // Derived from the final mode, so it has to come after the line's own "mode" has been applied.
    context.autoModeArmed = context.mode == PermissionMode::autoMode;
    // A list on the line replaces the default directories completely; even [] does, leaving only
    // the project's extra folders.
    QStringList dirs = call.contains("workingDirs") ? textList(call["workingDirs"]) : defaults.workingDirs;
    // The project's extra folders count as the application counts them for its conversations.
    if (inputs.additionalWorkingDirectories) dirs << inputs.additionalWorkingDirectories();
    context.workingDirs = WorkingDirSet(dirs);
    context.shellCwd = call.contains("shellCwd") ? text(call["shellCwd"]) : defaults.shellCwd;
    // Both fallbacks use the first directory. The extra folders were appended at the end, so with
    // "/a" from the line and "/b" from the project the root is "/a"; "/b" becomes the root only if
    // the line's list is empty.
    if (context.shellCwd.isEmpty() && !dirs.isEmpty()) context.shellCwd = dirs.first();
    context.projectRoot = dirs.isEmpty() ? QString() : dirs.first();
    if (defaults.bundled) context.rules.bundled = bundledDefaultRules();
    // The option rules come first and the line's are appended to a copy, so one line's rules do
    // not carry over to the next.
    context.rules.user = withRules(defaults.user, call.value("rules", Json()));
    // The managed policy and the project's settings, read as a conversation of the project reads them.
    const TlPermissionContext composed = buildSessionPermissionContext(inputs);
    // Only these two rule layers are taken from the composed context. The mode, directories and
    // user rules set above would lose the line's values if the whole context were used.
    context.rules.policy = composed.rules.policy;
    context.rules.project = composed.rules.project;
    for (const QString &entry : textList(call.value("alwaysAllow", Json::array()))) context.alwaysAllowTools.insert(entry);
    if (auto it = call.find("background"); it != call.end()) {
        // Checked strictly, because the flag turns asks into denials: reading "true" in quotes as
        // false would give a different decision without any notice.
        if (!it->is_boolean()) return Json{{"error", "\"background\" is not true or false"}};
        context.shouldAvoidPermissionPrompts = it->get<bool>();
    }
    context.userId = userId;
    try {
        // waitFor() runs an event loop until the coroutine is done, so decisions are made one
        // after another and in input order. The temporary engine lives to the end of the full
        // expression and thus through the whole wait.
        const PermissionOutcome outcome =
            QCoro::waitFor(PermissionEngine(registry).decide(context, arguments, tool));
        return describe(outcome);
    } catch (const std::exception &e) {
        return Json{{"error", e.what()}};
    }
}

}  // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addPositionalArgument(QStringLiteral("file"), QStringLiteral("input"));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("help"));
    const QCommandLineOption mode(QStringLiteral("mode"), QString(), QStringLiteral("mode"));
    const QCommandLineOption workingDir(QStringLiteral("working-dir"), QString(), QStringLiteral("dir"));
    const QCommandLineOption shellCwd(QStringLiteral("shell-cwd"), QString(), QStringLiteral("dir"));
    const QCommandLineOption allow(QStringLiteral("allow"), QString(), QStringLiteral("rule"));
    const QCommandLineOption deny(QStringLiteral("deny"), QString(), QStringLiteral("rule"));
    const QCommandLineOption ask(QStringLiteral("ask"), QString(), QStringLiteral("rule"));
    const QCommandLineOption noBundled(QStringLiteral("no-bundled-rules"), QString());
    const QCommandLineOption appData(QStringLiteral("app-data"), QString(), QStringLiteral("dir"));
    const QCommandLineOption userIdOption(QStringLiteral("user-id"), QString(), QStringLiteral("id"));
    const QCommandLineOption projectOption(QStringLiteral("project"), QString(), QStringLiteral("id"));
    const QCommandLineOption projectSettings(QStringLiteral("project-settings"), QString(), QStringLiteral("file"));
    const QCommandLineOption managedSettings(QStringLiteral("managed-settings"), QString(), QStringLiteral("dir"));
    parser.addOptions({help, mode, workingDir, shellCwd, allow, deny, ask, noBundled, appData, userIdOption, projectOption,
                       projectSettings, managedSettings});
    // parse() is used, not process(), because process() would end the program itself with exit
    // code 1, which here stands for a line that could not be read. Bad options must give 2.
    if (!parser.parse(app.arguments())) {
        std::fprintf(stderr, "permission-check: %s\n\n%s", qPrintable(parser.errorText()), kHelp);
        return 2;
    }
    // Reached only after a successful parse, so --help together with an unknown option still ends
    // in the error above.
    if (parser.isSet(help)) {
        std::fputs(kHelp, stdout);
        return 0;
    }

    Defaults defaults;
    if (parser.isSet(mode)) {
        const std::optional<PermissionMode> m = permissionModeFromWireName(parser.value(mode));
        if (!m) {
            std::fprintf(stderr, "permission-check: unknown mode %s\n", qPrintable(parser.value(mode)));
            return 2;
        }
        defaults.mode = *m;
    }
    defaults.workingDirs = parser.values(workingDir);
    // Guarantees at least one working directory, on which the call to first() for the project root
    // below depends.
    if (defaults.workingDirs.isEmpty()) defaults.workingDirs << QDir::currentPath();
    defaults.shellCwd = parser.value(shellCwd);
    // Rules given on the command line are kept in their order within each kind, because each
    // append builds on the set produced by the one before.
    for (const QString &r : parser.values(allow)) defaults.user = defaults.user.appendAllow(permissionRuleValueFromString(r));
    for (const QString &r : parser.values(deny)) defaults.user = defaults.user.appendDeny(permissionRuleValueFromString(r));
    for (const QString &r : parser.values(ask)) defaults.user = defaults.user.appendAsk(permissionRuleValueFromString(r));
    defaults.bundled = !parser.isSet(noBundled);

    // The folder is deleted when this object goes out of scope, so it must live as long as main
    // itself. With --app-data it is created too but stays unused.
    QTemporaryDir scratch;
    const QString root = parser.isSet(appData) ? parser.value(appData) : scratch.path();
    QDir().mkpath(root);
    // Has to come before the project states are loaded and the tools are composed, so that both
    // work under the chosen root.
    FileToolsSandbox::setAppDataRootForTesting(root);
    const QString userId = parser.isSet(userIdOption) ? parser.value(userIdOption) : QStringLiteral("local");
    // Set before anything below asks for the managed settings. Without the option the variable is
    // left as inherited from the environment.
    if (parser.isSet(managedSettings)) qputenv("TL_MANAGED_SETTINGS_PATH", parser.value(managedSettings).toUtf8());

    ConversationInputs inputs;
    inputs.conversationId = QStringLiteral("permission-check");
    inputs.userId = userId;
    inputs.projectId = parser.isSet(projectOption) ? parser.value(projectOption) : QStringLiteral("default");
    inputs.projectRoot = defaults.workingDirs.first();
    inputs.scope = createSessionScope();
    // The same three sources the signed-in scope gives a conversation: the managed policy, the
    // project's settings layers and the project's folders on this device.
    inputs.policyPermissionRules = [] { return managedPermissionRules(loadManagedFileSettings().value_or(Json::object())); };
    Json projectLayers = Json::object();
    if (parser.isSet(projectSettings)) {
        QFile file(parser.value(projectSettings));
        // A file that cannot be opened and text that cannot be parsed both end as an empty
        // optional and share one message. An array or a plain value at the top level is refused as
        // well.
        const std::optional<Json> parsed = file.open(QIODevice::ReadOnly) ? parseJson(file.readAll()) : std::nullopt;
        if (!parsed || !parsed->is_object()) {
            std::fprintf(stderr, "permission-check: cannot read the project settings %s\n", qPrintable(parser.value(projectSettings)));
            return 2;
        }
        projectLayers = *parsed;
    }
    FileProjectSettingsStore store(projectLayers);
    // Computed once, before the first input line. The lambda below holds its own copy, so the
    // project rules are the same for every line.
    const PermissionRuleSet projectRules = QCoro::waitFor(computeProjectPermissions(store, userId, inputs.projectId)).rules();
    inputs.projectPermissionRules = [projectRules] { return projectRules; };
    ProjectPathStore projectPaths;
    LocalProjectStatesController projectStates(&projectPaths);
    // The wait matters: the lookup below needs the user's states to be loaded into the path store
    // before the first use.
    QCoro::waitFor(projectStates.setUserId(userId));
    inputs.projectPaths = &projectPaths;
    // The path store is captured by reference and also handed over as a plain pointer, so it must
    // outlive every use of the inputs. The project id is a copy. A project without an entry gives
    // an empty list.
    inputs.additionalWorkingDirectories = [&projectPaths, projectId = inputs.projectId] {
        const std::optional<ProjectPaths> paths = projectPaths.lookup(projectId);
        return paths ? paths->additionalDirs : QStringList();
    };
    std::shared_ptr<ToolRegistry> registry;
    try {
        // Composed only after all fields of the inputs are set, since the tools are built from
        // them. One registry then serves every input line.
        registry = composeToolRegistry(inputs);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "permission-check: %s\n", e.what());
        return 2;
    }

    QFile input;
    const QStringList files = parser.positionalArguments();
    const bool useStdin = files.isEmpty() || files.first() == QLatin1String("-");
    // True means failure in both branches. In the file branch the comma operator sets the name
    // first and then yields the negated result of open().
    if (useStdin ? !input.open(stdin, QIODevice::ReadOnly) : (input.setFileName(files.first()), !input.open(QIODevice::ReadOnly))) {
        std::fprintf(stderr, "permission-check: cannot read %s\n", useStdin ? "standard input" : qPrintable(files.first()));
        return 2;
    }
    int code = 0;
    while (!input.atEnd()) {
        const QByteArray line = input.readLine().trimmed();
        if (line.isEmpty()) continue;
        Json call;
        try {
            call = Json::parse(line.toStdString());
        } catch (const std::exception &e) {
            // A null value is no object, so decideLine() answers broken JSON with the same error
            // as a line holding, say, [1].
            call = Json();
        }
        // A line the tool cannot use is answered with its error, and the next line is read.
        Json result;
        try {
            // decideLine() catches only what the engine's decision throws. This handler covers the
            // steps before that, such as building the context, so that one bad line does not end
            // the run.
            result = decideLine(call, defaults, registry, userId, inputs);
        } catch (const std::exception &e) {
            result = Json{{"error", e.what()}};
        }
        // Never reset: one failed line makes the exit code 1 even if all later lines are decided.
        if (result.contains("error")) code = 1;
        // Bytes that are not valid UTF-8, possible in an exception's text, are replaced, because
        // dump() would otherwise throw outside any handler here. std::endl flushes, so a caller
        // can wait for each answer before sending the next line.
        std::cout << result.dump(-1, ' ', false, Json::error_handler_t::replace) << std::endl;
    }
    return code;
}
