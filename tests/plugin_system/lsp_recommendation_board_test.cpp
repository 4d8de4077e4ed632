// The agent's write of a file whose type a marketplace plugin serves with a language server
// puts one recommendation on the conversation's board, once in the conversation's life.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "plugin_system/known_marketplaces_manager.h"
#include "plugin_system/lsp_recommendation.h"
#include "plugin_system/lsp_recommendation_board.h"
#include "services/state/session_scope.h"
#include "support/coro_test.h"
#include "utils/file_tools_sandbox.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using tl::test::spin;
using tl::test::spinUntil;

TEST(LspRecommendationBoard, AWriteOffersTheFirstMatchOncePerConversation) {
    QTemporaryDir tmp;
    ASSERT_TRUE(tmp.isValid());
    FileToolsSandbox::setAppDataRootForTesting(tmp.path());
    resetLspBinaryCacheForTesting();
    const QString catalogue = tmp.path() + "/cache/m/marketplace.json";
    QDir().mkpath(QFileInfo(catalogue).absolutePath());
    QFile file(catalogue);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(R"({"name": "m", "owner": {"name": "Acme"}, "plugins": [
        {"name": "shell-lsp", "source": "./shell", "description": "Shell scripts",
         "lspServers": {"sh": {"command": "bash", "extensionToLanguage": {".sh": "shellscript"}}}}]})");
    file.close();
    saveKnownMarketplaces("u1", {{"m", KnownMarketplace{DirectoryMarketplaceSource{"/m"}, catalogue, "t", std::nullopt}}});

    QStringList published;
    Preferences preferences(tmp.path() + QStringLiteral("/prefs.json"));
    LspRecommendationStore choices(preferences);
    LspRecommendationBoard board(choices);
    QObject::connect(&board, &LspRecommendationBoard::published, &board, [&](const QString &id) { published << id; });
    auto scope = std::make_shared<SessionScope>();
    maybeTriggerLspRecommendation(&board, scope, "u1", "c1", tmp.path() + "/notes.txt");  // no plugin serves it
    maybeTriggerLspRecommendation(&board, scope, "", "c1", tmp.path() + "/run.sh");      // nobody signed in
    spin(300);  // a pause: an offer, were one wrongly made, would be published in it
    EXPECT_TRUE(published.isEmpty());

    maybeTriggerLspRecommendation(&board, scope, "u1", "c1", tmp.path() + "/run.sh");
    ASSERT_TRUE(spinUntil([&] { return !published.isEmpty(); }, 5000));
    EXPECT_EQ(published, QStringList{"c1"});
    const std::optional<LspPluginRecommendation> offered = board.take("c1");
    ASSERT_TRUE(offered);
    EXPECT_EQ(offered->pluginId, "shell-lsp@m");
    EXPECT_EQ(offered->extensions, QStringList{".sh"});
    EXPECT_FALSE(board.take("c1")) << "taking clears it";

    maybeTriggerLspRecommendation(&board, scope, "u1", "c1", tmp.path() + "/other.sh");  // already offered here
    maybeTriggerLspRecommendation(&board, std::make_shared<SessionScope>(), "u1", "c2", tmp.path() + "/other.sh");
    ASSERT_TRUE(spinUntil([&] { return published.size() == 2; }, 5000));
    spin(200);  // a pause: a third offer, were there one, would be published in it
    EXPECT_EQ(published, (QStringList{"c1", "c2"}));
    board.take("c2");
    QObject::disconnect(&board, nullptr, &board, nullptr);
    resetLspBinaryCacheForTesting();
    FileToolsSandbox::setAppDataRootForTesting({});
}

}  // namespace TL_UNITY_ID
