#include "services/orchard/stage_transitions.h"

#include <QObject>
#include <QTimer>

#include "services/orchard/orchard_views.h"
#include "services/state/keyed_view_cache.h"
#include "services/supabase/backend_client.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

QString table() { return QString::fromLatin1(kStageTransitionsTable); }

// One open page's run of the automatic advance: what it listens to, and whether a run is under
// way. A tree refresh while the run reads the tree is the value it reads; one after that asks
// for one more run afterwards. The notices of one refresh (its value, the refresh itself) make
// one run.
class AutoAdvanceRun : public QObject {
public:
    bool busy = false;
    bool readingTree = false;
    bool again = false;
    bool scheduled = false;
};

QCoro::Task<void> runAutoAdvance(KeyedViewCache *cache, std::weak_ptr<const ProtocolRepository> repository, QString treeId,
                                 KeyedViewCache::Emit deliver, KeyedViewCache::EmitError fail, std::weak_ptr<AutoAdvanceRun> run) {
    for (;;) {
        if (auto live = run.lock()) {
            live->busy = true;
            live->readingTree = true;
            live->again = false;
        } else {
            co_return;
        }
        std::optional<QString> recorded;
        std::optional<QString> error;
        try {
            // Every task here is named before it is awaited: GCC 12 destroys the temporaries of
            // a co_await expression twice, which freed the tree's shared texts under the page.
            auto reading = cache->read(views::treeById, treeId);
            const std::any value = co_await std::move(reading);
            if (auto live = run.lock()) live->readingTree = false;
            const auto *tree = std::any_cast<std::optional<TreeEntity>>(&value);
            auto repo = repository.lock();
            if (!repo) throw StateError(QStringLiteral("protocolRepositoryProvider read before sign-in."));
            auto advancing = autoAdvanceStage(*repo, tree ? *tree : std::nullopt);
            recorded = co_await std::move(advancing);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
        }
        auto live = run.lock();
        if (!live) co_return;  // the page closed or the view restarted: nothing to report
        live->busy = false;
        if (error) fail(*error);
        else deliver(recorded);
        if (!live->again) co_return;
    }
}

}  // namespace

QString stageTransitionSourceText(StageTransitionSource source) {
    switch (source) {
    case StageTransitionSource::automatic: return QStringLiteral("auto");
    case StageTransitionSource::manual: return QStringLiteral("manual");
    case StageTransitionSource::import: return QStringLiteral("import");
    }
    return {};
}

QString toString(StageTransitionSource source) { return QStringLiteral("StageTransitionSource.") + stageTransitionSourceText(source); }

TreeStageTransition TreeStageTransition::fromJson(const Json &json) {
    using namespace json_fields;
    TreeStageTransition t;
    t.id = requiredText(json, "id");
    t.treeId = requiredText(json, "tree_id");
    if (const Json *stage = present(json, "stage"))
        t.stage = tryGrowthStageFromDbValue(stage->is_string() ? fromStd(stage->get<std::string>()) : fromStd(stage->dump()))
                      .value_or(GrowthStage::nursery);
    t.transitionedAt = requiredTime(json, "transitioned_at");
    if (const Json *source = present(json, "source")) {
        const QString text = source->is_string() ? fromStd(source->get<std::string>()) : fromStd(source->dump());
        if (text == u"manual") t.source = StageTransitionSource::manual;
        else if (text == u"import") t.source = StageTransitionSource::import;
    }
    t.createdAt = requiredTime(json, "created_at");
    return t;
}

Json TreeStageTransition::toJson() const {
    using json_fields::isoUtc;
    return Json{{"id", toStd(id)},
                {"tree_id", toStd(treeId)},
                {"stage", toStd(growthStageDbValue(stage))},
                {"transitioned_at", toStd(isoUtc(transitionedAt))},
                {"source", toStd(stageTransitionSourceText(source))},
                {"created_at", toStd(isoUtc(createdAt))}};
}

QString TreeStageTransition::toString() const {
    return QStringLiteral("TreeStageTransition(id: %1, treeId: %2, stage: %3, transitionedAt: %4, source: %5, createdAt: %6)")
        .arg(id, treeId, orchard::toString(stage), isoDateTimeText(transitionedAt), orchard::toString(source),
             isoDateTimeText(createdAt));
}

QCoro::Task<QList<TreeStageTransition>> ProtocolRepositoryImpl::stageTransitionsForTree(QString treeId) const {
    auto reading = _client->from(table()).select().eq(QStringLiteral("tree_id"), toStd(treeId)).order(QStringLiteral("transitioned_at"), false).execute();
    const Json rows = co_await std::move(reading);
    QList<TreeStageTransition> out;
    if (rows.is_array())
        for (const Json &row : rows) out << TreeStageTransition::fromJson(row);
    co_return out;
}

QCoro::Task<void> ProtocolRepositoryImpl::appendAutoStageTransition(GrowthStage stage, QString treeId) const {
    auto reading = _client->from(table())
                       .select(QStringLiteral("stage"))
                       .eq(QStringLiteral("tree_id"), toStd(treeId))
                       .order(QStringLiteral("transitioned_at"), false)
                       .limit(1)
                       .execute();
    const Json latest = co_await std::move(reading);
    const QString dbValue = growthStageDbValue(stage);
    // Repeated runs (the page opened again) write nothing while the stage stays the same.
    if (latest.is_array() && !latest.empty()) {
        const Json value = latest.front().value("stage", Json());
        if ((value.is_string() ? fromStd(value.get<std::string>()) : fromStd(value.dump())) == dbValue) co_return;
    }
    auto inserting = _client->from(table()).insert(Json{{"tree_id", toStd(treeId)}, {"stage", toStd(dbValue)}, {"source", "auto"}}).execute();
    co_await std::move(inserting);
}

QCoro::Task<std::optional<QString>> autoAdvanceStage(const ProtocolRepository &repository, std::optional<TreeEntity> tree, QDateTime now) {
    if (!tree) co_return std::nullopt;
    const GrowthStage current = tree->resolvedGrowthStage(now);
    auto reading = repository.stageTransitionsForTree(tree->id);  // named: see runAutoAdvance
    const QList<TreeStageTransition> history = co_await std::move(reading);
    // Stages are in life order: only a later one than the latest recorded is written.
    if (!history.isEmpty() && int(current) <= int(history.front().stage)) co_return std::nullopt;
    auto appending = repository.appendAutoStageTransition(current, tree->id);
    co_await std::move(appending);
    co_return growthStageDbValue(current);
}

void defineAutoAdvanceStage(KeyedViewCache &cache, std::weak_ptr<const ProtocolRepository> repository) {
    KeyedViewCache *shared = &cache;
    cache.define(views::autoAdvanceStage, [shared, repository](const QString &treeId, KeyedViewCache::Emit deliver,
                                                              KeyedViewCache::EmitError fail) -> std::shared_ptr<void> {
        auto run = std::make_shared<AutoAdvanceRun>();
        std::weak_ptr<AutoAdvanceRun> weak = run;
        // The tree's view was refreshed (an edit on the page, a tree tool): run again once its
        // new value is there.
        QObject::connect(shared, &KeyedViewCache::changed, run.get(), [=](const QString &name, const QString &key) {
            if (name != views::treeById || key != treeId || shared->peek(name, key).loading) return;
            auto live = weak.lock();
            if (!live || (live->busy && live->readingTree) || live->scheduled) return;
            live->scheduled = true;
            QTimer::singleShot(0, live.get(), [=] {
                auto again = weak.lock();
                if (!again) return;
                again->scheduled = false;
                if (again->busy) again->again = true;
                else runAutoAdvance(shared, repository, treeId, deliver, fail, weak);
            });
        });
        runAutoAdvance(shared, repository, treeId, deliver, fail, weak);
        return run;
    });
}

}  // namespace tl::orchard
