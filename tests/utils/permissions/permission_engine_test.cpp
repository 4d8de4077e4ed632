#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../../support/coro_test.h"
#include "../../support/fake_tool.h"
#include "../../support/qt_gtest_printers.h"
#include "feature_flags.h"
#include "tool_registry.h"
#include "utils/permissions/permission_engine.h"

using namespace tl;

namespace {

/// A tool whose call touches the "path" argument.
class PathTool : public test::FakeTool {
public:
    PathTool(QString name, bool readOnly) : FakeTool(std::move(name)), _readOnly(readOnly) {}
    bool isReadOnlyTool() const override { return _readOnly; }
    bool requiresUserInteraction() const override { return interactive; }
    bool interactive = false;
    std::optional<QString> getPath(const Json &input) const override {
        if (!input.contains("path")) return std::nullopt;
        return input["path"].get<QString>();
    }

private:
    bool _readOnly;
};

struct Case {
    const char *name;
    QString tool;
    QString arguments;
    std::function<void(TlPermissionContext &)> setup;
    const char *expected;  // "allow", "deny" or "ask"
    QString reasonOrMessage;
};

TEST(PermissionEngine, DecidesByRulesModesAndTheToolsOwnCheck) {
    QTemporaryDir root;
    const QString inside = root.filePath(QStringLiteral("a.txt"));
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<PathTool>(QStringLiteral("Writer"), false));
    registry->registerTool(std::make_shared<PathTool>(QStringLiteral("Reader"), true));
    auto asking = std::make_shared<PathTool>(QStringLiteral("Asker"), true);
    asking->permissions = [](const Json &) {
        PermissionAskConfirm ask;
        ask.message = QStringLiteral("own question");
        return PermissionDecision(ask);
    };
    registry->registerTool(asking);
    const PermissionRule writer{QStringLiteral("Writer"), std::nullopt};

    const std::vector<Case> cases = {
        {"unknown tool", "Nope", "{}", {}, "allow", "unknown tool (Nope) — dispatch will error"},
        {"arguments not an object", "Writer", "[1]", {}, "allow", "invalid JSON args — dispatch will surface"},
        {"write asks by default", "Writer", "{}", {}, "ask", "default: destructive call needs confirmation"},
        {"read without path", "Reader", "{}", {}, "allow", "default: read-only tool"},
        {"read outside the working dirs", "Reader", R"({"path":"/etc/hosts"})", {}, "ask",
         "read outside working dir (/etc/hosts)"},
        {"deny rule", "Writer", "{}", [&](TlPermissionContext &c) { c.rules.session = c.rules.session.appendDeny(writer); },
         "deny", "A session permission rule denies Writer."},
        {"allow rule", "Writer", "{}", [&](TlPermissionContext &c) { c.rules.user = c.rules.user.appendAllow(writer); },
         "allow", "allow rule (user) matched Writer"},
        {"ask rule beats allow rule", "Writer", "{}",
         [&](TlPermissionContext &c) {
             c.rules.user = c.rules.user.appendAllow(writer);
             c.rules.project = c.rules.project.appendAsk(writer);
         },
         "ask", "ask rule (project) matched Writer"},
        {"tool's own ask", "Asker", "{}", {}, "ask", "tool.checkPermissions returned ask"},
        {"accept edits inside the working dirs", "Writer", QStringLiteral(R"({"path":"%1"})").arg(inside),
         [](TlPermissionContext &c) { c.mode = PermissionMode::acceptEdits; }, "allow",
         QStringLiteral("acceptEdits mode + path inside working dir (") + inside + QStringLiteral(")")},
        {"dontAsk turns an ask into a deny", "Writer", "{}", [](TlPermissionContext &c) { c.mode = PermissionMode::dontAsk; },
         "deny", dontAskRejectMessage(QStringLiteral("Writer"))},
        {"background agents never ask", "Writer", "{}",
         [](TlPermissionContext &c) { c.shouldAvoidPermissionPrompts = true; }, "deny",
         PermissionTexts::backgroundAgentDenyMessage()},
        {"bypass needs its flag", "Writer", "{}",
         [](TlPermissionContext &c) { c.mode = PermissionMode::bypassPermissions; }, "ask",
         "default: destructive call needs confirmation"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TlPermissionContext context;
        context.workingDirs = WorkingDirSet({root.path()});
        if (c.setup) c.setup(context);
        const PermissionOutcome outcome =
            test::runTask(PermissionEngine(registry).decide(context, c.arguments, c.tool));
        const QString kind = isAllow(outcome.decision) ? "allow" : isDeny(outcome.decision) ? "deny" : "ask";
        EXPECT_EQ(kind, QString::fromLatin1(c.expected));
        if (const auto *deny = std::get_if<PermissionDeny>(&outcome.decision)) {
            EXPECT_EQ(deny->message, c.reasonOrMessage);
        } else {
            EXPECT_EQ(outcome.reason, c.reasonOrMessage);
        }
    }

    setFeatureFlagOverrides(Json{{"bypass_permissions_mode", true}});
    TlPermissionContext bypass;
    bypass.mode = PermissionMode::bypassPermissions;
    EXPECT_TRUE(isAllow(test::runTask(PermissionEngine(registry).decide(bypass, "{}", "Writer")).decision));
    // A tool that needs the user keeps its question even in bypass mode.
    asking->interactive = true;
    EXPECT_TRUE(isAsk(test::runTask(PermissionEngine(registry).decide(bypass, "{}", "Asker")).decision));
    resetFeatureFlagsForTesting();
}

TEST(PermissionEngine, RuleCheckAfterAHookAllowOnlyReportsObjectingRules) {
    auto registry = std::make_shared<ToolRegistry>();
    registry->registerTool(std::make_shared<PathTool>(QStringLiteral("Writer"), false));
    TlPermissionContext context;
    EXPECT_FALSE(test::runTask(PermissionEngine(registry).checkRuleBasedPermissions(context, "{}", "Writer")));
    context.rules.session = context.rules.session.appendDeny(PermissionRule{QStringLiteral("Writer"), std::nullopt});
    auto objection = test::runTask(PermissionEngine(registry).checkRuleBasedPermissions(context, "{}", "Writer"));
    ASSERT_TRUE(objection);
    EXPECT_TRUE(isDeny(objection->decision));
}

}  // namespace
