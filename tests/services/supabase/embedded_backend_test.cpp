// The real local backend and its data folder: one service per folder, a second one refused
// with its reason (and the application's start of it reporting that reason), keys readable
// beside a running service, and writes from many parallel clients that all land, also while
// another connection holds the database for a moment; a service that ends uncleanly is reported;
// the application's own service, ended under it, comes back at its address even past restarts
// that could not start, and is given up on when it keeps failing.
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <vector>

#include "services/supabase/backend_client.h"
#include "services/supabase/embedded_backend.h"
#include "services/supabase/query_builder.h"
#include "support/coro_test.h"
#include "support/test_helpers.h"
#include "utils/errors.h"
#include "utils/json.h"
#include "utils/log.h"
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

TEST(EmbeddedBackendRestart, ARestartThatCannotStartIsTriedAgainUntilTheLimits) {
    QTemporaryDir dir;
    // The program the application runs, made unrunnable and runnable again at will.
    const QString program = dir.filePath(QStringLiteral("backend.sh"));
    {
        QFile script(program);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nexec '" + kBackend.toUtf8() + "' \"$@\"\n");
    }
    const QFile::Permissions runnable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    const auto setRunnable = [&](bool on) { ASSERT_TRUE(QFile::setPermissions(program, on ? runnable : runnable & ~QFile::ExeOwner)); };
    ASSERT_NO_FATAL_FAILURE(setRunnable(true));

    // The ends and the log lines are watched here; the tests' own watch comes back however this ends.
    std::vector<ServiceEnd> ends;
    struct Restore {
        EmbeddedBackend::EndWatch watch;
        ~Restore() {
            setLogSink(nullptr);
            EmbeddedBackend::setEndWatch(std::move(watch));
        }
    } restore{EmbeddedBackend::setEndWatch([&](const ServiceEnd &end) { ends.push_back(end); })};
    EmbeddedBackend backend(program, dir.filePath(QStringLiteral("backend")));
    backend.setRestartWhenEnded(true);
    const BackendConfig config = runTask(backend.start());
    ends.clear();  // the key query's end
    const quint16 port = quint16(QUrl(config.url).port());
    const auto answers = [port] {
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), port);
        return socket.waitForConnected(500);
    };
    test::capturedLog().clear();
    setLogSink(test::captureLog);
    const auto logSays = [](const QString &text) { return !test::capturedLog().filter(text).isEmpty(); };
    const auto failedStarts = [&] {
        return std::count_if(ends.begin(), ends.end(), [](const ServiceEnd &e) { return e.unclean.startsWith(QStringLiteral("could not be started")); });
    };

    // Killed while its program cannot run: the restart fails to start, and the next one, once
    // the program runs again, brings the service back at its address.
    ASSERT_NO_FATAL_FAILURE(setRunnable(false));
    const qint64 first = backend.processId();
    ::kill(pid_t(first), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return !ends.empty(); }, 5000));
    test::spin(300);  // the first restart comes at once, and fails at once
    EXPECT_EQ(failedStarts(), 1);
    ASSERT_NO_FATAL_FAILURE(setRunnable(true));
    ASSERT_TRUE(spinUntil([&] { return logSays(QStringLiteral("is back at ") + config.url); }, 10000)) << "never tried again after a failed start";
    EXPECT_TRUE(answers());
    EXPECT_NE(backend.processId(), first);

    // Killed again and never runnable again: a few pauses later it is given up on (five
    // restarts within the window) and stays down.
    ASSERT_NO_FATAL_FAILURE(setRunnable(false));
    ::kill(pid_t(backend.processId()), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return logSays(QStringLiteral("it is not started again")); }, 15000)) << failedStarts();
    ASSERT_NO_FATAL_FAILURE(setRunnable(true));
    test::spin(5000);  // longer than the pause before another try would be
    EXPECT_EQ(failedStarts(), 4);
    EXPECT_FALSE(backend.isRunning());
    EXPECT_FALSE(answers());
    ASSERT_EQ(ends.size(), 6u);
    EXPECT_EQ(ends[0].unclean, QStringLiteral("crashed"));
    EXPECT_EQ(ends[2].unclean, QStringLiteral("crashed"));
    EXPECT_TRUE(ends[1].program.contains(QStringLiteral("--port %1").arg(port))) << ends[1].program.toStdString();
}
#endif

}  // namespace TL_UNITY_ID
