/*
 * Reads and writes inventory rows on the backend, has a model turn free text into item attributes,
 * and keeps one user's counts per category up to date. Rows become items through a conversion that
 * insists on identity and times but tolerates a missing or unknown category. Deleting only stamps
 * "deleted_at", so the listing and the counts both filter on that column being null. The summary
 * object subscribes to row changes, recounts on each one, and signals only when the counts differ.
 */
#include "services/domain_data/inventory.h"

#include "services/api/llm_json_client.h"
#include "utils/json_fields.h"
#include "services/supabase/query_builder.h"
#include "services/supabase/realtime_client.h"
#include "utils/errors.h"

namespace tl {
namespace {

const QString kTable = QStringLiteral("g_user_inventory");

// A number stored as text, such as "5", gives none; nothing is converted.
std::optional<double> numberAttr(const Json &attrs, const char *key) {
    const auto it = attrs.find(key);
    if (it == attrs.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

/// The "%" of a keyword matches itself: written "\%" before the pattern wraps it.
QString ilikePattern(const QString &keyword) {
    // The keyword "100%" becomes the pattern "%100\%%": the outer signs match any text around it,
    // the escaped one a literal percent sign.
    QString escaped = keyword;
    escaped.replace(u'%', QStringLiteral("\\%"));
    return u'%' + escaped + u'%';
}

}  // namespace

// This order is also the order of the parts in the summary line. Texts are turned back into
// categories by searching this list, so a new category left out of it would be read as unknown and
// never appear in the summary.
const std::vector<InventoryCategory> &inventoryCategories() {
    static const std::vector<InventoryCategory> all{InventoryCategory::pesticide, InventoryCategory::fertilizer,
                                                    InventoryCategory::container, InventoryCategory::tool,
                                                    InventoryCategory::substrate, InventoryCategory::appliance,
                                                    InventoryCategory::condiment, InventoryCategory::other};
    return all;
}

// These texts are what rows store and what the category filter compares with. Changing one would
// make existing rows read as `other` and drop out of the counts. Without a default label, a
// compiler can warn about a new category that has no case.
QString inventoryCategoryDbValue(InventoryCategory category) {
    switch (category) {
    case InventoryCategory::pesticide: return QStringLiteral("pesticide");
    case InventoryCategory::fertilizer: return QStringLiteral("fertilizer");
    case InventoryCategory::container: return QStringLiteral("container");
    case InventoryCategory::tool: return QStringLiteral("tool");
    case InventoryCategory::substrate: return QStringLiteral("substrate");
    case InventoryCategory::appliance: return QStringLiteral("appliance");
    case InventoryCategory::condiment: return QStringLiteral("condiment");
    case InventoryCategory::other: break;
    }
    return QStringLiteral("other");
}

std::optional<InventoryCategory> inventoryCategoryFromDbValue(const QString &text) {
    for (InventoryCategory category : inventoryCategories())
        if (inventoryCategoryDbValue(category) == text) return category;
    return std::nullopt;
}

QString inventoryCategoryLabel(InventoryCategory category) {
    switch (category) {
    case InventoryCategory::pesticide: return QStringLiteral("农药");
    case InventoryCategory::fertilizer: return QStringLiteral("肥料");
    case InventoryCategory::container: return QStringLiteral("容器");
    case InventoryCategory::tool: return QStringLiteral("工具");
    case InventoryCategory::substrate: return QStringLiteral("介质");
    case InventoryCategory::appliance: return QStringLiteral("设备");
    case InventoryCategory::condiment: return QStringLiteral("调料");
    case InventoryCategory::other: break;
    }
    return QStringLiteral("其他");
}

std::optional<double> InventoryItemEntity::quantity() const { return numberAttr(attrs, "quantity"); }
std::optional<double> InventoryItemEntity::lowStockThreshold() const { return numberAttr(attrs, "low_stock_threshold"); }

// Both numbers must be present and the comparison is strict: with a threshold of 2, a quantity of
// 2 is not low and 1.5 is. An item without a threshold is never low.
bool InventoryItemEntity::isLowStock() const {
    const auto q = quantity();
    const auto t = lowStockThreshold();
    return q && t && *q < *t;
}

std::optional<QString> InventoryItemEntity::unit() const {
    const auto it = attrs.find("unit");
    if (it == attrs.end()) return std::nullopt;
    if (!it->is_string()) throw ArgumentError(QStringLiteral("The unit of an inventory item must be text"));
    return fromStd(it->get<std::string>());
}

// The keys are camelCase while fromSupabaseRow reads snake_case ("userId" against "user_id"), so
// this output cannot be read back as a row. Absent optional values are written as null, not left
// out.
Json InventoryItemEntity::toJson() const {
    return Json{{"id", toStd(id)},
                {"userId", toStd(userId)},
                {"name", toStd(name)},
                {"category", toStd(inventoryCategoryDbValue(category))},
                {"attrs", attrs},
                {"notes", notes ? Json(toStd(*notes)) : Json()},
                {"userSeq", userSeq ? Json(*userSeq) : Json()},
                {"createdAt", toStd(createdAt.toString(Qt::ISODateWithMs))},
                {"updatedAt", toStd(updatedAt.toString(Qt::ISODateWithMs))},
                {"deletedAt", deletedAt ? Json(toStd(deletedAt->toString(Qt::ISODateWithMs))) : Json()}};
}

InventoryItemEntity InventoryItemEntity::fromSupabaseRow(const Json &row) {
    using namespace json_fields;
    InventoryItemEntity item;
    const auto attrs = row.find("attrs");
    item.attrs = attrs != row.end() && attrs->is_object() ? *attrs : Json::object();
    // A text in the attributes wins over the row's own column even when it names no category:
    // "Tool" in the attributes and "tool" in the column give `other`, because names are matched
    // exactly.
    QString categoryText = QStringLiteral("other");
    if (const auto inAttrs = item.attrs.find("category"); inAttrs != item.attrs.end() && inAttrs->is_string())
        categoryText = fromStd(inAttrs->get<std::string>());
    else if (const auto inRow = row.find("category"); inRow != row.end() && inRow->is_string())
        categoryText = fromStd(inRow->get<std::string>());
    item.category = inventoryCategoryFromDbValue(categoryText).value_or(InventoryCategory::other);
    item.id = requiredText(row, "id");
    item.userId = requiredText(row, "user_id");
    item.name = requiredText(row, "name");
    item.createdAt = requiredTime(row, "created_at");
    item.updatedAt = requiredTime(row, "updated_at");
    item.notes = optionalText(row, "notes");
    item.userSeq = optionalInteger(row, "user_seq");
    item.deletedAt = optionalTime(row, "deleted_at");
    return item;
}

std::optional<QString> inventorySummaryLine(const InventoryCounts &counts) {
    if (counts.empty()) return std::nullopt;
    int total = 0;
    QStringList parts;
    for (InventoryCategory category : inventoryCategories()) {
        const auto it = counts.find(category);
        // A count of zero is neither shown nor added: fertilizer 3, tool 0 and other 1 give "用户库存:
        // 4 项 (肥料 3 / 其他 1)".
        if (it == counts.end() || it->second <= 0) continue;
        total += it->second;
        parts << inventoryCategoryLabel(category) + u' ' + QString::number(it->second);
    }
    if (parts.isEmpty()) return std::nullopt;  // no live items
    return QStringLiteral("用户库存: %1 项 (%2)").arg(total).arg(parts.join(QStringLiteral(" / ")));
}

QCoro::Task<InventoryItemEntity> InventoryRepository::insert(Json attrs, QString name, std::optional<QString> notes, QString userId) {
    // Attributes that are not an object are stored as an empty one, and empty notes are left out
    // of the row. The item returned is built from the row the backend sends back, which carries
    // its id and times.
    Json row{{"user_id", toStd(userId)}, {"name", toStd(name)}, {"attrs", attrs.is_object() ? attrs : Json::object()}};
    if (notes && !notes->isEmpty()) row["notes"] = toStd(*notes);
    auto request = QueryBuilder(_client, kTable).insert(row).select().single();
    const Json stored = co_await std::move(request);
    co_return InventoryItemEntity::fromSupabaseRow(stored);
}

QCoro::Task<std::vector<InventoryItemEntity>> InventoryRepository::query(QString userId, Query query) {
    QueryBuilder request(_client, kTable);
    request.select().eq(QStringLiteral("user_id"), toStd(userId)).is(QStringLiteral("deleted_at"), Json());
    if (query.category) request.eq(QStringLiteral("attrs->>category"), toStd(inventoryCategoryDbValue(*query.category)));
    // Keywords and targets come from the model: the builder writes them in the quoted form, so
    // no comma, dot, parenthesis or quote in them can add or change a condition.
    const QString keyword = query.keyword.value_or(QString()).trimmed();
    if (!keyword.isEmpty()) {
        const Json pattern = toStd(ilikePattern(keyword));
        request.orWhere({{QStringLiteral("name"), QStringLiteral("ilike"), pattern},
                         {QStringLiteral("attrs->>active_ingredient"), QStringLiteral("ilike"), pattern},
                         {QStringLiteral("attrs->>subcategory"), QStringLiteral("ilike"), pattern}});
    }
    if (query.targets && !query.targets->isEmpty()) {
        // Each target becomes its own containment test: {"targets": ["x"]} matches an item whose
        // "targets" array includes "x", whatever else the array holds. One matching target is
        // enough.
        QList<FilterCondition> anyTarget;
        for (const QString &target : *query.targets)
            anyTarget.push_back({QStringLiteral("attrs"), QStringLiteral("cs"), Json{{"targets", Json::array({toStd(target)})}}});
        request.orWhere(anyTarget);
    }
    request.order(QStringLiteral("created_at"), false).limit(query.limit);
    auto run = request.execute();
    const Json rows = co_await std::move(run);
    std::vector<InventoryItemEntity> items;
    for (const Json &row : rows) {
        // A row lacking a required field throws here and ends the whole query, not just that row.
        // The low-stock test sees only the rows fetched: if 3 of 100 are low, 3 come back, even
        // when older rows beyond the limit are low too.
        InventoryItemEntity item = InventoryItemEntity::fromSupabaseRow(row);
        if (!query.lowStockOnly || item.isLowStock()) items.push_back(std::move(item));
    }
    co_return items;
}

QCoro::Task<std::optional<InventoryItemEntity>> InventoryRepository::update(QString id, QString userId, std::optional<Json> attrsPatch,
                                                                            std::optional<QString> name, std::optional<QString> notes) {
    // Only what the caller passed goes in here, so an absent name or notes leaves its column
    // alone, while an empty text overwrites it.
    Json changes = Json::object();
    if (name) changes["name"] = toStd(*name);
    if (notes) changes["notes"] = toStd(*notes);
    if (attrsPatch && attrsPatch->is_object() && !attrsPatch->empty()) {
        // The write replaces the "attrs" column as a whole, so the stored attributes are read
        // first and the patch laid over them. Without this read, keys the patch does not name
        // would be lost.
        auto read = QueryBuilder(_client, kTable)
                        .select(QStringLiteral("attrs"))
                        .eq(QStringLiteral("id"), toStd(id))
                        .eq(QStringLiteral("user_id"), toStd(userId))
                        .maybeSingle();
        const Json current = co_await std::move(read);
        // No row has this id and owner; stopping here means the name and notes are not written
        // either.
        if (!current.is_object()) co_return std::nullopt;
        const auto attrs = current.find("attrs");
        Json merged = attrs != current.end() && attrs->is_object() ? *attrs : Json::object();
        // The merge is one level deep: {"quantity": 3} over {"quantity": 5, "unit": "kg"} gives
        // {"quantity": 3, "unit": "kg"}. A nested object or array is replaced whole, and a null is
        // stored as null and does not remove the key.
        for (const auto &entry : attrsPatch->items()) merged[entry.key()] = entry.value();
        changes["attrs"] = merged;
    }
    // An empty patch with neither name nor notes ends here without any request to the backend.
    if (changes.empty()) co_return std::nullopt;
    auto write = QueryBuilder(_client, kTable)
                     .update(changes)
                     .eq(QStringLiteral("id"), toStd(id))
                     .eq(QStringLiteral("user_id"), toStd(userId))
                     .select()
                     .maybeSingle();
    const Json stored = co_await std::move(write);
    if (!stored.is_object()) co_return std::nullopt;
    co_return InventoryItemEntity::fromSupabaseRow(stored);
}

// Asking for the id back shows whether a row matched: none means a wrong id or another owner. Rows
// already deleted are not excluded, so deleting one again answers true and renews its time.
QCoro::Task<bool> InventoryRepository::softDelete(QString id, QString userId) {
    auto write = QueryBuilder(_client, kTable)
                     .update(Json{{"deleted_at", toStd(json_fields::isoUtc(QDateTime::currentDateTimeUtc()))}})
                     .eq(QStringLiteral("id"), toStd(id))
                     .eq(QStringLiteral("user_id"), toStd(userId))
                     .select(QStringLiteral("id"))
                     .maybeSingle();
    const Json stored = co_await std::move(write);
    co_return stored.is_object();
}

// The deletions run one after another, each its own request. If one throws, the earlier ones stay
// in effect and no count is returned.
QCoro::Task<int> InventoryRepository::softDeleteMultiple(QStringList ids, QString userId) {
    int deleted = 0;
    for (const QString &id : ids) {
        auto one = softDelete(id, userId);
        if (co_await std::move(one)) ++deleted;
    }
    co_return deleted;
}

QCoro::Task<InventoryCounts> InventoryRepository::categoryCounts(QString userId) {
    auto read = QueryBuilder(_client, kTable)
                    .select(QStringLiteral("attrs"))
                    .eq(QStringLiteral("user_id"), toStd(userId))
                    .is(QStringLiteral("deleted_at"), Json())
                    .execute();
    const Json rows = co_await std::move(read);
    InventoryCounts counts;
    for (const Json &row : rows) {
        // Only the attributes are consulted, not the row's own column, and an unknown text is
        // skipped where fromSupabaseRow would make it `other`. The total can therefore be lower
        // than the number of live rows.
        const auto attrs = row.find("attrs");
        if (attrs == row.end() || !attrs->is_object()) continue;
        const auto category = attrs->find("category");
        if (category == attrs->end() || !category->is_string()) continue;
        if (const auto known = inventoryCategoryFromDbValue(fromStd(category->get<std::string>()))) ++counts[*known];
    }
    co_return counts;
}

// The prompt carries the field schema of the one category already chosen. The model is told to
// leave out what the user did not mention, to keep the English keys and to answer with bare JSON.
QString InventoryNormalizer::systemPrompt(InventoryCategory category) {
    const QString c = inventoryCategoryDbValue(category);
    return QStringLiteral("你是用户库存录入助手。把用户的自由文本描述转成 JSON, 严格遵守下面的字段 schema。\n\n铁律:\n"
                          "1. 输出 ONLY 一个 JSON 对象, 无 markdown / 无解释 / 无 trailing 文本。\n"
                          "2. 用户没提到的字段一律省略, 不要编造数据。\n"
                          "3. 字段名必须用 schema 列出的英文 snake_case, 不要翻译成中文。\n"
                          "4. category 字段必须等于 \"") +
           c + QStringLiteral("\", 不能改。\n\n# Schema for category=") + c + u'\n' + InventorySchemaRegistry::renderForPrompt(category);
}

QCoro::Task<Json> InventoryNormalizer::normalize(InventoryCategory category, QString description, SessionCostAccumulator *cost) {
    const QString text = description.trimmed();
    const std::string dbValue = toStd(inventoryCategoryDbValue(category));
    // With no words to work on, the category alone is the answer and no model is asked.
    if (text.isEmpty()) co_return Json{{"category", dbValue}};
    // Keeps the user's own words, with a flag, when there is no usable model, the request throws,
    // or the answer is not an object. The item can then still be saved.
    const Json fallback{{"category", dbValue}, {"raw_description", toStd(text)}, {"normalize_failed", true}};
    std::optional<AiModel> model;
    // This stands outside the try block on purpose of the contract: an error while resolving the
    // model reaches the caller, whereas one during the request ends in the fallback.
    if (_model) {
        auto resolving = _model();  // its failure is the caller's: no small fast model is an error
        model = co_await std::move(resolving);
    }
    if (!model || !model->isUsable()) co_return fallback;
    try {
        LlmJsonClient client(model->chat(), 0.2, 600);
        JsonCompletionOptions options;
        options.cost = cost;
        options.maxTokens = 600;
        options.temperature = 0.2;
        auto completing = client.completeJson(systemPrompt(category), text, options);
        Json answer = co_await std::move(completing);
        if (!answer.is_object()) co_return fallback;
        // The model may still name another category, so the caller's choice is written over it.
        answer["category"] = dbValue;
        co_return answer;
    } catch (const std::exception &) {
        co_return fallback;
    }
}

InventorySummary::InventorySummary(BackendClient *client, RealtimeClient *realtime, QString userId, QObject *parent)
    : QObject(parent), _client(client), _realtime(realtime), _userId(std::move(userId)) {
    // Without a client or a user there is nothing to count: no channel is opened and the line
    // stays none.
    if (!_client || _userId.isEmpty()) return;
    if (_realtime) {
        _channel = _realtime->channel(QStringLiteral("inventory-") + _userId);
        // The filter limits the events to rows of this user. Subscribing is started before the
        // first read, so that a change reported while that read is running starts another.
        _channel->onPostgresChanges(QStringLiteral("*"), kTable, QStringLiteral("user_id=eq.") + _userId,
                                    [this](const PostgresChange &) { reload(); });
        _channel->subscribe();
    }
    reload();
}

// A reload may still be waiting for its answer when the object goes. The shared flag tells it to
// leave the members alone, and the channel is removed because its callback holds this object's
// pointer.
InventorySummary::~InventorySummary() {
    *_alive = false;
    if (_channel) _realtime->removeChannel(_channel);
}

QCoro::Task<void> InventorySummary::reload() {
    if (!_client || _userId.isEmpty()) co_return;
    // The coroutine holds its own reference to the flag, so the flag can be read even after the
    // object is gone. It has to be tested before any member is touched, the generation included.
    const std::shared_ptr<bool> alive = _alive;
    // Reloads can overlap: the first takes 1, the second 2. If the first answer arrives last, 1 no
    // longer equals 2 and it is dropped.
    const quint64 generation = ++_generation;
    std::optional<InventoryCounts> counts;
    try {
        // The temporary repository is gone when this statement ends, while its task may still be
        // waiting. That works because a QCoro task starts running at once and categoryCounts reads
        // its client before it first suspends; it must not use members after that.
        auto reading = InventoryRepository(_client).categoryCounts(_userId);
        counts = co_await std::move(reading);
    } catch (const std::exception &) {
        // A failed read leaves no summary rather than a stale one.
    }
    // Closed meanwhile, or a later reload started: that one's answer counts.
    if (!*alive || generation != _generation) co_return;
    // Unchanged counts send no signal. A failed read compares as none, so it signals only if there
    // were counts before.
    if (counts == _counts) co_return;
    _counts = std::move(counts);
    Q_EMIT changed();
}

}  // namespace tl
