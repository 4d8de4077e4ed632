// The inventory tools: record, search, patch and soft-delete what the user owns, on the backend
// rows of the signed-in user.
#include "services/capability_tools/capability_tool_kit.h"
#include "services/capability_tools/capability_tools.h"
#include "services/domain_data/inventory.h"
#include "tool.h"

namespace tl {
namespace {

using namespace capability;

// Carries tool calls to the user's inventory rows and returns what the repository reports. Every
// executeData first gets the user id and passes it along with the request. Adding runs the
// normalizer between the argument checks and the insert; deleting has a confirmation step, where
// checkPermissions words the card and executeData refuses to act until the confirmed flag is set.
// The helpers at the top build the schemas. These eight names must stay in step with
// inventoryCategoryFromDbValue: adding rejects a name that it does not know, and searching drops
// it as a filter.
Json categoryEnum() {
    return Json::array({"pesticide", "fertilizer", "container", "tool", "substrate", "other", "appliance", "condiment"});
}

// Takes the property by value and changes that copy, so a caller can wrap a fresh property(...)
// without touching another schema. The list tells the model which values fit; executeData still
// interprets what arrives.
Json withEnum(Json property, Json values) {
    property["enum"] = std::move(values);
    return property;
}

// Describes an array of strings. The null test must stay ahead of the assignment, since a JSON
// string cannot be built from a null char pointer; without a description the key is left out.
Json stringList(const char *description) {
    Json p{{"type", "array"}, {"items", Json{{"type", "string"}}}};
    if (description) p["description"] = description;
    return p;
}

// Folds a missing field and a blank one into the same empty string, so callers need a single
// isEmpty() test for both.
QString trimmedOrEmpty(const Json &input, const char *key) { return optionalText(input, key).value_or(QString()).trimmed(); }

Json itemResult(const InventoryItemEntity &item) {
    return Json{{"id", toStd(item.id)}, {"name", toStd(item.name)}, {"attrs", item.attrs}};
}

class InventoryTool : public CapabilityTool {
public:
    InventoryTool(QString name, QString description, Json schema, std::shared_ptr<InventoryRepository> repository,
                  CapabilityUserFn user)
        : CapabilityTool(std::move(name), QStringLiteral("Inventory"), std::move(description), std::move(schema)),
          _repository(std::move(repository)), _user(std::move(user)) {}

protected:
    std::shared_ptr<InventoryRepository> _repository;
    CapabilityUserFn _user;
};

class AddInventoryItemTool : public InventoryTool {
public:
    AddInventoryItemTool(std::shared_ptr<InventoryRepository> repository, std::shared_ptr<InventoryNormalizer> normalizer,
                         CapabilityUserFn user, std::function<SessionCostAccumulator *()> cost)
        : InventoryTool(
              QStringLiteral("g_inventory_add"),
              QStringLiteral(
                  R"(Record an item the user now owns in their inventory (pesticides / fertilizers / containers / tools / substrates / appliance / condiment / other). Call this when the user mentions buying, finding, or having something on hand — e.g. "我新买了一瓶杜高 EDTA-TE", "家里有 5 个 20cm 加仑盆", "买了一瓶海天生抽". You only need two arguments: `category` (one of: pesticide, fertilizer, container, tool, substrate, other, appliance, condiment) and `description` (the user's wording — pass it through verbatim or lightly cleaned; do NOT try to extract structured fields yourself). The server runs a dedicated LLM pass to extract the right structured attributes for that category. The recorded row is then available to `g_inventory_query` for future advice.)"),
              objectSchema(
                  Json{{"name", property("string", R"(Short display name. Prefer the user's exact wording ("杜高 EDTA-TE 全微量元素", "Φ20cm 加仑盆", "海天生抽"). Required.)")},
                       {"category", withEnum(property("string", "Coarse classification. Use `other` only when none of the named categories fit — never invent new values."), categoryEnum())},
                       {"description", property("string", "The user's free-form description of this item. The server runs an inner LLM to extract structured fields (active ingredient, targets, dilution, dimensions, quantity, unit, etc) based on `category`. Include EVERY relevant detail the user mentioned — quantity, targets, when they bought it, etc. Required.")},
                       {"notes", property("string", "Optional free-form note that should NOT be parsed (personal reminder, warranty info, etc). Leave empty unless the user explicitly asks to save a note.")}},
                  {"name", "category", "description"}),
              std::move(repository), std::move(user)),
          _normalizer(std::move(normalizer)), _cost(std::move(cost)) {}

protected:
    QString useMessage(const Json &input) const override {
        QStringList parts;
        if (const auto it = input.find("name"); it != input.end() && it->is_string() && !it->get<std::string>().empty())
            parts << fromStd(it->get<std::string>());
        // A string quantity is shown bare, while other JSON goes through dump(), which would put
        // quotes around a string. With name "加仑盆" and quantity 5 the message is: 加仑盆, x5.
        if (const auto it = input.find("quantity"); it != input.end() && !it->is_null())
            parts << QStringLiteral("x") + (it->is_string() ? fromStd(it->get<std::string>()) : fromStd(it->dump()));
        return parts.join(QStringLiteral(", "));
    }

    // The checks run from cheap to costly: user, name, category and description are settled before
    // the normalizer starts, and nothing is inserted unless the normalizer finishes without
    // throwing. input is a by-value copy in the coroutine frame, so it outlives the suspensions.
    QCoro::Task<Json> executeData(Json input) override {
        const QString userId = _user();
        const QString name = trimmedOrEmpty(input, "name");
        if (name.isEmpty()) throw ToolArgumentError(QStringLiteral("name is required"));
        const QString categoryText = trimmedOrEmpty(input, "category");
        const std::optional<InventoryCategory> category = inventoryCategoryFromDbValue(categoryText);
        if (!category) throw ToolArgumentError(QStringLiteral("unknown category: ") + categoryText);
        const QString description = trimmedOrEmpty(input, "description");
        if (description.isEmpty()) throw ToolArgumentError(QStringLiteral("description is required"));
        std::optional<QString> notes = optionalText(input, "notes");
        if (notes) notes = notes->trimmed();
        // _cost may be an empty std::function, and calling one would throw std::bad_function_call,
        // so the test supplies a null accumulator instead. The pointer is fetched for this call
        // and not owned here; what it points to must stay alive until the await below returns.
        auto normalizing = _normalizer->normalize(*category, description, _cost ? _cost() : nullptr);
        const Json attrs = co_await std::move(normalizing);
        // Blank notes become unset, so the insert receives no notes rather than an empty text.
        if (notes && notes->isEmpty()) notes.reset();
        // The category is not an argument of its own here; the reply takes it from the returned
        // entity and not from the request.
        auto inserting = _repository->insert(attrs, name, notes, userId);
        const InventoryItemEntity item = co_await std::move(inserting);
        Json result{{"id", toStd(item.id)},
                    {"name", toStd(item.name)},
                    {"category", toStd(inventoryCategoryDbValue(item.category))},
                    {"attrs", item.attrs}};
        // A failed normalization does not undo the insert: the row exists, and the flag is lifted
        // to the top of the reply so that the model need not dig for it in attrs. Only the JSON
        // value true counts, not the text "true".
        if (attrs.is_object() && attrs.value("normalize_failed", Json()) == Json(true)) result["normalize_failed"] = true;
        co_return result;
    }

private:
    std::shared_ptr<InventoryNormalizer> _normalizer;
    std::function<SessionCostAccumulator *()> _cost;
};

class QueryInventoryTool : public InventoryTool {
public:
    QueryInventoryTool(std::shared_ptr<InventoryRepository> repository, CapabilityUserFn user)
        : InventoryTool(
              QStringLiteral("g_inventory_query"),
              QStringLiteral(
                  R"(Search the user's gardening inventory. Use this BEFORE recommending pesticide/fertilizer/etc — you might find that the user already owns something suitable. Typical flows: (1) targeting a pest, query targets=["红蜘蛛"] first; if empty, fall back to category="pesticide" to see what pesticides they have at all. (2) suggesting a foliar feed, query category="fertilizer" with optional keyword. (3) checking what containers they own, category="container". When the result list is empty, recommend they buy something specific (active ingredient / fertilizer type) rather than a brand name.)"),
              objectSchema(
                  Json{{"keyword", property("string", R"(Optional substring (case-insensitive). Matched against `name`, `attrs.active_ingredient`, and `attrs.subcategory`. Use for "你有没有 X" style lookups.)")},
                       {"category", withEnum(property("string", R"(Restrict to one category. Use when the user's question is category-shaped ("有什么药能治红蜘蛛?" → pesticide).)"), categoryEnum())},
                       {"targets", stringList(R"(Pests/diseases/elements the item should address (e.g. ["红蜘蛛"], ["缺钾"], ["叶面肥"]). Item matches if `attrs.targets` contains ANY of these.)")},
                       {"low_stock_only", Json{{"type", "boolean"}, {"default", false}, {"description", "When true, post-filter to items where `attrs.quantity < attrs.low_stock_threshold`. Use for proactive restock reminders."}}},
                       {"limit", Json{{"type", "integer"}, {"default", 50}, {"description", "Max rows to return. Default 50, raise for a full dump."}}}},
                  {}),
              std::move(repository), std::move(user)) {}

    bool isReadOnlyTool() const override { return true; }
    std::optional<ToolCardResult> buildToolResultCard(const Json &data, bool) const override {
        // value() throws on JSON that is not an object, hence the test before it. A reply without
        // an items array shows as 0 found.
        const Json items = data.is_object() ? data.value("items", Json::array()) : Json::array();
        return foundCard(items.is_array() ? qint64(items.size()) : 0, QStringLiteral("item"));
    }

protected:
    QString useMessage(const Json &input) const override {
        QStringList parts;
        // Walks fixed key and label pairs, so the order in the message does not depend on the
        // input: keyword "杜高" with category "pesticide" gives q: "杜高", category: "pesticide". The
        // other filters are not shown.
        for (const auto &[key, label] : {std::pair{"keyword", "q: "}, std::pair{"category", "category: "}})
            if (const auto it = input.find(key); it != input.end() && it->is_string() && !it->get<std::string>().empty())
                parts << QString::fromUtf8(label) + QLatin1Char('"') + fromStd(it->get<std::string>()) + QLatin1Char('"');
        return parts.join(QStringLiteral(", "));
    }

    QCoro::Task<Json> executeData(Json input) override {
        const QString userId = _user();
        InventoryRepository::Query query;
        if (const QString keyword = trimmedOrEmpty(input, "keyword"); !keyword.isEmpty()) query.keyword = keyword;
        // A category that is none of the eight searches every category.
        if (const QString category = trimmedOrEmpty(input, "category"); !category.isEmpty())
            query.category = inventoryCategoryFromDbValue(category);
        // Non-string entries are dropped without an error: ["红蜘蛛", 3] searches for one target. An
        // empty array still assigns an empty list, whereas a missing field leaves the member at
        // its default.
        if (const auto it = input.find("targets"); it != input.end() && it->is_array()) {
            QStringList targets;
            for (const Json &t : *it)
                if (t.is_string()) targets << fromStd(t.get<std::string>());
            query.targets = targets;
        }
        query.lowStockOnly = boolean(input, "low_stock_only");
        query.limit = 50;
        // Null counts as not given and keeps 50. A string such as "20" is refused, not converted.
        if (const auto it = input.find("limit"); it != input.end() && !it->is_null()) {
            if (!it->is_number()) throw std::runtime_error(std::string("TypeError: \"limit\" must be a number, not ") + it->type_name());
            // Reading as double accepts 20 and 20.0 alike; the cast cuts the fraction, so 20.7
            // becomes 20.
            query.limit = int(it->get<double>());
        }
        auto pending = _repository->query(userId, query);
        const std::vector<InventoryItemEntity> items = co_await std::move(pending);
        Json out = Json::array();
        for (const InventoryItemEntity &item : items) {
            Json row{{"id", toStd(item.id)},
                     {"name", toStd(item.name)},
                     {"category", toStd(inventoryCategoryDbValue(item.category))},
                     {"attrs", item.attrs}};
            // notes and low_stock are added only when they apply, so a reader of the row must take
            // a missing key to mean no notes, or stock that is not low.
            if (item.notes) row["notes"] = toStd(*item.notes);
            if (item.isLowStock()) row["low_stock"] = true;
            out.push_back(std::move(row));
        }
        // returned counts the rows in this reply, not the size of the inventory.
        co_return Json{{"returned", out.size()}, {"items", out}};
    }
};

class UpdateInventoryItemTool : public InventoryTool {
public:
    UpdateInventoryItemTool(std::shared_ptr<InventoryRepository> repository, CapabilityUserFn user)
        : InventoryTool(
              QStringLiteral("g_inventory_update"),
              QStringLiteral(
                  R"(Patch an existing inventory item. Use for "我刚用了 50ml" (decrement quantity), "改成 X 配方" (replace attrs), or to fix a misclassified field. Pass the row id from a prior `g_inventory_query` result. `attrs_patch` shallow-merges into the existing attrs — top-level keys overwrite, others are preserved. Do NOT change `category` via patch — delete and re-add if the user truly miscategorized.)"),
              objectSchema(Json{{"id", property("string", "Row id from query_inventory.")},
                                {"name", property("string")},
                                {"attrs_patch", property("object", R"(Shallow merge into existing attrs (top-level keys overwrite). Most common use: `{"quantity": 50}` after the user reports consumption.)")},
                                {"notes", property("string")}},
                           {"id"}),
              std::move(repository), std::move(user)) {}

protected:
    QString useMessage(const Json &input) const override {
        const auto it = input.find("id");
        return it != input.end() && it->is_string() ? fromStd(it->get<std::string>()) : QString();
    }

    QCoro::Task<Json> executeData(Json input) override {
        const QString userId = _user();
        const QString id = trimmedOrEmpty(input, "id");
        if (id.isEmpty()) throw ToolArgumentError(QStringLiteral("id is required"));
        std::optional<Json> patch;
        // Unset means that no attribute change was asked for; an empty object is still a set
        // patch. A value that is not an object is treated as missing.
        if (const auto it = input.find("attrs_patch"); it != input.end() && it->is_object()) patch.emplace(*it);
        std::optional<QString> name = optionalText(input, "name");
        if (name) name = name->trimmed();
        std::optional<QString> notes = optionalText(input, "notes");
        // Unlike in the add tool, blank text is not turned into unset: a notes field of two spaces
        // reaches the repository as a set, empty string, distinct from a field that was not sent.
        if (notes) notes = notes->trimmed();
        auto pending = _repository->update(id, userId, patch, name, notes);
        const std::optional<InventoryItemEntity> item = co_await std::move(pending);
        // One reply covers both a row that was not found and a patch that changed nothing. It is a
        // normal result, not an exception, so the model can read it and react.
        if (!item) co_return Json{{"error", "not_found_or_no_change"}, {"id", toStd(id)}};
        co_return itemResult(*item);
    }
};

class DeleteInventoryItemTool : public InventoryTool {
public:
    DeleteInventoryItemTool(std::shared_ptr<InventoryRepository> repository, CapabilityUserFn user)
        : InventoryTool(
              QStringLiteral("g_inventory_delete"),
              QStringLiteral(
                  "Permanently soft-delete one or multiple inventory items the user no longer owns (e.g. deduplicating "
                  "duplicate rows or throwing out finished/broken items). Pass the database row UUIDs in the `ids` list.\n\n"
                  "WARNING: DO NOT use this tool sequentially in a loop to delete multiple items, as it will trigger "
                  "multiple annoying user confirmation popups. If you have multiple items to delete at once, you MUST pack "
                  "all of them into a single call of this tool by passing their ids and names together."),
              objectSchema(Json{{"ids", stringList("Database row UUIDs of the items to delete. Required.")},
                                {"names", stringList("Human-readable names of the items to render the UI confirmation card. Required.")},
                                {"confirmed", property("boolean", "OPTIONAL defense-in-depth flag. The host already confirms with the user via a UI card; this exists only so a misconfigured caller cannot bypass confirmation. Set to true if you have already received UI confirmation.")}},
                           {"ids", "names"}),
              std::move(repository), std::move(user)) {}

    bool isDestructive() const override { return true; }

    // The card shows however the call was allowed: unconfirmed, the tool only refuses.
    bool requiresUserInteraction() const override { return true; }
    PermissionDecision checkPermissions(const Json &input) override {
        // operator[] on a const Json requires the key to exist, so contains() must come first. A
        // missing or non-array field gives an empty list, and the card can still be worded.
        const QStringList ids = input.contains("ids") && input["ids"].is_array() ? trimmedTextList(input, "ids") : QStringList();
        const QStringList names = input.contains("names") && input["names"].is_array() ? trimmedTextList(input, "names") : QStringList();
        // The number of ids picks the wording; names are for display and need not match in count.
        // Five ids with names A, B, C and D give 5 as the number, the first three names in quotes,
        // and 等 to mark the rest.
        if (ids.size() > 1) {
            QStringList quoted;
            for (const QString &name : names.mid(0, 3)) quoted << QLatin1Char('"') + name + QLatin1Char('"');
            // The two-argument arg() fills %2 and %3 in one pass. Chained calls would rescan the
            // text, and a name containing %3 would then be altered.
            return confirmOrAsk(input, QStringLiteral("批量删除库存"),
                                QStringLiteral("确认批量删除 %1 项库存记录（包括 %2%3）?")
                                    .arg(ids.size())
                                    .arg(quoted.join(QStringLiteral(", ")), names.size() > 3 ? QStringLiteral("等") : QString()));
        }
        // value(0) yields an empty string on an empty list, where at(0) would be out of range.
        // That drives the three wordings below: name with id, id alone, or neither.
        const QString firstName = names.value(0), firstId = ids.value(0);
        QString message;
        if (!firstName.isEmpty()) message = QStringLiteral("确认删除库存项 \"") + firstName + QStringLiteral("\" (") + firstId + QStringLiteral(")?");
        else if (!firstId.isEmpty()) message = QStringLiteral("确认删除库存项 ") + firstId + QStringLiteral("?");
        else message = QStringLiteral("确认删除这条库存记录?");
        return confirmOrAsk(input, QStringLiteral("删除一项库存"), message);
    }

protected:
    QCoro::Task<Json> executeData(Json input) override {
        const QString userId = _user();
        // This gate is separate from the card: whatever checkPermissions decided, a call without
        // the confirmed flag returns here and no row is touched.
        if (!boolean(input, "confirmed")) co_return awaitingConfirmation();
        const QStringList ids = trimmedTextList(input, "ids");
        // One repository call takes the whole list. The reply sets its count beside the number of
        // ids, so 3 requested and 2 deleted tells the model that one id had no effect.
        auto pending = _repository->softDeleteMultiple(ids, userId);
        const int deleted = co_await std::move(pending);
        co_return Json{{"requested_count", ids.size()}, {"deleted_count", deleted}};
    }
};

}  // namespace

std::vector<AiToolPtr> buildInventoryTools(std::shared_ptr<InventoryRepository> repository,
                                           std::shared_ptr<InventoryNormalizer> normalizer, CapabilityUserFn currentUserId,
                                           std::function<SessionCostAccumulator *()> sessionCost) {
    // The normalizer and the cost source are used by the first tool alone and can be moved; the
    // repository and the user callback are copied because later elements need them.
    return {std::make_shared<AddInventoryItemTool>(repository, std::move(normalizer), currentUserId, std::move(sessionCost)),
            std::make_shared<QueryInventoryTool>(repository, currentUserId),
            std::make_shared<UpdateInventoryItemTool>(repository, currentUserId),
            std::make_shared<DeleteInventoryItemTool>(repository, currentUserId)};
}

}  // namespace tl
