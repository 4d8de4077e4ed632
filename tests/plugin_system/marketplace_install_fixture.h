#pragma once
// Marketplaces for install and update tests: catalogues laid out as folders on disk and
// recorded in "known_marketplaces.json" (so the catalogue is answered from there without a
// fetch), plugin folders with a manifest, and a loopback git daemon that serves repositories
// under the GitHub host's https addresses.
#include <gtest/gtest.h>

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>

#include "loopback_git_daemon.h"
#include "plugin_install_fixture.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/plugin_git_installer.h"
#include "support/coro_test.h"
#include "utils/errors.h"
#include "utils/json.h"

namespace tl::test {

class MarketplaceInstallFixture : public PluginInstallFixture {
public:
    void TearDown() override {
        stopGitDaemon();
        PluginInstallFixture::TearDown();
    }

    /// A marketplace folder with ".zazova-plugin/marketplace.json" holding `plugins` (and the
    /// optional extra catalogue keys), recorded under `name` as a directory source.
    QString addDirectoryMarketplace(const QString &name, const Json &plugins, const Json &extra = Json::object(),
                                    std::optional<bool> autoUpdate = std::nullopt) {
        const QString root = path("markets/" + name);
        writeCatalogue(root, name, plugins, extra);
        KnownMarketplace record;
        record.source = DirectoryMarketplaceSource{root};
        record.installLocation = root + "/.zazova-plugin/marketplace.json";
        record.lastUpdated = "2026-01-01T00:00:00.000";
        record.autoUpdate = autoUpdate;
        upsertKnownMarketplace("u1", name, record);
        return root;
    }
    void writeCatalogue(const QString &root, const QString &name, const Json &plugins, const Json &extra = Json::object()) {
        Json catalogue = {{"name", toStd(name)}, {"owner", {{"name", "tests"}}}, {"plugins", plugins}};
        for (const auto &[key, value] : extra.items()) catalogue[key] = value;
        writeFile(root + "/.zazova-plugin/marketplace.json", QByteArray::fromStdString(catalogue.dump(2)));
    }
    /// A catalogue entry whose plugin lies in the marketplace folder at ./plugins/<name>.
    static Json localEntry(const QString &name, const QStringList &dependencies = {}) {
        Json entry = {{"name", toStd(name)}, {"source", toStd("./plugins/" + name)}};
        if (!dependencies.isEmpty()) entry["dependencies"] = Json(dependencies);
        return entry;
    }
    static Json githubEntry(const QString &name, const QString &repo, const QStringList &dependencies = {}) {
        Json entry = {{"name", toStd(name)}, {"source", {{"source", "github"}, {"repo", toStd(repo)}}}};
        if (!dependencies.isEmpty()) entry["dependencies"] = Json(dependencies);
        return entry;
    }
    /// A plugin folder with its manifest and one command file.
    static void writePlugin(const QString &folder, const QString &name, const QString &version) {
        writeFile(folder + "/.zazova-plugin/plugin.json",
                  QByteArray::fromStdString(Json{{"name", toStd(name)}, {"version", toStd(version)}}.dump()));
        writeFile(folder + "/commands/hello.md", "hello from " + name.toUtf8() + " " + version.toUtf8());
    }

    // ---- git daemon --------------------------------------------------------------------

    /// A bare repository served at https://github.com/<repo>.git holding a plugin at `version`.
    void servePluginRepo(const QString &repo, const QString &name, const QString &version) {
        const QString work = path("served/" + repo + ".work");
        run("git", {"init", "-q", "-b", "main", work});
        commitPlugin(repo, name, version);
        run("git", {"clone", "-q", "--bare", work, path("served/" + repo + ".git")});
    }
    /// Commits the plugin at a new version and pushes it to the served repository.
    void commitPlugin(const QString &repo, const QString &name, const QString &version) {
        const QString work = path("served/" + repo + ".work");
        writePlugin(work, name, version);
        run("git", {"add", "-A"}, work);
        run("git", {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", version}, work);
        const QString bare = path("served/" + repo + ".git");
        if (QFileInfo::exists(bare)) run("git", {"push", "-q", bare, "main"}, work);
    }
    void startGitDaemon() {
        QDir().mkpath(path("served"));
        ASSERT_TRUE(gitDaemon.start(path("served"), {"https://github.com/"}));
    }
    void stopGitDaemon() { gitDaemon.stop(); }

    QString installedPath(const QString &id) const { return store().installationsOf(id).value(0).installPath; }

    LoopbackGitDaemon gitDaemon;
};

/// The text of the error `f` throws (empty when it throws none).
template <typename F>
QString thrownText(F &&f) {
    try {
        f();
    } catch (const TlError &e) {
        return e.message();
    }
    return {};
}

}  // namespace tl::test
