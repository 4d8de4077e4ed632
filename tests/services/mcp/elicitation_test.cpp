// Elicitation requests: parsing, the answer sent to the server, the controller's pending
// state, its time-outs and URL steps, and bash hooks that answer or block.
#include "services/mcp/elicitation.h"
#include "services/mcp/elicitation_controller.h"
#include "services/mcp/ui/mcp_elicitation_form.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/mcp/mcp_json_rpc.h"
#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "utils/hooks/executors/async_hook_registry.h"
#include "utils/hooks/file_changed_watcher.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace std::chrono_literals;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

// Follows an elicitation from raw request params to the JSON answered to the server. Helpers turn
// params into an error text or a final answer, and start tasks whose results are polled. Parsing
// tests call the functions directly. Controller tests start a request, wait until it is pending,
// act as the user and then wait for the stored result. Hook tests bind a dispatcher to session s1
// and load their hooks before the request starts. The schema below feeds most of them and mixes a
// blank title, a field without a type and a type that forms do not know.
const char *kFormSchema = R"({"type":"object","properties":{
    "name":{"type":"string","title":"  ","description":" Your name "},
    "age":{"type":"integer","minimum":0},
    "size":{"enum":[1,2.5],"default":2.5},
    "tags":{"type":"array"},
    "ok":{"type":"boolean"}},"required":["name"]})";

// The message is padded with blanks so that the tests see it trimmed. The schema is parsed afresh
// on each call, so a test may change its copy, as the mode loop below does.
Json formParams() { return Json{{"message", " Tell me "}, {"requestedSchema", Json::parse(kFormSchema)}}; }

// Turns the outcome of parsing into text that a table can compare: the exception's message, or the
// marker "<parsed>" when nothing was thrown.
std::string formatErrorOf(const Json &params) {
    try {
        McpElicitationRequest::fromParams(params);
    } catch (const std::exception &e) {
        return e.what();
    }
    return "<parsed>";
}

// The answer is taken by value, so it lives in the coroutine's own frame and does not depend on
// the caller that supplied it.
QCoro::Task<std::optional<Json>> readyAnswer(std::optional<Json> answer) { co_return answer; }

/// Runs handleElicitationCreate with a fixed answer; the result or the error text.
std::string answerFor(const Json &params, std::optional<Json> answer) {
    // The responder ignores the request and the server name, so what comes back depends only on
    // how the given answer is checked against the params.
    McpElicitationResponder responder = [answer](McpElicitationRequest, QString) { return readyAnswer(answer); };
    try {
        // Comparing the dumped text pins the order of the members as well as their values.
        return runTask(handleElicitationCreate(params, responder, QStringLiteral("s"))).dump();
    } catch (const JsonRpcError &e) {
        // Only a JsonRpcError becomes text here. Another kind of exception leaves the helper and
        // fails the test.
        return "error " + std::to_string(e.code()) + ": " + e.message().toStdString();
    }
}

/// Starts a task and keeps its result for later.
template <typename T>
std::shared_ptr<std::optional<T>> started(QCoro::Task<T> task) {
    // The optional stays empty until the task ends, and has_value() on it is what the tests poll.
    // The test and the coroutine share it, so neither has to outlive the other. When T is itself
    // an optional, as for handle(), a test dereferences twice to reach the answer:
    // (**first)->dump().
    auto out = std::make_shared<std::optional<T>>();
    // The lambda captures nothing and gets the task and the slot as parameters. The lambda object
    // is gone after this statement while its coroutine may still be suspended, so captures would
    // dangle, but parameters are kept in the coroutine frame. The returned task can be dropped
    // because a QCoro task starts at once and runs on without its handle.
    [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o) -> QCoro::Task<void> { o->emplace(co_await std::move(t)); }(std::move(task), out);
    return out;
}

// Hook state is shared by the whole process, so each test that uses hooks gets it reset around its
// body, along with its own folder and a dispatcher for session s1.
struct ElicitationHooksFixture : ::testing::Test {
    QTemporaryDir dir;
    HookDispatcherPtr dispatcher;
    // The resets come first and the registrations last, so nothing set up here for s1 can be wiped
    // by a reset.
    void SetUp() override {
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        resetFileChangedWatcherForTesting();
        resetAsyncHookRegistryForTesting();
        // Hook commands run in the temporary folder. That is why a relative "cat > pre.json" in a
        // hook can be read back with readFile("pre.json").
        dispatcher = buildHookDispatcher([](const QString &) { return std::nullopt; }, test::commandHooksIn(dir.path()));
        bindSessionHookDispatcher(QStringLiteral("s1"), dispatcher);
        registerSessionTranscriptPath(QStringLiteral("s1"), dir.filePath(QStringLiteral("s1.jsonl")));
    }
    // Runs before the members are destroyed, so the temporary folder still exists while the hook
    // state is being reset.
    void TearDown() override {
        globalHookRegistry().resetForTesting();
        resetHooksConfigSnapshotsForTesting();
        resetOutsideLoopStateForTesting();
        resetFileChangedWatcherForTesting();
    }
    // Takes the snapshot for s1, the session the dispatcher is bound to. Call it before the
    // request starts, since the hooks have to be in place when the request looks for them.
    void hooks(const char *json) { captureHooksConfigSnapshot(QStringLiteral("s1"), hooksSettingsFromJson(Json::parse(json))); }
    // A missing file gives an empty string. Json::parse then throws on it, so a hook that never
    // ran fails the test.
    QString readFile(const char *name) {
        QFile f(dir.filePath(QString::fromUtf8(name)));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

}  // namespace

TEST(McpElicitationRequest, ParsesFormsAndUrls) {
    const McpElicitationRequest form = McpElicitationRequest::fromParams(formParams());
    EXPECT_EQ(form.message, QStringLiteral("Tell me"));
    EXPECT_EQ(form.mode, McpElicitationMode::form);
    // An unknown mode is read as a form and not refused, just like a missing one.
    for (const char *mode : {"form", "other"}) {
        Json p = formParams();
        p["mode"] = mode;
        EXPECT_EQ(McpElicitationRequest::fromParams(p).mode, McpElicitationMode::form) << mode;
    }
    const McpElicitationRequest url =
        McpElicitationRequest::fromParams(Json{{"mode", "url"}, {"message", "Go"}, {"url", " https://x.example/a "}, {"elicitationId", "e"}});
    EXPECT_EQ(url.url, QStringLiteral("https://x.example/a"));
    EXPECT_EQ(url.elicitationId, QStringLiteral("e"));
    EXPECT_TRUE(url.requestedSchema.empty());

    // Each row spoils one thing. A message of blanks is trimmed and then counts as missing, while
    // a number as message gets its own error. A missing schema and a schema without a type give
    // the same text.
    const struct { Json params; const char *error; } bad[] = {
        {Json{{"message", "  "}}, "elicitation/create missing message"},
        {Json{{"message", "m"}}, "requestedSchema.type must be object"},
        {Json{{"message", "m"}, {"requestedSchema", {{"properties", Json::object()}}}}, "requestedSchema.type must be object"},
        {Json{{"message", "m"}, {"requestedSchema", {{"type", "object"}, {"properties", Json::array()}}}}, "requestedSchema.properties must be an object"},
        {Json{{"message", "m"}, {"mode", "url"}}, "elicitation/create (url mode) missing url"},
        {Json{{"message", 3}}, "elicitation/create \"message\" must be a string"},
    };
    for (const auto &c : bad) EXPECT_EQ(formatErrorOf(c.params), c.error) << c.params.dump();
    // A schema the compiler refuses.
    EXPECT_NE(formatErrorOf(Json{{"message", "m"}, {"requestedSchema", {{"type", "object"}, {"properties", {{"a", {{"type", "nosuch"}}}}}}}}),
              "<parsed>");
}

TEST(McpElicitationRequest, FieldsOfAForm) {
    const McpPendingElicitation pending = buildPending(McpElicitationRequest::fromParams(formParams()), QStringLiteral("srv"));
    // An assertion that stops the test, because the lines below index up to 4. The fields keep the
    // order of the schema: name, age, size, tags, ok.
    ASSERT_EQ(pending.fields.size(), 5u);
    EXPECT_EQ(pending.fields[0].title, QStringLiteral("name"));  // blank title: the name
    EXPECT_TRUE(pending.fields[0].required);
    EXPECT_EQ(pending.fields[0].description, QStringLiteral("Your name"));
    EXPECT_EQ(pending.fields[1].type, McpElicitationFieldType::integer);
    EXPECT_EQ(pending.fields[2].type, McpElicitationFieldType::string);  // no type
    // Enum members become text for the choice list, so 1 and 2.5 turn into "1" and "2.5", while
    // the default on the next line stays the JSON number 2.5.
    EXPECT_EQ(pending.fields[2].enumValues, (QStringList{QStringLiteral("1"), QStringLiteral("2.5")}));
    EXPECT_EQ(pending.fields[2].defaultValue, Json(2.5));
    EXPECT_EQ(pending.fields[3].type, McpElicitationFieldType::string);  // "array" too
    EXPECT_EQ(pending.fields[4].type, McpElicitationFieldType::boolean);
    EXPECT_EQ(pending.serverName, QStringLiteral("srv"));
}

TEST(McpElicitationRequest, AnswersSentToTheServer) {
    const Json form = formParams();
    const Json url{{"mode", "url"}, {"message", "m"}, {"url", "https://x.example"}};
    EXPECT_EQ(answerFor(form, Json{{"action", "accept"}, {"content", {{"name", "Ann"}, {"age", 3}}}}),
              R"({"action":"accept","content":{"name":"Ann","age":3}})");
    // The content breaks two rules at once: -1 is under the minimum of 0, and the required name is
    // absent. Both findings are joined by a comma into one error, with -32602, the JSON-RPC code
    // for invalid params.
    EXPECT_EQ(answerFor(form, Json{{"action", "accept"}, {"content", {{"age", -1}}}}),
              "error -32602: elicitation content validation failed: /age: Expected number greater than or equal to 0.000000, "
              "# (root): Missing required property 'name'.");
    EXPECT_EQ(answerFor(form, Json{{"action", "accept"}}), "error -32602: elicitation accept requires content object");
    // Content that comes with a decline is dropped. The next line shows that a responder without
    // an answer counts as a decline too.
    EXPECT_EQ(answerFor(form, Json{{"action", "decline"}, {"content", {{"name", "x"}}}}), R"({"action":"decline"})");
    EXPECT_EQ(answerFor(form, std::nullopt), R"({"action":"decline"})");
    EXPECT_EQ(answerFor(form, Json{{"action", "maybe"}}), "error -32602: elicitation responder returned invalid action");
    // A URL request has no schema to check content against, so an accept goes out without the
    // content it came with.
    EXPECT_EQ(answerFor(url, Json{{"action", "accept"}, {"content", {{"x", 1}}}}), R"({"action":"accept"})");
}

TEST(McpElicitationController, FormIsPublishedAnsweredAndReplaced) {
    McpElicitationController controller;
    const McpElicitationRequest request = McpElicitationRequest::fromParams(formParams());
    auto first = started(controller.handle(request, QStringLiteral("a")));
    // The request is published asynchronously, so the test waits for it before it dereferences
    // pending().
    ASSERT_TRUE(spinUntil([&] { return controller.isPending(); }));
    EXPECT_EQ(controller.pending()->serverName, QStringLiteral("a"));
    // A second request answers the first with cancel and shows itself.
    auto second = started(controller.handle(request, QStringLiteral("b")));
    // The first task must finish though nobody answered it. Otherwise the server behind it would
    // wait for a form that is no longer shown.
    ASSERT_TRUE(spinUntil([&] { return first->has_value(); }));
    EXPECT_EQ((**first)->dump(), R"({"action":"cancel"})");
    // isPending() stands first because pending() is dereferenced right after it, and between the
    // two requests there may be nothing to dereference.
    ASSERT_TRUE(spinUntil([&] { return controller.isPending() && controller.pending()->serverName == QStringLiteral("b"); }));
    controller.submit(Json{{"name", "Bo"}});
    ASSERT_TRUE(spinUntil([&] { return second->has_value(); }));
    EXPECT_EQ((**second)->dump(), R"({"action":"accept","content":{"name":"Bo"}})");
    EXPECT_FALSE(controller.isPending());
    controller.cancel();  // nothing pending: nothing visible
    EXPECT_FALSE(controller.isPending());

    // The limit is shortened before the third request starts, so that request runs under it.
    // Nobody answers, and the time-out gives the same cancel as being replaced does.
    controller.formTimeout = 50ms;
    auto timedOut = started(controller.handle(request, QStringLiteral("c")));
    ASSERT_TRUE(spinUntil([&] { return timedOut->has_value(); }));
    EXPECT_EQ((**timedOut)->dump(), R"({"action":"cancel"})");
    EXPECT_FALSE(controller.isPending());
}

TEST(McpElicitationController, UrlStepsOfRefusedCalls) {
    McpElicitationController controller;
    auto step = started(controller.waitUrlCompletion(QStringLiteral("s"), QStringLiteral("m"), QStringLiteral("https://x.example"), QStringLiteral("e1")));
    ASSERT_TRUE(spinUntil([&] { return controller.isPending(); }));
    EXPECT_TRUE(controller.isRetryStep());
    // In a retry step, opening the link only sets the opened flag. The step stays pending until a
    // completion with its own elicitation id arrives, so "other" leaves it alone and "e1" ends it
    // with accept.
    controller.confirmUrlOpened();
    EXPECT_TRUE(controller.pending()->opened);
    controller.completeByElicitationId(QStringLiteral("s"), QStringLiteral("other"));
    EXPECT_TRUE(controller.isPending());
    controller.completeByElicitationId(QStringLiteral("s"), QStringLiteral("e1"));
    ASSERT_TRUE(spinUntil([&] { return step->has_value(); }));
    EXPECT_EQ(**step, QStringLiteral("accept"));

    controller.urlTimeout = 50ms;
    // Without an elicitation id and without a user, only the 50 ms limit can end this step, and it
    // ends as cancel.
    auto late = started(controller.waitUrlCompletion(QStringLiteral("s"), QStringLiteral("m"), QStringLiteral("https://x.example"), std::nullopt));
    ASSERT_TRUE(spinUntil([&] { return late->has_value(); }));
    EXPECT_EQ(**late, QStringLiteral("cancel"));

    // A URL request (not a refused call): opening the link is the consent.
    controller.urlTimeout = 300s;
    // The limit was raised again just above, or the 50 ms one could cancel this request before the
    // link is confirmed.
    auto request = started(controller.handle(
        McpElicitationRequest::fromParams(Json{{"mode", "url"}, {"message", "m"}, {"url", "https://x.example"}}), QStringLiteral("s")));
    ASSERT_TRUE(spinUntil([&] { return controller.isPending(); }));
    // Unlike in the retry step above, this call alone finishes the request, with no completion
    // from the server.
    controller.confirmUrlOpened();
    ASSERT_TRUE(spinUntil([&] { return request->has_value(); }));
    EXPECT_EQ((**request)->dump(), R"({"action":"accept"})");
}

TEST(McpElicitationController, OnlySafeUrlsOpen) {
    const struct { const char *url; bool ok; } cases[] = {
        {"https://auth.example/x", true}, {"http://127.0.0.1:8080/cb", true}, {"http://localhost/cb", true},
        {"http://[::1]/cb", true},        {"http://auth.example/x", false},   {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},   {"not a url", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isOpenableElicitationUrl(QString::fromUtf8(c.url)), c.ok) << c.url;
}

TEST_F(ElicitationHooksFixture, BashHooksAnswerBeforeTheUserSees) {
    // The matchers are compared with the server name. The first hook stores its input in pre.json
    // before it prints an accept, and the second only prints a decline.
    hooks(R"({"Elicitation":[{"matcher":"yes-server","hooks":[{"type":"command","command":
        "cat > pre.json; echo '{\"hookSpecificOutput\":{\"hookEventName\":\"Elicitation\",\"action\":\"accept\",\"content\":{\"name\":\"Hook\"}}}'"}]},
      {"matcher":"no-server","hooks":[{"type":"command","command":"echo '{\"hookSpecificOutput\":{\"hookEventName\":\"Elicitation\",\"action\":\"decline\"}}'"}]}]})");
    McpElicitationController controller;
    const Json params = formParams();
    // Nobody plays the user here, so the task can only finish promptly if the hook answers in
    // place of the form.
    const Json accepted = runTask(handleElicitationCreate(params, controller.responder(), QStringLiteral("yes-server")));
    EXPECT_EQ(accepted.dump(), R"({"action":"accept","content":{"name":"Hook"}})");
    EXPECT_FALSE(controller.isPending());
    const Json input = Json::parse(readFile("pre.json").toStdString());
    EXPECT_EQ(input["hook_event_name"], "Elicitation");
    EXPECT_EQ(input["session_id"], "s1");
    EXPECT_EQ(input["mcp_server_name"], "yes-server");
    EXPECT_EQ(input["mode"], "form");
    EXPECT_EQ(input["requested_schema"]["type"], "object");
    EXPECT_EQ(runTask(handleElicitationCreate(params, controller.responder(), QStringLiteral("no-server"))).dump(), R"({"action":"decline"})");
}

TEST_F(ElicitationHooksFixture, ResultHooksCanBlockAndNotificationsFollow) {
    // The first hook saves its input and exits with code 2, which blocks the answer: the user's
    // accept reaches the server as a decline. The second hook listens for the notification that
    // follows.
    hooks(R"({"ElicitationResult":[{"hooks":[{"type":"command","command":"cat > result.json; exit 2"}]}],
              "Notification":[{"matcher":"elicitation_response","hooks":[{"type":"command","command":"cat > note.json"}]}]})");
    McpElicitationController controller;
    auto answer = started(controller.handle(McpElicitationRequest::fromParams(formParams()), QStringLiteral("srv")));
    ASSERT_TRUE(spinUntil([&] { return controller.isPending(); }));
    controller.submit(Json{{"name", "Ann"}});
    // Shell commands run before the answer is complete, so this wait gets a limit of its own.
    ASSERT_TRUE(spinUntil([&] { return answer->has_value(); }, 10000));
    EXPECT_EQ((**answer)->dump(), R"({"action":"decline"})");
    const Json result = Json::parse(readFile("result.json").toStdString());
    // The result hook sees what the user chose, accept with the name Ann. The notification further
    // down reports what was sent after the block, decline.
    EXPECT_EQ(result["action"], "accept");
    EXPECT_EQ(result["content"]["name"], "Ann");
    const Json note = Json::parse(readFile("note.json").toStdString());
    EXPECT_EQ(note["message"], "Elicitation response for server \"srv\": decline");
    EXPECT_EQ(note["notification_type"], "elicitation_response");
}

TEST(McpElicitationForm, ChecksAndCollectsLikeTheDialog) {
    const McpElicitationForm form(buildPending(McpElicitationRequest::fromParams(formParams()), QStringLiteral("s")));
    // Both references point into the form's own data, so the form has to outlive them.
    const McpElicitationField &name = form.pending().fields[0];
    const McpElicitationField &age = form.pending().fields[1];
    EXPECT_EQ(McpElicitationForm::checkText(name, QStringLiteral("   ")), QStringLiteral("必填"));
    EXPECT_EQ(McpElicitationForm::checkText(age, QStringLiteral("1.5")), QStringLiteral("请输入整数"));
    EXPECT_EQ(McpElicitationForm::checkText(age, QString()), QString());  // optional
    // Values are kept by field position, so index 2 is "size", whose default 2.5 is preselected as
    // the text of its choice.
    McpFormValues values = form.initialValues();
    EXPECT_EQ(values.choices[2], QStringLiteral("2.5"));
    values.texts[0] = QStringLiteral(" Ann ");
    values.texts[1] = QStringLiteral("12");
    // " Ann " is trimmed, "12" becomes the number 12, and the choice goes out as the text "2.5".
    // The untouched "tags" is left out, while the untouched checkbox is sent as false.
    EXPECT_EQ(form.collect(values).dump(), R"({"name":"Ann","age":12,"size":"2.5","ok":false})");
    EXPECT_EQ(form.checkJson(QStringLiteral("{}")), QStringLiteral("Schema 校验未通过:\n• Missing required property 'name'. (路径: )"));
    // Only the prefix is compared, since the rest of the text describes the syntax error itself.
    EXPECT_TRUE(form.checkJson(QStringLiteral("{oops")).startsWith(QStringLiteral("JSON 语法错误: ")));
    EXPECT_EQ(form.checkJson(QStringLiteral("  ")), QStringLiteral("必填"));
    // An empty string means no error. Only the name is required, so an object with nothing else
    // passes.
    EXPECT_EQ(form.checkJson(QStringLiteral(R"({"name":"x"})")), QString());
}

}  // namespace TL_UNITY_ID
