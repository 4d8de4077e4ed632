// Assembling a conversation's consolidator: none without a user, a memory service or a project
// id that can name a folder; the lock holder named after the device, else after the user.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "../support/coro_test.h"
#include "../support/qt_gtest_printers.h"
#include "memdir/application/memory_consolidator_builder.h"
#include "memdir/application/memory_providers.h"
#include "memdir/application/memory_service.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

QCoro::Task<QString> deviceIdAnswer(QString id) { co_return id; }
QCoro::Task<QString> deviceIdFailure() {
    throw StateError(QStringLiteral("no secure storage"));
    co_return QString();
}

}  // namespace

TEST(MemoryConsolidatorBuilder, NeedsAUserAServiceAndAPlainProjectId) {
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    MemoryProviders providers(QStringLiteral("u1"), MemoryProviders::DeviceIdSource());
    const std::shared_ptr<MemoryService> service = providers.service(QStringLiteral("p1"));

    MemoryConsolidatorContainer container;
    container.memoryService = [service](const QString &) { return service; };
    std::optional<QString> user = QStringLiteral("u1");
    container.currentUserId = [&user] { return user; };
    container.deviceId = [] { return deviceIdAnswer(QStringLiteral("abcdef0123456789abcdef0123456789")); };
    MemoryConsolidatorRequest request;
    request.projectId = QStringLiteral("p1");
    request.conversationId = QStringLiteral("c1");

    const auto built = test::runTask(buildMemoryConsolidator(container, request));
    ASSERT_TRUE(built);
    EXPECT_EQ(built->config().lockHolderId, QStringLiteral("app-abcdef0123456789abcdef0123456789"));
    EXPECT_EQ(built->config().memoryDir, FileToolsSandbox::projectMemoryPath("u1", "p1"));
    EXPECT_EQ(built->config().sessionsDir, FileToolsSandbox::projectSessionsPath("u1", "p1"));
    EXPECT_EQ(built->config().minHours, 24);
    EXPECT_EQ(built->config().minSessions, 5);
    EXPECT_EQ(built->config().currentConversationId, QStringLiteral("c1"));

    // The device id cannot be read: the holder is named after the user.
    container.deviceId = [] { return deviceIdFailure(); };
    EXPECT_EQ(test::runTask(deviceIdFor(container, QStringLiteral("u1"))), QStringLiteral("app-u1"));
    container.deviceId = [] { return deviceIdAnswer(QString()); };
    EXPECT_EQ(test::runTask(deviceIdFor(container, QStringLiteral("u1"))), QStringLiteral("app-u1"));

    // A project id from a synced row that would climb out of the user's folder.
    request.projectId = QStringLiteral("../../elsewhere");
    EXPECT_FALSE(test::runTask(buildMemoryConsolidator(container, request)));
    request.projectId = QStringLiteral("p1");
    user.reset();
    EXPECT_FALSE(test::runTask(buildMemoryConsolidator(container, request)));
    user = QStringLiteral("u1");
    container.memoryService = [](const QString &) { return std::shared_ptr<MemoryService>(); };
    EXPECT_FALSE(test::runTask(buildMemoryConsolidator(container, request)));
    FileToolsSandbox::setAppDataRootForTesting(QString());
}

}  // namespace TL_UNITY_ID
