#include <gtest/gtest.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QScopeGuard>
#include <QTcpSocket>

#include "prompts/personas/prompt_attachments.h"
#include "services/work_environment/work_environment_manager.h"
#include "support/coro_test.h"
#include "support/loopback_server.h"
#include "support/peer_required.h"
#include "tool_registry.h"
#include "tools/bash_tool.h"
#include "utils/file_tools_sandbox.h"
#include "utils/json.h"
#include "utils/shell/shell_test_support.h"
#include <QUuid>
#include "work_environment_fixture.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;
using namespace std::chrono_literals;

namespace {


bool anyProcessMatches(const QString &pattern) {
    QProcess pgrep;
    pgrep.start("pgrep", {"-f", pattern});
    pgrep.waitForFinished(5000);
    return pgrep.exitCode() == 0;
}

// A work environment root, the loopback sources and a record of every status the manager shows.
class WorkEnvironmentDeployment : public ::testing::Test {
protected:
    void SetUp() override {
        sources = WorkEnvironmentSourceSettings::defaults();
        for (auto it = sources.hosts.begin(); it != sources.hosts.end(); ++it) it.value() = server.base() + "/" + it.key();
        sources.hosts["pypi"] = "http://127.0.0.1:1";  // nothing listens: ranked last
        sources.hosts["npm"] = "http://127.0.0.1:1";
        server.set("/conda/conda-forge/noarch/repodata.json.zst", {200, "{}"});
    }
    std::unique_ptr<WorkEnvironmentManager> manager(const QString &root) {
        WorkEnvironmentManager::Options options;
        options.root = root;
        options.sources = sources;
        auto m = std::make_unique<WorkEnvironmentManager>(options);
        QObject::connect(m.get(), &WorkEnvironmentManager::changed, m.get(), [this, raw = m.get()] {
            if (statuses.isEmpty() || statuses.back() != raw->status()) statuses << raw->status();
        });
        return m;
    }
    void placeMicromamba(const QString &root) {
        writeFile(root + "/bin/micromamba", standInMicromamba());
        makeExecutable(root + "/bin/micromamba");
    }

    RouteServer server;
    WorkEnvironmentSourceSettings sources;
    QTemporaryDir dir;
    QStringList statuses;
};

}  // namespace

// The whole deployment against loopback sources: a corrupt micromamba download gives way to the
// next source, the stand-in tools land in the conda prefix, a real virtual environment gets
// its packages from the loopback index through real pip, real npm installs from a real
// registry, the LibreOffice bundle is unpacked, and the inventory records what runs. Then the
// agent's Bash tool sees the environment, and a second deployment only repairs.
TEST_F(WorkEnvironmentDeployment, DeploysFromLoopbackSourcesAndTheShellsUseIt) {
    NpmRegistry npm;
    if (!npm.start(dir.filePath("registry"))) TL_PEER_MISSING() << "verdaccio is not installed (scripts/install-deps.sh)";
    sources.hosts["npmmirror"] = npm.url.chopped(1);

    const QByteArray micromamba = tarBz2With("bin/micromamba", standInMicromamba());
    const QByteArray office = libreOfficeBundle();
    sources.sha256["micromamba-linux-64"] = sha256Of(micromamba);
    sources.sha256["libreoffice-linux-64"] = sha256Of(office);
    const QString mambaPath = "/conda-forge/linux-64/micromamba-2.3.3-0.tar.bz2";
    server.set("/conda" + mambaPath, {200, micromamba + "tampered"});
    server.set("/tuna/anaconda/cloud" + mambaPath, {200, micromamba, 30});
    const QString officePath = "/libreoffice/stable/26.2.6/deb/x86_64/LibreOffice_26.2.6_Linux_x86-64_deb.tar.gz";
    server.set("/libreoffice" + officePath, {200, office});
    writePythonIndex(dir.filePath("index"));
    server.set("/pypi-tuna/simple/pip/", {200, "<html></html>"});
    server.serveFolder("/pypi-tuna/simple/", dir.filePath("index"));

    const QString root = dir.filePath("we");
    auto m = manager(root);
    runTask(m->deploy(), 300s);
    ASSERT_EQ(m->status(), "已部署") << m->error().value_or("").toStdString() << "\n" << m->logLines().join('\n').toStdString();
    EXPECT_TRUE(m->enabled());
    EXPECT_EQ(m->progress(), 1.0);
    EXPECT_TRUE(m->completedAt().has_value());
    const QStringList steps = {"准备工作环境", "下载私有环境安装器", "安装 Python、Node 和常用命令", "准备 Python 文档与数据依赖",
                               "准备 Node 文档与图像依赖", "准备 LibreOffice 文档转换", "验证并记录环境"};
    QStringList logged;
    for (const QString &line : m->logLines())
        if (steps.contains(line)) logged << line;
    EXPECT_EQ(logged, steps);
    EXPECT_TRUE(statuses.contains("准备工作环境")) << statuses.join(',').toStdString();
    EXPECT_EQ(statuses.back(), "已部署");
    const QString log = m->logLines().join('\n');
    EXPECT_TRUE(log.contains("下载校验失败：micromamba-2.3.3-linux-64.tar.bz2")) << log.toStdString();
    EXPECT_TRUE(log.contains("micromamba-official 下载失败，尝试下一个：")) << log.toStdString();
    EXPECT_TRUE(log.contains("pypi 源测速：pypi-official 不可用，pypi-tuna ")) << log.toStdString();
    EXPECT_TRUE(log.contains("→ 优先 pypi-tuna")) << log.toStdString();
    EXPECT_FALSE(QFileInfo::exists(root + "/downloads/micromamba-2.3.3-linux-64.tar.bz2.part"));
    // (Each version probe has 12 s; a loaded machine may let a slow one drop out, so only the
    // components the stand-ins and real tools of each step provide are checked.)
    for (const auto &c : m->components())
        if (QStringList({"python", "node", "npm", "jq", "pwsh", "soffice", "7z"}).contains(c.spec.key)) {
            EXPECT_EQ(c.state, WorkEnvironmentComponentState::ready) << c.spec.key.toStdString();
        }

    const auto inventory = parseJson(readBytes(root + "/inventory.json"));
    ASSERT_TRUE(inventory.has_value());
    const Json &commands = (*inventory)["commands"];
    EXPECT_EQ(commands["python"], (root + "/python/bin/python").toStdString());
    EXPECT_EQ(commands["node"], (root + "/tools/bin/node").toStdString());
    EXPECT_EQ(commands["soffice"], (root + "/libreoffice/program/soffice").toStdString());
    EXPECT_EQ(commands["jq"], (root + "/bin/jq").toStdString());
    EXPECT_TRUE((*inventory)["python"]["packages"].is_array());
    EXPECT_TRUE((*inventory)["npm"]["dependencies"].contains("sharp"));
    EXPECT_EQ(m->versionOf("soffice").value_or(""), "LibreOffice 26.2.6");

    // The agent's Bash tool: the prelude puts the environment first.
    WorkEnvironmentManager::installSeams(*m);
    QTemporaryDir appData;
    FileToolsSandbox::setAppDataRootForTesting(appData.path());
    {
        ShellTempScope temp;
        ToolRegistry registry;
        BashToolOptions options;
        options.sessionId = "sess-we";
        const QString project = dir.path();
        registry.registerTool(std::make_shared<BashTool>([project] { return std::optional<QString>(project); },
                                                         [] { return QStringLiteral("user-1"); }, options));
        DispatchOptions dispatch;
        dispatch.toolUseId = "call-1";
        const Json envelope = runTask(registry.dispatch(R"({"command":"command -v python node"})", "Bash", dispatch), 30s).data;
        ASSERT_TRUE(envelope.value("ok", false)) << envelope.dump();
        EXPECT_EQ(fromStd(envelope["data"]["stdout"].get<std::string>()),
                  root + "/python/bin/python\n" + root + "/tools/bin/node\n");
    }
    // The command started an inventory refresh in the background: it ends before the manager goes.
    runTask(m->refreshInventory(), 60s);
    EnvSnapshot snapshot;
    snapshot.workEnvironment = m->attachmentText();
    const auto attachment = buildWorkEnvironment(snapshot);
    ASSERT_TRUE(attachment.has_value());
    ASSERT_NE(attachment->as<TextAttachment>(), nullptr);
    EXPECT_TRUE(attachment->as<TextAttachment>()->content.startsWith("# Local work environment"));
    installWorkEnvironmentSeam({});
    FileToolsSandbox::setAppDataRootForTesting(QString());

    // A second deployment finds everything in place: no install, no download.
    const QString history = readBytes(root + "/tools/conda-meta/history");
    server.requests.clear();
    runTask(m->deploy(), 120s);
    EXPECT_EQ(m->status(), "已部署") << m->error().value_or("").toStdString();
    EXPECT_EQ(readBytes(root + "/tools/conda-meta/history"), history);
    EXPECT_TRUE(server.requests.isEmpty()) << server.requests.join(',').toStdString();

    // A fresh manager reads the state and the inventory back.
    auto again = manager(root);
    runTask(again->initialize());
    EXPECT_TRUE(again->enabled());
    EXPECT_EQ(again->status(), "已部署");
    EXPECT_EQ(again->executableFor("pwsh").value_or(""), root + "/tools/bin/pwsh");
}

// Two instances on one root: the second waits for the lock; cancelling the first while its
// tools step runs leaves no child behind, puts the active components back to pending and keeps
// the environment disabled; then the second takes the lock and goes on.
TEST_F(WorkEnvironmentDeployment, SecondInstanceWaitsAndCancelLeavesNoChild) {
    const QString root = dir.filePath("we");
    placeMicromamba(root);
    const QString token = QUuid::createUuid().toString(QUuid::WithoutBraces);
    writeFile(root + "/slow-tools", token.toUtf8());

    auto first = manager(root);
    auto second = manager(root);
    auto firstRun = first->deploy();
    ASSERT_TRUE(spinUntil([&] { return anyProcessMatches("standin-" + token); }, 20000)) << first->logLines().join('\n').toStdString();
    EXPECT_EQ(first->status(), "安装 Python、Node 和常用命令");
    EXPECT_EQ(first->components().front().state, WorkEnvironmentComponentState::active);
    EXPECT_EQ(first->components()[15].state, WorkEnvironmentComponentState::pending);  // soffice: not reached

    auto secondRun = second->deploy();
    ASSERT_TRUE(spinUntil([&] { return second->status() == "等待其他实例完成部署"; }, 5000));
    spin(700);
    EXPECT_EQ(second->status(), "等待其他实例完成部署");

    QFile::remove(root + "/slow-tools");
    first->cancel();
    EXPECT_EQ(first->status(), "正在取消");
    runTask(std::move(firstRun), 20s);
    EXPECT_EQ(first->status(), "已取消");
    EXPECT_EQ(first->error().value_or(""), "部署已取消，可从设置继续补齐。");
    EXPECT_FALSE(first->enabled());
    EXPECT_FALSE(anyProcessMatches("standin-" + token));
    for (const auto &c : first->components())
        EXPECT_NE(c.state, WorkEnvironmentComponentState::failed) << c.spec.key.toStdString();
    EXPECT_EQ(first->components().front().state, WorkEnvironmentComponentState::missing);

    ASSERT_TRUE(spinUntil([&] { return second->status() != "等待其他实例完成部署"; }, 5000));
    second->cancel();
    runTask(std::move(secondRun), 30s);
    EXPECT_EQ(second->status(), "已取消");
    EXPECT_TRUE(statuses.contains("等待其他实例完成部署"));
}

// The log keeps at most 150 lines of at most 2000 characters, without blank ones; a failure in
// the Node step marks node, npm and npx failed.
TEST_F(WorkEnvironmentDeployment, FailedNodeStepMarksItsComponents) {
    const QString root = dir.filePath("we");
    placeMicromamba(root);
    writePythonIndex(dir.filePath("index"));
    server.set("/pypi-tuna/simple/pip/", {200, "<html></html>"});
    server.serveFolder("/pypi-tuna/simple/", dir.filePath("index"));
    sources.hosts["npmmirror"] = "http://127.0.0.1:1";  // no npm source at all
    // The official source is npm's own default registry: pointed at nothing, without retries.
    qputenv("npm_config_registry", "http://127.0.0.1:1/");
    qputenv("npm_config_fetch_retries", "0");
    const auto restore = qScopeGuard([] {
        qunsetenv("npm_config_registry");
        qunsetenv("npm_config_fetch_retries");
    });

    auto m = manager(root);
    runTask(m->deploy(), 180s);
    EXPECT_EQ(m->status(), "部署失败");
    EXPECT_TRUE(m->error().value_or("").startsWith("npm 退出码 ")) << m->error().value_or("").toStdString();
    QStringList failed;
    for (const auto &c : m->components())
        if (c.state == WorkEnvironmentComponentState::failed) failed << c.spec.key;
    EXPECT_EQ(failed, QStringList({"node", "npm", "npx"}));
    EXPECT_FALSE(m->enabled());
    EXPECT_LE(m->logLines().size(), 150);
    for (const QString &line : m->logLines()) {
        EXPECT_LE(line.size(), 2000);
        EXPECT_FALSE(line.trimmed().isEmpty());
    }
    const auto state = parseJson(readBytes(root + "/state.json"));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ((*state)["prompted"], true);
    EXPECT_EQ((*state)["enabled"], false);
    EXPECT_EQ((*state)["revision"], 1);
}

}  // namespace TL_UNITY_ID
