// The task-list and cron tools, called through a real registry dispatch as the turn loop calls
// them, with real command hooks for the task events.
#include "tools/cron_tools.h"
#include "tools/todo_tools.h"

#include <QDateTime>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "feature_flags.h"
#include "services/cron/cron_store.h"
#include "services/todos/todo_controller.h"
#include "support/hooks_in_folder.h"
#include "support/coro_test.h"
#include "tool_registry.h"
#include "utils/hooks/hook_providers.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Wires the four task tools to a file-backed controller in a temporary folder. The hook registry
// and the feature flags outlive a test, so SetUp resets the former and TearDown clears both;
// otherwise a veto or flag set by one test would reach the next.
struct TaskToolsTest : ::testing::Test {
    void SetUp() override {
        globalHookRegistry().resetForTesting();
        todos = std::make_shared<TodoController>(std::make_unique<FileTodoPersistence>(QStringLiteral("u1"), QStringLiteral("c1"), dir.path()));
        // The dependencies are callbacks, so a hook that blockWith installs after SetUp still
        // takes effect on the next call. The conversation id returned here has to be the "c1" that
        // blockWith registers under, or its hooks would not be found.
        TodoToolDeps deps{[this] { return todos; }, buildHookDispatcher([](const QString &) { return std::nullopt; }, test::commandHooksIn(dir.path())),
                          [](HookEvent e, const QString &s) { return globalHookRegistry().bundleFor(e, s); },
                          [] { return QStringLiteral("c1"); }};
        registry.registerTool(std::make_shared<TaskCreateTool>(deps));
        // The get and list tools receive just the controller getter, so they have no means of
        // running hooks.
        registry.registerTool(std::make_shared<TaskGetTool>(deps.todos));
        registry.registerTool(std::make_shared<TaskListTool>(deps.todos));
        registry.registerTool(std::make_shared<TaskUpdateTool>(deps));
    }
    void TearDown() override {
        globalHookRegistry().resetForTesting();
        setFeatureFlagOverrides(Json::object());
    }
    // Serialises the arguments and dispatches by name, so parsing and validation run as well, then
    // returns the whole envelope with its success or error fields.
    Json call(const QString &tool, const Json &args) {
        return test::runTask(registry.dispatch(QString::fromStdString(args.dump()), tool)).data;
    }
    // Formats the inner data of an envelope the way the tool words it for the model. The envelope
    // must have a data member, so failed validations are checked through their message instead.
    QString text(const QString &tool, const Json &envelope) {
        return registry.lookup(tool)->formatToolResult(envelope["data"]);
    }
    // Returns the new task's id. It reads straight into the result, so it suits creations that are
    // expected to succeed, with no vetoing hook in place.
    QString create(const QString &subject) {
        const Json r = call("TaskCreate", {{"subject", subject.toStdString()}, {"description", "d"}});
        return fromStd(r["data"]["task"]["id"].get<std::string>());
    }
    // Installs a shell hook for one event that drains its standard input, writes "not now" to
    // standard error and exits with status 2. The tests below expect that status to veto the
    // action and the error text to reach the model.
    void blockWith(const char *event) {
        globalHookRegistry().updateUserHooks(
            "c1", hooksSettingsFromJson(Json{{event, Json::array({Json{{"hooks", Json::array({Json{
                                                                      {"type", "command"},
                                                                      {"command", "cat >/dev/null; echo 'not now' >&2; exit 2"}}})}}})}}));
    }

    // Declared first and so destroyed last, which keeps the folder in place until the controller
    // that persists into it is gone.
    QTemporaryDir dir;
    std::shared_ptr<TodoController> todos;
    ToolRegistry registry;
};

TEST_F(TaskToolsTest, CreateGetListAndTheirTexts) {
    // The padded subject is stored trimmed, as the text below shows, and a blank activeForm is
    // accepted instead of being refused.
    const Json created = call("TaskCreate", {{"subject", "  Fix login  "}, {"description", "the bug"}, {"activeForm", " "}});
    ASSERT_TRUE(envelopeOk(created)) << created.dump();
    const QString a = fromStd(created["data"]["task"]["id"].get<std::string>());
    EXPECT_EQ(text("TaskCreate", created), QStringLiteral("Task #%1 created successfully: Fix login").arg(a));
    const QString b = create(QStringLiteral("Ship"));
    // The braces around the single id make a one-element JSON array, which is the form that
    // addBlockedBy takes.
    call("TaskUpdate", {{"taskId", b.toStdString()}, {"addBlockedBy", {a.toStdString()}}, {"owner", "ann"}});

    const Json got = call("TaskGet", {{"taskId", b.toStdString()}});
    EXPECT_EQ(text("TaskGet", got), QStringLiteral("Task #%1: Ship\nStatus: pending\nDescription: d\nBlocked by: #%2").arg(b, a));
    EXPECT_EQ(call("TaskGet", {{"taskId", a.toStdString()}})["data"]["task"]["activeForm"], "");  // blank, not absent
    // An unknown id is an ordinary answer with its own text, whereas an empty id is refused as a
    // bad argument.
    EXPECT_EQ(text("TaskGet", call("TaskGet", {{"taskId", "onope0000"}})), QStringLiteral("Task not found"));
    EXPECT_EQ(call("TaskGet", {{"taskId", ""}})["error"], "ArgumentError");

    // Owner and blockers are appended to a line just when there are some, so the first task shows
    // neither.
    EXPECT_EQ(text("TaskList", call("TaskList", Json::object())),
              QStringLiteral("#%1 [pending] Fix login\n#%2 [pending] Ship (ann) [blocked by #%1]").arg(a, b));
    // Completing the blocker removes the "blocked by" tag from the second task's line without any
    // update to that task.
    call("TaskUpdate", {{"taskId", a.toStdString()}, {"status", "completed"}});
    EXPECT_EQ(text("TaskList", call("TaskList", Json::object())),
              QStringLiteral("#%1 [completed] Fix login\n#%2 [pending] Ship (ann)").arg(a, b));
}

TEST_F(TaskToolsTest, ValidationCodes) {
    // Each row breaks one argument and expects the exact message. Explicit nulls count as wrong
    // types here, not as omitted fields, as the owner and metadata rows show.
    const struct {
        const char *tool;
        Json args;
        const char *message;
    } cases[] = {
        {"TaskCreate", {{"subject", " "}, {"description", "d"}}, "`subject` is required"},
        {"TaskCreate", {{"subject", "s"}, {"description", ""}}, "`description` is required"},
        {"TaskUpdate", {{"taskId", "x"}, {"status", "done"}}, "Invalid `status` \"done\". Must be one of: pending, in_progress, completed, deleted."},
        {"TaskUpdate", {{"taskId", "x"}, {"owner", nullptr}}, "`owner` must be a string"},
        {"TaskUpdate", {{"taskId", "x"}, {"addBlocks", "y"}}, "`addBlocks` must be an array of strings"},
        {"TaskUpdate", {{"taskId", "x"}, {"metadata", nullptr}}, "`metadata` must be an object"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.dump());
        const Json r = call(QString::fromLatin1(c.tool), c.args);
        EXPECT_FALSE(envelopeOk(r));
        // The default empty string turns a missing message into a readable mismatch instead of an
        // exception.
        EXPECT_EQ(r.value("message", std::string()), c.message) << r.dump();
    }
    // A well-formed update of an unknown id passes validation and is answered with a text, like
    // the get tool's.
    EXPECT_EQ(text("TaskUpdate", call("TaskUpdate", {{"taskId", "onope0000"}, {"subject", "s"}})), QStringLiteral("Task not found"));
}

TEST_F(TaskToolsTest, HooksVetoCreationAndCompletion) {
    // Created before any hook is installed, so that a task exists for the completion veto further
    // down.
    const QString kept = create(QStringLiteral("Kept"));
    blockWith("TaskCreated");
    const Json refused = call("TaskCreate", {{"subject", "Vetoed"}, {"description", "d"}});
    EXPECT_FALSE(envelopeOk(refused));
    const QString message = fromStd(refused.value("message", std::string()));
    // A vetoed creation is a failed envelope: the dispatcher's error prefix comes first, then the
    // hook's feedback, ending in what the script wrote to standard error.
    EXPECT_TRUE(message.startsWith(QStringLiteral("ToolExecutionError[TaskCreate]: TaskCreated hook feedback:\n"))) << refused.dump();
    EXPECT_TRUE(message.endsWith(QStringLiteral("not now")));
    ASSERT_EQ(todos->list().size(), 1u);  // the vetoed task was taken back

    // Clears the creation hook, so that just the completion hook is in force for the update.
    globalHookRegistry().resetForTesting();
    blockWith("TaskCompleted");
    // The rename travels in the same call as the status change, to show that a veto rejects the
    // call as a whole and not merely the status.
    const Json r = call("TaskUpdate", {{"taskId", kept.toStdString()}, {"status", "completed"}, {"subject", "Renamed"}});
    // Unlike a vetoed creation, a vetoed completion comes back as data with success false, and the
    // tool's own text carries the feedback.
    EXPECT_EQ(r["data"]["success"], false);
    EXPECT_TRUE(text("TaskUpdate", r).startsWith(QStringLiteral("TaskCompleted hook feedback:\n")));
    EXPECT_TRUE(text("TaskUpdate", r).endsWith(QStringLiteral("not now")));
    EXPECT_EQ(todos->get(kept)->subject, QStringLiteral("Kept"));  // nothing of the call applied
    EXPECT_EQ(todos->get(kept)->status, TodoStatus::pending);
}

// Follows three tasks through completion. The order matters: the nudge is expected on the call
// that closes the last open task, and the deletion afterwards acts on a task that is already
// completed.
TEST_F(TaskToolsTest, UpdateTextsDeletionAndVerificationNudge) {
    setFeatureFlagOverrides(Json{{"verification_agent", true}});
    const QString a = create(QStringLiteral("One")), b = create(QStringLiteral("Two")), c = create(QStringLiteral("Three"));
    // The blocked id doesn't exist, yet the call succeeds and names "blocks" among the updated
    // fields.
    Json r = call("TaskUpdate", {{"taskId", a.toStdString()}, {"addBlocks", {"onosuch00"}}});
    EXPECT_EQ(text("TaskUpdate", r), QStringLiteral("Updated task #%1 blocks").arg(a));
    call("TaskUpdate", {{"taskId", a.toStdString()}, {"status", "completed"}});
    // The text lists the changed fields after the id, so a call that changes nothing ends in a
    // bare space.
    r = call("TaskUpdate", {{"taskId", a.toStdString()}, {"status", "completed"}});
    EXPECT_EQ(text("TaskUpdate", r), QStringLiteral("Updated task #%1 ").arg(a));  // already completed: no change
    call("TaskUpdate", {{"taskId", b.toStdString()}, {"status", "completed"}});
    // With the first two tasks closed, this makes three completed out of three. The reminder is
    // flagged in the data and appended to the text after the list of changed fields.
    r = call("TaskUpdate", {{"taskId", c.toStdString()}, {"status", "completed"}});
    EXPECT_EQ(r["data"]["verificationNudgeNeeded"], true);
    EXPECT_TRUE(text("TaskUpdate", r).startsWith(QStringLiteral("Updated task #%1 status\n\nNOTE: You just closed out 3+ tasks").arg(c)));

    // Deletion is requested as a status. The change records the state the task had before, and the
    // controller then finds nothing under the id.
    r = call("TaskUpdate", {{"taskId", b.toStdString()}, {"status", "deleted"}});
    EXPECT_EQ(r["data"]["statusChange"], (Json{{"from", "completed"}, {"to", "deleted"}}));
    EXPECT_EQ(text("TaskUpdate", r), QStringLiteral("Updated task #%1 deleted").arg(b));
    EXPECT_FALSE(todos->get(b));
}

// Wires the three cron tools to an in-memory store and a clock that stands still, so that
// schedules are judged from a known moment and not from the time of the test run.
struct CronToolsTest : ::testing::Test {
    void SetUp() override {
        // Store and clock are passed as callbacks that read the fixture's members, so the tools
        // and the test look at the same jobs. The "c9" at the end is the conversation id that
        // created jobs are expected to carry.
        CronToolDeps deps{[this] { return store; }, {}, [this] { return now; }, QStringLiteral("c9")};
        registry.registerTool(std::make_shared<CronCreateTool>(deps));
        registry.registerTool(std::make_shared<CronDeleteTool>(deps));
        registry.registerTool(std::make_shared<CronListTool>(deps));
    }
    Json call(const QString &tool, const Json &args) {
        return test::runTask(registry.dispatch(QString::fromStdString(args.dump()), tool)).data;
    }
    // Reads the summary of the card built from the inner data. It dereferences the card unchecked,
    // so it is meant for results that produce one.
    std::optional<QString> summary(const QString &tool, const Json &envelope) {
        return registry.lookup(tool)->buildToolResultCard(envelope["data"], false)->summary;
    }
    qint64 now = QDateTime(QDate(2025, 3, 1), QTime(9, 0), Qt::LocalTime).toMSecsSinceEpoch();
    std::shared_ptr<CronStore> store = std::make_shared<CronStore>();
    ToolRegistry registry;
};

TEST_F(CronToolsTest, CreateValidatesAndReports) {
    // The third row has five valid fields but asks for 31 February, so it passes the syntax check
    // and fails the search for a matching date. The second row has four fields and fails earlier.
    const struct {
        Json args;
        const char *message;
    } refusals[] = {
        {{{"cron", " "}, {"prompt", "p"}}, "`cron` is required"},
        {{{"cron", "* * * *"}, {"prompt", "p"}}, "Invalid cron expression '* * * *'. Expected 5 fields: M H DoM Mon DoW."},
        {{{"cron", "0 0 31 2 *"}, {"prompt", "p"}}, "Cron expression '0 0 31 2 *' does not match any calendar date in the next year."},
        {{{"cron", "*/5 * * * *"}, {"prompt", "  "}}, "`prompt` is required"},
    };
    for (const auto &c : refusals) {
        SCOPED_TRACE(c.args.dump());
        const Json r = call("CronCreate", c.args);
        EXPECT_FALSE(envelopeOk(r));
        // Looks for the message anywhere in the envelope, so the wording around it is left open.
        EXPECT_NE(r.dump().find(c.message), std::string::npos) << r.dump();
    }
    // Expression and prompt are both padded, to show that they are stored trimmed. The recurring
    // flag is omitted and comes back true, and durable is requested but not granted.
    const Json r = call("CronCreate", {{"cron", " */5 * * * * "}, {"prompt", " check "}, {"durable", true}});
    ASSERT_TRUE(envelopeOk(r)) << r.dump();
    EXPECT_EQ(r["data"]["cron"], "*/5 * * * *");
    EXPECT_EQ(r["data"]["humanSchedule"], "Every 5 minutes");
    EXPECT_EQ(r["data"]["recurring"], true);
    EXPECT_EQ(r["data"]["durable"], false);  // no persistence without a signed-in user
    EXPECT_EQ(store->list()[0].prompt, QStringLiteral("check"));
    EXPECT_EQ(store->list()[0].conversationId, QStringLiteral("c9"));
    // The card reports the durability that was granted, not the one that was asked for, hence
    // "session-only".
    EXPECT_EQ(summary("CronCreate", r), QStringLiteral("Scheduled %1 (Every 5 minutes) (session-only)").arg(fromStd(r["data"]["id"].get<std::string>())));
    // The prompt is 61 characters long, one over the limit, so it is cut to 60 and followed by an
    // ellipsis.
    EXPECT_EQ(registry.lookup("CronCreate")->renderToolUseMessage({{"cron", "* * * * *"}, {"prompt", std::string(61, 'x')}}, false),
              QStringLiteral("* * * * *: ") + QString(60, u'x') + QStringLiteral("…"));

    while (store->length() < 50) test::runTask(store->add(QStringLiteral("* * * * *"), QStringLiteral("p"), now, true, false));
    EXPECT_NE(call("CronCreate", {{"cron", "* * * * *"}, {"prompt", "p"}}).dump().find("Too many scheduled jobs (max 50)"), std::string::npos);
}

TEST_F(CronToolsTest, DeleteAndList) {
    EXPECT_EQ(summary("CronList", call("CronList", Json::object())), QStringLiteral("(No scheduled jobs)"));
    // Minute 0, hour 9, days 1 to 5 is what the listing below words as "Weekdays at 9:00 AM". The
    // recurring flag is given as false and must survive into the listing, since the default is
    // true.
    const Json created = call("CronCreate", {{"cron", "0 9 * * 1-5"}, {"prompt", "standup"}, {"recurring", false}});
    const std::string id = created["data"]["id"];
    const Json listed = call("CronList", Json::object());
    EXPECT_EQ(listed["data"]["jobs"][0],
              (Json{{"id", id}, {"cron", "0 9 * * 1-5"}, {"humanSchedule", "Weekdays at 9:00 AM"}, {"prompt", "standup"},
                    {"recurring", false}, {"durable", false}}));
    EXPECT_EQ(summary("CronList", listed), QStringLiteral("Found 1 job"));
    // An id that matches no job is reported by name, and the existing job stays, since the next
    // call can still remove it.
    EXPECT_NE(call("CronDelete", {{"id", "00000000"}}).dump().find("No scheduled job with id '00000000'"), std::string::npos);
    const Json removed = call("CronDelete", {{"id", id}});
    EXPECT_EQ(removed["data"], (Json{{"id", id}, {"removed", true}}));
    EXPECT_EQ(summary("CronDelete", removed), QStringLiteral("Cancelled ") + fromStd(id));
    EXPECT_EQ(store->length(), 0);
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
