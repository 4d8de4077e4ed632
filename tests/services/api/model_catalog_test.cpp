// The model catalogue and custom models against the real local backend: ordering, skipped and
// broken rows, the default small fast model, and custom-model keys that live in secure storage
// (or the owner-only fallback file) and never in the backend.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include "services/api/custom_model_key_store.h"
#include "services/api/model_catalog_repository.h"
#include "utils/model/model_selection.h"
#include "support/model_backend_fixture.h"
#include "support/qt_gtest_printers.h"
#include "utils/errors.h"
#include "support/unity_id.h"

namespace TL_UNITY_ID {

using namespace tl;
using test::runTask;

#ifdef TL_TEST_HAS_BACKEND
namespace {

class ModelCatalogTest : public test::ModelBackendFixture {
protected:
    void SetUp() override {
        CustomModelKeyStore::setSecureStorageEnabledForTesting(false);
        service = serviceClient();
        // Each test starts from an empty catalogue.
        runTask(service->from("cc_ai_models").remove().neq("id", "").execute());
        keys = std::make_shared<CustomModelKeyStore>(keyDir.filePath("keys.json"));
    }
    QTemporaryDir keyDir;
    std::unique_ptr<BackendClient> service;
    std::shared_ptr<CustomModelKeyStore> keys;
};

AiSubModel endpoint(const QString &key) {
    AiSubModel sub;
    sub.protocol = AiModelProtocol::varavavav;
    sub.baseUrl = QStringLiteral("http://127.0.0.1:9");
    sub.model = QStringLiteral("m-custom");
    sub.apiKey = key;
    sub.inputPricePerMtok = 1;
    return sub;
}

TEST_F(ModelCatalogTest, BuiltinRowsAreOrderedSkippedAndNeverCarryProviderKeys) {
    Json low = test::builtinModelRow("low", "http://up.test", "openai_compat", "secret-low");
    low["sort_order"] = 1;
    Json high = test::builtinModelRow("high", "http://up.test");
    high["sort_order"] = 5;
    high["is_default_small_fast"] = true;
    Json none = test::builtinModelRow("unsorted", "http://up.test");
    Json empty{{"id", "empty"}, {"display_name", "Empty"}, {"mode", "single"}, {"children", Json::object()}};
    Json disabled = test::builtinModelRow("off", "http://up.test");
    disabled["enabled"] = false;
    runTask(service->from("cc_ai_models").insert(Json::array({low, none, high, empty, disabled})).execute());
    runTask(service->from("cc_ai_model_secrets").upsert(Json{{"model_id", "secret-low"}, {"api_key", "sk-operator"}}).execute());

    auto user = newUser();
    ModelCatalogRepository repository(user.get(), keys);
    const std::vector<AiModel> models = runTask(repository.fetchAvailable());
    QStringList ids;
    for (const AiModel &model : models) ids << model.id;
    EXPECT_EQ(ids, QStringList({"builtin:high", "builtin:low", "builtin:unsorted"}));
    for (const AiModel &model : models) {
        EXPECT_EQ(model.source, AiModelSource::builtin);
        EXPECT_TRUE(model.chat().apiKey.isEmpty()) << "the client never holds a provider key";
        EXPECT_EQ(model.contextWindow, 128000);
        EXPECT_EQ(model.maxOutputTokens, 8192);
    }
    EXPECT_EQ(models[0].chat().inputPricePerMtok, 3.0);
    EXPECT_EQ(runTask(repository.fetchDefaultSmallFastModelId()), QStringLiteral("builtin:high"));

    // Users cannot read the provider keys at all.
    EXPECT_EQ(runTask(user->from("cc_ai_model_secrets").select().execute()), Json::array());
}

TEST_F(ModelCatalogTest, AMissingBuiltinPriceFailsTheWholeRead) {
    Json row = test::builtinModelRow("cheap", "http://up.test");
    row["children"]["chat"].erase("input_price_per_mtok");
    runTask(service->from("cc_ai_models").insert(row).execute());
    auto user = newUser();
    ModelCatalogRepository repository(user.get(), keys);
    try {
        runTask(repository.fetchAvailable());
        FAIL() << "a missing price must fail the read";
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("cc_ai_models(cheap).children.chat 缺价格字段 input_price_per_mtok — 必须显式配置（不收 = 0），禁止省略"));
    }
}

TEST_F(ModelCatalogTest, CustomModelKeysLiveInTheKeyStoreAndRowsBelongToTheirOwner) {
    auto alice = newUser();
    auto bob = newUser();
    const QString aliceId = *alice->currentUserId();
    CustomModelRepository repository(alice.get(), keys, [aliceId]() -> std::optional<QString> { return aliceId; });
    const QString secret = QStringLiteral("sk-alice-very-secret-1234");
    const AiModel created = runTask(repository.create({{"chat", endpoint(secret)}}, "Mine", CompositeMode::single));
    EXPECT_TRUE(created.id.startsWith("custom:"));
    EXPECT_EQ(created.chat().apiKey, secret);

    // The row holds no key and no name of where this device keeps it; the key is in the
    // owner-only fallback file.
    const Json rows = runTask(alice->from("cc_user_custom_models").select().execute());
    ASSERT_EQ(rows.size(), 1u);
    const Json child = rows[0]["children"]["chat"];
    EXPECT_FALSE(child.contains("api_key"));
    EXPECT_FALSE(child.contains("api_key_ref")) << child.dump();
    EXPECT_FALSE(backendBytes().contains(secret.toUtf8()));
    EXPECT_TRUE(readFileBytes(keys->fallbackFile())->contains(secret.toUtf8()));
    EXPECT_EQ(QFile::permissions(keys->fallbackFile()) & 0x0077, 0);

    // The catalogue reads the key back; another user sees nothing and cannot write the row.
    ModelCatalogRepository catalogue(alice.get(), keys);
    const std::vector<AiModel> models = runTask(catalogue.fetchAvailable());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].chat().apiKey, secret);
    EXPECT_EQ(runTask(bob->from("cc_user_custom_models").select().execute()), Json::array());
    const QString rowId = created.id.mid(7);
    EXPECT_EQ(runTask(bob->from("cc_user_custom_models").update(Json{{"display_name", "stolen"}}).eq("id", toStd(rowId)).execute()),
              Json::array());
    EXPECT_ANY_THROW(runTask(bob->from("cc_user_custom_models")
                                 .insert(Json{{"user_id", toStd(aliceId)}, {"display_name", "x"}, {"children", Json::object()}})
                                 .execute()));

    // An update replaces the key; a delete removes the row and its key.
    const AiModel updated = runTask(repository.update(rowId, {{"chat", endpoint("sk-new")}}, "Mine 2", CompositeMode::single));
    EXPECT_EQ(updated.displayName, QStringLiteral("Mine 2"));
    EXPECT_FALSE(readFileBytes(keys->fallbackFile())->contains(secret.toUtf8()));
    runTask(repository.remove(rowId));
    EXPECT_EQ(runTask(alice->from("cc_user_custom_models").select().execute()), Json::array());
    EXPECT_FALSE(readFileBytes(keys->fallbackFile())->contains("sk-new"));
}

// Two devices of one user, each with a key store of its own: a key entered on one device never
// reaches the shared row, so the other device's key (or its lack of one) is its own business.
TEST_F(ModelCatalogTest, EachDeviceKeepsItsOwnKeyOfASharedCustomModel) {
    auto user = newUser();
    const QString userId = *user->currentUserId();
    const auto uid = [userId]() -> std::optional<QString> { return userId; };
    QTemporaryDir secondDir;
    auto secondKeys = std::make_shared<CustomModelKeyStore>(secondDir.filePath("keys.json"));
    CustomModelRepository first(user.get(), keys, uid), second(user.get(), secondKeys, uid);
    ModelCatalogRepository firstCatalogue(user.get(), keys, uid), secondCatalogue(user.get(), secondKeys, uid);
    const auto keyOn = [](ModelCatalogRepository &catalogue) {
        const std::vector<AiModel> models = runTask(catalogue.fetchAvailable());
        return models.size() == 1 ? models[0].chat().apiKey : QStringLiteral("<no single model>");
    };

    const AiModel created = runTask(first.create({{"chat", endpoint("sk-first")}}, "Shared", CompositeMode::single));
    const QString rowId = created.id.mid(7);
    EXPECT_EQ(keyOn(firstCatalogue), "sk-first");
    EXPECT_EQ(keyOn(secondCatalogue), "") << "the second device has the model, not the key";
    const AiModel model = runTask(secondCatalogue.fetchAvailable()).at(0);
    EXPECT_TRUE(lacksDeviceKey(model));

    // The second device enters its own key: both work, each with its own.
    runTask(second.update(rowId, {{"chat", endpoint("sk-second")}}, "Shared", CompositeMode::single));
    EXPECT_EQ(keyOn(secondCatalogue), "sk-second");
    EXPECT_EQ(keyOn(firstCatalogue), "sk-first");
    EXPECT_FALSE(backendBytes().contains("sk-second"));
    // An edit without a key keeps the device's key.
    AiSubModel renamed = endpoint(QString());
    renamed.model = QStringLiteral("m-renamed");
    runTask(first.update(rowId, {{"chat", renamed}}, "Shared", CompositeMode::single));
    EXPECT_EQ(keyOn(firstCatalogue), "sk-first");

    // A row stored when the row named the writing device's entry keeps working on that device
    // (and only there), also after the other device edits it.
    const QString legacyRef = CustomModelKeyStore::newReference();
    runTask(keys->write(legacyRef, "sk-legacy"));
    Json legacyChild = endpoint(QString()).toJson();
    legacyChild.erase("api_key");
    legacyChild["api_key_ref"] = toStd(legacyRef);
    const Json legacyRow = runTask(user->from("cc_user_custom_models")
                                       .insert(Json{{"user_id", toStd(userId)}, {"display_name", "Old"}, {"mode", "single"},
                                                    {"children", Json{{"chat", legacyChild}}}})
                                       .single());
    const QString legacyId = QString::fromStdString(legacyRow["id"].get<std::string>());
    runTask(first.remove(rowId));
    EXPECT_EQ(keyOn(firstCatalogue), "sk-legacy");
    EXPECT_EQ(keyOn(secondCatalogue), "");
    runTask(second.update(legacyId, {{"chat", endpoint("sk-second-too")}}, "Old", CompositeMode::single));
    EXPECT_EQ(keyOn(firstCatalogue), "sk-legacy");
    EXPECT_EQ(keyOn(secondCatalogue), "sk-second-too");
}

// Both devices change custom models at the same moment: changes to different models are all
// kept; two changes to one model leave the one saved last, alike on both; a change to a model the
// other device deleted fails instead of bringing it back, and keeps no key of it.
TEST_F(ModelCatalogTest, CustomModelsChangedOnBothDevicesAtOnceEndAlikeOnBoth) {
    auto user = newUser();
    const QString userId = *user->currentUserId();
    const auto uid = [userId]() -> std::optional<QString> { return userId; };
    QTemporaryDir secondDir;
    auto secondKeys = std::make_shared<CustomModelKeyStore>(secondDir.filePath("keys.json"));
    CustomModelRepository first(user.get(), keys, uid), second(user.get(), secondKeys, uid);
    ModelCatalogRepository firstCatalogue(user.get(), keys, uid), secondCatalogue(user.get(), secondKeys, uid);
    const auto listed = [](ModelCatalogRepository &catalogue) {
        QStringList out;
        for (const AiModel &m : runTask(catalogue.fetchAvailable())) out << m.displayName + "=" + m.chat().model;
        out.sort();
        return out;
    };
    const QString x = runTask(first.create({{"chat", endpoint("sk-x")}}, "X", CompositeMode::single)).id.mid(7);
    const QString y = runTask(first.create({{"chat", endpoint("sk-y")}}, "Y", CompositeMode::single)).id.mid(7);

    // At once: device 1 renames X, device 2 points Y at another model and adds Z.
    AiSubModel other = endpoint(QString());
    other.model = QStringLiteral("m-other");
    auto renaming = first.update(x, {{"chat", endpoint(QString())}}, "X renamed", CompositeMode::single);
    auto repointing = second.update(y, {{"chat", other}}, "Y", CompositeMode::single);
    auto adding = second.create({{"chat", endpoint("sk-z")}}, "Z", CompositeMode::single);
    runTask(std::move(renaming));
    runTask(std::move(repointing));
    runTask(std::move(adding));
    const QStringList all{"X renamed=m-custom", "Y=m-other", "Z=m-custom"};
    EXPECT_EQ(listed(firstCatalogue), all);
    EXPECT_EQ(listed(secondCatalogue), all);

    // Both change X at once: the save that lands last is X on both devices.
    auto one = first.update(x, {{"chat", endpoint(QString())}}, "X from one", CompositeMode::single);
    runTask(std::move(one));
    auto two = second.update(x, {{"chat", other}}, "X from two", CompositeMode::single);
    runTask(std::move(two));
    EXPECT_EQ(listed(firstCatalogue), listed(secondCatalogue));
    EXPECT_TRUE(listed(firstCatalogue).contains("X from two=m-other"));

    // Device 1 deletes Y while device 2 still edits it: the edit fails, Y stays gone on both.
    runTask(first.remove(y));
    EXPECT_ANY_THROW(runTask(second.update(y, {{"chat", endpoint("sk-y2")}}, "Y kept", CompositeMode::single)));
    EXPECT_EQ(listed(firstCatalogue), (QStringList{"X from two=m-other", "Z=m-custom"}));
    EXPECT_EQ(listed(secondCatalogue), listed(firstCatalogue));
    EXPECT_FALSE(readFileBytes(secondKeys->fallbackFile()).value_or(QByteArray()).contains("sk-y2"));
}

TEST_F(ModelCatalogTest, CreateWhenSignedOutWritesNothing) {
    auto user = newUser();
    CustomModelRepository repository(user.get(), keys, []() -> std::optional<QString> { return std::nullopt; });
    try {
        runTask(repository.create({{"chat", endpoint("sk-x")}}, "X", CompositeMode::single));
        FAIL();
    } catch (const StateError &e) {
        EXPECT_EQ(e.message(), QStringLiteral("Not authenticated"));
    }
    EXPECT_FALSE(QFile::exists(keys->fallbackFile()));
}

}  // namespace
#endif

}  // namespace TL_UNITY_ID
