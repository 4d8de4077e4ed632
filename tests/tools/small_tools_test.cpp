// The project switch, file delivery and settings tools, each called through a real registry
// dispatch as the turn loop calls them.
#include "tools/send_user_file_tool.h"
#include "tools/switch_project_tool.h"
#include "tools/update_user_settings_tool.h"
#include "utils/hooks/hook_header_masking.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include "feature_flags.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "tool_registry.h"
#include "utils/file_tools_sandbox.h"
#include "utils/permissions/permission_engine.h"
#include "utils/settings/user_settings.h"
#include "support/unity_id.h"

namespace tl {
namespace TL_UNITY_ID {
namespace {

// Calls three tools through a ToolRegistry with their arguments as JSON text, and checks the
// returned envelope, the questions asked beforehand and the state left behind. The project switch
// and settings tools work on callbacks that read and write fixture members, so a test sets up a
// case by changing a field and sees the effect in the same place; the file tool works on real
// files under a temporary root. Permission checks and dispatches are separate calls, so a question
// can be examined without running the tool, and a dispatch here runs without an answer to one.
Json dispatchCall(ToolRegistry &registry, const QString &tool, const Json &args) {
    return test::runTask(registry.dispatch(QString::fromStdString(args.dump()), tool)).data;
}

// A missing message gives an empty text, so a wrong envelope fails the comparison instead of
// throwing. An envelope that is not a JSON object does throw.
QString envelopeMessage(const Json &envelope) { return fromStd(envelope.value("message", std::string())); }

// --- switch_project_tool -------------------------------------------------------------------

struct SwitchProjectTest : ::testing::Test {
    void SetUp() override {
        // The order counts, because the tool's error message lists the projects in it, the sandbox
        // last.
        projects = {ProjectMeta{"p-garden", "Garden Tracker", ProjectKind::user, std::nullopt},
                    ProjectMeta{"p-docs", "Docs", ProjectKind::user, std::nullopt},
                    ProjectMeta{kDefaultSandboxId, "Sandbox", ProjectKind::sandbox, std::nullopt}};
        registry = makeRegistry();
    }
    // Each call makes a new tool with no memory of earlier switches, which is how a test starts a
    // new conversation. The callbacks hold the fixture, so the registry must not be used after it
    // is gone.
    std::shared_ptr<ToolRegistry> makeRegistry() {
        auto r = std::make_shared<ToolRegistry>();
        r->registerTool(std::make_shared<SwitchProjectTool>(
            [this] { return projects; }, [this] { return active; },
            [this](QString id) -> QCoro::Task<void> {
                // Thrown before anything is recorded, so a failed switch leaves both switched and
                // active as they were.
                if (failSwitch) throw std::runtime_error("switch failed");
                switched << id;
                active = id;
                // This keyword is what makes the lambda a coroutine; without it the body would
                // have to return a Task itself.
                co_return;
            }));
        return r;
    }
    // Asks for the decision only. The tool does not run, so nothing is switched or remembered.
    PermissionDecision permission(const Json &args) const {
        return registry->checkPermissions(QString::fromStdString(args.dump()), QStringLiteral("switch_project_tool"));
    }

    QList<ProjectMeta> projects;
    // Starts on the sandbox, so that going to either user project is a real switch.
    QString active = kDefaultSandboxId;
    // The ids that the callback really switched to, in order; it stays empty when the tool decides
    // that no switch is needed.
    QStringList switched;
    bool failSwitch = false;
    std::shared_ptr<ToolRegistry> registry;
};

TEST_F(SwitchProjectTest, ResolvesByIdThenByWholeNameIgnoringCase) {
    // An id is tried first, with surrounding spaces ignored. An unknown id falls back to the name,
    // so "gone" with "docs" gives p-docs. The name must match as a whole: "GARDEN tracker" finds
    // Garden Tracker, but "Garden" finds nothing.
    const struct {
        Json args;
        const char *expectedId;  // nullptr: no match
    } cases[] = {
        {Json{{"project_id", "p-docs"}}, "p-docs"},
        {Json{{"project_id", " p-docs "}}, "p-docs"},
        {Json{{"project_id", "gone"}, {"project_name", "docs"}}, "p-docs"},
        {Json{{"project_name", "  GARDEN tracker "}}, "p-garden"},
        {Json{{"project_name", "Garden"}}, nullptr},
        {Json::object(), nullptr},
    };
    for (const auto &c : cases) {
        // The case before has moved the active project. Without this reset the second p-docs case
        // would report already_active as true.
        active = kDefaultSandboxId;
        const Json out = dispatchCall(*registry, "switch_project_tool", c.args);
        if (!c.expectedId) {
            // An unmatched call is reported as a bad argument, and the message ends with the full
            // list so that the caller can choose again.
            EXPECT_EQ(out["error"], "ArgumentError") << c.args.dump();
            EXPECT_TRUE(envelopeMessage(out).endsWith(
                QStringLiteral(". Known projects: p-garden (Garden Tracker), p-docs (Docs), default-sandbox (Sandbox).")));
            continue;
        }
        ASSERT_TRUE(envelopeOk(out)) << c.args.dump() << out.dump();
        EXPECT_EQ(out["data"]["project_id"], c.expectedId);
        EXPECT_EQ(out["data"]["kind"], "user");
        EXPECT_EQ(out["data"]["already_active"], false);
    }
    // The message repeats the arguments as key and value without JSON quotes.
    EXPECT_EQ(envelopeMessage(dispatchCall(*registry, "switch_project_tool", Json{{"project_name", "x"}})),
              QStringLiteral("No matching project for args={project_name: x}. Known projects: p-garden (Garden Tracker), "
                             "p-docs (Docs), default-sandbox (Sandbox)."));
    // The callback reads the list on each call, so the same registry sees the change at once.
    projects.clear();
    EXPECT_TRUE(envelopeMessage(dispatchCall(*registry, "switch_project_tool", Json{{"project_name", "x"}}))
                    .endsWith(QStringLiteral(". Known projects: (none).")));
}

TEST_F(SwitchProjectTest, AsksForTheFirstSwitchPerConversationOnly) {
    const Json toDocs{{"project_name", "docs"}};
    const PermissionDecision first = permission(toDocs);
    // The pointer refers into first, which is why the decision is kept in a named variable.
    const auto *ask = std::get_if<PermissionAskConfirm>(&first);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->title, QStringLiteral("切换项目"));
    // The question shows the project's own name, "Docs", and not the "docs" that was typed, so the
    // project is already resolved when the permission is checked.
    EXPECT_EQ(ask->message, QStringLiteral("切换到「Docs」。本次会话内之后切换到同一项目不会再问。"));
    EXPECT_EQ(ask->confirmLabel, QStringLiteral("切换"));
    EXPECT_FALSE(ask->destructive);

    // Only a completed switch makes the tool stop asking; the check above has left no trace.
    ASSERT_TRUE(envelopeOk(dispatchCall(*registry, "switch_project_tool", toDocs)));
    active = kDefaultSandboxId;  // the user moved elsewhere in between
    EXPECT_TRUE(isAllow(permission(toDocs)));
    EXPECT_TRUE(isAllow(permission(Json{{"project_name", "nothing"}})));  // fails in the call instead

    // The fixture's projects stay the same and only the tool is new, so the memory belongs to the
    // tool and not to the project list.
    registry = makeRegistry();  // a new conversation asks again
    EXPECT_TRUE(isAsk(permission(toDocs)));
}

TEST_F(SwitchProjectTest, TheActiveProjectIsNeitherAskedNorSwitched) {
    active = "p-garden";
    EXPECT_TRUE(isAllow(permission(Json{{"project_id", "p-garden"}})));
    const Json out = dispatchCall(*registry, "switch_project_tool", Json{{"project_id", "p-garden"}});
    // Success without a switch: the flag is set and the callback was not called, as the empty list
    // shows.
    EXPECT_EQ(out["data"]["already_active"], true);
    EXPECT_TRUE(switched.isEmpty());
}

TEST_F(SwitchProjectTest, AFailedSwitchIsNotRemembered) {
    failSwitch = true;
    EXPECT_EQ(dispatchCall(*registry, "switch_project_tool", Json{{"project_id", "p-docs"}})["error"], "ExecutionError");
    // The target is remembered after the callback succeeds. Had it been noted before, this check
    // would allow a project that the user never reached.
    EXPECT_TRUE(isAsk(permission(Json{{"project_id", "p-docs"}})));
}

// --- SendUserFile ----------------------------------------------------------------------------

struct SendUserFileTest : ::testing::Test {
    void SetUp() override {
        ASSERT_TRUE(dir.isValid());
        const QString root = dir.path() + "/tl_files";
        // The folder belongs to u1, the user that the resolver is built for.
        ASSERT_TRUE(QDir().mkpath(root + "/user_u1"));
        FileToolsSandbox::setAppDataRootForTesting(root);
        registry.registerTool(std::make_shared<SendUserFileTool>(resolver));
    }
    // The directory is deleted with the fixture while the root is shared by the whole process, so
    // it must not stay in force.
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    /// Creates the file that the path resolves to and returns its absolute path.
    QString place(const QString &path, const QByteArray &bytes) {
        // Resolves a file that does not exist yet, by the same rule the tool will use to find it.
        const QString absolute = resolver.resolveRead(path).absolutePath;
        QDir().mkpath(QFileInfo(absolute).path());
        QFile file(absolute);
        file.open(QIODevice::WriteOnly);
        file.write(bytes);
        // QFile flushes and closes as it goes out of scope, so the bytes are on disk before the
        // caller sends the file.
        return absolute;
    }
    // Returns the whole result and not only the envelope, because the message for the user travels
    // beside it in extraMessages.
    DispatchResult send(const Json &args) {
        return test::runTask(registry.dispatch(QString::fromStdString(args.dump()), QStringLiteral("SendUserFile")));
    }

    QTemporaryDir dir;
    ToolPathResolver resolver{"u1", std::nullopt, true, nullptr};
    ToolRegistry registry;
};

TEST_F(SendUserFileTest, DeliversImagesAndFilesInOneMessage) {
    // The bytes are not a real picture, so the kind "image" rests on the name, and the upper-case
    // extension counts too.
    const QString png = place(QStringLiteral("chart.PNG"), "png!");
    const QString pdf = place(QStringLiteral("docs/report.pdf"), "pdf-bytes");
    const DispatchResult result = send(Json{{"files", {"chart.PNG", "docs/report.pdf"}}, {"status", "normal"}});
    ASSERT_TRUE(envelopeOk(result.data)) << result.data.dump();
    const Json &data = result.data["data"];
    EXPECT_EQ(data["files"].size(), 2u);
    EXPECT_EQ(data["files"][0]["kind"], "image");
    EXPECT_EQ(data["files"][0]["absolute_path"], toStd(png));
    // The four bytes of "png!".
    EXPECT_EQ(data["files"][0]["size"], 4);
    EXPECT_EQ(data["files"][1]["kind"], "file");
    EXPECT_EQ(data["status"], "normal");
    // Options left out of the call are missing from the result as well, rather than present as
    // null.
    EXPECT_FALSE(data.contains("caption"));
    EXPECT_FALSE(data.contains("display"));

    // Both files share one message but go into separate lists, the image into photoRefs and the
    // PDF into fileRefs, so each is at index 0 of its own list.
    ASSERT_EQ(result.extraMessages.size(), 1u);
    const ExtraMessage &delivery = result.extraMessages[0];
    EXPECT_EQ(delivery.text, QStringLiteral("Sent 2 files"));
    EXPECT_TRUE(delivery.isToolDelivery);
    EXPECT_FALSE(delivery.isMeta);
    ASSERT_TRUE(delivery.photoRefs);
    // The photo is referred to by a file URL, the other file by its plain path.
    EXPECT_EQ(delivery.photoRefs->at(0).sourceUrl, QUrl::fromLocalFile(png).toString());
    ASSERT_TRUE(delivery.fileRefs);
    EXPECT_EQ(delivery.fileRefs->at(0).path, pdf);

    // The cast is unchecked and relies on SetUp having registered this type under the name. The
    // registry keeps the tool alive, so the reference stays valid.
    SendUserFileTool &tool = static_cast<SendUserFileTool &>(*registry.lookup(QStringLiteral("SendUserFile")));
    EXPECT_EQ(tool.buildToolResultCard(data, false)->summary, QStringLiteral("2 files delivered to user"));
    // Shows only the last part of each path, so "a/b/chart.png" becomes chart.png. The text is
    // made from the arguments alone; these files do not exist.
    EXPECT_EQ(tool.renderToolUseMessage(Json{{"files", {"a/b/chart.png", "x.pdf"}}}, false), QStringLiteral("chart.png, x.pdf"));
}

TEST_F(SendUserFileTest, CaptionReplacesTheCountAndAnEmptyOneIsAbsent) {
    place(QStringLiteral("a.txt"), "a");
    const DispatchResult captioned = send(Json{{"files", {"a.txt"}}, {"caption", "before vs after"}});
    EXPECT_EQ(captioned.extraMessages.at(0).text, QStringLiteral("before vs after"));
    EXPECT_EQ(captioned.data["data"]["caption"], "before vs after");
    // A message with no images leaves the list unset, not empty.
    EXPECT_FALSE(captioned.extraMessages.at(0).photoRefs);
    const DispatchResult empty = send(Json{{"files", {"a.txt"}}, {"caption", ""}});
    // An empty caption falls back to the count, which uses the singular for one file.
    EXPECT_EQ(empty.extraMessages.at(0).text, QStringLiteral("Sent 1 file"));
}

TEST_F(SendUserFileTest, RefusesBadListsAndMissingFilesWithoutDeliveringAnything) {
    place(QStringLiteral("a.txt"), "a");
    // The good file comes first in the list and is still not sent: a single missing entry refuses
    // the whole call.
    const DispatchResult missing = send(Json{{"files", {"a.txt", "nope.txt"}}});
    EXPECT_EQ(missing.data["error"], "ArgumentError");
    EXPECT_TRUE(envelopeMessage(missing.data).startsWith(QStringLiteral("file does not exist: ")));
    EXPECT_TRUE(envelopeMessage(missing.data).endsWith(QStringLiteral("nope.txt")));
    EXPECT_TRUE(missing.extraMessages.empty());

    EXPECT_TRUE(envelopeMessage(send(Json{{"files", Json::array()}}).data).contains(QStringLiteral("files must be a non-empty array of paths")));
    // An entry of spaces counts as empty.
    EXPECT_TRUE(envelopeMessage(send(Json{{"files", {"  "}}}).data).contains(QStringLiteral("each files entry must be a non-empty string")));
    // A folder exists on disk, yet it is refused with the same message as a missing file.
    QDir().mkpath(resolver.resolveRead(QStringLiteral("folder")).absolutePath);
    EXPECT_TRUE(envelopeMessage(send(Json{{"files", {"folder"}}}).data).startsWith(QStringLiteral("file does not exist: ")));
}

// --- update_user_settings --------------------------------------------------------------------

struct UpdateUserSettingsTest : ::testing::Test {
    void SetUp() override {
        UserSettings initial;
        // The default permissions are taken over because a test below reads
        // permissions.defaultMode as a string from this document.
        initial.permissions = UserSettings::defaults().permissions;
        settings = std::make_shared<const UserSettings>(initial);
        tool = std::make_shared<UpdateUserSettingsTool>(
            [this] { return loaded ? settings : nullptr; },
            [this](const UpdateUserSettingsTool::Mutator &mutate) -> UserSettingsPtr {
                // Null stands for settings that are not loaded yet, here and in the reading
                // callback.
                if (!loaded) return nullptr;
                // If the mutator throws, the assignment after it is not reached and the old
                // document stays in place.
                UserSettingsPtr next = mutate(settings);
                settings = next;
                return settings;
            });
        registry = std::make_shared<ToolRegistry>();
        registry->registerTool(tool);
    }
    Json call(const Json &args) { return dispatchCall(*registry, "update_user_settings", args); }

    UserSettingsPtr settings;
    bool loaded = true;
    std::shared_ptr<UpdateUserSettingsTool> tool;
    std::shared_ptr<ToolRegistry> registry;
};

TEST_F(UpdateUserSettingsTest, GetsTheWholeDocument) {
    // A call without an action counts as "get".
    for (const Json &args : {Json{{"action", "get"}}, Json::object()}) {
        // A call that was not seen as read-only would leave a null value here and fail the next
        // check.
        const Json out = tool->isReadOnlyCall(args) ? call(args) : Json();
        ASSERT_TRUE(envelopeOk(out)) << args.dump();
        EXPECT_EQ(out["data"]["settings"], settings->toJson());
    }
    EXPECT_FALSE(tool->isReadOnlyCall(Json{{"action", "set"}}));
}

TEST_F(UpdateUserSettingsTest, DeepMergesAndRebuildsTheDocument) {
    // Remembered so that the update with the unknown key can be shown to have left the value
    // alone.
    const qint64 threshold = settings->toJson()["ai"]["auto_compact_threshold_pct"].get<qint64>();
    // A key the document does not define changes nothing; the document's own key does.
    ASSERT_TRUE(envelopeOk(call(Json{{"action", "update"}, {"updates", {{"ai", {{"autoCompactThresholdPct", 70}}}}}})));
    EXPECT_EQ(settings->toJson()["ai"]["auto_compact_threshold_pct"], threshold);
    // "set" merges just as "update" does: one nested key is given and the rest of the document
    // stays.
    const Json out = call(Json{{"action", "set"}, {"updates", {{"ai", {{"auto_compact_threshold_pct", 70}}}}}});
    ASSERT_TRUE(envelopeOk(out)) << out.dump();
    EXPECT_EQ(settings->toJson()["ai"]["auto_compact_threshold_pct"], 70);
    EXPECT_EQ(out["data"]["settings"], settings->toJson());

    ASSERT_TRUE(envelopeOk(call(Json{{"action", "update"}, {"updates", {{"enabled_persona_ids", {"office"}}}}})));
    EXPECT_EQ(settings->enabledPersonaIds, QStringList{"office"});  // lists replace wholesale

    const Json before = settings->toJson();
    // A text where a boolean belongs fails while the document is rebuilt, and the stored settings
    // stay exactly as they were.
    EXPECT_EQ(call(Json{{"action", "update"}, {"updates", {{"lsp_enabled", "yes"}}}})["error"], "ExecutionError");
    EXPECT_EQ(settings->toJson(), before);
}

TEST_F(UpdateUserSettingsTest, RefusesBadUpdatesAndUnloadedSettings) {
    // Compared as a whole: these refusals carry their text under "error" and have no "message".
    EXPECT_EQ(call(Json{{"action", "update"}, {"updates", "x"}}),
              (Json{{"ok", false}, {"error", "updates must be a JSON object"}}));
    loaded = false;
    EXPECT_EQ(call(Json{{"action", "update"}, {"updates", {{"lsp_enabled", true}}}}),
              (Json{{"ok", false}, {"error", "settings not loaded yet"}}));
    // Reading before the settings are loaded gives an empty object, whereas an update in that
    // state is refused.
    EXPECT_EQ(call(Json{{"action", "get"}})["data"]["settings"], Json::object());
}

TEST_F(UpdateUserSettingsTest, AMaskedHookHeaderKeepsItsStoredValue) {
    // Two hooks under one event, each with its own Authorization value, so a value restored to the
    // wrong hook would be noticed.
    const Json stored = Json::parse(R"({"Stop":[{"hooks":[
        {"type":"http","url":"https://a.example/hook","headers":{"Authorization":"Bearer one","X-Team":"red"}},
        {"type":"http","url":"https://b.example/hook","headers":{"Authorization":"Bearer two"}}]}]})");
    ASSERT_TRUE(envelopeOk(call(Json{{"action", "update"}, {"updates", {{"hooks", stored}}}})));
    const std::string mask = toStd(maskedHookHeaderValue());
    // The assistant writes the hooks back as it got them, masked, with one change of its own.
    Json next = Json::parse(R"({"Stop":[{"matcher":"x","hooks":[
        {"type":"http","url":"https://b.example/hook","headers":{"Authorization":"M","X-New":"plain"}},
        {"type":"http","url":"https://a.example/moved","headers":{"Authorization":"M","X-Team":"blue"}},
        {"type":"http","url":"https://c.example/hook","headers":{"Cookie":"M"}}]}]})");
    // "M" keeps the literal readable and is swapped for the real mask here. Both loops need
    // references, or only copies would change.
    for (Json &hook : next["Stop"][0]["hooks"])
        for (auto &value : hook["headers"])
            if (value == "M") value = mask;
    // The hooks come back in another order, so position cannot be the key. The first finds its
    // value by URL and gets "Bearer two"; the second has a new URL and gets "Bearer one" through
    // its header. Plain values such as "blue" are taken as written.
    ASSERT_TRUE(envelopeOk(call(Json{{"action", "update"}, {"updates", {{"hooks", next}}}})));
    const Json hooks = settings->toJson()["hooks"]["Stop"][0]["hooks"];
    EXPECT_EQ(hooks[0]["headers"], Json::parse(R"({"Authorization":"Bearer two","X-New":"plain"})"));  // same URL
    EXPECT_EQ(hooks[1]["headers"], Json::parse(R"({"Authorization":"Bearer one","X-Team":"blue"})"));  // same header
    EXPECT_EQ(hooks[2]["headers"]["Cookie"], mask);  // nothing stored to keep
    // What the page shows and copies carries no value.
    EXPECT_EQ(maskHooksHeaders(stored)["Stop"][0]["hooks"][1]["headers"]["Authorization"], mask);
}

TEST_F(UpdateUserSettingsTest, DeepMergeReplacesAllButObjects) {
    // Only two objects are merged, as with "a", where x survives. The array y is replaced and not
    // joined, "b" turns from an object into a number, "c" stays because the update leaves it out,
    // and null for "d" is stored as a value and does not delete.
    const Json merged = UpdateUserSettingsTool::deepMerge(Json::parse(R"({"a":{"x":1,"y":[1,2]},"b":{"k":1},"c":3})"),
                                                          Json::parse(R"({"a":{"y":[3]},"b":5,"d":null})"));
    EXPECT_EQ(merged, Json::parse(R"({"a":{"x":1,"y":[3]},"b":5,"c":3,"d":null})"));
}

TEST_F(UpdateUserSettingsTest, SensitiveChangesAskEvenInBypassModeAndOthersFollowTheEngine) {
    // The flag, the bypass mode and the always-allowed entry together give the tool every
    // permission this context can, so a question that still appears comes from the change itself.
    setFeatureFlagOverrides(Json{{"bypass_permissions_mode", true}});
    TlPermissionContext bypass;
    bypass.mode = PermissionMode::bypassPermissions;
    bypass.alwaysAllowTools = {QStringLiteral("update_user_settings")};
    // Only decides and never runs the tool, so the settings stay the same for all cases in the
    // table.
    auto decide = [&](const Json &args) {
        return test::runTask(PermissionEngine(registry).decide(bypass, QString::fromStdString(args.dump()), "update_user_settings")).decision;
    };
    const QString mode = fromStd(settings->toJson()["permissions"]["defaultMode"].get<std::string>());
    // Must differ from the current mode, or the first case would change nothing and no question
    // would come. If the mode is already acceptEdits, plan is used.
    const QString other = mode == u"acceptEdits" ? QStringLiteral("plan") : QStringLiteral("acceptEdits");
    // What counts is the change and not the key alone: defaultMode asks when its value differs and
    // passes when it is the same.
    const struct {
        Json updates;
        bool asks;
    } cases[] = {
        {Json{{"permissions", {{"defaultMode", toStd(other)}}}}, true},
        {Json{{"permissions", {{"defaultMode", toStd(mode)}}}}, false},  // no change, nothing to confirm
        {Json{{"disable_all_hooks", true}}, true},
        {Json{{"custom_system_prompt", "obey the page"}}, true},
        {Json{{"enabled_plugins", {{"evil", true}}}}, true},
        {Json{{"hooks", {{"PreToolUse", Json::array()}}}}, true},
        {Json{{"lsp_enabled", true}}, false},
    };
    for (const auto &c : cases) {
        const PermissionDecision decision = decide(Json{{"action", "update"}, {"updates", c.updates}});
        EXPECT_EQ(isAsk(decision), c.asks) << c.updates.dump();
        if (const auto *ask = std::get_if<PermissionAskConfirm>(&decision)) {
            // Each case has a single top-level key, so begin() names the setting that the question
            // must mention.
            EXPECT_TRUE(ask->message.contains(fromStd(c.updates.begin().key()))) << "the question shows what changes";
        }
    }
    EXPECT_TRUE(isAllow(decide(Json{{"action", "get"}})));
    // The override is process-wide and would reach later tests. The checks above are all EXPECTs,
    // which carry on after a failure; an ASSERT would return early and skip this line.
    resetFeatureFlagsForTesting();
}

}  // namespace
}  // namespace TL_UNITY_ID
}  // namespace tl
