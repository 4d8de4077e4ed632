// A project's settings changed by another client of the same user (the hosted service's
// JavaScript client) reach the signed-in scope's project settings through the realtime watch,
// without any change made on this device.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "bootstrap/signed_in_scope.h"
#include "services/settings_sync/settings_layers.h"
#include "services/settings_sync/settings_store.h"
#include "services/settings_sync/table_watch_registry.h"
#include "services/settings_sync/user_settings_controller.h"
#include "services/settings_sync/user_settings_scope.h"
#include "services/supabase/current_user_id_cache.h"
#include "services/supabase/realtime_client.h"
#include "support/backend_suite.h"
#include "support/coro_test.h"
#include "support/peer_required.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Holds the script of the other client and the npm packages whose presence the test checks first.
QString peerDir() { return tl::test::sourceDir() + QStringLiteral("/tests/bootstrap/settings_peer"); }

// Plays the second client as a separate Node process, so what it writes can reach the objects
// under test only by way of the backend.
class ProjectSettingsWatchTest : public test::BackendSuite {
protected:
    // The root is a process-wide setting, so TearDown() takes it back before the temporary folder
    // is removed.
    void SetUp() override { FileToolsSandbox::setAppDataRootForTesting(appData.path()); }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    /// The other client writes the project layer of `projectId`; its JSON line.
    Json writeFromOtherClient(const QString &email, const QString &projectId, const Json &settings) {
        QProcess node;
        node.setWorkingDirectory(peerDir());
        // The script takes its arguments by position: backend URL, publishable key, email,
        // password, project id, layer name and the settings as JSON text. The password has to
        // equal the one used at sign-up.
        node.start(QStandardPaths::findExecutable(QStringLiteral("node")),
                   {peerDir() + QStringLiteral("/write_project_settings.mjs"), config.url, config.publishableKey, email,
                    QStringLiteral("pw-project-settings-1"), projectId, QStringLiteral("project"), fromStd(settings.dump())});
        // Polls through spinUntil instead of blocking on the process, so this process's event loop
        // keeps serving the realtime connection meanwhile. A process that fails to start also
        // counts as not running and shows up as a parse failure below.
        EXPECT_TRUE(spinUntil([&] { return node.state() == QProcess::NotRunning; }, 60000));
        const QByteArray out = node.readAllStandardOutput();
        // Only the last line is parsed, so earlier output does no harm. Trimming comes first,
        // because a trailing newline would make the last section empty.
        const auto parsed = parseJson(QString::fromUtf8(out).trimmed().section(u'\n', -1));
        EXPECT_TRUE(parsed) << out.toStdString() << node.readAllStandardError().toStdString();
        // After a parse failure the caller gets an empty object, whose missing "written" field
        // reads as false and ends the test there.
        return parsed.value_or(Json::object());
    }

    QTemporaryDir appData;
};

}  // namespace

TEST_F(ProjectSettingsWatchTest, AProjectsRulesChangedOnAnotherClientReachTheOpenProjectWithoutALocalChange) {
    // Checked before an account is created on the backend.
    if (QStandardPaths::findExecutable(QStringLiteral("node")).isEmpty() ||
        !QFileInfo::exists(peerDir() + QStringLiteral("/node_modules/@supabase/supabase-js")))
        TL_PEER_MISSING() << "node or the settings peer's npm packages (scripts/install-deps.sh) are missing";
    // The process id keeps test processes running at the same time from signing up with the same
    // address.
    const QString email = QStringLiteral("project-settings-%1@example.test").arg(QCoreApplication::applicationPid());
    BackendClient client(config, QString());
    const QString userId = runTask(client.signUp(email, QStringLiteral("pw-project-settings-1"))).user.id;

    // The application's set-up: the user's settings scope with its realtime watches, and the
    // signed-in scope reading the project layers from the backend.
    CurrentUserIdCache ids(&client);
    // The objects from the client down to the signed-in scope refer to ones declared earlier.
    // Being locals, they are destroyed in reverse, so keep this order.
    RealtimeTableWatchRegistry watches(client.realtime());
    UserSettingsScope settingsScope(UserSettingsScope::supabaseRepositories(client), &ids, &watches);
    ASSERT_TRUE(spinUntil([&] { return settingsScope.settings() != nullptr; }));
    InMemoryAiSettings aiSettings;
    SignedInScopeConfig scopeConfig;
    scopeConfig.client = &client;
    scopeConfig.userId = userId;
    scopeConfig.settings = &aiSettings;
    // The watch registry reaches the signed-in scope only through `settingsScope`; the project's
    // watch is later looked up in that same registry.
    scopeConfig.userSettings = &settingsScope;
    scopeConfig.settingsStore = std::make_shared<SupabaseSettingsStore>(client);
    SignedInScope scope(scopeConfig);

    ProjectSettingsHolder *project = scope.projectSettings(QStringLiteral("proj-watched"));
    ASSERT_TRUE(project);
    // The optional stays empty until the project's layers have been read. The empty allow list
    // then serves as the baseline: a rule seen later must have arrived after this point.
    ASSERT_TRUE(spinUntil([&] { return project->permissions().has_value(); }));
    EXPECT_TRUE(project->permissions()->allow.isEmpty());
    // The first save of the user's settings (the default features) has passed with its echo,
    // and the project's row watch has joined its channel.
    ASSERT_TRUE(spinUntil([&] {
        return !settingsScope.controller()->isDirty() && !settingsScope.controller()->isSuppressing();
    }, 10000)) << "the user's settings were never saved";
    // Key and channel name are rebuilt here the way the project's watch forms them: the channel
    // name of the row filter, an underscore, then the key. A change to either scheme makes the
    // wait below time out.
    const QString watchKey = QStringLiteral("projectSettings_proj-watched");
    const QString channel = RealtimeTableWatchRegistry::channelName(SettingsRowWatch{
                                QStringLiteral("project_settings"), QStringLiteral("*"), QStringLiteral("project_id"),
                                QStringLiteral("proj-watched")}) +
                            QLatin1Char('_') + watchKey;
    // Being registered locally isn't enough: a write made before the channel is joined could pass
    // unnoticed. The registry is asked first, so the channel is looked up only once the watch
    // exists.
    ASSERT_TRUE(spinUntil([&] {
        return watches.isWatching(watchKey) && client.realtime()->channel(channel)->state() == RealtimeChannelState::Joined;
    }, 10000)) << "the project's watch never joined " << channel.toStdString();

    // Counting starts after the first save has settled, since that save's own state changes would
    // otherwise spoil the zero expected at the end.
    int localChanges = 0;
    QObject::connect(&settingsScope, &UserSettingsScope::stateChanged, [&] { ++localChanges; });
    const Json written = writeFromOtherClient(
        email, QStringLiteral("proj-watched"), Json{{"permissions", {{"allow", {"Bash(make deploy)"}}}}});
    ASSERT_EQ(written.value("written", false), true) << written.dump();
    // The rule text "Bash(make deploy)" is expected to arrive parsed into the tool name and its
    // content.
    const PermissionRule deployRule{QStringLiteral("Bash"), QStringLiteral("make deploy")};

    // The optional is tested again at every poll before it is read, as the wait may look at it at
    // any moment of a reload.
    ASSERT_TRUE(spinUntil([&] { return project->permissions() && project->permissions()->allow.contains(deployRule); },
                          10000));
    ASSERT_TRUE(project->effective());
    EXPECT_EQ(localChanges, 0) << "the change came from the watch, not from a local settings change";
}
#endif

}  // namespace TL_UNITY_ID
