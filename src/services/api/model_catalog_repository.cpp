#include "services/api/model_catalog_repository.h"

#include <QDateTime>

#include "services/api/custom_model_key_store.h"
#include "services/supabase/query_builder.h"
#include "utils/errors.h"

namespace tl {
namespace {

const QString kModels = QStringLiteral("cc_ai_models");
const QString kCustomModels = QStringLiteral("cc_user_custom_models");

std::optional<qint64> optionalInt(const Json &row, const char *column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

QString requiredText(const Json &object, const char *key, const QString &where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw ArgumentError(where + QStringLiteral(": ") + QString::fromLatin1(key) + QStringLiteral(" must be a string"));
    return fromStd(it->get<std::string>());
}

double builtinPrice(const Json &child, const char *key, const QString &rowId, const QString &role) {
    const auto it = child.find(key);
    if (it == child.end() || !it->is_number())
        throw StateError(QStringLiteral("cc_ai_models(") + rowId + QStringLiteral(").children.") + role +
                         QStringLiteral(" 缺价格字段 ") + QString::fromLatin1(key) +
                         QStringLiteral(" — 必须显式配置（不收 = 0），禁止省略"));
    return it->get<double>();
}

}  // namespace

ModelCatalogRepository::ModelCatalogRepository(BackendClient *client, std::shared_ptr<CustomModelKeyStore> keys, UserIdGetter userId)
    : _client(client), _keys(std::move(keys)), _userId(std::move(userId)) {}

std::optional<AiModel> ModelCatalogRepository::builtinFromRow(const Json &row) {
    const QString rowId = jsonString(row, "id");
    const QString where = QStringLiteral("cc_ai_models(") + rowId + QLatin1Char(')');
    AiModel model;
    model.id = AiModel::builtinId(rowId);
    model.displayName = requiredText(row, "display_name", where);
    model.mode = compositeModeFromDbValue(requiredText(row, "mode", where));
    model.source = AiModelSource::builtin;
    const Json children = row.value("children", Json());
    if (children.is_object()) {
        for (auto it = children.begin(); it != children.end(); ++it) {
            const QString role = fromStd(it.key());
            const Json &child = it.value();
            if (!child.is_object()) throw ArgumentError(where + QStringLiteral(": child ") + role + QStringLiteral(" is not an object"));
            AiSubModel sub;
            sub.protocol = aiModelProtocolFromDbValue(requiredText(child, "protocol", where));
            sub.baseUrl = requiredText(child, "base_url", where);
            sub.model = requiredText(child, "model", where);
            // The provider key stays with the backend's model proxy; the client never holds it.
            sub.inputPricePerMtok = builtinPrice(child, "input_price_per_mtok", rowId, role);
            sub.outputPricePerMtok = builtinPrice(child, "output_price_per_mtok", rowId, role);
            sub.cacheReadPricePerMtok = builtinPrice(child, "cache_read_price_per_mtok", rowId, role);
            sub.cacheWritePricePerMtok = builtinPrice(child, "cache_write_price_per_mtok", rowId, role);
            model.children[role] = sub;
        }
    } else if (!children.is_null()) {
        throw ArgumentError(where + QStringLiteral(": children must be an object"));
    }
    if (model.children.empty()) return std::nullopt;
    model.contextWindow = optionalInt(row, "context_window").value_or(128000);
    model.maxOutputTokens = optionalInt(row, "max_output_tokens").value_or(8192);
    model.maxOutputTokensEscalated = optionalInt(row, "max_output_tokens_escalated");
    const Json params = row.value("params", Json());
    if (params.is_object()) model.params = ModelTuningParams::fromJson(params);
    return model;
}

QCoro::Task<std::optional<AiModel>> customModelFromRow(Json row, std::shared_ptr<CustomModelKeyStore> keys, bool readSizes) {
    const QString rowId = jsonString(row, "id");
    AiModel model;
    model.id = AiModel::customId(rowId);
    model.displayName = jsonString(row, "display_name");
    const QString mode = jsonString(row, "mode");
    model.mode = mode.isEmpty() ? CompositeMode::single : compositeModeFromDbValue(mode);
    model.source = AiModelSource::custom;
    const Json children = row.value("children", Json());
    if (children.is_object()) {
        for (auto it = children.begin(); it != children.end(); ++it) {
            AiSubModel sub = AiSubModel::fromJson(it.value());
            const QString reference = jsonString(it.value(), "api_key_ref");
            if (sub.apiKey.isEmpty() && !reference.isEmpty() && keys) {
                auto read = keys->read(reference);
                sub.apiKey = (co_await std::move(read)).value_or(QString());
            }
            model.children[fromStd(it.key())] = sub;
        }
    }
    if (model.children.empty()) co_return std::nullopt;
    if (readSizes) {
        model.contextWindow = optionalInt(row, "context_window").value_or(128000);
        model.maxOutputTokens = optionalInt(row, "max_output_tokens").value_or(8192);
        model.maxOutputTokensEscalated = optionalInt(row, "max_output_tokens_escalated");
    }
    co_return model;
}

QCoro::Task<std::vector<AiModel>> ModelCatalogRepository::fetchAvailable() {
    auto builtinQuery = QueryBuilder(_client, kModels).select().eq(QStringLiteral("enabled"), true)
                            .order(QStringLiteral("sort_order"), false, false).execute();
    const Json builtinRows = co_await std::move(builtinQuery);
    std::vector<AiModel> models;
    for (const Json &row : builtinRows) {
        if (auto model = builtinFromRow(row)) models.push_back(std::move(*model));
    }
    // Only the signed-in user's rows are asked for; the backend's row rules enforce the same.
    QueryBuilder custom(_client, kCustomModels);
    custom.select();
    if (const std::optional<QString> userId = _userId ? _userId() : std::nullopt) custom.eq(QStringLiteral("user_id"), toStd(*userId));
    custom.order(QStringLiteral("created_at"), false, false);
    auto customQuery = custom.execute();
    const Json customRows = co_await std::move(customQuery);
    for (const Json &row : customRows) {
        auto read = customModelFromRow(row, _keys, true);
        if (auto model = co_await std::move(read)) models.push_back(std::move(*model));
    }
    co_return models;
}

QCoro::Task<std::optional<QString>> ModelCatalogRepository::fetchDefaultSmallFastModelId() {
    auto query = QueryBuilder(_client, kModels).select(QStringLiteral("id")).eq(QStringLiteral("enabled"), true)
                     .eq(QStringLiteral("is_default_small_fast"), true).maybeSingle();
    const Json row = co_await std::move(query);
    if (!row.is_object()) co_return std::nullopt;
    co_return AiModel::builtinId(jsonString(row, "id"));
}

CustomModelRepository::CustomModelRepository(BackendClient *client, std::shared_ptr<CustomModelKeyStore> keys,
                                             UserIdGetter userId)
    : _client(client), _keys(std::move(keys)), _userId(std::move(userId)) {}

QCoro::Task<Json> CustomModelRepository::storeChildren(const std::map<QString, AiSubModel> &children) {
    Json out = Json::object();
    for (const auto &[role, sub] : children) {
        Json child = sub.toJson();
        child.erase("api_key");
        if (!sub.apiKey.isEmpty()) {
            const QString reference = CustomModelKeyStore::newReference();
            auto write = _keys->write(reference, sub.apiKey);
            co_await std::move(write);
            child["api_key_ref"] = toStd(reference);
        }
        out[toStd(role)] = child;
    }
    co_return out;
}

QCoro::Task<void> CustomModelRepository::forgetKeys(Json children) {
    if (!children.is_object()) co_return;
    for (auto it = children.begin(); it != children.end(); ++it) {
        const QString reference = it->is_object() ? jsonString(*it, "api_key_ref") : QString();
        if (reference.isEmpty()) continue;
        auto remove = _keys->remove(reference);
        co_await std::move(remove);
    }
}

namespace {
/// The model after a write: the row's id and name with the children as given (their keys are
/// the ones just stored), default sizes.
AiModel writtenModel(const Json &row, const std::map<QString, AiSubModel> &children) {
    AiModel model;
    model.id = AiModel::customId(jsonString(row, "id"));
    model.displayName = jsonString(row, "display_name");
    const QString mode = jsonString(row, "mode");
    model.mode = mode.isEmpty() ? CompositeMode::single : compositeModeFromDbValue(mode);
    model.source = AiModelSource::custom;
    model.children = children;
    return model;
}
}  // namespace

QCoro::Task<AiModel> CustomModelRepository::create(std::map<QString, AiSubModel> children, QString displayName,
                                                   CompositeMode mode) {
    const std::optional<QString> userId = _userId ? _userId() : std::nullopt;
    if (!userId || userId->isEmpty()) throw StateError(QStringLiteral("Not authenticated"));
    auto store = storeChildren(children);
    const Json stored = co_await std::move(store);
    Json row;
    std::exception_ptr failure;
    try {
        auto insert = QueryBuilder(_client, kCustomModels)
                          .insert(Json{{"user_id", toStd(*userId)}, {"display_name", toStd(displayName)},
                                       {"mode", toStd(dbValue(mode))}, {"children", stored}})
                          .single();
        row = co_await std::move(insert);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The row was not written: its keys must not linger in secure storage.
        auto cleanup = forgetKeys(stored);
        co_await std::move(cleanup);
        std::rethrow_exception(failure);
    }
    co_return writtenModel(row, children);
}

QCoro::Task<AiModel> CustomModelRepository::update(QString rowId, std::map<QString, AiSubModel> children,
                                                   QString displayName, CompositeMode mode) {
    auto before = QueryBuilder(_client, kCustomModels).select(QStringLiteral("children")).eq(QStringLiteral("id"), toStd(rowId)).maybeSingle();
    const Json old = co_await std::move(before);
    auto store = storeChildren(children);
    const Json stored = co_await std::move(store);
    auto write = QueryBuilder(_client, kCustomModels)
                     .update(Json{{"display_name", toStd(displayName)}, {"mode", toStd(dbValue(mode))}, {"children", stored},
                                  {"updated_at", toStd(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))}})
                     .eq(QStringLiteral("id"), toStd(rowId))
                     .single();
    const Json row = co_await std::move(write);
    if (old.is_object()) {
        auto forget = forgetKeys(old.value("children", Json()));
        co_await std::move(forget);
    }
    co_return writtenModel(row, children);
}

QCoro::Task<void> CustomModelRepository::remove(QString rowId) {
    auto before = QueryBuilder(_client, kCustomModels).select(QStringLiteral("children")).eq(QStringLiteral("id"), toStd(rowId)).maybeSingle();
    const Json old = co_await std::move(before);
    auto del = QueryBuilder(_client, kCustomModels).remove().eq(QStringLiteral("id"), toStd(rowId)).execute();
    co_await std::move(del);
    if (old.is_object()) {
        auto forget = forgetKeys(old.value("children", Json()));
        co_await std::move(forget);
    }
}

}  // namespace tl
