/*
 * Runs PluginInstallTool on JSON input and checks the returned data, the result card and what the
 * plugin store then holds. The tool asks callbacks for the user and the active project and calls a
 * third one to enable the plugin, so a test can choose the first two answers and record or fail
 * the last step. Sources are folders or zip archives with a SKILL.md, written by the fixture under
 * its own temporary paths. Failures are expected as data with "ok" false and an error text, so the
 * tests read the result instead of catching exceptions.
 */
#include <gtest/gtest.h>

#include "plugin_system/plugin_directories.h"
#include "tools/install_plugin_tool.h"
#include "plugin_system/plugin_install_fixture.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

class InstallPluginToolTest : public PluginInstallFixture {
protected:
    // std::nullopt stands for nobody signed in or no active project. Both values are copied into
    // the callbacks, but the enable callback holds this, so the tool must not run after the
    // fixture is gone.
    std::shared_ptr<PluginInstallTool> tool(std::optional<QString> user = QString("u1"),
                                            std::optional<QString> project = QString("/projects/p1")) {
        return std::make_shared<PluginInstallTool>(
            [user] { return user; }, [project] { return project; },
            [this](QString id, PluginScope scope) -> QCoro::Task<void> {
                // Recorded before the throw, so a failed enable step still leaves an entry in the
                // list.
                installed.append({id, scope});
                if (failCallback) throw StateError("settings unavailable");
                co_return;
            });
    }
    Json call(const std::shared_ptr<PluginInstallTool> &t, const Json &input) { return runTask(t->execute(input)).data; }
    // Makes the smallest folder the tool accepts as a plugin: one SKILL.md whose front matter
    // carries the name. The plugin id then becomes that name with "@local".
    QString skillFolder(const QString &name) {
        writeFile(path("dl/" + name + "/SKILL.md"), "---\nname: " + name.toUtf8() + "\n---\nbody\n");
        return path("dl/" + name);
    }

    QList<QPair<QString, PluginScope>> installed;
    // Read on each enable call, so a test can switch it on after the tool has been made.
    bool failCallback = false;
};

}  // namespace

TEST_F(InstallPluginToolTest, InstallsEnablesAndReports) {
    const auto t = tool();
    // The spaces around the path check that it is trimmed before use.
    const Json ok = call(t, Json{{"path", toStd("  " + skillFolder("pdf-tools") + "  ")}});
    EXPECT_EQ(ok.dump(), R"({"ok":true,"name":"pdf-tools","pluginId":"pdf-tools@local"})");
    ASSERT_EQ(installed.size(), 1);
    EXPECT_EQ(installed.at(0), qMakePair(QString("pdf-tools@local"), PluginScope::user));
    EXPECT_EQ(t->buildToolResultCard(ok, false)->summary, "Installed pdf-tools");
    EXPECT_FALSE(t->buildToolResultCard(ok, false)->isError);
    // Without a "name" in the data the card falls back to a general word.
    EXPECT_EQ(t->buildToolResultCard(Json{{"ok", true}}, false)->summary, "Installed plugin");

    // Scopes: project and local take the active project's folder; anything else is user.
    call(t, Json{{"path", toStd(skillFolder("proj-skill"))}, {"scope", "project"}});
    EXPECT_EQ(store().installationsOf("proj-skill@local").at(0).projectPath, "/projects/p1");
    // "global" is not one of the schema's scopes; it installs for the user and stores no project
    // path.
    call(t, Json{{"path", toStd(skillFolder("odd-skill"))}, {"scope", "global"}});
    EXPECT_EQ(store().installationsOf("odd-skill@local").at(0).scope, PluginScope::user);
    EXPECT_FALSE(store().installationsOf("odd-skill@local").at(0).projectPath);
    // Without an active project the local scope is kept and just the project path stays empty.
    const auto noProject = tool(QString("u1"), std::nullopt);
    call(noProject, Json{{"path", toStd(skillFolder("loc-skill"))}, {"scope", "local"}});
    EXPECT_EQ(store().installationsOf("loc-skill@local").at(0).scope, PluginScope::local);
    EXPECT_FALSE(store().installationsOf("loc-skill@local").at(0).projectPath);

    // Archives by extension, whatever its case.
    writeFile(path("z/up/SKILL.md"), "---\nname: upper\n---\n");
    // Folder "up", archive "UP" and front matter "upper" all differ, so the id below shows that
    // the name comes from the front matter.
    zipFolder(path("z"), path("UP.ZIP"));
    EXPECT_EQ(call(t, Json{{"path", toStd(path("UP.ZIP"))}})["pluginId"], "upper@local");
}

TEST_F(InstallPluginToolTest, FailuresAreResultsNotExceptions) {
    const auto t = tool();
    // A missing field, a blank string and a number all give the same message: the value must be a
    // string with something left after trimming.
    const struct { Json input; std::string error; } cases[] = {
        {Json::object(), R"(Missing required field "path")"},
        {Json{{"path", "   "}}, R"(Missing required field "path")"},
        {Json{{"path", 5}}, R"(Missing required field "path")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.input.dump());
        const Json data = call(t, c.input);
        EXPECT_EQ(data["ok"], false);
        EXPECT_EQ(data["error"], c.error);
    }
    // "/x" is not created here, yet the answer is about signing in, so the user is checked before
    // the source. An empty user id counts as signed out, like none.
    EXPECT_EQ(call(tool(std::nullopt), Json{{"path", "/x"}})["error"], "Not signed in — cannot install plugins");
    EXPECT_EQ(call(tool(QString("")), Json{{"path", "/x"}})["error"], "Not signed in — cannot install plugins");

    // A folder named like an archive is read as one, and fails.
    QDir().mkpath(path("folder.zip"));
    const Json notZip = call(t, Json{{"path", toStd(path("folder.zip"))}});
    // Just the prefix is compared, as the rest is the archive reader's own wording.
    EXPECT_TRUE(QString::fromStdString(notZip["error"].get<std::string>()).startsWith("Plugin install failed: "));
    EXPECT_EQ(t->buildToolResultCard(notZip, false)->summary, "Install failed");
    EXPECT_TRUE(t->buildToolResultCard(notZip, false)->isError);

    EXPECT_EQ(call(t, Json{{"path", toStd(path("nowhere"))}})["error"],
              toStd("Plugin install failed: Source directory not found: " + path("nowhere")));

    // The enable step failing reports a failed install, though the plugin stays installed.
    failCallback = true;
    EXPECT_EQ(call(t, Json{{"path", toStd(skillFolder("half"))}})["error"], "Plugin install failed: settings unavailable");
    EXPECT_EQ(store().installationsOf("half@local").size(), 1);
    EXPECT_TRUE(installed.size() >= 1);
}

TEST_F(InstallPluginToolTest, DescribesItself) {
    const auto t = tool();
    EXPECT_EQ(t->name(), "install_plugin");
    EXPECT_EQ(t->userFacingName(Json::object()), "Install plugin");
    // The message shows the last part of the path, and an empty text when there is no path yet.
    EXPECT_EQ(t->renderToolUseMessage(Json{{"path", "/home/u/Downloads/my-skill"}}, false), "my-skill");
    EXPECT_EQ(t->renderToolUseMessage(Json::object(), false), "");
    const Json schema = t->parametersSchema();
    EXPECT_EQ(schema["required"].dump(), R"(["path"])");
    EXPECT_EQ(schema["additionalProperties"], false);
    EXPECT_EQ(schema["properties"]["scope"]["enum"].dump(), R"(["user","project","local"])");
}

}  // namespace TL_UNITY_ID
