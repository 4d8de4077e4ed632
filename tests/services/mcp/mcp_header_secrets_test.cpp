// Header values of remote MCP servers kept out of the configuration files: an old file with
// tokens in the clear is rewritten with references when it is read (the user's and the local
// scope; a project's shared file stays as written), the values sit in an owner-only file when
// no secure storage answers, and a server configured by reference receives the real value.
#include "services/mcp/mcp_header_secrets.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "services/api/custom_model_key_store.h"
#include "services/mcp/mcp_config_loader.h"
#include "services/mcp/mcp_providers.h"
#include "support/coro_test.h"
#include "support/loopback_http.h"
#include "support/qt_gtest_printers.h"
#include "utils/file_tools_sandbox.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::runTask;
using tl::test::spinUntil;

namespace {

/// A loopback HTTP endpoint that records the request headers it is sent and answers 500.
class HeaderRecorder : public QObject {
public:
    HeaderRecorder() {
        server.listen(QHostAddress::LocalHost);
        QObject::connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = server.nextPendingConnection()) {
                tl::test::readHttpRequests(socket, [this, socket](const tl::test::HttpWireMessage &request) {
                    QMap<QString, QString> headers;
                    for (const auto &[name, value] : request.headers)
                        headers.insert(QString::fromUtf8(name).toLower(), QString::fromUtf8(value));
                    requests << headers;
                    socket->write("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    socket->disconnectFromHost();
                });
            }
        });
    }
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/mcp").arg(server.serverPort()); }
    QTcpServer server;
    QList<QMap<QString, QString>> requests;
};

QString readText(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeText(const QString &path, const QString &text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
}

class McpHeaderSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        FileToolsSandbox::setAppDataRootForTesting(root.path());
        userFile = FileToolsSandbox::mcpConfigPath(userId);
        localFile = McpConfigLoader::localConfigPath(userId, projectId);
        projectFile = McpConfigLoader::projectConfigPath(userId, projectId);
        for (const QString &path : {userFile, localFile}) ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    }
    void TearDown() override { FileToolsSandbox::setAppDataRootForTesting(QString()); }

    static QString entry(const QString &url, const QString &headers) {
        return QStringLiteral(R"({"type": "http", "url": "%1", "headers": %2})").arg(url, headers);
    }
    std::unique_ptr<McpProviders> providers() {
        McpProviders::Options options;
        options.userId = [this] { return userId; };
        options.projectId = [this] { return projectId; };
        options.manager.headerSecrets = secrets;
        return std::make_unique<McpProviders>(std::move(options));
    }

    QTemporaryDir root;
    const QString userId = QStringLiteral("u1");
    const QString projectId = QStringLiteral("p1");
    QString userFile, localFile, projectFile;
    std::shared_ptr<McpHeaderSecrets> secrets = std::make_shared<McpHeaderSecrets>(root.filePath(QStringLiteral("header_secrets.json")));
};

TEST_F(McpHeaderSecretsTest, StoredValuesComeBackAndAMissingOneDropsItsHeader) {
    const McpStringMap stored = runTask(secrets->store({{QStringLiteral("Authorization"), QStringLiteral("Bearer a:b")},
                                                        {QStringLiteral("X-Empty"), QString()}}));
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_TRUE(McpHeaderSecrets::isReference(stored[0].second));
    EXPECT_EQ(stored[1].second, QString());  // nothing to keep secret
    EXPECT_EQ(runTask(secrets->store(stored)), stored);  // references are not stored again
    // No secure storage here: the values are in a file only the owner may read.
    const QFile::Permissions perms = QFile::permissions(root.filePath(QStringLiteral("header_secrets.json")));
    EXPECT_EQ(perms & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());

    McpStringMap withGone = stored;
    withGone.emplace_back(QStringLiteral("X-Gone"), QStringLiteral("mcp-header-secret:nothing-stored"));
    EXPECT_EQ(runTask(secrets->resolve(withGone, QStringLiteral("docs"))),
              (McpStringMap{{QStringLiteral("Authorization"), QStringLiteral("Bearer a:b")}, {QStringLiteral("X-Empty"), QString()}}));
}

TEST_F(McpHeaderSecretsTest, AnOldFileIsMigratedOnLoadAndTheServerStillGetsItsToken) {
    HeaderRecorder endpoint;
    writeText(userFile, QStringLiteral(R"({"mcpServers": {"docs": %1}, "note": "kept"})")
                            .arg(entry(endpoint.url(), QStringLiteral(R"({"Authorization": "Bearer old-token"})"))));
    writeText(localFile, QStringLiteral(R"({"mcpServers": {"mine": %1}})")
                             .arg(entry(QStringLiteral("http://127.0.0.1:9/x"), QStringLiteral(R"({"X-Key": "k-1"})"))));
    ASSERT_TRUE(QDir().mkpath(QFileInfo(projectFile).absolutePath()));
    const QString projectText = QStringLiteral(R"({"mcpServers": {"shared": %1}})")
                                    .arg(entry(QStringLiteral("http://127.0.0.1:9/s"), QStringLiteral(R"({"X-Team": "red"})")));
    writeText(projectFile, projectText);

    auto first = providers();
    first->start();
    ASSERT_TRUE(spinUntil([&] { return readText(userFile).contains(QStringLiteral("mcp-header-secret:")); }, 10000));
    ASSERT_TRUE(spinUntil([&] { return readText(localFile).contains(QStringLiteral("mcp-header-secret:")); }, 10000));
    EXPECT_FALSE(readText(userFile).contains(QStringLiteral("old-token")));
    EXPECT_FALSE(readText(localFile).contains(QStringLiteral("k-1")));
    EXPECT_TRUE(readText(userFile).contains(QStringLiteral("\"note\"")));  // the rest of the file stays
    EXPECT_EQ(readText(projectFile), projectText);  // the project's own file
    // The configuration now names references, and the migration does not run again.
    ASSERT_TRUE(spinUntil([&] {
        const McpServerConfig *docs = first->config() ? findServer(first->config()->servers, QStringLiteral("docs")) : nullptr;
        return docs && McpHeaderSecrets::isReference(docs->headers.at(0).second);
    }, 10000));
    EXPECT_FALSE(runTask(secrets->migrate(first->loader())));
    runTask(first->dispose());

    // Started again from the rewritten file, the server is sent the token itself.
    endpoint.requests.clear();
    auto second = providers();
    second->start();
    ASSERT_TRUE(spinUntil([&] { return !endpoint.requests.isEmpty(); }, 10000));
    for (const auto &headers : endpoint.requests) EXPECT_EQ(headers.value(QStringLiteral("authorization")), "Bearer old-token");
    runTask(second->dispose());
}

}  // namespace

}  // namespace TL_UNITY_ID
