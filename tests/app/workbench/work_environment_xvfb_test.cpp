// A new user meets the work environment on a virtual X display, driven with xdotool: the
// first-run offer after sign-up (declined), then the deployment page installing from loopback
// sources (stages, percentage, log) until the environment is ready. The two states are kept as
// screenshots (build/screenshots/workenv-installing.png and workenv-ready.png).
#include "support/test_paths.h"
#include <gtest/gtest.h>

#include <QDir>
#include <QJsonObject>
#include <QTemporaryDir>

#include "services/work_environment/work_environment_fixture.h"
#include "support/backend_suite.h"
#include "support/peer_required.h"
#include "support/xvfb_session.h"
#include "utils/json.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using tl::test::spin;
using tl::test::spinUntil;

#ifdef TL_TEST_HAS_BACKEND
namespace {

// Runs the harness as a separate program on the virtual display, while the download servers live
// in this process. The test steers it through files written before launch, text commands sent by
// ask(), and simulated clicks.
class WorkEnvironmentWalk : public tl::test::BackendSuite {
protected:
    tl::test::XvfbSession x;
    QTemporaryDir home;
    QTemporaryDir sources;
    tl::test::RouteServer server;
    tl::test::NpmRegistry npm;

    void SetUp() override {
        if (const QString missing = tl::test::XvfbSession::missingTools(); !missing.isEmpty())
            TL_PEER_MISSING() << missing.toStdString();
        if (!npm.start(sources.filePath("registry"))) TL_PEER_MISSING() << "verdaccio is not installed (scripts/install-deps.sh)";
        x.removedVariables << QStringLiteral("DBUS_SESSION_BUS_ADDRESS");
        // Set in this process so that the harness inherits it; TearDown removes it again so that
        // later tests don't.
        qputenv("TL_HARNESS_LOG", "1");
        ASSERT_TRUE(x.start(850)) << "no free display for Xvfb";
    }
    void TearDown() override {
        qunsetenv("TL_HARNESS_LOG");
        // The last 4000 characters of the harness output are printed only for a failed test,
        // before the session is stopped.
        if (HasFailure()) std::cerr << x.output.right(4000).toStdString() << "\n";
        x.stop();
    }
    QString ask(const QString &command) { return x.ask(command, 15000); }
    QString path() { return x.state().value("path").toString(); }
    // A failed ASSERT leaves only this helper. The test is marked as failed, but its body carries
    // on with the next step.
    void click(const QString &objectName) { ASSERT_TRUE(x.click(objectName)) << objectName.toStdString() << " is not on screen"; }
    /// The loopback sources as the stored setting the harness reads.
    void writeSourceSettings() {
        // Both archives are kept in variables because the same bytes are served and hashed; the
        // digests in the settings have to match what is downloaded.
        QByteArray micromamba = tl::test::tarBz2With("bin/micromamba", tl::test::standInMicromamba());
        QByteArray office = tl::test::libreOfficeBundle();
        server.set("/tuna/anaconda/cloud/conda-forge/linux-64/micromamba-2.3.3-0.tar.bz2", {200, micromamba});
        server.set("/conda/conda-forge/noarch/repodata.json.zst", {200, "{}"});
        server.set("/libreoffice/libreoffice/stable/26.2.6/deb/x86_64/LibreOffice_26.2.6_Linux_x86-64_deb.tar.gz", {200, office});
        tl::test::writePythonIndex(sources.filePath("index"));
        server.set("/pypi-tuna/simple/pip/", {200, "<html></html>", 0, "text/html"});
        server.serveFolder("/pypi-tuna/simple/", sources.filePath("index"));
        tl::Json hosts = tl::Json::object();
        // Each service becomes a path prefix on the one server. "tuna" turns into the base address
        // plus /tuna, so the micromamba route above begins with /tuna/anaconda.
        for (const char *service : {"conda", "tuna", "ustc", "pypi-tuna", "aliyun", "libreoffice"})
            hosts[service] = (server.base() + "/" + service).toStdString();
        // Nothing normally listens on port 1, so connections to these two hosts are refused at
        // once and the packages have to come from the mirrors, pypi-tuna and npmmirror.
        hosts["pypi"] = "http://127.0.0.1:1";
        hosts["npm"] = "http://127.0.0.1:1";
        // Drops the last character of the registry address; the other hosts are written without a
        // closing slash.
        hosts["npmmirror"] = npm.url.chopped(1).toStdString();
        const tl::Json settings = {{"work_environment_sources",
                                    {{"hosts", hosts},
                                     {"sha256", {{"micromamba-linux-64", tl::test::sha256Of(micromamba).toStdString()},
                                                 {"libreoffice-linux-64", tl::test::sha256Of(office).toStdString()}}}}}};
        // Has to be in place before the harness is launched, since this file is how it learns the
        // loopback hosts and digests.
        tl::test::writeFile(qEnvironmentVariable("XDG_CONFIG_HOME") + "/TolvaneHarness/preferences.json",
                            QByteArray::fromStdString(settings.dump(2)));
    }
};

TEST_F(WorkEnvironmentWalk, OfferOnceThenDeployFromTheDeploymentPage) {
    writeSourceSettings();
    const QString root = home.filePath("tl_bin/work_environment");  // under the harness's app-data folder
    // While this file exists the tools stage is held, which gives the test time to read the
    // progress and take a screenshot. It is written before launch so that the stage can't slip
    // past.
    tl::test::writeFile(root + "/hold-tools", "hold");
    ASSERT_TRUE(x.launch(tl::test::shellHarnessExe(), {"--backend", config.url, config.publishableKey, "--follow-sign-in",
                                                                 "--app-data", home.path(), "--size", "1100x800",
                                                                 "--work-environment-offer"}));
    ASSERT_TRUE(x.waitReady(40000)) << x.output.toStdString();
    ASSERT_TRUE(spinUntil([&] { return path() == "/login"; }, 10000));

    x.signUpThroughTheForm("workenv");
    ASSERT_TRUE(spinUntil([&] { return path() == "/"; }, 20000));

    // The offer, once: declined.
    auto promptShown = [&] { return ask("visible workEnvironmentPromptLater") == "YES"; };
    ASSERT_TRUE(spinUntil(promptShown, 15000)) << "no first-run offer";
    x.screenshot("workenv-offer.png");
    click("workEnvironmentPromptLater");
    ASSERT_TRUE(spinUntil([&] { return !promptShown(); }, 5000));
    // The folder already exists because of hold-tools, so it is the state file that shows the
    // refusal was stored.
    EXPECT_TRUE(QFile::exists(root + "/state.json"));

    // The deployment page: not deployed; "安装" runs the deployment without asking again.
    EXPECT_EQ(ask("go /workbench/work_environment_deployment"), "OK");
    // Answers to "text" commands carry the prefix TEXT, which is why the expected strings include
    // it.
    ASSERT_TRUE(spinUntil([&] { return ask("text workEnvironmentTitle") == "TEXT 未部署"; }, 10000)) << ask("text workEnvironmentTitle").toStdString();
    click("workEnvironmentPrimary");
    EXPECT_FALSE(promptShown()) << "the offer is made once";
    ASSERT_TRUE(spinUntil([&] { return ask("text workEnvironmentTitle") == "TEXT 安装 Python、Node 和常用命令"; }, 60000))
        << ask("text workEnvironmentTitle").toStdString();
    // Can be compared exactly because the held stage keeps the percentage from moving on.
    EXPECT_EQ(ask("text workEnvironmentProgressText"), "TEXT 12%");
    click("workEnvironmentLogLink");
    // Gives the opened log time to be drawn before the picture is taken.
    spin(500);
    x.screenshot("workenv-installing.png");

    // Releases the tools stage, so everything that needs the installing state must come before
    // this line.
    QFile::remove(root + "/hold-tools");
    // Allows 400 seconds, as the rest of the installation runs within this one wait.
    ASSERT_TRUE(spinUntil([&] { return ask("text workEnvironmentTitle") == "TEXT 工作环境已就绪"; }, 400000))
        << ask("text workEnvironmentTitle").toStdString() << ask("text workEnvironmentSubtitle").toStdString();
    // All 17 are present here, LibreOffice included since its bundle is served above, so the
    // subtitle has no "15 / 17" style fraction.
    EXPECT_EQ(ask("text workEnvironmentSubtitle"), "TEXT 17 个组件已安装到应用私有目录");
    EXPECT_EQ(ask("text workEnvironmentPrimary"), "TEXT 完成");
    spin(500);
    x.screenshot("workenv-ready.png");
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
