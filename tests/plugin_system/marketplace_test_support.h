#pragma once
// Marketplaces served for real: bare repositories behind a git daemon on loopback (https
// addresses of the GitHub host and of "market.test" are rewritten to it by git's own URL
// rewriting) and a loopback HTTP server answering paths from a table the test fills.
#include <gtest/gtest.h>

#include <QAbstractHttpServer>
#include <QHash>
#include <QHttpServerRequest>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

#include "loopback_git_daemon.h"
#include "plugin_install_fixture.h"
#include "plugin_system/plugin_process_runner.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl::test::market {

/// The message of the TlError the call throws; empty when it throws none.
inline QString thrownText(const std::function<void()> &f) {
    try {
        f();
    } catch (const TlError &e) {
        return e.message();
    }
    return {};
}

/// A catalogue with plugins of the given names, each sourced from "./plugins/<name>".
inline Json catalogueJson(const QString &name, const QStringList &plugins = {}) {
    Json list = Json::array();
    for (const QString &p : plugins)
        list.push_back(Json{{"name", toStd(p)}, {"source", toStd("./plugins/" + p)}, {"version", "1.0.0"}});
    return Json{{"name", toStd(name)}, {"owner", Json{{"name", "acme"}}}, {"plugins", list}};
}

/// Answers each path from `routes` (404 for the rest) and remembers every request's headers.
class TableHttpServer : public QAbstractHttpServer {
public:
    struct Answer {
        int status = 200;
        QByteArray body;
    };
    QHash<QString, Answer> routes;
    QList<QPair<QString, QHash<QByteArray, QByteArray>>> requests;

protected:
    bool handleRequest(const QHttpServerRequest &request, QTcpSocket *socket) override {
        QHash<QByteArray, QByteArray> headers;
        for (const auto &[name, value] : request.headers()) headers.insert(name.toLower(), value);
        requests.append({request.url().path(), headers});
        const Answer answer = routes.value(request.url().path(), Answer{404, "not found"});
        socket->write("HTTP/1.1 " + QByteArray::number(answer.status) + " X\r\nConnection: close\r\nContent-Length: " +
                      QByteArray::number(answer.body.size()) + "\r\n\r\n" + answer.body);
        socket->flush();
        socket->disconnectFromHost();
        return true;
    }
    void missingHandler(const QHttpServerRequest &, QTcpSocket *) override {}
};

class MarketplaceServersTest : public PluginInstallFixture {
protected:
    void SetUp() override {
        PluginInstallFixture::SetUp();
        served = path("served");
        QDir().mkpath(served);
        ASSERT_TRUE(gitDaemon.start(served, {"https://github.com/", "https://market.test/"}));
        ASSERT_NE(http.listen(QHostAddress::LocalHost, 0), 0);
    }
    void TearDown() override {
        gitDaemon.stop();
        resetGitAvailabilityForTesting();
        PluginInstallFixture::TearDown();
    }

    QString httpUrl(const QString &pathPart) {
        return "http://127.0.0.1:" + QString::number(http.serverPorts().value(0)) + pathPart;
    }
    void serve(const QString &pathPart, const QByteArray &body, int status = 200) { http.routes[pathPart] = {status, body}; }

    /// Commits the files (relative path → bytes) on the working copy's current branch and
    /// pushes it to the bare repository "<served>/<repo>.git", creating both on first use.
    void pushToRepo(const QString &repo, const QList<QPair<QString, QByteArray>> &files, const QString &branch = "main") {
        const QString bare = served + "/" + repo + ".git";
        const QString work = bare + ".work";
        if (!QFileInfo::exists(work)) {
            run("git", {"init", "-q", "-b", "main", work});
            run("git", {"init", "-q", "--bare", "-b", "main", bare});
        }
        if (run("git", {"symbolic-ref", "--short", "HEAD"}, work) != branch) {
            const bool known = QProcess::execute("git", {"-C", work, "show-ref", "--verify", "--quiet", "refs/heads/" + branch}) == 0;
            run("git", known ? QStringList{"checkout", "-q", branch} : QStringList{"checkout", "-q", "-b", branch}, work);
        }
        for (const auto &[file, bytes] : files) writeFile(work + "/" + file, bytes);
        run("git", {"add", "-A"}, work);
        run("git", {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "change"}, work);
        run("git", {"push", "-q", bare, branch}, work);
    }
    /// A repository whose catalogue sits at the default place, with one folder per plugin.
    void pushMarketRepo(const QString &repo, const QString &name, const QStringList &plugins = {},
                        const QString &branch = "main") {
        QList<QPair<QString, QByteArray>> files{{".zazova-plugin/marketplace.json", jsonBytes(catalogueJson(name, plugins))}};
        for (const QString &p : plugins)
            files.append({"plugins/" + p + "/.zazova-plugin/plugin.json",
                          jsonBytes(Json{{"name", toStd(p)}, {"version", "1.0.0"}})});
        pushToRepo(repo, files, branch);
    }

    /// Entries of the marketplaces cache.
    QStringList cacheEntries() const {
        return QDir(plugins + "/marketplaces").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    }

    QString served;
    LoopbackGitDaemon gitDaemon;
    TableHttpServer http;
};

}  // namespace tl::test::market
