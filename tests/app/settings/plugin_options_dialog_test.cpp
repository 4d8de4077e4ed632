// The plugin options dialog's model: fields filled from stored values and defaults, the values
// collected from the fields, validation errors, and where saving puts plain and sensitive
// values; and the small text rules of the plugin pages.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/settings/plugin_detail_page.h"
#include "app/settings/plugin_marketplace_page.h"
#include "app/settings/plugin_options_dialog.h"
#include "app/settings/plugin_settings_page.h"
#include "app/settings/plugin_pages_fixture.h"
#include "plugin_system/plugin_options_storage.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;
using test::spinUntil;

namespace {

// Order matters here: a later test picks token by its position, index 3, and the expected error
// list runs in the order declared, Name before Count. Between them the options cover required
// text, a comma list, a boolean, a secret and a bounded number with a default.
const char *kOptions = R"({
  "name":    {"type": "string", "title": "Name", "description": "Who", "required": true},
  "tags":    {"type": "string", "title": "Tags", "description": "Labels", "multiple": true},
  "verbose": {"type": "boolean", "title": "Verbose", "description": "Talk more"},
  "token":   {"type": "string", "title": "Token", "description": "Secret", "sensitive": true},
  "count":   {"type": "number", "title": "Count", "description": "How many", "min": 1, "max": 5, "default": 3}
})";

PluginUserConfigMap optionsOf(const char *json) { return *parseUserConfigMap(Json::parse(json)); }

TEST(PluginPageTexts, SizesMenusQuestionsAndComponents) {
    // The unit follows the raw byte count, not the rounded figure: 1048575 is one byte short of a
    // megabyte, so it stays in KB and rounds to 1024.0, while 5767168 / 1048576 gives exactly 5.5
    // MB.
    const struct { qint64 bytes; const char *text; } sizes[] = {
        {0, "0 B"}, {1023, "1023 B"}, {1024, "1.0 KB"}, {1536, "1.5 KB"}, {1048575, "1024.0 KB"}, {1048576, "1.0 MB"}, {5767168, "5.5 MB"},
    };
    for (const auto &c : sizes) EXPECT_EQ(formatPluginDataBytes(c.bytes), QString::fromUtf8(c.text)) << c.bytes;

    InstalledPluginListItem local;
    local.pluginId = "zipped@local";
    local.manifest.name = "zipped";
    QStringList values;
    for (const QVariant &v : pluginTileMenu(local)) values << v.toMap().value("value").toString();
    EXPECT_EQ(values, QStringList{"uninstall"});  // no options, no update for archive installs

    // Without a size the words about the data folder drop out, and without dependents so does the
    // closing note. The next case has both, with 2048 bytes shown as 2.0 KB.
    EXPECT_EQ(pluginUninstallQuestion(std::nullopt, {}), QStringLiteral("确认卸载该插件？其技能将从对话中移除。"));
    EXPECT_EQ(pluginUninstallQuestion(qint64(2048), {"a", "b"}),
              QStringLiteral("确认卸载该插件？其技能将从对话中移除，数据目录（2.0 KB）将一并删除。\n\n注意：a、b 依赖它。"));

    PluginMarketplaceEntry entry;
    EXPECT_EQ(pluginComponentsLine(entry), QStringLiteral("未在清单中声明（安装后按目录自动发现）"));
    // An empty array and a bare path string both count as declared, whatever the shape of the
    // value.
    entry.commands = Json::array();
    entry.skills = Json("./skills");
    EXPECT_EQ(pluginComponentsLine(entry), QStringLiteral("斜杠命令 · 技能"));
    EXPECT_FALSE(pluginComponentsNeedNote(entry));
    // Sub-agents, hooks and MCP servers are activated: no note for them.
    entry.agents = Json("./agents");
    entry.hooks = Json("./hooks.json");
    entry.mcpServers = Json::object();
    EXPECT_FALSE(pluginComponentsNeedNote(entry));
    // Even a null value assigned here switches the note on: presence decides, not content.
    entry.outputStyles = Json();
    EXPECT_TRUE(pluginComponentsNeedNote(entry));
    EXPECT_EQ(pluginMetaRows(PluginMarketplaceEntry{}, "m").size(), 1);  // only the source row

    QList<MarketplaceCatalogItem> catalog(2);
    catalog[0].entry.name = "Alpha";
    catalog[1].entry.name = "beta";
    catalog[1].entry.description = "Reads PDF";
    // Matching ignores case and looks at descriptions as well as names: "pdf" finds beta through
    // its description, "alpha" finds Alpha by name, and an empty query lets both through.
    EXPECT_EQ(filterMarketplaceCatalog(catalog, "pdf").size(), 1);
    EXPECT_EQ(filterMarketplaceCatalog(catalog, "alpha").size(), 1);
    EXPECT_EQ(filterMarketplaceCatalog(catalog, "").size(), 2);
}

class PluginOptionsDialogTest : public test::PluginPagesFixture {
protected:
    PluginOptionsDialogModel dialog;

    void SetUp() override {
        PluginPagesFixture::SetUp();
        dialog.setContext(context.get());
    }

    // Edits a copy because the callback gets the current settings as const. The whole plugin
    // configuration map is replaced, so an entry saved earlier in the same test is gone
    // afterwards; stored secrets are not touched.
    void storeOptions(const Json &options) {
        controller->updateValue([&](const UserSettings &s) {
            UserSettings n = s;
            PluginConfig config;
            config.options = std::make_shared<const Json>(options);
            n.pluginConfigs = {{"p@m", config}};
            return n;
        });
    }
    // Asks the dialog for its fields on every call. An unknown key gives an empty map, whose
    // values then read as empty text or false.
    QVariantMap field(const QString &key) const {
        for (const QVariant &v : dialog.fields())
            if (v.toMap().value("key") == key) return v.toMap();
        return {};
    }
    bool save() {
        // The spy is in place before save() starts, so a result sent at once is counted too. On a
        // timeout the expectation is recorded as failed, and the empty check below keeps first()
        // from being called on an empty list.
        QSignalSpy done(&dialog, &PluginOptionsDialogModel::saveFinished);
        dialog.save();
        EXPECT_TRUE(spinUntil([&] { return done.count() == 1; }));
        return !done.isEmpty() && done.first().first().toBool();
    }
    Json storedOptions() const {
        const auto config = orderedMapValue(settings()->pluginConfigs, "p@m");
        return config ? config->optionsJson() : Json();
    }
    // Opens a new store over the fixture's in-memory storage, so the answer comes from what was
    // written and not from what the dialog remembers. A server's secrets have their own key, such
    // as "p@m/srv".
    QMap<QString, QString> storedSecrets(const QString &key) {
        return runTask(PluginSecretsStore("u1", secrets).read()).value(key);
    }
};

TEST_F(PluginOptionsDialogTest, FieldsStartFromStoredValuesAndDefaultsAndSavingSplitsBySensitivity) {
    storeOptions(Json{{"tags", {"a", "b"}}, {"verbose", "true"}});
    dialog.setup({"p@m", "Plug", std::nullopt, optionsOf(kOptions), {}});
    EXPECT_EQ(dialog.title(), QStringLiteral("配置 Plug"));
    EXPECT_EQ(field("tags").value("text").toString(), QStringLiteral("a, b"));
    EXPECT_TRUE(field("verbose").value("checked").toBool());  // stored as the text "true"
    EXPECT_EQ(field("count").value("text").toString(), QStringLiteral("3"));  // the default
    EXPECT_TRUE(field("token").value("sensitive").toBool());
    EXPECT_TRUE(field("name").value("required").toBool());

    // A required option left blank and a number past its bound: nothing is stored.
    dialog.setText("count", "9");
    EXPECT_FALSE(save());
    // Both problems are reported in one go, each under the option's title: name is blank, and 9
    // exceeds the maximum of 5.
    EXPECT_EQ(dialog.errors(), (QStringList{"Name is required but not provided", "Count must be at most 5"}));
    EXPECT_EQ(storedOptions(), (Json{{"tags", {"a", "b"}}, {"verbose", "true"}}));

    dialog.setText("name", "  Ada ");
    dialog.setText("tags", "x, , y,");
    dialog.setText("count", "not a number");  // left out
    dialog.setText("token", "t0k");
    dialog.setChecked("verbose", false);
    EXPECT_TRUE(save());
    EXPECT_TRUE(dialog.errors().isEmpty());
    // The name is trimmed, "x, , y," is split at commas with its blank parts dropped, and a real
    // boolean replaces the stored text "true". Count is absent altogether: unreadable text raises
    // no error and does not bring back the default 3.
    EXPECT_EQ(storedOptions(), (Json{{"name", "Ada"}, {"tags", {"x", "y"}}, {"verbose", false}}));
    EXPECT_EQ(storedSecrets("p@m"), (QMap<QString, QString>{{"token", "t0k"}}));
    EXPECT_FALSE(QString::fromStdString(settings()->toJson().dump()).contains("t0k"));
    // Opened again, the dialog shows what was stored, the secret included.
    dialog.setup({"p@m", "Plug", std::nullopt, optionsOf(kOptions), {}});
    EXPECT_EQ(field("token").value("text").toString(), QStringLiteral("t0k"));
    EXPECT_EQ(field("name").value("text").toString(), QStringLiteral("Ada"));
}

TEST_F(PluginOptionsDialogTest, AskingForSomeOptionsKeepsTheOthersAndChannelsStoreUnderTheirServer) {
    storeOptions(Json{{"name", "Ada"}, {"tags", {"a"}}});
    const PluginUserConfigMap all = optionsOf(kOptions);
    PluginUserConfigMap onlyToken;
    onlyToken.append(all[3]);
    dialog.setupFromRequest(PluginOptionsRequest{"p@m", "Plug", std::nullopt, onlyToken, all}.toVariant());
    ASSERT_EQ(dialog.fields().size(), 1);
    dialog.setText("token", "s");
    EXPECT_TRUE(save());
    // Name and tags were not on show, and a save that covers token alone leaves them in place.
    EXPECT_EQ(storedOptions(), (Json{{"name", "Ada"}, {"tags", {"a"}}}));
    EXPECT_EQ(storedSecrets("p@m"), (QMap<QString, QString>{{"token", "s"}}));

    dialog.setup({"p@m", "Plug", QStringLiteral("srv"), optionsOf(R"({"url": {"type": "string", "title": "URL", "description": "u"},
        "key": {"type": "string", "title": "Key", "description": "k", "sensitive": true}})"), {}});
    EXPECT_EQ(dialog.title(), QStringLiteral("配置 Plug · srv"));
    dialog.setText("url", "https://x.test");
    dialog.setText("key", "k1");
    EXPECT_TRUE(save());
    const auto config = orderedMapValue(settings()->pluginConfigs, "p@m");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->mcpServersJson(), (Json{{"srv", {{"url", "https://x.test"}}}}));
    EXPECT_EQ(config->optionsJson(), (Json{{"name", "Ada"}, {"tags", {"a"}}}));
    EXPECT_EQ(storedSecrets("p@m/srv"), (QMap<QString, QString>{{"key", "k1"}}));
}

}  // namespace

}  // namespace TL_UNITY_ID
