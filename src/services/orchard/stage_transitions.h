#pragma once
// The growth stages each tree has passed through, kept on the backend (one row per transition),
// and the automatic recording of a newly reached stage while a tree's page is open. Automatic
// recording only moves a tree forward: it never records a stage earlier than the latest one.
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

#include <qcoro/qcorotask.h>

#include "services/orchard/tree_entity.h"
#include "utils/json.h"

namespace tl {
class BackendClient;
class KeyedViewCache;
}  // namespace tl

namespace tl::orchard {

inline constexpr const char *kStageTransitionsTable = "orchard_tree_stage_transitions";

enum class StageTransitionSource { automatic, manual, import };
/// "auto", "manual", "import".
QString stageTransitionSourceText(StageTransitionSource source);
/// "StageTransitionSource.auto" and the like.
QString toString(StageTransitionSource source);

struct TreeStageTransition {
    QString id;
    QString treeId;
    GrowthStage stage = GrowthStage::nursery;
    QDateTime transitionedAt;
    StageTransitionSource source = StageTransitionSource::automatic;
    QDateTime createdAt;

    /// An unreadable or missing stage reads as nursery (older stage words are understood); a
    /// missing or unknown source as auto. The id, tree id and both times are required.
    static TreeStageTransition fromJson(const Json &json);
    Json toJson() const;
    /// "TreeStageTransition(id: …, treeId: …, …)".
    QString toString() const;
    bool operator==(const TreeStageTransition &) const = default;
};

class ProtocolRepository {
public:
    virtual ~ProtocolRepository() = default;
    /// Newest transition first.
    virtual QCoro::Task<QList<TreeStageTransition>> stageTransitionsForTree(QString treeId) const = 0;
    /// Records the stage as an automatic transition unless it already is the latest one.
    virtual QCoro::Task<void> appendAutoStageTransition(GrowthStage stage, QString treeId) const = 0;
};

class ProtocolRepositoryImpl : public ProtocolRepository {
public:
    explicit ProtocolRepositoryImpl(BackendClient *client) : _client(client) {}
    QCoro::Task<QList<TreeStageTransition>> stageTransitionsForTree(QString treeId) const override;
    QCoro::Task<void> appendAutoStageTransition(GrowthStage stage, QString treeId) const override;

private:
    BackendClient *_client;
};

/// Records the tree's resolved stage when it has no history yet or has moved to a later stage
/// than the latest recorded one; returns the database value of the stage it recorded, none
/// when it recorded nothing (no tree, the same stage, or an earlier one).
QCoro::Task<std::optional<QString>> autoAdvanceStage(const ProtocolRepository &repository, std::optional<TreeEntity> tree,
                                                     QDateTime now = QDateTime::currentDateTimeUtc());

/// Defines the view `autoAdvanceStageProvider` (keyed by tree id) in the cache: it runs when
/// first read and again each time the tree's `treeByIdProvider` view brings a new value.
void defineAutoAdvanceStage(KeyedViewCache &cache, std::weak_ptr<const ProtocolRepository> repository);

}  // namespace tl::orchard
