// The user's hooks reach the open conversations through the signed-in scope: a conversation set
// up before the settings document arrived gets them with the first document, and a hooks edit
// that arrives later (made on another device) replaces them.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorosignal.h>

#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "bootstrap/user_settings_ai_source.h"
#include "services/api/model_catalog_repository.h"
#include "services/settings_sync/settings_fakes.h"
#include "services/settings_sync/user_settings_scope.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/hooks/hook_registry.h"
#include "utils/hooks/hooks_config_snapshot.h"
#include "utils/hooks/hooks_outside_loop.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

/// A settings repository whose first load waits until the test opens the gate.
class GatedSettingsRepository : public test::MemorySettingsRepository {
public:
    bool open = false;
    QCoro::Task<UserSettings> load() override {
        while (!open) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(10);
            co_await qCoro(&tick, &QTimer::timeout);
        }
        co_return UserSettings(stored);  // a copy: co_return of a member moves it out
    }
};

HooksSettings stopHook(const char *command) {
    return hooksSettingsFromJson(Json::parse(std::string(R"({"Stop":[{"hooks":[{"type":"command","command":")") + command +
                                             R"("}]}]})"));
}

QString stopCommandOf(const QString &conversationId) {
    const HookEventBundle bundle = globalHookRegistry().bundleFor(HookEvent::stop, conversationId);
    if (bundle.user.empty()) return {};
    const auto *command = dynamic_cast<const CommandHookConfig *>(bundle.user.front().get());
    return command ? command->command : QStringLiteral("(not a command hook)");
}

}  // namespace

TEST(HooksSettingsFollowing, EarlyConversationsGetTheUsersHooksAndLaterEditsReachThem) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    auto repo = std::make_shared<GatedSettingsRepository>();
    repo->stored.setHooks(stopHook("echo first"));
    UserSettingsTimings timings;
    timings.saveDebounce = std::chrono::milliseconds(10);
    UserSettingsScope userSettings([repo] { return repo; }, nullptr, nullptr, {}, {}, timings);
    UserSettingsAiSource settings([&userSettings] { return userSettings.controller(); });
    SignedInScopeConfig config;
    config.userId = QStringLiteral("user-hooks");
    config.settings = &settings;
    config.userSettings = &userSettings;
    config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{});
    config.projectRootFor = [&appData](const QString &) { return appData.path(); };
    SignedInScope scope(config);
    scope.start();

    // Set up while the document is still loading: no hooks yet.
    runTask(scope.setupConversation(QStringLiteral("early"), QStringLiteral("startup")));
    EXPECT_EQ(stopCommandOf(QStringLiteral("early")), QString());

    repo->open = true;
    ASSERT_TRUE(test::spinUntil([&] { return stopCommandOf(QStringLiteral("early")) == QStringLiteral("echo first"); }))
        << "the first document serves the conversation set up before it";

    // Another device changes the hooks (once this device's own repairs of the document are
    // saved); the document comes in again.
    ASSERT_TRUE(test::spinUntil([&] { return !userSettings.controller()->isDirty(); }));
    repo->stored.setHooks(stopHook("echo second"));
    runTask(userSettings.controller()->loadFromServer(QStringLiteral("realtime")));
    EXPECT_TRUE(test::spinUntil([&] { return stopCommandOf(QStringLiteral("early")) == QStringLiteral("echo second"); }))
        << stopCommandOf(QStringLiteral("early")).toStdString();

    runTask(scope.dispose());
    // Setting up a conversation leaves process-wide hook state behind: none of it may reach
    // the tests after this one.
    globalHookRegistry().resetForTesting();
    resetHooksConfigSnapshotsForTesting();
    resetOutsideLoopStateForTesting();
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

TEST(HooksSettingsFollowing, AConversationOpenedAgainIsSetUpAsResumedAndOneJustCreatedIsNotSetUpTwice) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    // Each session start writes a file of its own: the two hooks may run at once, and two
    // shells appending a record and then its newline to one file can interleave.
    const QString starts = appData.filePath(QStringLiteral("session-starts"));
    ASSERT_TRUE(QDir().mkpath(starts));
    auto repo = std::make_shared<GatedSettingsRepository>();
    repo->open = true;
    Json hooks = Json::parse(R"({"Stop":[{"hooks":[{"type":"command","command":"echo first"}]}]})");
    hooks["SessionStart"] = Json::parse(R"([{"hooks":[{"type":"command"}]}])");
    hooks["SessionStart"][0]["hooks"][0]["command"] = toStd("cat > \"$(mktemp '" + starts + "/start-XXXXXX')\"");
    repo->stored.setHooks(hooksSettingsFromJson(hooks));
    UserSettingsScope userSettings([repo] { return repo; }, nullptr, nullptr);
    UserSettingsAiSource settings([&userSettings] { return userSettings.controller(); });
    SignedInScopeConfig config;
    config.userId = QStringLiteral("user-resume");
    config.settings = &settings;
    config.userSettings = &userSettings;
    config.catalogue = std::make_shared<FixedCatalogSource>(std::vector<AiModel>{});
    config.projectRootFor = [&appData](const QString &) { return appData.path(); };
    SignedInScope scope(config);
    scope.start();
    ASSERT_TRUE(test::spinUntil([&] { return userSettings.controller() && userSettings.controller()->settings(); }));

    runTask(scope.setupConversation(QStringLiteral("fresh"), QStringLiteral("startup")));
    runTask(scope.resumeConversation(QStringLiteral("fresh")));  // the window shows the conversation just created
    runTask(scope.resumeConversation(QStringLiteral("reopened")));
    const auto lines = [&] {
        QStringList records;
        for (const QFileInfo &file : QDir(starts).entryInfoList(QDir::Files)) {
            QFile f(file.filePath());
            if (f.open(QIODevice::ReadOnly) && f.size() > 0) records << QString::fromUtf8(f.readAll());
        }
        return records;
    };
    // Hooks run through a shell; under the sanitizers a start can take seconds.
    ASSERT_TRUE(test::spinUntil([&] { return lines().size() == 2; }, 30000)) << lines().join('\n').toStdString();
    test::spin(300);
    ASSERT_EQ(lines().size(), 2) << lines().join('\n').toStdString();
    const QStringList started = lines();
    const QString fresh = started.filter(QStringLiteral("\"fresh\"")).value(0);
    const QString reopened = started.filter(QStringLiteral("\"reopened\"")).value(0);
    EXPECT_TRUE(fresh.contains(QStringLiteral("\"startup\""))) << fresh.toStdString();
    EXPECT_TRUE(reopened.contains(QStringLiteral("\"resume\""))) << reopened.toStdString();
    EXPECT_EQ(stopCommandOf(QStringLiteral("reopened")), QStringLiteral("echo first"));
    // The document's own repairs are saved meanwhile; the conversations keep the user's hooks.
    ASSERT_TRUE(test::spinUntil([&] { return !userSettings.controller()->isDirty(); }));
    EXPECT_EQ(stopCommandOf(QStringLiteral("reopened")), QStringLiteral("echo first"));

    runTask(scope.dispose());
    globalHookRegistry().resetForTesting();
    resetHooksConfigSnapshotsForTesting();
    resetOutsideLoopStateForTesting();
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
