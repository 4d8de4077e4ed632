// agent-driver: runs one agent turn against a model endpoint and prints every agent event as
// one JSON line. A test tool: it composes one conversation the way the application does, with
// the real tool registry, permission engine and agent service, and leaves the transcript where
// the application keeps it.
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorosignal.h>
#include <QUuid>

#include <cstdio>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/mcp_composition.h"
#include "bootstrap/model_access.h"
#include "bootstrap/session_setup.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/skill_registry_composition.h"
#include "bootstrap/startup_state.h"
#include "query/ai_service.h"
#include "utils/token_budget.h"
#include "query/turn_tool_calls.h"
#include "chat_session/cc_chat_session_controller.h"
#include "bootstrap/startup_state.h"
#include "services/api/model_catalog_repository.h"
#include "services/api/open_ai_client.h"
#include "services/api/varavavav_chat_client.h"
#include "services/compact/auto_compactor.h"
#include "services/compact/compactor.h"
#include "services/mcp/elicitation_controller.h"
#include "services/mcp/mcp_config.h"
#include "services/mcp/mcp_manager_tool_source.h"
#include "services/mcp/mcp_conversation_tools.h"
#include "services/mcp/progress_reporter.h"
#include "services/search/rg_binary_manager.h"
#include "services/state/read_file_state.h"
#include "services/state/session_cost_accumulator.h"
#include "services/state/session_scope.h"
#include "services/supabase/backend_client.h"
#include "services/sync/session_store/session_paths.h"
#include "services/sync/session_store/session_store.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "tools/file_delete_tool.h"
#include "tools/file_edit_tool.h"
#include "tools/file_read_tool.h"
#include "tools/file_write_tool.h"
#include "tools/glob_tool.h"
#include "tools/grep_tool.h"
#include "tools/tool_path_resolver.h"
#include "types/permission_mode.h"
#include "utils/atomic_file.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/executors/hook_shell_services.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hook_registry.h"
#include "utils/log.h"
#include "types/permission_mode.h"
#include "utils/query_profiler.h"
#include "utils/settings/project_path_store.h"
#include "utils/tool_result_format.h"

using namespace tl;

namespace {

// Shown by --help through setApplicationDescription, and it doubles as the contract for whoever
// reads the output, so a change to an event's shape or to the exit codes belongs here too. The
// default model order it describes is not worked out in this driver: runDriver selects a model
// only when it has an id to pick, and otherwise leaves the choice to the scope.
const char *kHelp = R"(Runs one agent turn against a model endpoint and prints every agent event as one
JSON line on standard output ({"event": <kind>, ...}); the last line is {"event": "TurnResult",
"result": <text>} or {"event": "TurnFailed", "error": <text>}. Exit code 0 on a finished turn,
1 on a failed one, 2 on bad arguments.

The conversation is composed as the application composes it (signed-in scope, conversation
scope, tool registry with every tool built so far, agent service, session set-up), with the
permission engine in the given mode and hooks from <app-data>/hooks.json when that file exists
(the "hooks" settings object). The transcript is written to
<app-data>/user_<user-id>/projects/<project-id>/sessions/<session-id>.jsonl; an existing
transcript of the same session is continued. A prompt with a token budget marker (+500k, use 2k
tokens) gives the turn that budget.

Picking the model:
  Without --backend-url the conversation's model is a custom model made of --protocol,
  --base-url, --model and --api-key: that is all a custom model needs to chat.
  With --backend-url (and --backend-key, --email, --password) the driver signs in and the
  catalogue is the backend's: its built-in models (called through the backend's model proxy,
  paid in credits) followed by the user's custom models.
    --model-id builtin:<id> or custom:<id>  picks a catalogue model for the conversation;
    --create-custom-model                   first saves the model that --protocol, --base-url,
                                            --model and --api-key describe as the user's custom
                                            model (its key in secure storage, or an owner-only
                                            file when none answers) and picks it.
  Without a pick the default applies: the user's last used model, the small fast model, the
  catalogue's default, then the first enabled model.

MCP servers (--mcp-config, a file with {"mcpServers": {...}}) are connected before the turn and
their tools offered with the two resource tools; their prompts are skills. Progress of MCP calls prints as McpProgress and
McpProgressCleared lines; an elicitation prints ElicitationPending and is answered by the hooks,
else by --elicitation-answer (accept:<json object>, decline, cancel, or open: the URL is opened
and confirmed done), else left to time out.

A sub-agent's confirm question goes to the parent conversation as the open chat hands it on: with
--answer-asks the driver prints it as a SubagentAsk line and answers allow or deny; without it
nobody can answer and the sub-agent's call is refused.)";

// One stream for the whole process, built on first use. Every JSON line goes through it, so two
// lines cannot get mixed up in separate buffers.
QTextStream &out() {
    static QTextStream stream(stdout);
    return stream;
}

// dump() without an indent writes no line breaks of its own and escapes those inside strings,
// which keeps one object on one line even for multi-line model text. The flush lets a reader on a
// pipe see each event as it happens and not when the buffer fills.
void printJson(const Json &object) {
    out() << QString::fromStdString(object.dump()) << '\n';
    out().flush();
}

// A null pointer becomes JSON null, so the "message" key is still present and a reader can tell an
// absent message from an absent field.
Json messageJson(const MessagePtr &message) { return message ? message->toJson() : Json(); }

// Starts with the kind name and adds the fields that matter for that kind. An event type with no
// branch below still prints, as a line holding just "event", so a new kind shows up in the output
// before anyone adds its fields here.
Json eventJson(const AgentEvent &event) {
    Json json{{"event", agentEventKindName(event)}};
    // The branches must be if constexpr: the generic lambda is instantiated once per event type,
    // and a plain if would make the compiler look for e.text or e.call on types that lack them.
    std::visit(
        [&json](const auto &e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, AgentIterationStartEvent>) {
                // An iteration without a transition prints null and does not drop the key.
                json["transition"] = e.transition ? Json(loopContinueName(*e.transition)) : Json();
            } else if constexpr (std::is_same_v<T, AgentTextDeltaEvent> || std::is_same_v<T, AgentReasoningDeltaEvent>) {
                json["text"] = e.text;
            } else if constexpr (std::is_same_v<T, AgentAssistantMessageEvent> || std::is_same_v<T, AgentMetaMessageEvent> ||
                                 std::is_same_v<T, AgentUserInputEvent> || std::is_same_v<T, AgentSystemMessageEvent> ||
                                 std::is_same_v<T, AgentToolResultMessageEvent>) {
                json["message"] = messageJson(e.message);
            } else if constexpr (std::is_same_v<T, AgentMessageEvent>) {
                json["content"] = e.content;
            } else if constexpr (std::is_same_v<T, AgentToolCallEvent>) {
                json["id"] = e.call.id;
                json["name"] = e.call.name;
                json["arguments"] = e.call.arguments;
            } else if constexpr (std::is_same_v<T, AgentToolResultEvent>) {
                json["toolCallId"] = e.toolCallId;
                json["result"] = e.result;
            } else if constexpr (std::is_same_v<T, AgentPermissionAskEvent>) {
                json["toolCallId"] = e.toolCallId;
                json["toolName"] = e.toolName;
                // The ask is a variant, and only its confirm alternative supplies a title and a
                // message here. For another alternative both keys are missing from the line, while
                // ruleContent is printed in either case, as null when unset.
                if (const auto *confirm = std::get_if<PermissionAskConfirm>(&e.ask)) {
                    json["title"] = confirm->title;
                    json["message"] = confirm->message;
                }
                json["ruleContent"] = e.ruleContent ? Json(*e.ruleContent) : Json();
            } else if constexpr (std::is_same_v<T, AgentHookBlockEvent>) {
                json["hookName"] = e.hookName;
                json["reason"] = e.reason;
            } else if constexpr (std::is_same_v<T, AgentHookProgressEvent>) {
                json["label"] = e.label;
                // The outcome is reduced to whether there is one: false while the hook is still
                // running, true once it has an outcome. What the outcome was is not printed.
                json["done"] = e.outcome.has_value();
            } else if constexpr (std::is_same_v<T, AgentErrorEvent>) {
                json["message"] = e.message;
            } else if constexpr (std::is_same_v<T, AgentSnipBoundaryEvent>) {
                json["removedUuids"] = e.removedUuids;
            }
        },
        event);
    return json;
}

// The parsed command line. main fills and checks it, then passes it by value, so runDriver can
// rely on the combinations main has accepted: for example, a backend URL comes with an e-mail and
// a password.
struct Options {
    AiModelProtocol protocol = AiModelProtocol::openaiCompat;
    QString baseUrl;
    QString modelId;
    QString apiKey;
    QString cwd;
    QString appData;
    PermissionMode mode = PermissionMode::defaultMode;
    QString prompt;
    // Three states, and the unset one matters: runDriver then installs no handler for sub-agent
    // questions and stops after the first round that raised a question.
    std::optional<bool> answerAsks;  // allow (true), deny (false), or leave pending
    std::optional<int> maxIterations;
    std::optional<qint64> escalatedCap;
    QString userId;
    QString projectId;
    QString sessionId;
    // The backend (optional): sign in there and use its catalogue.
    QString backendUrl;
    QString backendKey;
    QString email;
    QString password;
    // The catalogue id from --model-id. It is not the same as modelId above, which holds the
    // provider's own model name from --model.
    std::optional<QString> catalogModelId;
    bool createCustomModel = false;
    // MCP: the servers to connect, how to answer elicitations, when to cancel a call.
    QString mcpConfig;
    QString elicitationAnswer;
    // The user's other projects on this device: id and root folder.
    QHash<QString, ProjectPaths> otherProjects;
    std::optional<double> cancelMcpAtProgress;

    /// The custom model the endpoint flags describe.
    AiModel customModel() const {
        // The id is the provider's name with a prefix, so --model m1 gives "custom:m1". That id
        // counts when the model is the whole catalogue. When the model is saved to a backend, the
        // id that comes back from create() is used instead. The endpoint itself sits in the "chat"
        // child.
        AiModel model;
        model.id = QStringLiteral("custom:") + modelId;
        model.displayName = modelId;
        model.source = AiModelSource::custom;
        model.maxOutputTokensEscalated = escalatedCap;
        AiSubModel chat;
        chat.protocol = protocol;
        chat.baseUrl = baseUrl;
        chat.model = modelId;
        chat.apiKey = apiKey;
        model.children[QStringLiteral("chat")] = chat;
        return model;
    }
};

// Compares the text with the wire name of each listed mode, case included, so "Plan" does not
// match if the wire name is "plan". A mode missing from this list is refused on the command line
// even if the enum has it, so a new mode has to be added here.
std::optional<PermissionMode> modeFromWire(const QString &text) {
    for (PermissionMode mode : {PermissionMode::defaultMode, PermissionMode::acceptEdits, PermissionMode::bypassPermissions,
                                PermissionMode::plan, PermissionMode::dontAsk, PermissionMode::autoMode}) {
        if (permissionModeWireName(mode) == text) return mode;
    }
    return std::nullopt;
}

/// The application's answers to the questions of a turn, as the chat session gives them: an
/// allowed call runs through the same steps as any call after its permission decision (hooks,
/// result formatting, spilling), with the host's approval in its input; a refusal answers the
/// call and every other waiting one with the rejection, and the turn ends there.
QCoro::Task<void> answerAsks(AiService *service, std::shared_ptr<MessageList> messages,
                             std::vector<AgentPermissionAskEvent> asks, AgentEventSink sink, bool allow) {
    for (const AgentPermissionAskEvent &ask : asks) {
        // The ask event carries no arguments, so they are looked up in the assistant messages by
        // tool call id. With no match the call runs with an empty object. The scan does not stop
        // at a match, so if an id occurred twice the later call's arguments would be used.
        QString arguments = QStringLiteral("{}");
        for (const MessagePtr &message : *messages)
            if (const auto *assistant = message->as<AssistantMessage>())
                for (const ToolCall &call : assistant->toolCalls().value_or(std::vector<ToolCall>{}))
                    if (call.id == ask.toolCallId) arguments = call.arguments;
        if (allow) {
            // Each approved call gets a token of its own, separate from the one of the round that
            // raised the question.
            auto cancel = std::make_shared<TurnCancelToken>();
            // The confirmed flag is what carries the user's approval into the call.
            auto run = runConfirmedToolCall(service, ToolCall{ask.toolCallId, ask.toolName, arguments},
                                            Json{{"confirmed", true}}, messages, sink, cancel);
            co_await std::move(run);
        } else {
            // A rejection is stored as the tool's result: a user message bound to the call by its
            // id, with the same envelope as text and as structured result. As every ask in the
            // list passes through here, no call that was asked about is left without an answer in
            // the transcript.
            const Json envelope = DurevudChatSessionController::rejectPayload();
            auto message = std::make_shared<UserMessage>(QString::fromStdString(envelope.dump()));
            message->toolCallId = ask.toolCallId;
            message->toolName = ask.toolName;
            message->toolUseResult = envelope;
            messages->push_back(message);
        }
        // Printed after the approved call has run or the rejection is stored, so events the call
        // sends to the sink appear before this line.
        printJson(Json{{"event", "PermissionAnswered"}, {"toolCallId", ask.toolCallId}, {"allowed", allow}});
    }
}

/// The servers of an MCP configuration file ({"mcpServers": {name: entry}}).
McpServerMap readMcpServers(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(("cannot read " + path).toStdString());
    const Json json = Json::parse(file.readAll().toStdString());
    McpServerMap servers;
    const Json entries = json.value("mcpServers", Json::object());
    for (auto it = entries.begin(); it != entries.end(); ++it)
        putServer(servers, QString::fromStdString(it.key()), McpServerConfig::fromJson(it.value(), ConfigScope::dynamic));
    return servers;
}

/// Prints the progress entries of MCP calls as they change, and cancels a call whose progress
/// reaches the given value.
void watchMcpProgress(std::optional<double> cancelAt) {
    // The ids printed so far. The signal says only that something changed, so this set is needed
    // to find entries that have gone since. It is shared because the connected lambda outlives
    // this function.
    auto known = std::make_shared<QSet<QString>>();
    auto &reporter = mcpProgressReporter();
    QObject::connect(&reporter, &McpProgressReporter::stateChanged, &reporter, [known, cancelAt] {
        auto &r = mcpProgressReporter();
        const auto state = r.state();
        for (auto it = state.begin(); it != state.end(); ++it) {
            Json line{{"event", "McpProgress"}, {"id", it.key()}, {"cancelRequested", it->cancelRequested}};
            if (it->progress) line["progress"] = *it->progress;
            if (it->total) line["total"] = *it->total;
            if (it->message) line["message"] = *it->message;
            printJson(line);
            known->insert(it.key());
            // With a limit of 0.5, a report of 0.4 passes and one of 0.6 requests the cancel. An
            // entry whose cancel is already requested is left alone, as later progress of the same
            // call would otherwise ask again.
            if (cancelAt && it->progress && *it->progress >= *cancelAt && !it->cancelRequested) {
                const QString id = it.key();
                // Deferred to the event loop so that the reporter is not changed from inside its
                // own stateChanged signal. The id is copied because the iterator will be gone by
                // then.
                QTimer::singleShot(0, [id] { mcpProgressReporter().cancel(id); });
            }
        }
        // Walks a copy, because the loop removes ids from the set itself. An id is reported as
        // cleared once, since it is dropped from the set before the next signal.
        for (const QString &id : QSet<QString>(*known)) {
            if (state.contains(id)) continue;
            known->remove(id);
            printJson(Json{{"event", "McpProgressCleared"}, {"id", id}});
        }
    });
}

/// Prints each pending elicitation and answers it as the flag says.
void answerElicitations(const QString &answer) {
    auto &controller = mcpElicitationController();
    QObject::connect(&controller, &McpElicitationController::pendingChanged, &controller, [answer] {
        auto &c = mcpElicitationController();
        if (!c.isPending()) {
            printJson(Json{{"event", "ElicitationCleared"}});
            return;
        }
        const McpPendingElicitation &p = *c.pending();
        Json fields = Json::array();
        for (const McpElicitationField &f : p.fields) fields.push_back(f.name);
        printJson(Json{{"event", "ElicitationPending"}, {"server", p.serverName}, {"mode", mcpElicitationModeName(p.mode)},
                       {"message", p.message}, {"url", p.url.value_or(QString())}, {"opened", p.opened}, {"fields", fields},
                       {"retryStep", c.isRetryStep()}});
        // Without the flag the elicitation is printed and left alone.
        if (answer.isEmpty()) return;
        // The answer is given from the event loop, after the controller has finished sending its
        // signal. By then the elicitation may have been settled in another way, which is why
        // isPending() is checked once more inside.
        QTimer::singleShot(0, [answer] {
            auto &ctl = mcpElicitationController();
            if (!ctl.isPending()) return;
            if (answer.startsWith(QStringLiteral("accept:"))) {
                // The prefix "accept:" is seven characters long, so accept:{"name":"x"} submits
                // {"name":"x"}.
                ctl.submit(Json::parse(answer.mid(7).toStdString()));
            } else if (answer == QStringLiteral("decline") || answer == QStringLiteral("cancel")) {
                ctl.cancel();
            } else if (answer == QStringLiteral("open")) {
                // Nothing is opened from a test; the step counts as opened, then as done.
                if (!ctl.pending()->opened) ctl.confirmUrlOpened();
                // The state is read again after the first confirmation and not taken for granted:
                // completion is confirmed only while something is still pending and is marked as
                // opened.
                if (ctl.isPending() && ctl.pending()->opened) ctl.confirmUrlCompleted();
            }
        });
    });
}

/// Signs in to the backend (signing up first when the account does not exist yet).
QCoro::Task<void> signIn(BackendClient &client, QString email, QString password) {
    // The flag moves the sign-up out of the handler, because C++ does not allow co_await inside a
    // catch block. Any BackendException leads to the sign-up, whatever its cause. If the sign-up
    // fails as well, its exception ends the run.
    bool signedIn = false;
    try {
        co_await client.signInWithPassword(email, password);
        signedIn = true;
    } catch (const BackendException &) {
    }
    if (!signedIn) co_await client.signUp(email, password);
}

// Runs in a fixed order: folders and settings, sign-in or fixed catalogue, MCP servers, the scope
// with its model and conversation, then the rounds of the turn, and last the closing steps.
// Returns the process exit code. Exceptions from the set-up stages are left to the caller, while
// those of the turn are turned into a TurnFailed line here.
QCoro::Task<int> runDriver(Options options) {
    // The app-data root and project root are set before any store, scope or tool is built, so that
    // what follows works on the folders given on the command line.
    FileToolsSandbox::setAppDataRootForTesting(options.appData);
    startup::setProjectRoot(options.cwd);
    QHash<QString, ProjectPaths> folders = options.otherProjects;
    // Inserted after the other projects on purpose: insert() replaces an existing key, so if
    // --other-project names the current project id as well, --cwd wins.
    folders.insert(options.projectId, ProjectPaths{options.cwd, {}});
    ProjectPathStore projectPaths;
    projectPaths.writeAll(folders);

    InMemoryAiSettings settings;
    const QString hooksPath = QDir(options.appData).filePath(QStringLiteral("hooks.json"));
    if (QFile::exists(hooksPath)) {
        QFile file(hooksPath);
        file.open(QIODevice::ReadOnly);
        // The last argument turns parse exceptions off. Malformed JSON then gives a discarded
        // value, which is passed on to the conversion and does not end the run with a parse error.
        settings.hooks = hooksSettingsFromJson(Json::parse(file.readAll().toStdString(), nullptr, false));
    }

    SignedInScopeConfig config;
    // The config holds plain pointers to settings, projectPaths and, further down, the backend
    // client. They are declared before the scope so that they are destroyed after it; keep that
    // order when moving these lines.
    config.settings = &settings;
    config.activeProjectId = options.projectId;
    config.projectPaths = &projectPaths;
    config.maxIterations = options.maxIterations;
    std::unique_ptr<BackendClient> backend;
    std::optional<QString> pickId = options.catalogModelId;
    if (!options.backendUrl.isEmpty()) {
        backend = std::make_unique<BackendClient>(BackendConfig{options.backendUrl, options.backendKey}, QString());
        co_await signIn(*backend, options.email, options.password);
        config.client = backend.get();
        // With a backend the user id comes from the signed-in account and --user-id is ignored.
        // This id also decides where the session store looks for the transcript.
        config.userId = backend->currentUserId().value_or(QString());
    } else {
        // No backend: the conversation's one model is the custom model the flags describe.
        config.userId = options.userId;
        // A catalogue of exactly one model, so no pick is needed on this path; main refuses the
        // picking flags when there is no backend.
        config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{options.customModel()});
    }
    RgBinaryManager ripgrep;
    co_await ripgrep.ensureReady();  // the search tools use ripgrep when it is there
    // Captures ripgrep by reference, so it too has to be declared before the scope that keeps this
    // function.
    config.searchEngine = [&ripgrep] { return ripgrep.createEngine(); };
    PromptCommandList mcpSkills;
    std::shared_ptr<McpConnectionManager> mcp;
    if (!options.mcpConfig.isEmpty()) {
        // Both listeners are connected before updateConfig, because servers may report progress or
        // ask something as soon as they connect, and a signal sent earlier would not be printed or
        // answered.
        watchMcpProgress(options.cancelMcpAtProgress);
        answerElicitations(options.elicitationAnswer);
        McpConnectionManager::Options mcpOptions;
        mcpOptions.contentSaver = mcpContentSaverFor(options.projectId, config.userId);
        mcpOptions.progressReporter = &mcpProgressReporter();
        mcpOptions.elicitationController = &mcpElicitationController();
        mcp = std::make_shared<McpConnectionManager>(mcpOptions);
        const QStringList roots{options.cwd};
        mcp->rootsFunction = [roots] { return roots; };
        auto updating = mcp->updateConfig(readMcpServers(options.mcpConfig));
        co_await updating;
        // Connections run in the background: wait until none is pending any more.
        const auto anyPending = [&mcp] {
            for (const auto &state : mcp->snapshot().states)
                if (state.status == McpConnectionStatus::pending) return true;
            return false;
        };
        // Checks about every 20 ms. Waiting on a timer through qCoro gives control back to the
        // event loop, which the background connections need to make progress; a blocking sleep
        // would hold them up. The wait ends when no server is in the pending state.
        while (anyPending()) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(20);
            co_await qCoro(&tick, &QTimer::timeout);
        }
        QStringList failed;
        // A server that needs authorisation counts as failed, since nobody can sign in to it
        // during a run. Failed servers are listed in the McpConnected line and do not stop the
        // turn, which goes on with the tools of the others.
        for (const auto &state : mcp->snapshot().states)
            if (state.status == McpConnectionStatus::failed || state.status == McpConnectionStatus::needsAuth) failed << state.name;
        QStringList tools;
        for (const auto &tool : mcp->tools()) tools << tool->name();
        printJson(Json{{"event", "McpConnected"}, {"servers", mcp->connectedServerNames()}, {"failed", failed}, {"tools", tools}});
        // The tool source gets a plain pointer to the manager, so the manager has to stay alive
        // until the scope is closed.
        config.mcpTools = std::make_shared<McpManagerToolSource>(mcp.get());
        // Their prompts become skills of the conversation, as in the application.
        auto skills = readMcpSkills(mcp.get(), mcp->connectedServerNames());
        mcpSkills = co_await std::move(skills);
    }
    SignedInScope scope(config);
    // Handed over before start(), so the skills are in place when conversations are set up.
    // Without --mcp-config the list is empty.
    scope.skills().setMcpSkills(mcpSkills);
    scope.start();
    if (backend && options.createCustomModel) {
        // The key goes to secure storage; the backend row keeps a reference only.
        const AiModel custom = options.customModel();
        const AiModel created = co_await scope.customModels()->create(custom.children, custom.displayName, custom.mode);
        // The catalogue is refreshed so that the new model can be found in availableModels() just
        // below. Setting pickId replaces a value from --model-id, so with both flags the newly
        // created model is used.
        scope.models().refresh();
        pickId = created.id;
        printJson(Json{{"event", "CustomModelCreated"}, {"id", created.id}});
    }
    if (pickId) {
        const std::vector<AiModel> available = co_await scope.models().availableModels();
        std::optional<AiModel> picked;
        // The id has to match a catalogue entry exactly. An unknown one ends the run with
        // TurnFailed and not with a turn on the default model, which would make a test pass on the
        // wrong model. Nothing is selected when pickId is unset.
        for (const AiModel &model : available)
            if (model.id == *pickId) picked = model;
        if (!picked) {
            printJson(Json{{"event", "TurnFailed"}, {"error", QStringLiteral("No model ") + *pickId + " in the catalogue"}});
            co_return 1;
        }
        co_await scope.models().select(options.sessionId, *picked);
    }

    // The conversation is set up before its session scope is dereferenced on the next line, and
    // the permission mode is in place before the agent service is requested.
    co_await scope.setupConversation(options.sessionId, QStringLiteral("startup"));
    scope.sessionScope(options.sessionId)->permissionMode = options.mode;
    if (options.answerAsks) {
        // A sub-agent's confirm ask reaches the user of its conversation, as the chat session
        // forwards it; here it gets the --answer-asks answer.
        const bool allow = *options.answerAsks;
        // Installed only when there is an answer to give. The answer is captured by value, and the
        // coroutine returns it without waiting for anything.
        scope.sessionScope(options.sessionId)->subagentAskHandler =
            [allow](QString toolName, QString arguments, PermissionAskConfirm ask, std::optional<PermissionExplanation>,
                    std::optional<QString>) -> QCoro::Task<bool> {
            printJson(Json{{"event", "SubagentAsk"}, {"toolName", toolName}, {"arguments", arguments}, {"title", ask.title},
                           {"allowed", allow}});
            co_return allow;
        };
    }
    std::shared_ptr<AiService> service;
    // Stays null as long as nothing has gone wrong, and the loop and the final result below test
    // exactly that. A missing service sets it in both cases: when resolving throws and when it
    // returns nothing.
    QString failure;
    try {
        service = co_await scope.aiService(options.sessionId);
        if (!service) failure = QStringLiteral("No chat endpoint resolved for the conversation model");
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!service) {
        printJson(Json{{"event", "TurnFailed"}, {"error", failure}});
        // Awaited here and not in the handler above, again because co_await is not allowed in a
        // catch block.
        co_await scope.dispose();
        co_return 1;
    }
    std::shared_ptr<ToolRegistry> registry = scope.toolRegistry(options.sessionId);
    printJson(Json{{"event", "Model"}, {"id", service->activeModel() ? service->activeModel()->id : QString()}});

    // The transcript goes through the session store, as in the application: each new message
    // is appended once, linked to the one it continues.
    const QString transcript = service->currentTranscriptPath().value_or(QString());
    SessionStore store(nullptr, config.userId);
    // Only a missing file is created. Opening an existing one with WriteOnly would empty it and
    // lose the conversation that is to be continued. With no transcript path nothing is created,
    // and TurnResult reports an empty path.
    if (!transcript.isEmpty() && !QFile::exists(transcript)) {
        QDir().mkpath(QFileInfo(transcript).absolutePath());
        QFile created(transcript);  // places the session in its project before the first append
        created.open(QIODevice::WriteOnly);
    }
    // The stored history is loaded first and the prompt is added behind it, so a continued session
    // ends with the new question.
    auto loading = store.loadSession(options.sessionId);
    auto messages = std::make_shared<MessageList>(co_await std::move(loading));
    messages->push_back(std::make_shared<UserMessage>(options.prompt));
    // Done once before the rounds, not in each of them: a turn resumed after a question belongs to
    // the same prompt and so keeps the budget taken from it.
    service->snapshotOutputTokensForTurn(parseTokenBudget(options.prompt));

    std::vector<AgentPermissionAskEvent> asks;
    // Prints each event at once and keeps a copy of the permission questions, which can be
    // answered only after sendMessage has returned. It holds asks by reference, so the list must
    // not go away while the sink is in use.
    auto sink = [&asks](const AgentEvent &event) {
        printJson(eventJson(event));
        if (const auto *ask = std::get_if<AgentPermissionAskEvent>(&event)) asks.push_back(*ask);
    };

    bool firstTurn = true;
    QString result;
    // Each step's failure ends the run with its reason; the first one is the one reported.
    const auto failed = [&failure](const std::exception &error) {
        if (failure.isNull()) failure = QString::fromUtf8(error.what());
    };
    // Passes the whole list each time and leaves it to the store to append what is new. An error
    // is recorded and not thrown, so the caller still reaches the steps that close the
    // conversation.
    const auto saveTranscript = [&]() -> QCoro::Task<void> {
        try {
            auto appending = store.appendEntries(options.sessionId, *messages);
            co_await std::move(appending);
        } catch (const std::exception &error) {
            failed(error);
        }
    };
    // One round is a sendMessage and the answers to its questions. With --answer-asks allow and
    // one question, round 0 asks, runs the approved call and saves; round 1 lets the model go on
    // from the result and, with no new question, leaves the loop. The limit of 20 stops a model
    // that keeps asking.
    for (int round = 0; round < 20; ++round) {
        asks.clear();
        auto cancel = std::make_shared<TurnCancelToken>();
        startQueryProfile();
        try {
            auto turn = service->sendMessage(cancel, messages, sink, firstTurn);
            result = co_await std::move(turn);
        } catch (const std::exception &error) {
            failed(error);
        }
        // True for the first sendMessage alone. Later rounds continue the same turn after answers
        // and add no new prompt.
        firstTurn = false;
        // Saved even when the turn failed, so the prompt and the messages produced up to then are
        // kept. It also stores the questioned calls before their answers are added.
        co_await saveTranscript();
        // Leaves on a failure, when nothing was asked, or when there is no answer to give. In the
        // last case the question stays open and the run still ends with TurnResult and exit code
        // 0, because an unanswered question is not a failure.
        if (!failure.isNull() || asks.empty() || !options.answerAsks) break;
        try {
            auto answering = answerAsks(service.get(), messages, asks, sink, *options.answerAsks);
            co_await std::move(answering);
        } catch (const std::exception &error) {
            failed(error);
        }
        // The second save stores the tool results or rejections added by answerAsks. Without it a
        // refusal would be lost, since the loop ends right after it.
        co_await saveTranscript();
        if (!failure.isNull() || !*options.answerAsks) break;  // a refusal ends the turn without asking the model again
    }
    // The conversation's cost file is filed as the application files it on exit.
    try {
        // Comes before the manager is disposed, because the scope's MCP tools point to it. An
        // error while closing is only logged: the outcome of the turn is already decided and
        // should be reported as it was.
        co_await scope.dispose();
    } catch (const std::exception &error) {
        logLine(QStringLiteral("[agent-driver] closing the conversation failed: ") + QString::fromUtf8(error.what()));
    }
    if (mcp) {
        auto closing = mcp->dispose();
        co_await closing;
    }
    // Reached after failed turns as well, as a turn that ends with an error is still an orderly
    // exit of the process.
    markCleanExit();
    if (!failure.isNull()) {
        printJson(Json{{"event", "TurnFailed"}, {"error", failure}});
        co_return 1;
    }
    // The result is the text of the last sendMessage that returned, so after several rounds it is
    // the final answer and not the text that came before a question.
    printJson(Json{{"event", "TurnResult"}, {"result", result}, {"transcript", transcript}});
    co_return 0;
}

}  // namespace

// Parses and checks all arguments before the event loop starts, so a bad value ends with exit code
// 2 before anything is connected or written. The turn itself then runs inside the loop.
int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // Setting the variable to any value, even an empty one, turns the log on. It goes to standard
    // error so that standard output holds nothing but JSON lines.
    setLogToStderr(qEnvironmentVariableIsSet("AGENT_DRIVER_DEBUG"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QString::fromUtf8(kHelp));
    parser.addHelpOption();
    const QCommandLineOption protocol("protocol", "Wire protocol: openai (chat completions) or messages.", "name", "openai");
    const QCommandLineOption baseUrl("base-url", "The model endpoint's base URL (required).", "url");
    const QCommandLineOption model("model", "The provider's model id (required).", "id");
    const QCommandLineOption apiKey("api-key", "The API key sent to the endpoint.", "key", "test-key");
    const QCommandLineOption cwd("cwd", "The working directory: project root of the conversation (default: current).", "dir");
    const QCommandLineOption appData("app-data", "The app-data folder (required): transcripts, tool results, hooks.json.", "dir");
    const QCommandLineOption mode("permission-mode",
                                  "default, acceptEdits, bypassPermissions, plan, dontAsk or auto.", "mode", "default");
    const QCommandLineOption prompt("prompt", "The user's prompt (required).", "text");
    const QCommandLineOption answer("answer-asks",
                                    "Answer permission questions: allow or deny, then resume the turn (a sub-agent's "
                                    "question gets the same answer). Without it a question ends the run.",
                                    "allow|deny");
    const QCommandLineOption maxIterations("max-iterations", "Iteration cap of the turn (default: none).", "n");
    const QCommandLineOption escalated("escalated-cap", "The model's larger output cap after a length stop.", "tokens");
    const QCommandLineOption user("user-id", "The signed-in user's id.", "id", "local");
    const QCommandLineOption project("project-id", "The project id.", "id", "default");
    const QCommandLineOption session("session-id", "The conversation id (default: a new one).", "id");
    const QCommandLineOption backendUrl("backend-url", "The backend to sign in to (optional).", "url");
    const QCommandLineOption backendKey("backend-key", "The backend's publishable key.", "key");
    const QCommandLineOption email("email", "The account's e-mail address (signed up when new).", "address");
    const QCommandLineOption password("password", "The account's password.", "password");
    const QCommandLineOption modelId("model-id", "A catalogue model: builtin:<id> or custom:<id> (needs --backend-url).", "id");
    const QCommandLineOption createCustom("create-custom-model",
                                          "Save the endpoint flags as the user's custom model and use it (needs --backend-url).");
    const QCommandLineOption mcpConfig("mcp-config", "MCP servers to connect: a file with {\"mcpServers\": {...}}.", "file");
    const QCommandLineOption elicitationAnswer("elicitation-answer",
                                               "Answer MCP elicitations: accept:<json object>, decline, cancel or open.", "answer");
    const QCommandLineOption cancelMcp("cancel-mcp-at-progress", "Cancel a running MCP call once its progress reaches this value.",
                                       "progress");
    const QCommandLineOption otherProject("other-project", "Another project of the user on this device (repeatable).", "id=dir");
    parser.addOptions({protocol, baseUrl, model, apiKey, cwd, appData, mode, prompt, answer, maxIterations, escalated, user,
                       project, session, backendUrl, backendKey, email, password, modelId, createCustom, mcpConfig,
                       elicitationAnswer, cancelMcp, otherProject});
    // For --help or an unknown option this prints its text and ends the process itself, so none of
    // the checks below run.
    parser.process(app);

    // Writes to standard error and returns the exit code for main to pass on. Argument errors
    // therefore do not appear as a JSON event.
    auto fail = [](const QString &message) {
        std::fprintf(stderr, "agent-driver: %s\n", qPrintable(message));
        return 2;
    };
    Options options;
    const QString protocolName = parser.value(protocol);
    if (protocolName == QStringLiteral("openai")) {
        options.protocol = AiModelProtocol::openaiCompat;
    } else if (protocolName == QStringLiteral("messages")) {
        options.protocol = AiModelProtocol::varavavav;
    } else {
        return fail(QStringLiteral("unknown protocol: ") + protocolName);
    }
    options.baseUrl = parser.value(baseUrl);
    options.modelId = parser.value(model);
    options.apiKey = parser.value(apiKey);
    // Made absolute here, so the project root does not depend on the current directory later on. A
    // relative --cwd is taken from the directory the driver was started in.
    options.cwd = QDir(parser.isSet(cwd) ? parser.value(cwd) : QDir::currentPath()).absolutePath();
    options.appData = parser.value(appData);
    options.prompt = parser.value(prompt);
    options.backendUrl = parser.value(backendUrl);
    options.backendKey = parser.value(backendKey);
    options.email = parser.value(email);
    options.password = parser.value(password);
    if (parser.isSet(modelId)) options.catalogModelId = parser.value(modelId);
    options.createCustomModel = parser.isSet(createCustom);
    options.mcpConfig = parser.value(mcpConfig);
    options.elicitationAnswer = parser.value(elicitationAnswer);
    if (parser.isSet(cancelMcp)) options.cancelMcpAtProgress = parser.value(cancelMcp).toDouble();
    for (const QString &entry : parser.values(otherProject)) {
        const qsizetype at = entry.indexOf(QLatin1Char('='));
        // indexOf gives -1 without an equals sign and 0 for an empty id, and both are refused. The
        // split is at the first sign, so p2=/data/a=b gives the id p2 and the folder /data/a=b.
        if (at <= 0) return fail(QStringLiteral("--other-project takes id=dir"));
        options.otherProjects.insert(entry.left(at), ProjectPaths{QDir(entry.mid(at + 1)).absolutePath(), {}});
    }
    // The endpoint flags are needed in two cases: without a backend, where they are the one model,
    // and with --create-custom-model, where they describe what is saved. A run that uses the
    // backend's own catalogue needs neither --base-url nor --model.
    const bool needsEndpoint = options.backendUrl.isEmpty() || options.createCustomModel;
    if ((needsEndpoint && (options.baseUrl.isEmpty() || options.modelId.isEmpty())) || options.appData.isEmpty() ||
        options.prompt.isEmpty())
        return fail(QStringLiteral("--base-url, --model, --app-data and --prompt are required (see --help)"));
    if (!options.backendUrl.isEmpty() && (options.email.isEmpty() || options.password.isEmpty()))
        return fail(QStringLiteral("--backend-url needs --email and --password"));
    if (options.backendUrl.isEmpty() && (options.catalogModelId || options.createCustomModel))
        return fail(QStringLiteral("--model-id and --create-custom-model need --backend-url"));
    // Has to come after the check for an empty value. QDir takes an empty path as the current
    // directory, so converting earlier would hide a missing --app-data and write the data there.
    options.appData = QDir(options.appData).absolutePath();
    const std::optional<PermissionMode> parsedMode = modeFromWire(parser.value(mode));
    if (!parsedMode) return fail(QStringLiteral("unknown permission mode: ") + parser.value(mode));
    options.mode = *parsedMode;
    if (parser.isSet(answer)) {
        const QString value = parser.value(answer);
        if (value != QStringLiteral("allow") && value != QStringLiteral("deny"))
            return fail(QStringLiteral("--answer-asks takes allow or deny"));
        // Both accepted words have been checked above, so false here means deny and not a
        // misspelled value.
        options.answerAsks = value == QStringLiteral("allow");
    }
    bool ok = true;
    if (parser.isSet(maxIterations)) {
        options.maxIterations = parser.value(maxIterations).toInt(&ok);
        // toInt reports text and numbers that do not fit an int through ok. Zero is accepted,
        // unlike for the output cap below.
        if (!ok || *options.maxIterations < 0) return fail(QStringLiteral("--max-iterations takes a number >= 0"));
    }
    if (parser.isSet(escalated)) {
        options.escalatedCap = parser.value(escalated).toLongLong(&ok);
        if (!ok || *options.escalatedCap <= 0) return fail(QStringLiteral("--escalated-cap takes a positive number"));
    }
    options.userId = parser.value(user);
    options.projectId = parser.value(project);
    // Without --session-id each run starts a new conversation. To continue one, pass the id of the
    // earlier run, because the transcript is found by it.
    options.sessionId = parser.isSet(session) ? parser.value(session) : QUuid::createUuid().toString(QUuid::WithoutBraces);

    int exitCode = 1;
    // Starts the work from inside the event loop. If it began before exec() and finished without
    // suspending, the call to exit() would come too early to have an effect, and the process would
    // wait for ever.
    QTimer::singleShot(0, [&] {
        // The lambda captures nothing and takes its data as parameters on purpose. Parameters are
        // copied into the coroutine frame, whereas captures belong to the lambda object, a
        // temporary that is gone after the first suspension. The pointer stays valid because main
        // remains in exec() until the coroutine calls exit().
        [](Options opts, int *code) -> QCoro::Task<void> {
            // Whatever fails on the way ends the run with its reason, never a process left waiting.
            try {
                auto task = runDriver(std::move(opts));
                *code = co_await std::move(task);
            } catch (const std::exception &error) {
                printJson(Json{{"event", "TurnFailed"}, {"error", QString::fromUtf8(error.what())}});
                *code = 1;
            }
            // Reached after success and failure alike, as both paths above set the code. This call
            // is what makes exec() return.
            QCoreApplication::exit(*code);
        }(options, &exitCode);
    });
    app.exec();
    return exitCode;
}
