#pragma once
// The user's inventory: physical things on hand (pesticides, containers, condiments…) that the
// agent takes into account before it advises. Rows live only on the backend
// ("g_user_inventory"); the category is the "category" key of the free attributes. The
// normaliser turns the user's own words into attributes with the small fast model, guided by
// a field schema per category.
#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"
#include "utils/json.h"

namespace tl {

class BackendClient;
class RealtimeChannel;
class RealtimeClient;
class SessionCostAccumulator;

enum class InventoryCategory { pesticide, fertilizer, container, tool, substrate, appliance, condiment, other };

/// Every category, in the order used for iteration, display and counting.
const std::vector<InventoryCategory> &inventoryCategories();
/// The database value (the value's name).
QString inventoryCategoryDbValue(InventoryCategory category);
/// The value whose name equals `text` exactly (case-sensitive, untrimmed).
std::optional<InventoryCategory> inventoryCategoryFromDbValue(const QString &text);
/// The label in the summary line ("农药", …).
QString inventoryCategoryLabel(InventoryCategory category);

struct InventoryItemEntity {
    QString id;
    QString userId;
    QString name;
    InventoryCategory category = InventoryCategory::other;
    Json attrs = Json::object();
    std::optional<QString> notes;
    std::optional<qint64> userSeq;
    QDateTime createdAt;
    QDateTime updatedAt;
    std::optional<QDateTime> deletedAt;
    bool operator==(const InventoryItemEntity &) const = default;

    std::optional<double> quantity() const;
    std::optional<double> lowStockThreshold() const;
    bool isLowStock() const;
    /// The "unit" attribute; a value that is not text throws an ArgumentError.
    std::optional<QString> unit() const;

    Json toJson() const;
    /// A backend row; a missing id, user_id, name, created_at or updated_at throws.
    static InventoryItemEntity fromSupabaseRow(const Json &row);
};

struct InventoryFieldSchema {
    struct Example {
        QString description;
        Json json;  // an object, in the order written
    };
    InventoryCategory category = InventoryCategory::other;
    std::vector<std::pair<QString, QString>> fields;  // key, one-line description
    std::optional<Example> example;
};

class InventorySchemaRegistry {
public:
    /// The schema of the category (every category has one; `other` otherwise).
    static const InventoryFieldSchema &get(InventoryCategory category);
    /// The schema as the normaliser's prompt shows it, each line ending in a line break.
    static QString renderForPrompt(InventoryCategory category);
};

using InventoryCounts = std::map<InventoryCategory, int>;

/// The summary line the agent's environment shows: "用户库存: 7 项 (农药 2 / 容器 5)"; none
/// when the counts are empty.
std::optional<QString> inventorySummaryLine(const InventoryCounts &counts);

/// Reads and writes "g_user_inventory" straight on the backend; every statement names the owner.
class InventoryRepository {
public:
    explicit InventoryRepository(BackendClient *client) : _client(client) {}

    struct Query {
        std::optional<InventoryCategory> category;
        std::optional<QString> keyword{};
        std::optional<QStringList> targets{};
        bool lowStockOnly = false;
        int limit = 100;
    };

    QCoro::Task<InventoryItemEntity> insert(Json attrs, QString name, std::optional<QString> notes, QString userId);
    /// Newest first; a low-stock filter runs after the limit.
    QCoro::Task<std::vector<InventoryItemEntity>> query(QString userId, Query query);
    /// None when the row was not found or nothing was to change.
    QCoro::Task<std::optional<InventoryItemEntity>> update(QString id, QString userId, std::optional<Json> attrsPatch,
                                                           std::optional<QString> name, std::optional<QString> notes);
    QCoro::Task<bool> softDelete(QString id, QString userId);
    QCoro::Task<int> softDeleteMultiple(QStringList ids, QString userId);
    /// Live rows per category; rows without a valid category are not counted.
    QCoro::Task<InventoryCounts> categoryCounts(QString userId);

private:
    BackendClient *_client;
};

/// Turns a description in the user's words into the attributes of a new item.
class InventoryNormalizer {
public:
    /// The small fast model; its failure propagates (no model configured is an error).
    using ModelSource = std::function<QCoro::Task<std::optional<AiModel>>()>;
    /// Sends one JSON request to the model's chat sub-model (a seam for the proxy of built-in
    /// models; unset: a direct LlmJsonClient).
    explicit InventoryNormalizer(ModelSource model) : _model(std::move(model)) {}

    QCoro::Task<Json> normalize(InventoryCategory category, QString description, SessionCostAccumulator *cost);
    static QString systemPrompt(InventoryCategory category);

private:
    ModelSource _model;
};

/// The signed-in user's category counts and summary line, loaded at once, again when asked
/// (after an inventory tool ran) and when the user's rows change on the backend (another
/// device, another client).
class InventorySummary : public QObject {
    Q_OBJECT
public:
    InventorySummary(BackendClient *client, RealtimeClient *realtime, QString userId, QObject *parent = nullptr);
    ~InventorySummary() override;

    const std::optional<InventoryCounts> &counts() const { return _counts; }
    std::optional<QString> line() const { return _counts ? inventorySummaryLine(*_counts) : std::nullopt; }
    QCoro::Task<void> reload();

Q_SIGNALS:
    void changed();

private:
    BackendClient *_client;
    RealtimeClient *_realtime;
    QString _userId;
    RealtimeChannel *_channel = nullptr;
    std::optional<InventoryCounts> _counts;
    quint64 _generation = 0;
    std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};

}  // namespace tl
