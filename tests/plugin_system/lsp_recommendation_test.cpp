#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "plugin_system/installed_plugins_manager.h"
#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/lsp_recommendation.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;

namespace {

Json lspJson(const char *text) { return Json::parse(text); }

class LspRecommendationTest : public ::testing::Test {
protected:
    // The remembered executables are dropped before the test as well as after it, so an answer
    // found by earlier code cannot decide a match here. The preferences file lies in the temporary
    // folder, which keeps the user's own settings out of the test.
    void SetUp() override {
        ASSERT_TRUE(tmp.isValid());
        FileToolsSandbox::setAppDataRootForTesting(tmp.path());
        resetLspBinaryCacheForTesting();
        prefs = std::make_unique<Preferences>(tmp.path() + "/preferences.json");
        store = std::make_unique<LspRecommendationStore>(*prefs);
    }
    void TearDown() override {
        resetLspBinaryCacheForTesting();
        FileToolsSandbox::setAppDataRootForTesting({});
    }

    /// Records a known marketplace whose cached catalogue holds the given entries.
    void addMarketplace(const QString &name, const char *pluginsJson) {
        const QString catalogue = tmp.path() + "/cache/" + name + "/marketplace.json";
        QDir().mkpath(QFileInfo(catalogue).absolutePath());
        Json doc = Json::object();
        doc["name"] = name.toStdString();
        doc["owner"] = "Acme";
        doc["plugins"] = Json::parse(pluginsJson);
        QFile f(catalogue);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray::fromStdString(doc.dump()));
        f.close();
        // The list is loaded, extended and saved again, so earlier marketplaces stay and keep
        // their order. The expected candidates follow that order: tools before mirror.
        KnownMarketplaces map = loadKnownMarketplaces("u1");
        map.append({name, KnownMarketplace{DirectoryMarketplaceSource{"/m/" + name}, catalogue, "t", std::nullopt}});
        saveKnownMarketplaces("u1", map);
    }

    // Reduces the candidates to their ids in the order returned; the order is part of what the
    // tests compare.
    QStringList matchingIds(const QString &path) {
        QStringList ids;
        for (const auto &r : test::runTask(getMatchingLspPlugins("u1", path, *store))) ids.append(r.pluginId);
        return ids;
    }

    QTemporaryDir tmp;
    std::unique_ptr<Preferences> prefs;
    // Built on a reference to prefs. Members are destroyed in reverse order, so the store goes
    // before the preferences it uses.
    std::unique_ptr<LspRecommendationStore> store;
};

// The extension .H is in upper case on purpose, to show that declared extensions are lowered
// before they are compared. The list is also not in alphabetical order, so a result that had been
// sorted would be noticed.
const char *kClangdEntry = R"([{"name": "clangd-lsp", "source": "./clangd", "description": "C and C++",
    "lspServers": {"clangd": {"command": "clangd", "extensionToLanguage": {".cpp": "cpp", ".H": "c", ".c": "c"}}}}])";

}  // namespace

TEST(LspServerInfo, ExtractedFromEntryDeclarations) {
    // Servers in one declaration are merged: the first usable command wins and the extensions are
    // collected without repeats. In the fourth case server a gives .a but no command, b gives bls
    // with .b and .a, and the result is bls with .a, .b. In the array case the command als and the
    // extension .b even come from different elements, and the number 5 between them is skipped.
    // Without a command or without any extension there is no result.
    const struct {
        const char *label;
        std::optional<Json> value;
        std::optional<LspServerInfo> expected;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt},
        {"a reference to a file", lspJson(R"("./lsp.json")"), std::nullopt},
        {"object of servers",
         lspJson(R"({"py": {"command": "pyls", "extensionToLanguage": {".PY": "python", ".pyi": "python"}}})"),
         LspServerInfo{"pyls", {".py", ".pyi"}}},
        {"first server without a command",
         lspJson(R"({"a": {"extensionToLanguage": {".a": "x"}}, "b": {"command": "bls", "extensionToLanguage": {".b": "y", ".a": "x"}}})"),
         LspServerInfo{"bls", {".a", ".b"}}},
        {"array of maps",
         lspJson(R"([{"a": {"command": "als"}}, 5, {"b": {"command": "bls", "extensionToLanguage": {".b": "y"}}}])"),
         LspServerInfo{"als", {".b"}}},
        {"no extensions", lspJson(R"({"a": {"command": "als"}})"), std::nullopt},
        {"empty command", lspJson(R"({"a": {"command": "", "extensionToLanguage": {".a": "x"}}})"), std::nullopt},
        {"a number", lspJson("3"), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(extractLspInfo(c.value), c.expected);
    }
    // The extension is lowered, and it is taken from the file name alone: a leading dot does not
    // start one, and the dot in the folder src.d does not count.
    EXPECT_EQ(lspFileExtension("/src/Main.PY"), ".py");
    EXPECT_EQ(lspFileExtension("/src/.gitignore"), "");
    EXPECT_EQ(lspFileExtension("/src.d/Makefile"), "");
}

TEST_F(LspRecommendationTest, FindsAnInstalledLanguageServerOnPath) {
    // A missing clangd would look like a matching error further down, so it is ruled out first,
    // with a message that names the cause.
    ASSERT_FALSE(QStandardPaths::findExecutable("clangd").isEmpty()) << "clangd must be installed";
    addMarketplace("tools", kClangdEntry);

    // The upper-case .CPP has to match the declared .cpp.
    const auto found = test::runTask(getMatchingLspPlugins("u1", "/work/src/Main.CPP", *store));
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0], (LspPluginRecommendation{"clangd-lsp@tools", "clangd-lsp", "tools", "C and C++",
                                                  {".cpp", ".h", ".c"}, "clangd"}));
    // The text lists every extension the plugin serves, in catalogue order, not just the one of
    // the file that led to the match.
    EXPECT_EQ(lspRecommendationTriggerText(found[0]), QStringLiteral("由 .cpp、.h、.c 文件触发"));
    EXPECT_EQ(matchingIds("/work/src/main.h"), QStringList{"clangd-lsp@tools"});
    // The last path is a file named .cpp, which has no extension under the leading-dot rule.
    for (const char *none : {"/work/src/main.py", "/work/Makefile", "/work/.cpp"}) {
        SCOPED_TRACE(none);
        EXPECT_TRUE(matchingIds(none).isEmpty());
    }
}

TEST_F(LspRecommendationTest, InstalledMissingAndDuplicatedCandidates) {
    addMarketplace("tools", kClangdEntry);
    // The mirror offers three entries but just one candidate: the command of ghost-lsp is not on
    // the search path, and ref-lsp points to a file instead of declaring its server in the entry.
    addMarketplace("mirror", R"([{"name": "clangd-lsp", "source": "./clangd",
        "lspServers": {"c": {"command": "clangd", "extensionToLanguage": {".cpp": "cpp"}}}},
      {"name": "ghost-lsp", "source": "./ghost",
        "lspServers": {"g": {"command": "tolvane-no-such-language-server", "extensionToLanguage": {".cpp": "cpp"}}}},
      {"name": "ref-lsp", "source": "./ref", "lspServers": "./lsp.json"}])");
    // A broken catalogue drops only its own marketplace.
    KnownMarketplaces map = loadKnownMarketplaces("u1");
    map.append({"broken", KnownMarketplace{DirectoryMarketplaceSource{"/b"}, tmp.path() + "/missing.json", "t", std::nullopt}});
    saveKnownMarketplaces("u1", map);

    // The same plugin name in two marketplaces gives two candidates; the missing server none.
    EXPECT_EQ(matchingIds("a.cpp"), (QStringList{"clangd-lsp@tools", "clangd-lsp@mirror"}));

    InstalledPluginsFileV2 installed;
    PluginInstallationEntry project;
    project.scope = PluginScope::project;
    project.projectPath = "/work";
    project.installPath = "/c";
    // One id has a project installation, the other is present with an empty list, so the presence
    // of the key alone is not enough to count as installed.
    installed.plugins = {{"clangd-lsp@tools", {project}}, {"clangd-lsp@mirror", {}}};
    saveInstalledPlugins("u1", installed);
    // Installed in any scope: not recommended; an empty installation list does not count.
    EXPECT_EQ(matchingIds("a.cpp"), QStringList{"clangd-lsp@mirror"});
}

TEST_F(LspRecommendationTest, ExecutableAnswersAreRememberedForTheProcess) {
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString tool = bin.path() + "/tolvane-test-lsp";
    {
        // The inner block closes the file, so its bytes are written out before the lookup.
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("#!/bin/sh\nexit 0\n");
    }
    // A file created by QFile is not executable, and a lookup on the search path passes over files
    // without that permission.
    QFile::setPermissions(tool, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QByteArray oldPath = qgetenv("PATH");
    // The folder is put in front of the old value and does not replace it, so other programs can
    // still be found.
    qputenv("PATH", bin.path().toUtf8() + ":" + oldPath);

    // Spaces around the name are trimmed, both for the lookup and for the remembered answer: the
    // trimmed name below finds the answer stored here.
    EXPECT_TRUE(test::runTask(isBinaryInstalled(" tolvane-test-lsp ")));
    QFile::remove(tool);
    // Found once, counted as installed without asking again.
    EXPECT_TRUE(test::runTask(isBinaryInstalled("tolvane-test-lsp")));
    EXPECT_FALSE(test::runTask(isBinaryInstalled("tolvane-no-such-language-server")));
    EXPECT_FALSE(test::runTask(isBinaryInstalled("  ")));
    resetLspBinaryCacheForTesting();
    // After the reset the disk is asked again, and the removed file is no longer found.
    EXPECT_FALSE(test::runTask(isBinaryInstalled("tolvane-test-lsp")));
    // The search path belongs to the process, and other tests look for clangd on it.
    qputenv("PATH", oldPath);
}

TEST_F(LspRecommendationTest, NeverSuggestAndDisableAllAreStoredAndHonoured) {
    addMarketplace("tools", kClangdEntry);
    addMarketplace("mirror", R"([{"name": "clangd-lsp", "source": "./clangd",
        "lspServers": {"c": {"command": "clangd", "extensionToLanguage": {".cpp": "cpp"}}}}])");
    ASSERT_EQ(matchingIds("a.cpp").size(), 2);

    EXPECT_TRUE(store->addToNeverSuggest("clangd-lsp@tools"));
    // Adding the same id again also succeeds and stores nothing new: the list read back below has
    // one element.
    EXPECT_TRUE(store->addToNeverSuggest("clangd-lsp@tools"));
    // The choice is kept by full id, so the plugin of the same name from the other marketplace is
    // still offered.
    EXPECT_EQ(matchingIds("a.cpp"), QStringList{"clangd-lsp@mirror"});

    // The choices outlive the store object and the process's copy of the preferences.
    Preferences reread(tmp.path() + "/preferences.json");
    LspRecommendationStore again(reread);
    EXPECT_EQ(again.neverPlugins(), QStringList{"clangd-lsp@tools"});
    EXPECT_FALSE(again.isDisabled());

    EXPECT_TRUE(again.disable());
    // The choice was written through another Preferences object. The fixture's object keeps its
    // own copy and sees the change only after reloading.
    prefs->reload();
    EXPECT_TRUE(store->isDisabled());
    EXPECT_TRUE(matchingIds("a.cpp").isEmpty());
}

TEST_F(LspRecommendationTest, AnswersToARecommendation) {
    const LspPluginRecommendation rec{"clangd-lsp@tools", "clangd-lsp", "tools", std::nullopt, {".cpp"}, "clangd"};
    int reloads = 0;
    QStringList installs;
    // Builds an installer that records each request and then succeeds or throws. The flag is
    // captured by value because the outer parameter is gone when the installer runs. As the inner
    // lambda is a coroutine, its exception is kept in the task and comes out where the task is
    // awaited.
    auto installer = [&](bool succeed) -> LspPluginInstaller {
        return [&installs, succeed](LspPluginRecommendation r) -> QCoro::Task<bool> {
            installs.append(r.pluginId);
            if (!succeed) throw std::runtime_error("network down");
            co_return true;
        };
    };
    // The elapsed time is passed in, so long waits are tried without waiting. The result is the
    // message for the user, or no value when there is nothing to say.
    auto answer = [&](std::optional<LspRecommendationResponse> response, std::chrono::milliseconds elapsed,
                      bool succeed = true) {
        return test::runTask(applyLspRecommendationResponse(response, elapsed, rec, *store, installer(succeed),
                                                            [&reloads] { ++reloads; }));
    };
    using namespace std::chrono_literals;

    EXPECT_EQ(answer(LspRecommendationResponse::yes, 1s), QStringLiteral("clangd-lsp 已安装 · 重启后生效"));
    EXPECT_EQ(reloads, 1);
    // A failing installer becomes a message, not an exception, and the reload callback is not
    // called: the count stays at 1.
    EXPECT_EQ(answer(LspRecommendationResponse::yes, 1s, false), QStringLiteral("安装 clangd-lsp 失败"));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(installs, (QStringList{"clangd-lsp@tools", "clangd-lsp@tools"}));

    // A refusal counts as ignored from 28 seconds on, the limit included: 27999 ms leaves the
    // count at 0, 28000 ms raises it to 1.
    EXPECT_EQ(answer(LspRecommendationResponse::no, 27999ms), std::nullopt);
    EXPECT_EQ(store->ignoredCount(), 0);
    answer(LspRecommendationResponse::no, 28000ms);
    EXPECT_EQ(store->ignoredCount(), 1);

    EXPECT_EQ(answer(std::nullopt, 60s), std::nullopt);  // dismissed
    EXPECT_TRUE(store->neverPlugins().isEmpty());
    EXPECT_FALSE(store->isDisabled());
    answer(LspRecommendationResponse::never, 1s);
    EXPECT_EQ(store->neverPlugins(), QStringList{"clangd-lsp@tools"});
    answer(LspRecommendationResponse::disable, 1s);
    EXPECT_TRUE(store->isDisabled());
    // Just the two yes answers reached the installer; refusing, dismissing, never and disable did
    // not.
    EXPECT_EQ(installs.size(), 2);
}

}  // namespace TL_UNITY_ID
