// The real local backend and its data folder: one service per folder, a second one refused
// with its reason (and the application's start of it reporting that reason), keys readable
// beside a running service, and writes from many parallel clients that all land, also while
// another connection holds the database for a moment; a service that ends uncleanly is reported.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <SQLiteCpp/SQLiteCpp.h>

#include <csignal>
#include <map>
#include <vector>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "services/supabase/query_builder.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

const QString kBackend = tl::test::backendExe();

struct Finished {
    int exitCode = -1;
    QString standardOutput;
    QString standardError;
};

Finished runBackend(const QStringList &args) {
    QProcess p;
    p.start(kBackend, args);
    p.waitForFinished(15000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, QString::fromUtf8(p.readAllStandardOutput()),
            QString::fromUtf8(p.readAllStandardError())};
}

}  // namespace

TEST(EmbeddedBackendFolder, ASecondServiceOnAFolderInUseIsRefusedWithItsReason) {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("backend"));
    auto first = std::make_unique<EmbeddedBackend>(kBackend, data);
    const BackendConfig config = runTask(first->start());
    const QString inUse = QStringLiteral("the data folder %1 is in use by another tolvane-backend (process %2)")
                              .arg(data)
                              .arg(first->processId());

    const Finished second = runBackend({QStringLiteral("--data-dir"), data, QStringLiteral("--port"), QStringLiteral("0")});
    EXPECT_NE(second.exitCode, 0);
    EXPECT_TRUE(second.standardError.contains(inUse)) << second.standardError.toStdString();
    EXPECT_TRUE(second.standardOutput.isEmpty()) << "a refused service never reports itself ready";

    // The keys stay readable beside the running service.
    const Finished keys = runBackend({QStringLiteral("--data-dir"), data, QStringLiteral("--print-keys")});
    EXPECT_EQ(keys.exitCode, 0) << keys.standardError.toStdString();
    const auto keyJson = parseJson(keys.standardOutput.toUtf8());
    ASSERT_TRUE(keyJson);
    EXPECT_EQ(jsonString(*keyJson, "publishable_key"), config.publishableKey);

    // The application's start of the service reports why it did not start.
    EmbeddedBackend again(kBackend, data);
    try {
        runTask(again.start());
        FAIL() << "a second service on the folder must not start";
    } catch (const StateError &e) {
        EXPECT_TRUE(QString::fromUtf8(e.what()).contains(inUse)) << e.what();
    }

    // A service that died without cleaning up leaves the folder free for the next one, and its
    // end is reported as unclean (the tests' watch fails a test on that; here it is expected).
    std::vector<ServiceEnd> ends;
    const EmbeddedBackend::EndWatch testsWatch = EmbeddedBackend::setEndWatch([&](const ServiceEnd &end) { ends.push_back(end); });
    ::kill(pid_t(first->processId()), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !first->isRunning(); }, 5000));
    first.reset();
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].unclean, QStringLiteral("crashed"));
    EXPECT_TRUE(ends[0].program.contains(QStringLiteral("--port 0"))) << ends[0].program.toStdString();
    EmbeddedBackend::setEndWatch(testsWatch);

    EmbeddedBackend next(kBackend, data);
    EXPECT_EQ(runTask(next.start()).publishableKey, config.publishableKey);
}

TEST(EmbeddedBackendWrites, ParallelClientsAllLandWhileAnotherConnectionHoldsTheDatabase) {
    QTemporaryDir dir;
    const QString data = dir.filePath(QStringLiteral("backend"));
    EmbeddedBackend backend(kBackend, data);
    const BackendConfig config = runTask(backend.start());
    BackendClient client(config, dir.filePath(QStringLiteral("session.json")));
    const QString token = runTask(client.signUp(QStringLiteral("writer@example.test"), QStringLiteral("pw-writer-1"))).accessToken;

    // Another connection (a maintenance tool, say) holds the write lock for a second while the
    // writes arrive: they wait for it instead of failing.
    SQLite::Database outside((data + QStringLiteral("/backend.db")).toStdString(), SQLite::OPEN_READWRITE);
    outside.setBusyTimeout(10000);
    outside.exec("BEGIN IMMEDIATE");
    QTimer::singleShot(1000, [&outside] { outside.exec("COMMIT"); });

    constexpr int kWrites = 300;
    std::vector<std::unique_ptr<QNetworkAccessManager>> connections;  // six connections each
    for (int i = 0; i < 4; ++i) connections.push_back(std::make_unique<QNetworkAccessManager>());
    std::map<int, int> statuses;
    int finished = 0;
    for (int i = 0; i < kWrites; ++i) {
        QNetworkRequest request(QUrl(config.url + QStringLiteral("/rest/v1/analytics_events")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        request.setRawHeader("apikey", config.publishableKey.toUtf8());
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        QNetworkReply *reply = connections[i % connections.size()]->post(request, QByteArray(R"({"event_name":"write-)") +
                                                                                        QByteArray::number(i) + R"("})");
        QObject::connect(reply, &QNetworkReply::finished, reply, [&, reply] {
            ++statuses[reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()];
            ++finished;
            reply->deleteLater();
        });
    }
    ASSERT_TRUE(spinUntil([&] { return finished == kWrites; }, 60000)) << finished << " of " << kWrites;
    EXPECT_EQ(statuses, (std::map<int, int>{{201, kWrites}}));

    QueryBuilder query = client.from(QStringLiteral("analytics_events"));
    query.select(QStringLiteral("id"));
    const Json rows = runTask(query.execute());
    EXPECT_EQ(rows.size(), size_t(kWrites));
}
#endif

}  // namespace TL_UNITY_ID
