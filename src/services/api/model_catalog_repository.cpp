/*
 * Reads the built-in and the user's own models from backend tables, and creates, changes and
 * deletes the user's own. A custom model lives in two places: its row holds the endpoints without
 * their keys, and the key store holds each key under a reference made from row id and role. The
 * write methods keep the two in step by their order: create inserts the row and then stores keys,
 * update stores keys and then writes the row, and remove deletes the row and then the keys. When
 * the second step of create or update fails, the first is undone as far as possible and the
 * original failure is thrown. Older rows may name a key entry in api_key_ref; reading, updating
 * and removing each deal with it.
 */
#include "services/api/model_catalog_repository.h"

#include <QDateTime>

#include "services/api/custom_model_key_store.h"
#include "services/supabase/query_builder.h"
#include "utils/errors.h"
#include "utils/log.h"

namespace tl {
namespace {

const QString kModels = QStringLiteral("cc_ai_models");
const QString kCustomModels = QStringLiteral("cc_user_custom_models");

// A missing column, a null and a string all count as no value. A fractional number loses its
// fraction, so 8192.7 becomes 8192.
std::optional<qint64> optionalInt(const Json &row, const char *column) {
    const auto it = row.find(column);
    if (it == row.end() || !it->is_number()) return std::nullopt;
    return it->is_number_integer() ? it->get<qint64>() : qint64(it->get<double>());
}

// A missing, null or non-string field throws, with the row named in the text, as in
// "cc_ai_models(7): mode must be a string". An empty string passes.
QString requiredText(const Json &object, const char *key, const QString &where) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string())
        throw ArgumentError(where + QStringLiteral(": ") + QString::fromLatin1(key) + QStringLiteral(" must be a string"));
    return fromStd(it->get<std::string>());
}

// A price of 0 is valid and has to be written out. A missing or null price throws instead of
// counting as free.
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

// Strict, unlike customModelFromRow: a malformed row throws, and that ends fetchAvailable as a
// whole. A row that merely has no children gives nullopt and is left out of the list.
std::optional<AiModel> ModelCatalogRepository::builtinFromRow(const Json &row) {
    const QString rowId = jsonString(row, "id");
    const QString where = QStringLiteral("cc_ai_models(") + rowId + QLatin1Char(')');
    AiModel model;
    model.id = AiModel::builtinId(rowId);
    model.displayName = requiredText(row, "display_name", where);
    model.mode = compositeModeFromDbValue(requiredText(row, "mode", where));
    model.source = AiModelSource::builtin;
    // A missing column and a JSON null both come out as null here and are treated as no children;
    // any other non-object value is an error.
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
    // The two defaults also apply when the column holds something other than a number. The
    // escalated limit has no default and stays unset, so it can be told apart from a configured
    // one.
    model.contextWindow = optionalInt(row, "context_window").value_or(128000);
    model.maxOutputTokens = optionalInt(row, "max_output_tokens").value_or(8192);
    model.maxOutputTokensEscalated = optionalInt(row, "max_output_tokens_escalated");
    const Json params = row.value("params", Json());
    if (params.is_object()) model.params = ModelTuningParams::fromJson(params);
    return model;
}

// Takes the row and the key store by value: a coroutine's reference parameters could dangle once
// it is suspended, while copies live in its frame. With readSizes false the size fields keep the
// values a new AiModel has.
QCoro::Task<std::optional<AiModel>> customModelFromRow(Json row, std::shared_ptr<CustomModelKeyStore> keys, bool readSizes) {
    const QString rowId = jsonString(row, "id");
    AiModel model;
    model.id = AiModel::customId(rowId);
    model.displayName = jsonString(row, "display_name");
    const QString mode = jsonString(row, "mode");
    // An empty mode counts as single, whereas a built-in row must name its mode.
    model.mode = mode.isEmpty() ? CompositeMode::single : compositeModeFromDbValue(mode);
    model.source = AiModelSource::custom;
    const Json children = row.value("children", Json());
    if (children.is_object()) {
        for (auto it = children.begin(); it != children.end(); ++it) {
            const QString role = fromStd(it.key());
            AiSubModel sub = AiSubModel::fromJson(it.value());
            // Up to three sources are tried in order: a key in the row itself, this device's own
            // entry, then the older entry the row names. The first one that is not empty wins.
            // Without a key store only the row's key counts.
            if (sub.apiKey.isEmpty() && keys) {
                auto own = keys->read(CustomModelKeyStore::deviceReference(rowId, role));
                sub.apiKey = (co_await std::move(own)).value_or(QString());
            }
            // A row written before keys were filed per device names the writer's entry; only
            // that device finds it, and files it under its own entry from now on.
            const QString legacy = it->is_object() ? jsonString(it.value(), "api_key_ref") : QString();
            if (sub.apiKey.isEmpty() && !legacy.isEmpty() && keys) {
                auto read = keys->read(legacy);
                sub.apiKey = (co_await std::move(read)).value_or(QString());
                if (!sub.apiKey.isEmpty()) {
                    try {
                        // Stored under the device's own reference, the key is found by the first
                        // lookup on the next read and the old entry is no longer needed. The old
                        // entry itself is not removed here. A failed write does no harm to this
                        // read, since sub.apiKey is already filled.
                        auto keep = keys->write(CustomModelKeyStore::deviceReference(rowId, role), sub.apiKey);
                        co_await std::move(keep);
                    } catch (const std::exception &) {
                        // Read through the old entry again next time.
                    }
                }
            }
            // The endpoint is kept even when no key was found, so the model still appears in the
            // list.
            model.children[role] = sub;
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

// Built-in models come first, then the custom ones, each group in the order of its query. The
// queries run one after the other, and a failure of either one leaves the caller without a list.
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

// The id is built with builtinId just as in builtinFromRow, so it can be compared with the ids
// from fetchAvailable. With no matching row the result is nullopt.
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

// Builds the children column for the backend. carried maps a role to an older key reference that
// has to stay in the row; create passes a null value, so no reference is written.
Json CustomModelRepository::sharedChildren(const std::map<QString, AiSubModel> &children, const Json &carried) {
    Json out = Json::object();
    for (const auto &[role, sub] : children) {
        Json child = sub.toJson();
        child.erase("api_key");  // the key stays on this device
        // With carried as {"main": "r1"}, the child "main" gets api_key_ref "r1" and the other
        // children get none from here. A carried role that is not in children is dropped, since
        // only children is walked.
        if (carried.is_object() && carried.contains(toStd(role))) child["api_key_ref"] = carried.at(toStd(role));
        out[toStd(role)] = child;
    }
    return out;
}

// The result has an entry for each role asked for, with nullopt where nothing is stored; update
// relies on this when it looks roles up with at(). The key store must not be null in this class,
// as it is used without a test.
QCoro::Task<std::map<QString, std::optional<QString>>> CustomModelRepository::deviceKeys(QString rowId, QStringList roles) {
    std::map<QString, std::optional<QString>> out;
    for (const QString &role : roles) {
        auto read = _keys->read(CustomModelKeyStore::deviceReference(rowId, role));
        out[role] = co_await std::move(read);
    }
    co_return out;
}

// A key that is nullopt or empty means the entry is removed, and a role absent from the map is
// left alone. That lets the same method store new keys, drop those of removed endpoints and put an
// earlier state back.
QCoro::Task<void> CustomModelRepository::writeDeviceKeys(QString rowId, std::map<QString, std::optional<QString>> keys) {
    for (const auto &[role, key] : keys) {
        const QString reference = CustomModelKeyStore::deviceReference(rowId, role);
        if (key && !key->isEmpty()) {
            auto write = _keys->write(reference, *key);
            co_await std::move(write);
        } else {
            auto remove = _keys->remove(reference);
            co_await std::move(remove);
        }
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

namespace {
/// The keys the caller gave, by role (an empty key: none).
std::map<QString, std::optional<QString>> givenKeys(const std::map<QString, AiSubModel> &children) {
    std::map<QString, std::optional<QString>> out;
    // Endpoints without a key are left out instead of being entered as nullopt, so writeDeviceKeys
    // does nothing for them; a new row has no earlier entry to remove.
    for (const auto &[role, sub] : children)
        if (!sub.apiKey.isEmpty()) out[role] = sub.apiKey;
    return out;
}
}  // namespace

QCoro::Task<AiModel> CustomModelRepository::create(std::map<QString, AiSubModel> children, QString displayName,
                                                   CompositeMode mode) {
    // Creating needs a user id because the row carries it, and the call fails before anything is
    // sent when there is none.
    const std::optional<QString> userId = _userId ? _userId() : std::nullopt;
    if (!userId || userId->isEmpty()) throw StateError(QStringLiteral("Not authenticated"));
    // The row has to come first: the backend's answer supplies the id from which the key
    // references are made.
    auto insert = QueryBuilder(_client, kCustomModels)
                      .insert(Json{{"user_id", toStd(*userId)}, {"display_name", toStd(displayName)},
                                   {"mode", toStd(dbValue(mode))}, {"children", sharedChildren(children, Json())}})
                      .single();
    const Json row = co_await std::move(insert);
    const QString rowId = jsonString(row, "id");
    // co_await is not allowed inside a catch handler, so the exception is parked here and the undo
    // request runs after the handler has ended.
    std::exception_ptr failure;
    try {
        auto store = writeDeviceKeys(rowId, givenKeys(children));
        co_await std::move(store);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A model whose key could not be kept is not left behind without it.
        try {
            auto undo = QueryBuilder(_client, kCustomModels).remove().eq(QStringLiteral("id"), toStd(rowId)).execute();
            co_await std::move(undo);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[models] removing the custom model whose key was not stored failed: ") + QString::fromUtf8(e.what()));
        }
        // The caller gets the key store's failure even when the undo failed too; the undo's own
        // failure only goes to the log.
        std::rethrow_exception(failure);
    }
    co_return writtenModel(row, children);
}

// Works in a fixed order: read the old row, sort its older references, take a copy of the current
// keys, store the new keys, write the row, and only then drop older entries. The steps before the
// key store is changed only read, so a failure there leaves row and keys as they were.
QCoro::Task<AiModel> CustomModelRepository::update(QString rowId, std::map<QString, AiSubModel> children,
                                                   QString displayName, CompositeMode mode) {
    auto before = QueryBuilder(_client, kCustomModels).select(QStringLiteral("children")).eq(QStringLiteral("id"), toStd(rowId)).maybeSingle();
    const Json old = co_await std::move(before);
    const Json oldChildren = old.is_object() ? old.value("children", Json()) : Json();
    // An old entry another device wrote stays in the row, so that its key keeps working there;
    // one this device wrote is replaced by this device's own entry.
    Json carried = Json::object();
    // The older entries to delete at the end. Collecting them first keeps them usable in case the
    // row write fails.
    QStringList ownLegacy;
    if (oldChildren.is_object())
        for (auto it = oldChildren.begin(); it != oldChildren.end(); ++it) {
            const QString legacy = it->is_object() ? jsonString(*it, "api_key_ref") : QString();
            // An endpoint missing from the new children loses its older entry as well. It needs no
            // place in carried, because its child is no longer written to the row.
            if (legacy.isEmpty() || !children.count(fromStd(it.key()))) {
                if (!legacy.isEmpty()) ownLegacy << legacy;
                continue;
            }
            // Whether this device can read the entry decides who wrote it. If "main" names a
            // readable entry and "fast" an unreadable one, main's reference goes to ownLegacy and
            // fast's to carried, so only "fast" keeps an api_key_ref in the new row.
            auto mine = _keys->read(legacy);
            if (co_await std::move(mine)) ownLegacy << legacy;
            else carried[it.key()] = toStd(legacy);
        }
    // The roles of the new children plus those only the old row has, without duplicates. Leaving
    // the old ones out would keep the keys of removed endpoints in the store.
    QStringList roles;
    for (const auto &[role, sub] : children) roles << role;
    if (oldChildren.is_object())
        for (auto it = oldChildren.begin(); it != oldChildren.end(); ++it)
            if (!roles.contains(fromStd(it.key()))) roles << fromStd(it.key());
    auto reading = deviceKeys(rowId, roles);
    // This must be read before the new keys are stored, since it is also the state to go back to
    // when the row write fails.
    const std::map<QString, std::optional<QString>> previous = co_await std::move(reading);
    // This device's keys after the change: the given ones; an endpoint given without a key
    // keeps the key it had; a removed endpoint's key goes.
    std::map<QString, std::optional<QString>> next;
    // Suppose the row had "main" and "plan", and the caller gives "main" without a key and "fast"
    // with key k. Then next keeps main's previous key, sets fast to k, and sets plan to nullopt,
    // which removes its entry.
    for (const QString &role : roles) {
        const auto given = children.find(role);
        if (given == children.end()) next[role] = std::nullopt;
        else if (!given->second.apiKey.isEmpty()) next[role] = given->second.apiKey;
        else next[role] = previous.at(role);
    }
    auto store = writeDeviceKeys(rowId, next);
    co_await std::move(store);
    Json row;
    std::exception_ptr failure;
    try {
        auto write = QueryBuilder(_client, kCustomModels)
                         .update(Json{{"display_name", toStd(displayName)}, {"mode", toStd(dbValue(mode))},
                                      {"children", sharedChildren(children, carried)},
                                      {"updated_at", toStd(QDateTime::currentDateTime().toString(Qt::ISODateWithMs))}})
                         .eq(QStringLiteral("id"), toStd(rowId))
                         .single();
        row = co_await std::move(write);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The row keeps its endpoints: this device keeps the keys that go with them.
        try {
            // previous covers the same roles as next, so this also removes entries that were just
            // added: a role that had no key before is nullopt there.
            auto restore = writeDeviceKeys(rowId, previous);
            co_await std::move(restore);
        } catch (const std::exception &e) {
            logLine(QStringLiteral("[models] restoring the custom model's keys failed: ") + QString::fromUtf8(e.what()));
        }
        std::rethrow_exception(failure);
    }
    // Until the new row is written, the old one still names these entries, so deleting them
    // earlier would lose keys if that write failed.
    for (const QString &legacy : ownLegacy) {
        auto forget = _keys->remove(legacy);
        co_await std::move(forget);
    }
    // The returned model should carry the keys now in force, so an endpoint given without one gets
    // the key kept in next. at() finds each role because roles includes all of the children.
    std::map<QString, AiSubModel> written = children;
    for (auto &[role, sub] : written)
        if (sub.apiKey.isEmpty()) sub.apiKey = next.at(role).value_or(QString());
    co_return writtenModel(row, written);
}

// The children are read before the delete, because afterwards nothing tells which roles and older
// references belonged to the row. Keys go last: if deleting the row fails, the model still has
// them.
QCoro::Task<void> CustomModelRepository::remove(QString rowId) {
    auto before = QueryBuilder(_client, kCustomModels).select(QStringLiteral("children")).eq(QStringLiteral("id"), toStd(rowId)).maybeSingle();
    const Json old = co_await std::move(before);
    auto del = QueryBuilder(_client, kCustomModels).remove().eq(QStringLiteral("id"), toStd(rowId)).execute();
    co_await std::move(del);
    const Json children = old.is_object() ? old.value("children", Json()) : Json();
    // When the row was not found or has no children object, there are no roles to build references
    // from and no keys to remove.
    if (!children.is_object()) co_return;
    for (auto it = children.begin(); it != children.end(); ++it) {
        // Each role can have two entries, the device's own and the older one named in the row, and
        // both are removed.
        auto own = _keys->remove(CustomModelKeyStore::deviceReference(rowId, fromStd(it.key())));
        co_await std::move(own);
        const QString legacy = it->is_object() ? jsonString(*it, "api_key_ref") : QString();
        if (legacy.isEmpty()) continue;
        auto forget = _keys->remove(legacy);
        co_await std::move(forget);
    }
}

}  // namespace tl
