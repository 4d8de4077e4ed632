// Enabled models, the small fast model, skill model names, and the session model chain.
#include <gtest/gtest.h>

#include <QTemporaryDir>

#include "bootstrap/ai_settings_source.h"
#include "support/coro_test.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "utils/model/model_selection.h"
#include "utils/model/session_model.h"
#include "utils/preferences.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

namespace {

// Builds a model with a single chat endpoint. The key decides how the checks below treat it: the
// default passes, REPLACE_ME counts as a placeholder, and an empty key on a custom model means
// this device has none saved.
AiModel catalogModel(const QString &id, const QString &key = QStringLiteral("sk"), AiModelSource source = AiModelSource::custom) {
    AiModel m;
    m.id = id;
    m.source = source;
    AiSubModel sub;
    sub.baseUrl = QStringLiteral("http://x");
    sub.model = QStringLiteral("m");
    sub.apiKey = key;
    m.children[QStringLiteral("chat")] = sub;
    return m;
}

QStringList modelIds(const std::vector<AiModel> &models) {
    QStringList out;
    for (const AiModel &m : models) out << m.id;
    return out;
}

// Stands in for the asynchronous lookup of the default id. The coroutine reads id from the closure
// that holds it, so the returned function must stay alive until the task has finished.
std::function<QCoro::Task<std::optional<QString>>()> defaultId(std::optional<QString> id) {
    return [id]() -> QCoro::Task<std::optional<QString>> { co_return id; };
}

// Returns the message of a StateError, or an empty string when nothing is thrown, so a comparison
// with a real message also fails if the call succeeds. Other exception types pass through and fail
// the test.
QString stateErrorOf(const std::function<void()> &run) {
    try {
        run();
    } catch (const StateError &e) {
        return e.message();
    }
    return QString();
}

TEST(ModelSelection, EnabledModelsFollowTheCatalogueOrder) {
    const std::vector<AiModel> available{catalogModel("custom:a"), catalogModel("custom:b"), catalogModel("builtin:c")};
    // An empty list of enabled ids means no restriction, so the whole catalogue comes back.
    EXPECT_EQ(modelIds(enabledModels(available, {})), QStringList({"custom:a", "custom:b", "builtin:c"}));
    // The ids are given as c, a, gone, yet the result is a, c: the list acts as a filter over the
    // catalogue and an unknown id is ignored.
    EXPECT_EQ(modelIds(enabledModels(available, {"builtin:c", "custom:a", "custom:gone"})), QStringList({"custom:a", "builtin:c"}));
    // A list whose ids are all unknown gives nothing; it does not fall back to the whole catalogue
    // as an empty list does.
    EXPECT_TRUE(enabledModels(available, {"custom:gone"}).empty());
}

TEST(ModelSelection, SmallFastModelResolution) {
    AiModel elsewhere = catalogModel("custom:elsewhere", "");  // its key was entered on another device
    elsewhere.displayName = QStringLiteral("别处的模型");
    const std::vector<AiModel> available{catalogModel("custom:a"), catalogModel("custom:nokey", "REPLACE_ME"),
                                         catalogModel("builtin:b", "", AiModelSource::builtin), elsewhere};
    // With no models at all the result is nullopt rather than an error. The first failure row
    // below passes the same two empty ids with a filled catalogue, and that one throws.
    EXPECT_EQ(runTask(resolveSmallFastModel({}, std::nullopt, defaultId(std::nullopt))), std::nullopt);
    EXPECT_EQ(runTask(resolveSmallFastModel(available, QStringLiteral("custom:a"), defaultId(std::nullopt)))->id, "custom:a");
    // A built-in model needs no key of its own: the proxy holds it.
    EXPECT_EQ(runTask(resolveSmallFastModel(available, std::nullopt, defaultId(QStringLiteral("builtin:b"))))->id, "builtin:b");
    // The rows separate the reasons for refusal: no id from either source, an id not in the
    // catalogue, a placeholder key, and an empty key. A model without a display name appears by
    // its id with the prefix removed, so custom:nokey is shown as nokey.
    const struct { std::optional<QString> chosen; std::optional<QString> fallback; QString message; } failures[] = {
        {std::nullopt, std::nullopt,
         "未配置默认辅助模型：cc_ai_models 需要有一行 is_default_small_fast = true，请在「系统设置 -> AI 模型 -> 高级」选择一个辅助模型。"},
        {QStringLiteral("builtin:abc"), std::nullopt,
         "辅助模型 [abc] 不可用：未启用或不存在。请在「系统设置 -> AI 模型 -> 高级」重新选择一个辅助模型。"},
        {QStringLiteral("custom:nokey"), std::nullopt,
         "辅助模型 [nokey] 的 API 密钥未配置或格式不正确。请前往「系统设置 -> API 密钥」配置该模型依赖的所有子端点密钥后重试。"},
        {QStringLiteral("custom:elsewhere"), std::nullopt,
         "辅助模型「别处的模型」：此设备尚未保存该模型的 API 密钥。请在「设置 -> AI 模型」中编辑该模型，填入密钥后重试。"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.message.toStdString());
        EXPECT_EQ(stateErrorOf([&] { runTask(resolveSmallFastModel(available, f.chosen, defaultId(f.fallback))); }), f.message);
    }
}

TEST(ModelSelection, SkillModelNames) {
    // Surrounding spaces and the [1m] suffix are removed before the name is looked up, so the
    // first row is resolved as Sonata, capital included. An unlisted name such as gpt-4o passes
    // through unchanged, and a name with nothing left after trimming gives no override.
    const struct { std::optional<QString> in; std::optional<QString> out; } cases[] = {
        {QStringLiteral("  Sonata[1m] "), QStringLiteral("zazova-sonata-4.6")},
        {QStringLiteral("forte"), std::nullopt},
        {QStringLiteral("gpt-4o"), QStringLiteral("gpt-4o")},
        {QStringLiteral("[1m]"), std::nullopt},
        {QStringLiteral("  "), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(resolveSkillModelOverride(c.in), c.out) << c.in.value_or("<none>").toStdString();
}

TEST(ModelSelection, SmallFastSelectionShowsAtOnceAndRevertsWhenSettingsNeverLoad) {
    InMemoryAiSettings settings;
    SmallFastModelController controller(&settings);
    // A completed selection both stores the id and flushes the settings once.
    runTask(controller.select(catalogModel("custom:a")));
    EXPECT_EQ(settings.smallFastId, QStringLiteral("custom:a"));
    EXPECT_EQ(settings.flushes, 1);
    EXPECT_EQ(controller.smallFastModelId(), QStringLiteral("custom:a"));

    // With the settings not loaded, select has to wait; the limit bounds that wait, after which it
    // gives up with an error.
    settings.loaded = false;
    controller.settingsWaitLimit = std::chrono::milliseconds(100);
    // A QCoro task starts running when it is called, so the new id can be read before the task is
    // awaited. The task is kept and moved into runTask later, where its error surfaces.
    auto pending = controller.select(catalogModel("custom:b"));
    EXPECT_EQ(controller.smallFastModelId(), QStringLiteral("custom:b")) << "the choice shows at once";
    EXPECT_EQ(stateErrorOf([&] { runTask(std::move(pending)); }), QStringLiteral("user_settings 尚未就绪，辅助模型选择未保存，请重试"));
    settings.loaded = true;
    // The failed selection must not leave its id behind: the controller is back at custom:a, the
    // value saved by the first select.
    EXPECT_EQ(controller.smallFastModelId(), QStringLiteral("custom:a")) << "the previous choice is shown again";
}

TEST(SessionModel, PickFallsBackThroughTheDefaultChain) {
    QTemporaryDir dir;
    Preferences::instance();  // the process-wide store; the keys below are unique to this test
    // The process id in the user name keeps the stored key of one test process apart from that of
    // another.
    const QString user = QStringLiteral("user-session-model-%1").arg(QCoreApplication::applicationPid());
    // A last used model left in the store would win over both defaults checked below, so the key
    // is cleared first.
    Preferences::instance().remove(LastUsedModelStore::keyFor(user));
    const std::vector<AiModel> enabled{catalogModel("custom:a"), catalogModel("custom:b"), catalogModel("custom:c")};

    // With nothing stored for the user, the second argument wins, and the third is used when the
    // second is missing.
    EXPECT_EQ(newConversationDefaultModelId(user, QStringLiteral("custom:b"), QStringLiteral("custom:c")), "custom:b");
    EXPECT_EQ(newConversationDefaultModelId(user, std::nullopt, QStringLiteral("custom:c")), "custom:c");
    // Without a preferred id the first enabled model is taken. In the next call custom:gone is not
    // enabled, so the second candidate is tried. With no enabled models there is no pick, even if
    // an id is given.
    EXPECT_EQ(pickSessionModel(enabled, std::nullopt, std::nullopt)->id, "custom:a");
    EXPECT_EQ(pickSessionModel(enabled, QStringLiteral("custom:gone"), QStringLiteral("custom:c"))->id, "custom:c");
    EXPECT_EQ(pickSessionModel({}, QStringLiteral("custom:a"), std::nullopt), std::nullopt);

    // select remembers the last used model; the same id again writes nothing.
    int recorded = 0;
    // The callback counts how often a selection is recorded for the conversation, which shows
    // whether a repeated select did any work.
    SessionModelIdController controller(QStringLiteral("conv-1"), [user]() -> std::optional<QString> { return user; },
                                        [&recorded](QString, QString) -> QCoro::Task<void> {
                                            ++recorded;
                                            co_return;
                                        });
    runTask(controller.select(catalogModel("custom:b")));
    runTask(controller.select(catalogModel("custom:b")));
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(LastUsedModelStore::read(user), QStringLiteral("custom:b"));
    // The stored custom:b now wins over custom:a, which completes the order: last used, then the
    // second argument, then the third.
    EXPECT_EQ(newConversationDefaultModelId(user, QStringLiteral("custom:a"), std::nullopt), "custom:b");

    // The composer's conversation records nothing in a transcript; hydrate("") changes nothing.
    SessionModelIdController composer(QString(), [user]() -> std::optional<QString> { return user; },
                                      [&recorded](QString, QString) -> QCoro::Task<void> {
                                          ++recorded;
                                          co_return;
                                      });
    // The id differs from the one last selected, so an unchanged count comes from the empty
    // conversation id and not from the check for a repeat.
    runTask(composer.select(catalogModel("custom:c")));
    EXPECT_EQ(recorded, 1);
    composer.hydrate(QString());
    EXPECT_EQ(composer.state(), QStringLiteral("custom:c"));
    // Removes the stored id again, since the preferences belong to the whole process and outlive
    // this test.
    Preferences::instance().remove(LastUsedModelStore::keyFor(user));
}

TEST(SessionModel, APlaceholderKeyAnywhereRefusesTheModel) {
    AiModel composite = catalogModel("custom:pair");
    composite.mode = CompositeMode::multi;
    // The usable chat endpoint is copied to its new name before the old entry is erased, leaving a
    // composite without a chat entry.
    composite.children[QStringLiteral("chat_tools")] = composite.children[QStringLiteral("chat")];
    composite.children.erase(QStringLiteral("chat"));
    // This is a copy, so the placeholder key affects vision alone and chat_tools keeps a usable
    // key. One bad endpoint is enough to refuse the whole model.
    AiSubModel vision = composite.children[QStringLiteral("chat_tools")];
    vision.apiKey = QStringLiteral("REPLACE_ME");
    composite.children[QStringLiteral("vision")] = vision;
    EXPECT_EQ(stateErrorOf([&] { assertSecrets(composite); }),
              QStringLiteral("选定的模型 [pair] 的 API 密钥未配置或格式不正确。请前往「系统设置 -> API 密钥」配置该模型依赖的所有子端点密钥后重试。"));
    // An empty key is accepted for a built-in model, while the same empty key on the custom model
    // below is refused.
    EXPECT_NO_THROW(assertSecrets(catalogModel("builtin:x", "", AiModelSource::builtin)));
    // No key at all: the model's key was entered on another device, and this one asks for its own.
    AiModel elsewhere = catalogModel("custom:c648f33c", "");
    // The display name replaces the bracketed id in the message, and an empty key gets a different
    // text from a placeholder key.
    elsewhere.displayName = QStringLiteral("Scripted");
    EXPECT_EQ(stateErrorOf([&] { assertSecrets(elsewhere); }),
              QStringLiteral("模型「Scripted」：此设备尚未保存该模型的 API 密钥。请在「设置 -> AI 模型」中编辑该模型，填入密钥后重试。"));
}

}  // namespace

}  // namespace TL_UNITY_ID
