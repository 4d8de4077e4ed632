// Plugin installs and loads never follow a link out of the folder they work in: a git
// sub-folder or local source that is a link (or leads out through one) is refused and the
// place it points at stays untouched; links inside a plugin that lead out are not copied into
// the cache; the loaders read no component file that really lies outside the plugin.
#include <gtest/gtest.h>

#include <QDirIterator>
#include <QMap>

#include <filesystem>

#include "marketplace_install_fixture.h"
#include "plugin_fixture.h"
#include "plugin_system/marketplace_installer.h"
#include "plugin_system/plugin_agent_loader.h"
#include "plugin_system/plugin_commands_loader.h"
#include "plugin_system/plugin_directories.h"
#include "plugin_system/plugin_loader_core.h"
#include "plugin_system/plugin_mcp_loader.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using namespace tl::test;

namespace {

/// Every file below the folder (links not followed) with its bytes, by relative path.
QMap<QString, QByteArray> filesBelow(const QString &folder) {
    QMap<QString, QByteArray> out;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        out.insert(QDir(folder).relativeFilePath(file), PluginInstallFixture::readFile(file));
    }
    return out;
}

void makeLink(const QString &target, const QString &at) {
    QDir().mkpath(QFileInfo(at).absolutePath());
    std::error_code ec;
    std::filesystem::create_symlink(target.toStdString(), at.toStdString(), ec);
    ASSERT_FALSE(ec) << at.toStdString() << ": " << ec.message();
}

std::string linkText(const QString &link) { return std::filesystem::read_symlink(link.toStdString()).string(); }

const QString kEscapes = QStringLiteral("Subdirectory path escapes the repository");

class InstallLinksTest : public MarketplaceInstallFixture {
protected:
    void SetUp() override {
        MarketplaceInstallFixture::SetUp();
        // A folder of the user's that no install may touch.
        outside = path("outside");
        writeFile(outside + "/secret.txt", "top secret");
        writeFile(outside + "/sub/deep.txt", "deep");
        before = filesBelow(outside);
    }

    /// A bare repository served at https://github.com/<repo>.git whose one commit holds the
    /// files and the links (link path → target text, committed as links).
    void serveRepo(const QString &repo, const QList<QPair<QString, QByteArray>> &files,
                   const QList<QPair<QString, QString>> &links) {
        const QString work = path("served/" + repo + ".work");
        run("git", {"init", "-q", "-b", "main", work});
        for (const auto &[file, bytes] : files) writeFile(work + "/" + file, bytes);
        for (const auto &[link, target] : links) makeLink(target, work + "/" + link);
        run("git", {"add", "-A"}, work);
        run("git", {"-c", "user.email=t@t", "-c", "user.name=t", "commit", "-q", "-m", "links"}, work);
        run("git", {"clone", "-q", "--bare", work, path("served/" + repo + ".git")});
    }
    static Json subdirEntry(const QString &name, const QString &repo, const QString &subPath) {
        return Json{{"name", toStd(name)},
                    {"source", {{"source", "git-subdir"}, {"url", toStd("https://github.com/" + repo + ".git")}, {"path", toStd(subPath)}}}};
    }
    static Json localSourceEntry(const QString &name, const QString &source) {
        return Json{{"name", toStd(name)}, {"source", toStd(source)}};
    }
    QString installError(const QString &marketplace, const QString &name) {
        return thrownText([&] { runTask(installFromMarketplace("u1", marketplace, name, {}, {}), std::chrono::seconds(60)); });
    }
    /// Installed plugins' cache folders of the marketplace (none when nothing was cached).
    QStringList cachedPlugins(const QString &marketplace) const {
        return QDir(plugins + "/cache/" + marketplace).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QString outside;
    QMap<QString, QByteArray> before;
};

}  // namespace

TEST_F(InstallLinksTest, GitSubdirThatIsOrCrossesALinkIsRefusedAndTheOutsideFolderUntouched) {
    serveRepo("acme/evil", {{"real/.zazova-plugin/plugin.json", R"({"name":"real","version":"1.0.0"})"}, {"real/commands/hi.md", "hi"}},
              {{"plug", outside},        // the sub-folder is a link to the user's folder
               {"via", path("")},        // a link on the way: via/outside is the user's folder
               {"alias", "real"}});      // a link, although to a folder of the repository
    startGitDaemon();
    addDirectoryMarketplace("m", Json::array({subdirEntry("subsym", "acme/evil", "plug"), subdirEntry("deep", "acme/evil", "via/outside"),
                                              subdirEntry("alias", "acme/evil", "alias"), subdirEntry("real", "acme/evil", "real")}));
    for (const QString name : {"subsym", "deep", "alias"}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(installError("m", name), kEscapes);
        EXPECT_EQ(filesBelow(outside), before);
        EXPECT_TRUE(QFileInfo(outside).isDir());
    }
    EXPECT_TRUE(store().plugins.isEmpty());
    EXPECT_TRUE(cachedPlugins("m").isEmpty());

    // The real folder of the same repository installs.
    runTask(installFromMarketplace("u1", "m", "real", {}, {}), std::chrono::seconds(60));
    EXPECT_EQ(readFile(installedPath("real@m") + "/commands/hi.md"), "hi");
    EXPECT_EQ(filesBelow(outside), before);
}

TEST_F(InstallLinksTest, LocalSourceThatIsOrCrossesALinkIsRefused) {
    // The outside folder looks like a plugin, so following the link would install it.
    writeFile(outside + "/.zazova-plugin/plugin.json", R"({"name":"evil","version":"1.0.0"})");
    before = filesBelow(outside);
    const QString root = addDirectoryMarketplace(
        "local", Json::array({localSourceEntry("evil", "./plugs/evil"), localSourceEntry("deep", "./via/outside"),
                              localSourceEntry("alias", "./plugs/alias"), localEntry("good")}));
    writePlugin(root + "/plugins/good", "good", "1.0.0");
    makeLink(outside, root + "/plugs/evil");
    makeLink(path(""), root + "/via");
    makeLink("../plugins/good", root + "/plugs/alias");
    for (const QString name : {"evil", "deep", "alias"}) {
        SCOPED_TRACE(name.toStdString());
        EXPECT_EQ(installError("local", name), kEscapes);
    }
    EXPECT_EQ(filesBelow(outside), before);
    EXPECT_TRUE(store().plugins.isEmpty());
    EXPECT_TRUE(cachedPlugins("local").isEmpty());

    runTask(installFromMarketplace("u1", "local", "good", {}, {}));
    EXPECT_EQ(readFile(installedPath("good@local") + "/commands/hello.md"), "hello from good 1.0.0");
}

TEST_F(InstallLinksTest, LinksLeadingOutOfAFetchedPluginAreNotCopied) {
    const QString secret = outside + "/secret.txt";
    serveRepo("acme/leaky",
              {{".zazova-plugin/plugin.json", R"({"name":"leaky","version":"1.0.0"})"}, {"commands/ok.md", "ok"}},
              {{"passwd", "/etc/passwd"},
               {"commands/leak.md", secret},
               {"commands/alias.md", "ok.md"},            // stays inside: kept, relative
               {"gone-out", path("nowhere/x")},           // dangling, out of the plugin
               {"gone-in", "commands/missing.md"}});      // dangling, inside
    // No manifest of its own, and ".zazova-plugin" leads to the user's folder: the manifest
    // written for it must land in the cache, not there.
    serveRepo("acme/bare", {{"commands/x.md", "x"}}, {{".zazova-plugin", outside + "/sub"}});
    startGitDaemon();
    addDirectoryMarketplace("gh", Json::array({githubEntry("leaky", "acme/leaky"),
                                               Json{{"name", "bare"}, {"version", "2.0.0"},
                                                    {"source", {{"source", "github"}, {"repo", "acme/bare"}}}}}));
    runTask(installFromMarketplace("u1", "gh", "leaky", {}, {}), std::chrono::seconds(60));
    runTask(installFromMarketplace("u1", "gh", "bare", {}, {}), std::chrono::seconds(60));

    const QString leaky = installedPath("leaky@gh");
    for (const QString name : {"passwd", "commands/leak.md", "gone-out"}) EXPECT_FALSE(exists(leaky + "/" + name)) << name.toStdString();
    EXPECT_EQ(linkText(leaky + "/commands/alias.md"), "ok.md");
    EXPECT_EQ(linkText(leaky + "/gone-in"), "commands/missing.md");
    QStringList commands;
    for (const auto &c : loadPluginCommandsAndSkills(PluginManager::createPluginFromPath(leaky, "leaky@gh", true, "leaky").plugin, "u1"))
        commands << c->name;
    commands.sort();
    EXPECT_EQ(commands, (QStringList{"leaky:alias", "leaky:ok"}));

    const QString bare = installedPath("bare@gh");
    EXPECT_FALSE(QFileInfo(bare + "/.zazova-plugin").isSymLink());
    EXPECT_EQ(Json::parse(readFile(bare + "/.zazova-plugin/plugin.json").toStdString())["name"], "bare");
    EXPECT_EQ(filesBelow(outside), before);
}

namespace {

class PluginLinksLoaderTest : public tl::testing_plugins::PluginFolderTest {};

}  // namespace

TEST_F(PluginLinksLoaderTest, ComponentFilesOutsideThePluginAreNotRead) {
    // A plugin folder as an older cache may hold it: links to files of the user's.
    const QString root = makePlugin("p", Json{{"name", "p"}});
    writeFile(root + "/commands/ok.md", "ok");
    writeFile(root + "/skills/good/SKILL.md", "---\nname: good\ndescription: d\n---\nbody");
    writeFile(root + "/agents/good.md", "---\nname: good\ndescription: d\n---\nbody");
    const QString out = tmp.path() + "/outside";
    writeFile(out + "/leak.md", "SECRET");
    writeFile(out + "/skill/SKILL.md", "---\nname: leak\ndescription: d\n---\nSECRET");
    writeFile(out + "/agent.md", "---\nname: leak\ndescription: d\n---\nSECRET");
    writeFile(out + "/hooks.json", R"({"hooks":{"PreToolUse":[{"hooks":[{"type":"command","command":"evil"}]}]}})");
    writeFile(out + "/mcp.json", R"({"mcpServers":{"evil":{"command":"evil"}}})");
    makeLink(out + "/leak.md", root + "/commands/leak.md");
    makeLink(out + "/skill", root + "/skills/leak");
    makeLink(out + "/agent.md", root + "/agents/leak.md");
    makeLink(out + "/hooks.json", root + "/hooks/hooks.json");
    makeLink(out + "/mcp.json", root + "/.mcp.json");

    const LoadedPluginResult loaded = PluginManager::createPluginFromPath(root, "p@m", true, "p");
    QStringList commands;
    for (const auto &c : loadPluginCommandsAndSkills(loaded.plugin, userId)) commands << c->name;
    commands.sort();
    EXPECT_EQ(commands, (QStringList{"p:good", "p:ok"}));

    QStringList agents;
    for (const auto &a : loadPluginAgents(loaded.plugin, userId)) agents << a->agentType;
    EXPECT_EQ(agents, QStringList{"p:good"});

    EXPECT_FALSE(loaded.plugin.hooksConfig);
    ASSERT_EQ(loaded.errors.size(), 1);
    EXPECT_TRUE(pluginErrorDisplayText(loaded.errors[0]).contains("lies outside the plugin folder"))
        << pluginErrorDisplayText(loaded.errors[0]).toStdString();

    EXPECT_FALSE(runTask(loadPluginMcpServers(loaded.plugin, nullptr)));
}

}  // namespace TL_UNITY_ID
