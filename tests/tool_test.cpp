/*
 * Checks what a tool gets from its base classes and the fixed texts around a call. A small data
 * tool supplies only a verdict and a JSON result, which shows that execute asks validateInput
 * first and then either returns the data or throws ToolArgumentError. The same tool then runs
 * through a registry, where its data is wrapped in an envelope and a call signal becomes visible.
 * The remaining tests cover full and deferred schemas, permission titles and failure envelopes.
 */
#include "tool.h"

#include <gtest/gtest.h>

#include "support/coro_test.h"
#include "support/fake_tool.h"
#include "tool_registry.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::FakeTool;
using tl::test::runTask;

namespace {

// Tests steer this tool through verdict and readOnly between calls and read seenCallSignal
// afterwards.
class DataTool : public DataOnlyAiTool {
public:
    // Empty means that every input is valid.
    std::optional<ToolValidation> verdict;
    bool readOnly = false;
    AbortSignalPtr seenCallSignal;
    QString name() const override { return "DataTool"; }
    QString description() const override { return "d"; }
    Json parametersSchema() const override { return Json{{"type", "object"}}; }
    bool isReadOnlyTool() const override { return readOnly; }
    QCoro::Task<ToolValidation> validateInput(const Json &) override {
        co_return verdict.value_or(ToolValidation::valid());
    }

protected:
    QCoro::Task<Json> executeData(Json input) override {
        // The signal has to be taken during the call, since there is none outside a dispatch.
        seenCallSignal = currentToolCallAbortSignal();
        // A missing v is echoed as 0.
        co_return Json{{"echo", input.value("v", 0)}};
    }
};

}  // namespace

TEST(DataOnlyAiTool, ValidationDecidesTheRun) {
    auto tool = std::make_shared<DataTool>();
    EXPECT_EQ(runTask(tool->execute(Json{{"v", 3}})).data, (Json{{"echo", 3}}));

    const struct {
        ToolValidation verdict;
        const char *message;
    } cases[] = {
        {ToolValidation::invalid(std::nullopt), "validateInput failed"},
        {ToolValidation::invalid(QString("path is outside the project"), 103), "path is outside the project"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        tool->verdict = c.verdict;
        try {
            runTask(tool->execute(Json::object()));
            // Reached only if a refused input was run all the same.
            ADD_FAILURE() << "no exception";
        } catch (const ToolArgumentError &e) {
            // The validation message becomes the exception's message unchanged, and text() adds
            // the type name. A refusal without a message gets the default text.
            EXPECT_EQ(e.message(), c.message);
            EXPECT_EQ(e.text(), QString("ToolArgumentError: ") + c.message);
        }
    }

    // No value and an empty string are different answers: the first is given while the tool may
    // write, the second once it is read-only.
    EXPECT_EQ(tool->toAutoClassifierInput(Json::object()), std::nullopt);
    // This one flag also makes the tool count as safe to run concurrently.
    tool->readOnly = true;
    EXPECT_EQ(tool->toAutoClassifierInput(Json::object()), QString());
    EXPECT_TRUE(tool->isConcurrencySafe());
}

TEST(DataOnlyAiTool, SeesItsCallContextThroughDispatch) {
    auto tool = std::make_shared<DataTool>();
    ToolRegistry registry;
    registry.registerTool(tool);
    DispatchOptions options;
    options.toolUseId = "ctx";
    EXPECT_EQ(runTask(registry.dispatch(R"({"v": 1})", "DataTool", options)).data,
              (Json{{"ok", true}, {"data", {{"echo", 1}}}}));
    // The options contain no abort signal, yet the call still gets one of its own.
    EXPECT_TRUE(tool->seenCallSignal);
}

TEST(AiTool, Schemas) {
    FakeTool tool("Lookup");
    tool.schema = Json::parse(R"({"type":"object","properties":{"q":{"type":"string"}}})");
    EXPECT_EQ(QString::fromStdString(tool.toOpenAiSchema().dump()),
              R"({"type":"function","function":{"name":"Lookup","description":"A tool for tests","parameters":)"
              R"({"type":"object","properties":{"q":{"type":"string"}}}}})");

    // An empty hint is treated like a missing one; otherwise the text would have a gap where the
    // hint belongs.
    const struct {
        std::optional<QString> hint;
        const char *description;
    } cases[] = {
        {std::nullopt, "Deferred tool — call ToolSearch to load its full definition."},
        {QString(""), "Deferred tool — call ToolSearch to load its full definition."},
        {QString("search the web"), "Deferred tool — search the web. Call ToolSearch to load its full definition."},
    };
    for (const auto &c : cases) {
        tool.hint = c.hint;
        const Json stub = tool.toDeferredStubSchema();
        EXPECT_EQ(stub["function"]["description"], c.description);
        EXPECT_EQ(stub["function"]["name"], "Lookup");
        // The stub hides the real parameters: the q property set above must not appear in it.
        EXPECT_EQ(QString::fromStdString(stub["function"]["parameters"].dump()),
                  R"({"type":"object","properties":{},"additionalProperties":false})");
    }
}

TEST(AiTool, PermissionTitle) {
    // An empty rendering drops the brackets as well, and an empty facing name falls back to the
    // tool's own name, Bash.
    const struct {
        QString facing;
        std::optional<QString> rendering;
        const char *title;
    } cases[] = {
        {"Run", QString("ls -la"), "Run (ls -la)"},
        {"Run", QString(""), "Run"},
        {"Run", std::nullopt, "Run"},
        {"", std::nullopt, "Bash"},
        {"", QString(""), "Bash"},
    };
    FakeTool tool("Bash");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        tool.facingName = c.facing;
        tool.rendering = c.rendering;
        EXPECT_EQ(tool.buildPermissionTitle(Json::object()), c.title);
    }
}

TEST(ToolEnvelopes, FixedFailures) {
    EXPECT_EQ(QString::fromStdString(interruptedEnvelope().dump()),
              R"({"ok":false,"error":"Interrupted","message":"[Request interrupted by user for tool use]"})");
    EXPECT_EQ(jsonString(abortedBySiblingEnvelope(), "message"),
              "A destructive sibling tool in this turn failed; queued sibling tools were aborted. Retry "
              "individually if needed.");
    EXPECT_EQ(ToolExecutionError("Grep", "timed out").text(), "ToolExecutionError[Grep]: timed out");
    // what() must give the same text as text(), for code that catches only std::exception.
    EXPECT_EQ(QString::fromUtf8(ToolExecutionError("Grep", "timed out").what()), "ToolExecutionError[Grep]: timed out");
    EXPECT_TRUE(envelopeOk(Json::parse(R"({"ok": true})")));
    // Only the boolean true counts as success, not the string "true".
    EXPECT_FALSE(envelopeOk(Json::parse(R"({"ok": "true"})")));
}

}  // namespace TL_UNITY_ID
