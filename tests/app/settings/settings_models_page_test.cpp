// The models page: the switch rules of the enabled-model list, the locked default auxiliary
// model, the auxiliary model select and what a new conversation then uses.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include "app/settings/settings_models_page.h"
#include "app/toast.h"
#include "app/settings/settings_fixture.h"
#include "support/qt_gtest_printers.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::sampleModel;
using test::spinUntil;

namespace {

// Checks toggleEnabledModel on plain values, with no page or settings behind it. Each row
// describes one switch, and its outcome is either a new list to store with an empty refusal, or no
// list at all with the message to show the user.
TEST(ModelToggleRules, KeepsOneModelAndTheDefaultAuxiliaryModel) {
    const QStringList catalogue{"builtin:A", "builtin:B", "builtin:C"};
    const std::optional<QString> auxB = QStringLiteral("builtin:B");
    // An empty enabled list is a fresh account where nothing was ever chosen, and it counts as the
    // whole catalogue: switching A off leaves B and C. A non-empty list is taken as it stands and
    // keeps its own order, so switching C on over {A} with B as default gives A, C, B, not
    // catalogue order.
    const struct {
        const char *name;
        QStringList enabled;
        // With no default nothing is locked, and only the rule about the last model applies. A
        // known default that the list leaves out does not count as a remaining model: over {C}
        // with default B, switching C off is still refused.
        std::optional<QString> aux;
        QString model;
        bool value;
        // No value means that the switch was refused and nothing may be stored. This differs from
        // an empty list, which no row expects.
        std::optional<QStringList> stored;
        QString refusal;
    } cases[] = {
        {"fresh account: switching A off keeps the others in catalogue order", {}, auxB, "builtin:A", false,
         QStringList{"builtin:B", "builtin:C"}, {}},
        {"the default auxiliary model cannot be switched off", {}, auxB, "builtin:B", false, std::nullopt,
         "系统默认辅助模型不可关闭"},
        {"two ids before removal: the other may go, the auxiliary stays", {"builtin:B", "builtin:C"}, auxB, "builtin:C", false,
         QStringList{"builtin:B"}, {}},
        {"the last enabled model stays, even with a known auxiliary default", {"builtin:C"}, auxB, "builtin:C", false,
         std::nullopt, "至少保留一个启用模型"},
        {"the last enabled model stays without a default", {"builtin:A"}, std::nullopt, "builtin:A", false, std::nullopt,
         "至少保留一个启用模型"},
        {"switching on appends and puts the auxiliary default back", {"builtin:A"}, auxB, "builtin:C", true,
         QStringList{"builtin:A", "builtin:C", "builtin:B"}, {}},
        {"duplicates collapse, first occurrence wins", {"builtin:C", "builtin:A", "builtin:C"}, std::nullopt, "builtin:A",
         false, QStringList{"builtin:C"}, {}},
        {"switching on an enabled model changes nothing", {"builtin:A", "builtin:B"}, auxB, "builtin:A", true,
         QStringList{"builtin:A", "builtin:B"}, {}},
    };
    for (const auto &c : cases) {
        // Puts the row's name into each failure message, since all rows share the two checks
        // below.
        SCOPED_TRACE(c.name);
        const ModelToggleOutcome out = toggleEnabledModel(catalogue, c.enabled, c.aux, c.model, c.value);
        EXPECT_EQ(out.enabledIds, c.stored);
        EXPECT_EQ(out.refusal, c.refusal);
    }
}

TEST(ModelToggleRules, CustomModelSubtitleNamesProtocolAndModel) {
    AiModel m = sampleModel("custom:1", AiModelSource::custom, "gpt-4o-mini");
    EXPECT_EQ(customModelSubtitle(m), QStringLiteral("协议：OpenAI 兼容 · 模型：gpt-4o-mini"));
    m.children[QStringLiteral("chat")].protocol = AiModelProtocol::varavavav;
    EXPECT_EQ(customModelSubtitle(m), QStringLiteral("协议：Varavavav（Zazova） · 模型：gpt-4o-mini"));
    m.mode = CompositeMode::multi;  // the chat endpoint of the multi layout is "chat_tools"
    // Copies the whole entry so that the protocol carries over. Only the model name is then
    // changed, and "chat" still holds gpt-4o-mini, so the last check shows which of the two
    // entries was read.
    m.children[QStringLiteral("chat_tools")] = m.children[QStringLiteral("chat")];
    m.children[QStringLiteral("chat_tools")].model = QStringLiteral("tools-model");
    EXPECT_EQ(customModelSubtitle(m), QStringLiteral("协议：Varavavav（Zazova） · 模型：tools-model"));
}

// Gives each test an environment, a page built on its context and a record of the last toast.
// Tests call open() first, because the page does not exist before that.
class ModelsPageTest : public ::testing::Test {
protected:
    test::SettingsPagesEnv env;
    std::unique_ptr<SettingsModelsPageModel> page;
    // Holds "type: message" of the latest toast only and keeps it until the next one, so a test
    // clears it when an older toast must not count.
    QString lastToast;
    ToastOverlay overlay;

    void SetUp() override {
        AppToast::setRootOverlay(&overlay);
        // The connection has no receiver object and lasts as long as the overlay. The overlay is
        // declared after lastToast and so destroyed before it, which keeps the captured string
        // alive for every signal.
        QObject::connect(&overlay, &ToastOverlay::toastShown, [this](int, const QString &message, const QString &type) {
            lastToast = type + QStringLiteral(": ") + message;
        });
    }
    // The page goes first, while the overlay is still registered and the context it was given
    // still exists. The overlay is then unregistered because AppToast would otherwise keep a
    // pointer to a member of a finished fixture.
    void TearDown() override {
        page.reset();
        AppToast::setRootOverlay(nullptr);
    }
    // Starts the environment before building the page, which takes its context, then waits for the
    // load, so that tests begin with filled lists.
    void open(std::vector<AiModel> catalogue, std::optional<QString> aux) {
        env.start(std::move(catalogue), aux);
        page = std::make_unique<SettingsModelsPageModel>(env.context.get());
        ASSERT_TRUE(spinUntil([&] { return page->catalogueState() == QStringLiteral("loaded"); }));
    }
    // Looks through the built-in rows, then the custom ones. An unknown id gives an empty map,
    // whose fields read as false or as an empty string.
    QVariantMap tile(const QString &id) const {
        for (const QVariant &v : page->builtinModels() + page->customModels())
            if (v.toMap().value("id").toString() == id) return v.toMap();
        return {};
    }
};

TEST_F(ModelsPageTest, SwitchingWritesTheListAndRefusalsLeaveTheSettingsAlone) {
    open({sampleModel("builtin:A"), sampleModel("builtin:B"), sampleModel("builtin:C"),
          sampleModel("custom:X", AiModelSource::custom)},
         QStringLiteral("builtin:B"));
    EXPECT_EQ(page->builtinModels().size(), 3);
    EXPECT_EQ(page->customModels().size(), 1);
    EXPECT_TRUE(tile("builtin:B").value("locked").toBool());
    EXPECT_EQ(tile("builtin:B").value("subtitle").toString(), QStringLiteral("系统默认辅助模型，不可关闭"));
    EXPECT_EQ(tile("builtin:A").value("subtitle").toString(), QString());
    EXPECT_EQ(tile("custom:X").value("subtitle").toString(), QStringLiteral("协议：OpenAI 兼容 · 模型：X-provider"));

    page->toggle("builtin:A", false);
    // The settings in memory change within the call, so no wait is needed here, while the
    // repository's copy is waited for below.
    EXPECT_EQ(env.settings()->ai.enabledModelIds, (QStringList{"builtin:B", "builtin:C", "custom:X"}));
    EXPECT_FALSE(tile("builtin:A").value("enabled").toBool());
    EXPECT_TRUE(tile("builtin:C").value("enabled").toBool());
    // The document reaches the repository after the debounce.
    ASSERT_TRUE(spinUntil([&] { return env.repo->stored.ai.enabledModelIds == QStringList{"builtin:B", "builtin:C", "custom:X"}; }));

    page->toggle("builtin:B", false);
    EXPECT_EQ(lastToast, QStringLiteral("error: 系统默认辅助模型不可关闭"));
    env.setEnabled({"custom:X"});
    lastToast.clear();
    page->toggle("custom:X", false);
    EXPECT_EQ(lastToast, QStringLiteral("error: 至少保留一个启用模型"));
    EXPECT_EQ(env.settings()->ai.enabledModelIds, QStringList{"custom:X"});
    // The locked model shows on even when the list leaves it out.
    EXPECT_TRUE(tile("builtin:B").value("enabled").toBool());
    // C is missing from the list just as B is, yet shows off: only the lock makes B show on.
    EXPECT_FALSE(tile("builtin:C").value("enabled").toBool());
}

TEST_F(ModelsPageTest, ASwitchAndAReloadChangeTheShownRowsInPlace) {
    open({sampleModel("builtin:A"), sampleModel("builtin:B")}, std::nullopt);
    MapListModel *builtins = page->builtinModelsRows();
    MapListModel *customs = page->customModelsRows();
    ASSERT_EQ(builtins->count(), 2);
    EXPECT_EQ(customs->count(), 0);
    // The spies are attached after the first load, so they count only what the switch and the
    // reload do.
    QSignalSpy removed(builtins, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(builtins, &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(builtins, &QAbstractItemModel::modelReset);
    QSignalSpy changed(builtins, &QAbstractItemModel::dataChanged);
    QSignalSpy customInserted(customs, &QAbstractItemModel::rowsInserted);

    // A switch changes its own row's "enabled" and nothing else: the view keeps its delegates.
    page->toggle("builtin:A", false);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed[0][0].value<QModelIndex>().row(), 0);
    // The third argument of dataChanged lists the changed roles. Exactly one is expected, as Qt
    // reads an empty list as "all roles may have changed".
    EXPECT_EQ(changed[0][2].value<QList<int>>().size(), 1);
    EXPECT_FALSE(builtins->get(0).value("enabled").toBool());

    // Another device's custom model arrives: one row goes in, the built-in rows stay as they are.
    env.fixedCatalogue->setModels({sampleModel("builtin:A"), sampleModel("builtin:B"), sampleModel("custom:X", AiModelSource::custom)});
    // The wait is on this signal because catalogueState already read "loaded" before the reload
    // and could end the wait too early.
    QSignalSpy loaded(page.get(), &SettingsModelsPageModel::loadFinished);
    page->reload();
    ASSERT_TRUE(spinUntil([&] { return loaded.count() == 1; }));
    EXPECT_EQ(customInserted.count(), 1);
    EXPECT_EQ(customs->get(0).value("id").toString(), QStringLiteral("custom:X"));
    // Counts cannot be negative, so a sum of zero means that none of the three signals came.
    EXPECT_EQ(removed.count() + inserted.count() + reset.count(), 0);
    EXPECT_EQ(builtins->count(), 2);
}

TEST_F(ModelsPageTest, EveryOpeningReadsTheCatalogueAfresh) {
    open({sampleModel("builtin:A")}, std::nullopt);
    EXPECT_EQ(page->customModels().size(), 0);
    // Another device adds a custom model: the next opening of the page lists it.
    env.fixedCatalogue->setModels({sampleModel("builtin:A"), sampleModel("custom:X", AiModelSource::custom)});
    // The new page is built before the assignment destroys the old one. Nothing calls reload(), so
    // the custom model can only appear through the new page's own read.
    page = std::make_unique<SettingsModelsPageModel>(env.context.get());
    ASSERT_TRUE(spinUntil([&] { return page->catalogueState() == QStringLiteral("loaded"); }));
    EXPECT_EQ(page->customModels().size(), 1);
}

TEST_F(ModelsPageTest, AuxiliarySelectListsEveryModelAndDrivesTheNewConversationDefault) {
    open({sampleModel("builtin:A"), sampleModel("custom:X", AiModelSource::custom)}, std::nullopt);
    env.setEnabled({"builtin:A"});
    // Neither a choice nor a resolvable default: the first catalogue model is shown and stored,
    // so that the background chores use it too; disabled models are offered too.
    EXPECT_EQ(page->auxiliaryModelId(), QStringLiteral("builtin:A"));
    ASSERT_TRUE(spinUntil([&] { return env.repo->stored.ai.smallFastModelId == QStringLiteral("builtin:A"); }));
    EXPECT_EQ(lastToast, QString()) << "storing the shown default is silent";

    ASSERT_EQ(page->auxiliaryOptions().size(), 2);
    EXPECT_EQ(page->auxiliaryOptions()[1].toMap().value("label").toString(), QStringLiteral("X"));

    QSignalSpy finished(page.get(), &SettingsModelsPageModel::actionFinished);
    page->selectAuxiliaryModel("custom:X");
    // Checked before the event loop is spun again, so the choice must show without waiting for the
    // save.
    EXPECT_EQ(page->auxiliaryModelId(), QStringLiteral("custom:X"));  // shown at once
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }));
    EXPECT_EQ(lastToast, QStringLiteral("success: 辅助模型已切换"));
    EXPECT_EQ(env.settings()->ai.smallFastModelId, QStringLiteral("custom:X"));
    // Read without a wait: the write has to be done by the time actionFinished is emitted.
    EXPECT_EQ(env.repo->stored.ai.smallFastModelId, QStringLiteral("custom:X"));  // flushed at once

    // A new conversation starts on the chosen model once it is enabled.
    page->toggle("custom:X", true);
    // The list now holds builtin:A and then custom:X, so getting custom:X shows that the auxiliary
    // choice wins over the first enabled model.
    const auto model = test::runTask(env.scope->models().sessionModel(QStringLiteral("new")));
    ASSERT_TRUE(model.has_value());
    EXPECT_EQ(model->id, QStringLiteral("custom:X"));
}

TEST_F(ModelsPageTest, AFailedAuxiliaryChoiceIsReportedAsAnErrorToast) {
    open({sampleModel("builtin:A"), sampleModel("builtin:B")}, std::nullopt);
    // Set only after open(), so that the page loads normally and the save of the choice is what
    // fails.
    env.repo->failSaves = true;
    QSignalSpy finished(page.get(), &SettingsModelsPageModel::actionFinished);
    page->selectAuxiliaryModel("builtin:B");
    // actionFinished is emitted for a failed action too, and this wait gets a longer limit of its
    // own.
    ASSERT_TRUE(spinUntil([&] { return finished.count() == 1; }, 10000));
    EXPECT_TRUE(lastToast.startsWith(QStringLiteral("error: 切换辅助模型失败："))) << lastToast.toStdString();
}

TEST_F(ModelsPageTest, AFailingCatalogueShowsTheErrorAndRetries) {
    class FailingCatalogue : public ModelCatalogSource {
    public:
        int reads = 0;
        QCoro::Task<std::vector<AiModel>> fetchAvailable() override {
            // The co_return below makes this a coroutine, so the exception is kept in the task and
            // reaches whoever awaits it, not the plain caller. The first read fails and each later
            // one succeeds.
            if (++reads == 1) throw std::runtime_error("backend unreachable");
            co_return std::vector<AiModel>{test::sampleModel("builtin:A")};
        }
        QCoro::Task<std::optional<QString>> fetchDefaultSmallFastModelId() override { co_return std::nullopt; }
    };
    env.start({}, std::nullopt);
    auto catalogue = std::make_shared<FailingCatalogue>();
    SignedInScopeConfig config;
    config.userId = QStringLiteral("u1");
    config.settings = env.ai.get();
    config.catalogue = catalogue;
    // The scope made by env.start() is disposed to the end before its replacement is built with
    // the failing catalogue. The page comes last, so that it reads through the new scope.
    test::runTask(env.scope->dispose());
    env.scope = std::make_unique<SignedInScope>(std::move(config));
    page = std::make_unique<SettingsModelsPageModel>(env.context.get());
    ASSERT_TRUE(spinUntil([&] { return page->catalogueState() == QStringLiteral("error"); }));
    EXPECT_EQ(page->catalogueError(), QStringLiteral("backend unreachable"));
    EXPECT_TRUE(page->auxiliaryOptions().isEmpty());  // the select hides
    // This leads to the second read, which returns one built-in model and takes the page from
    // "error" to "loaded" without building a new page.
    page->reload();
    ASSERT_TRUE(spinUntil([&] { return page->catalogueState() == QStringLiteral("loaded"); }));
    EXPECT_EQ(page->builtinModels().size(), 1);
}

}  // namespace

}  // namespace TL_UNITY_ID
