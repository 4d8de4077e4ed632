/*
 * Backs the bundle pages: browsing, own bundles, detail, editing and picking recipes. Each page
 * model takes its data from the signed-in OrchardViews, either from its keyed cache or through
 * repository coroutines, and turns entities into variant maps for list models. Asynchronous work
 * goes through launchGuarded, and results are applied only if the model still exists and, for
 * loads, if the id or generation they were started for is still current. BundleSlots is shared by
 * the detail and editor pages and resolves the four recipe ids to titles.
 */
#include "app/orchard/bundle_pages_models.h"

#include <QPointer>

#include <algorithm>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"
#include "utils/json_fields.h"

namespace tl::orchard {
namespace {

const QString kAmber = QStringLiteral("#F59E0B");
const QString kGreen = QStringLiteral("#16A34A");
const QString kBlue = QStringLiteral("#3B82F6");

QVariantMap pill(const QString &text, const QString &color) {
    return QVariantMap{{QStringLiteral("text"), text}, {QStringLiteral("color"), color}};
}

QString oneDecimal(double value) { return QString::number(value, 'f', 1); }

// An empty string is passed on as no value, so callers have one result to test for both an unset
// and an unknown kind.
std::optional<RecipeKind> kindOf(const QString &dbValue) {
    return tryRecipeKindFromDbValue(dbValue.isEmpty() ? std::nullopt : std::optional<QString>(dbValue));
}

// Turns a missing sign-in into an exception. Callers use it inside their coroutines, where QCoro
// keeps the exception in the task instead of letting it escape into the calling slot.
OrchardViews &signedInOrchard(OrchardViews *orchardViews) {
    if (!orchardViews) throw StateError(QStringLiteral("protocolBundleRepositoryProvider read before sign-in."));
    return *orchardViews;
}

// The keys of bundleTileItem and recipeMetaItem, the roles of the lists that show them.
const QList<QByteArray> kTileRoles{"id", "title", "description", "coverEmoji", "tags", "chips"};
const QList<QByteArray> kRecipeMetaRoles{"id", "title", "description", "coverEmoji", "pill", "ratingText", "updatedAt"};

// The numeric value of the kind is the index, as in the slot rows and the editor's ids. Each kind
// must therefore map to 0 to 3; a further kind needs all these arrays to grow together.
std::array<std::optional<QString>, 4> recipeIdsOf(const ProtocolBundleEntity &bundle) {
    std::array<std::optional<QString>, 4> ids;
    for (RecipeKind kind : allRecipeKinds()) ids[size_t(kind)] = bundle.recipeId(kind);
    return ids;
}

}  // namespace

// An average of 4.46 from 12 ratings gives "★ 4.5 · 12". Without an average the text is empty,
// whatever the count, and callers take that as the sign to leave the rating out.
QString bundleRatingText(const ProtocolBundleEntity &bundle) {
    if (!bundle.ratingAvg) return {};
    return QStringLiteral("★ ") + oneDecimal(*bundle.ratingAvg) + QStringLiteral(" · ") + QString::number(bundle.ratingCount);
}

// The own tag and the draft tag exclude each other: an unpublished bundle shows only as a draft,
// even to its author. The verified tag is independent of both. With no user id nothing counts as
// own.
QVariantMap bundleTileItem(const ProtocolBundleEntity &bundle, const std::optional<QString> &userId) {
    const bool own = userId && bundle.authorId == userId;
    QVariantList tags;
    if (bundle.isPublished && own) tags << pill(QStringLiteral("我"), kGreen);
    if (!bundle.isPublished) tags << pill(QStringLiteral("草稿"), kAmber);
    if (bundle.isVerified) tags << pill(QStringLiteral("官方"), kBlue);
    QStringList chips{QStringLiteral("包含 %1 份配方").arg(bundle.recipeCount())};
    if (const QString rating = bundleRatingText(bundle); !rating.isEmpty()) chips << rating;
    if (bundle.adoptionCount > 0) chips << QStringLiteral("%1 人采用").arg(bundle.adoptionCount);
    return QVariantMap{{QStringLiteral("id"), bundle.id},
                       {QStringLiteral("title"), bundle.title},
                       {QStringLiteral("description"), bundle.description.value_or(QString())},
                       {QStringLiteral("coverEmoji"), bundle.coverEmoji},
                       {QStringLiteral("tags"), tags},
                       {QStringLiteral("chips"), chips}};
}

// A row that cannot be parsed gives nullopt instead of an exception, and each caller decides what
// that means: a slot falls back to the raw JSON, the picker leaves the row out. The keys must
// match kRecipeMetaRoles.
std::optional<QVariantMap> recipeMetaItem(const Json &row) {
    RecipeMeta meta;
    try {
        meta = RecipeMeta::fromJson(normaliseRecipeMetaRow(row));
    } catch (const std::exception &) {
        return std::nullopt;
    }
    // Being a draft outranks being verified, so an unpublished row with the verified flag still
    // shows the draft pill.
    const QVariantMap state = !meta.isPublished ? pill(QStringLiteral("草稿"), kAmber)
                              : meta.isVerified ? pill(QStringLiteral("已验证"), kGreen)
                                                : pill(QStringLiteral("社区"), kBlue);
    return QVariantMap{{QStringLiteral("id"), meta.id},
                       {QStringLiteral("title"), meta.title},
                       {QStringLiteral("description"), meta.description.value_or(QString())},
                       {QStringLiteral("coverEmoji"), meta.coverEmoji},
                       {QStringLiteral("pill"), state},
                       {QStringLiteral("ratingText"), meta.ratingAvg ? QStringLiteral("★ ") + oneDecimal(*meta.ratingAvg) + QStringLiteral(" · ") +
                                                                           QString::number(meta.ratingCount)
                                                                     : QString()},
                       {QStringLiteral("updatedAt"), meta.updatedAt}};
}

// ---- slots ----

BundleSlots::BundleSlots(QObject *parent)
    : QObject(parent), _model({"kind", "label", "emoji", "recipeId", "state", "title", "subtitle"}, QStringLiteral("kind")) {
    // Every kind gets a row from the start, so an unfilled slot is still listed, and a row keeps
    // its position for good because only its fields change later.
    for (RecipeKind kind : allRecipeKinds())
        _rows[size_t(kind)] = QVariantMap{{QStringLiteral("kind"), recipeKindDbValue(kind)}, {QStringLiteral("label"), recipeKindLabel(kind)},
                                          {QStringLiteral("emoji"), recipeKindEmoji(kind)}, {QStringLiteral("recipeId"), QString()},
                                          {QStringLiteral("state"), QStringLiteral("empty")}};
    _model.setRows(QList<QVariantMap>(_rows.begin(), _rows.end()));
}

// Edits to _rows reach the list model only through here. The signal comes after the rows, so a
// listener that reads the model sees the new content.
void BundleSlots::publish() {
    _model.setRows(QList<QVariantMap>(_rows.begin(), _rows.end()));
    Q_EMIT changed();
}

// Compares slot by slot and reloads only what differs. Going from {a, b, none, none} to {a, c,
// none, none} puts just the second slot into loading; the first keeps its title or its error. This
// lets the pages call it on every recompute without restarting finished lookups.
void BundleSlots::setIds(OrchardViews *orchardViews, const std::array<std::optional<QString>, 4> &ids) {
    bool any = false;
    for (RecipeKind kind : allRecipeKinds()) {
        const size_t i = size_t(kind);
        if (ids[i] == _ids[i]) continue;
        // Must be stored before the lookup starts, because both the result and the error handler
        // compare their id with it.
        _ids[i] = ids[i];
        QVariantMap &row = _rows[i];
        row[QStringLiteral("recipeId")] = ids[i].value_or(QString());
        row[QStringLiteral("title")] = QString();
        row[QStringLiteral("subtitle")] = QString();
        row[QStringLiteral("state")] = ids[i] ? QStringLiteral("loading") : QStringLiteral("empty");
        any = true;
        if (!ids[i]) continue;
        // The lambda captures nothing and takes all it needs as parameters. Parameters are copied
        // into the coroutine frame, while captures would live in the lambda object, which is gone
        // once this scope ends and the coroutine may still be suspended.
        auto resolve = [](QPointer<BundleSlots> self, OrchardViews *signedIn, RecipeKind kind, QString id) -> QCoro::Task<void> {
            // The shared pointer keeps the repository alive across the wait. The raw signedIn
            // pointer is used only here, before the first suspension, and must not be touched
            // after it.
            std::shared_ptr<RecipeRepository> recipes = signedInOrchard(signedIn).recipes();
            const std::optional<Json> row = co_await recipes->getRow(kind, id);
            // During the wait the object may have been destroyed or the slot given another id.
            // Without the second test a slow answer for the old recipe would overwrite the title
            // of the new one.
            if (!self || self->_ids[size_t(kind)] != id) co_return;
            QVariantMap &slot = self->_rows[size_t(kind)];
            // A deleted recipe and an unreadable one also count as ready; the error state is kept
            // for lookups that failed.
            slot[QStringLiteral("state")] = QStringLiteral("ready");
            if (!row) {
                slot[QStringLiteral("title")] = QStringLiteral("(已删除)");
            } else if (const auto meta = recipeMetaItem(*row)) {
                slot[QStringLiteral("title")] = meta->value(QStringLiteral("title"));
                slot[QStringLiteral("subtitle")] = meta->value(QStringLiteral("description"));
            } else {
                // A row whose metadata cannot be read still shows what it holds.
                slot[QStringLiteral("title")] = fromStd(row->dump());
            }
            self->publish();
        };
        launchGuarded(this, resolve(this, orchardViews, kind, *ids[i]), [this, kind, id = *ids[i]](const QString &) {
            // A failure of a lookup that has since been replaced must not mark the new recipe as
            // failed.
            if (_ids[size_t(kind)] != id) return;
            _rows[size_t(kind)][QStringLiteral("state")] = QStringLiteral("error");
            publish();
        });
    }
    // Shows all slots that changed in one go. Each lookup publishes again by itself when it ends,
    // so slots can fill in any order.
    if (any) publish();
}

// ---- browser ----

ProtocolBundleBrowserModel::ProtocolBundleBrowserModel(QObject *parent)
    : OrchardBoundModel(parent), _bundles(std::make_unique<MapListModel>(kTileRoles, QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &ProtocolBundleBrowserModel::recompute);
    // The view may hand the context over after the scope.
    connect(this, &OrchardBoundModel::contextChanged, this, [this] {
        // Loads only if there is neither a list nor an error yet, so a repeated context change
        // does not fetch again what is already settled.
        if (_scope == u"mine" && !_mine && !_mineError) loadMine();
    });
}

void ProtocolBundleBrowserModel::setTreeId(const QString &id) {
    if (id == _treeId) return;
    _treeId = id;
    recompute();
}

void ProtocolBundleBrowserModel::setScope(const QString &scope) {
    // An unknown scope is ignored and the present one stays, so the code below can treat
    // everything that is not "mine" as "community".
    if (scope == _scope || (scope != u"community" && scope != u"mine")) return;
    _scope = scope;
    // A list or an error from before is reused when the user switches back; refresh() is the way
    // to fetch again. Without a context loadMine() returns at once, and the contextChanged handler
    // makes up for it.
    if (_scope == u"mine" && !_mine && !_mineError) loadMine();
    recompute();
}

// Rebuilds state, error text and tiles together from the source of the current scope, and signals
// once at the end. It starts no repository call for the user's own bundles; it shows what
// loadMine() last stored.
void ProtocolBundleBrowserModel::recompute() {
    _recompute.run([this] {
        OrchardViews *orchardViews = orchard();
        const std::optional<QString> me = orchardViews ? orchardViews->currentUserId() : std::nullopt;
        std::optional<QList<ProtocolBundleEntity>> list;
        std::optional<QString> error;
        if (_scope == u"mine") {
            list = _mine;
            error = _mineError;
        } else if (orchardViews && !_treeId.isEmpty()) {
            const KeyedViewCache::View view = orchardViews->cache().peek(views::bundlesForTree, _treeId);
            // The pointer form of any_cast gives null instead of throwing if the cached value has
            // another type; that case ends up in the error branch like a missing value.
            if (const auto *value = view.value ? std::any_cast<QList<ProtocolBundleEntity>>(&*view.value) : nullptr) list = *value;
            else error = view.error;
        }
        // A list wins over an error, and loading is what remains when there is neither. An empty
        // list is ready with no tiles, while the community scope without a tree id stays in
        // loading.
        _state = list ? QStringLiteral("ready") : error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = error.value_or(QString());
        QList<QVariantMap> tiles;
        if (list)
            for (const ProtocolBundleEntity &bundle : *list) tiles << bundleTileItem(bundle, me);
        _bundles->setRows(std::move(tiles));
        Q_EMIT changed();
    });
}

void ProtocolBundleBrowserModel::loadMine() {
    if (!context()) return;
    // Each call makes earlier ones stale. If refresh() runs twice, the loads carry generations 1
    // and 2, and whatever order they finish in, only the result or error of 2 is applied.
    const quint64 generation = ++_mineGeneration;
    auto run = [](QPointer<ProtocolBundleBrowserModel> self, quint64 generation) -> QCoro::Task<void> {
        // QCoro tasks start running as soon as they are called, so self is still valid up to the
        // first co_await. After that it has to be tested before each use.
        std::shared_ptr<ProtocolBundleRepository> bundles = signedInOrchard(self->orchard()).bundles();
        QList<ProtocolBundleEntity> mine = co_await bundles->myBundles();
        // Newest first; bundles with the same time keep the order in which the repository gave
        // them.
        std::stable_sort(mine.begin(), mine.end(), [](const auto &a, const auto &b) { return a.updatedAt > b.updatedAt; });
        if (!self || self->_mineGeneration != generation) co_return;
        self->_mine = mine;
        self->_mineError.reset();
        self->recompute();
    };
    launchGuarded(this, run(this, generation), [this, generation](const QString &error) {
        if (_mineGeneration != generation) return;
        // The old list has to go, because recompute() prefers a list to an error and would
        // otherwise hide the failure.
        _mine.reset();
        _mineError = error;
        recompute();
    });
}

// Covers both scopes whichever one is showing: the community list of this tree is dropped from the
// cache and the user's own list is fetched again.
void ProtocolBundleBrowserModel::refresh() {
    OrchardViews *orchardViews = orchard();
    if (orchardViews && !_treeId.isEmpty()) orchardViews->cache().invalidate(views::bundlesForTree, _treeId);
    loadMine();
}

void ProtocolBundleBrowserModel::draft() {
    if (_drafting) return;
    auto run = [](QPointer<ProtocolBundleBrowserModel> self, QString treeId) -> QCoro::Task<void> {
        OrchardViews &orchardViews = signedInOrchard(self->orchard());
        // The model and the views can go away independently during a wait, so each has its own
        // guarded pointer. The plain reference is used only up to the first wait.
        QPointer<OrchardViews> guard(&orchardViews);
        const std::any treeValue = co_await orchardViews.cache().read(views::treeById, treeId);
        // Points into treeValue, which therefore has to stay alive as long as tree is used. There
        // are three ways to have no species: another type in the cache, no such tree, or a tree
        // without a species id.
        const auto *tree = std::any_cast<std::optional<TreeEntity>>(&treeValue);
        if (!self) co_return;
        if (!tree || !*tree || !(*tree)->speciesId) {
            AppToast::info(QStringLiteral("请先在植物详情页选择种"));
            co_return;
        }
        if (!guard) co_return;
        const std::any speciesValue = co_await guard->cache().read(views::speciesById, *(*tree)->speciesId);
        const auto *species = std::any_cast<std::optional<SpeciesEntity>>(&speciesValue);
        if (!self) co_return;
        if (!species || !*species) {
            AppToast::info(QStringLiteral("种信息缺失，无法起草"));
            co_return;
        }
        self->_drafting = true;
        Q_EMIT self->changed();
        // By now the drafting flag is set, so returning quietly would leave it set. Throwing leads
        // to the error handler, which clears it.
        if (!guard) throw StateError(QStringLiteral("protocolBundleRepositoryProvider read before sign-in."));
        std::shared_ptr<const ProtocolBundleAiGenerator> generator = guard->bundleGenerator();
        const BundleAiDraftResult result = co_await generator->draft(**species);
        // Done before the test of self: the tree's cached list is outdated even if the page was
        // closed while the draft was being made.
        if (guard) guard->cache().invalidate(views::bundlesForTree, treeId);
        if (!self) co_return;
        self->loadMine();
        // A partial failure is not an error: the bundle exists with the recipes that worked, so
        // the user is told how many were kept and the bundle is opened all the same.
        if (result.isPartialFailure())
            AppToast::info(QStringLiteral("部分配方起草失败，已保留成功的 %1 份").arg(result.draftedRecipeIds.size()));
        self->_drafting = false;
        Q_EMIT self->changed();
        Q_EMIT self->openBundle(result.bundle.id);
    };
    // The tree id is copied at the start, so choosing another tree meanwhile does not redirect a
    // running draft.
    launchGuarded(this, run(this, _treeId), [this](const QString &error) {
        AppToast::info(QStringLiteral("AI 起草失败: ") + error);
        _drafting = false;
        Q_EMIT changed();
    });
}

// ---- my bundles ----

MyProtocolBundlesModel::MyProtocolBundlesModel(QObject *parent)
    : OrchardBoundModel(parent),
      _bundles(std::make_unique<MapListModel>(QList<QByteArray>{"id", "title", "description", "coverEmoji", "isPublished", "recipeText", "adoptionText"},
                                              QStringLiteral("id"))) {
    // Loaded once the view hands the context over.
    connect(this, &OrchardBoundModel::contextChanged, this, &MyProtocolBundlesModel::reload);
}

// The state is left alone while loading, so after a first success the old rows stay visible until
// the new ones arrive. Without a sign-in there is nothing to wait for and the result is an empty,
// ready list.
void MyProtocolBundlesModel::reload() {
    const quint64 generation = ++_generation;
    auto run = [](QPointer<MyProtocolBundlesModel> self, quint64 generation) -> QCoro::Task<void> {
        OrchardViews *orchardViews = self->orchard();
        // Nobody signed in owns nothing.
        QList<ProtocolBundleEntity> mine;
        if (orchardViews) {
            std::shared_ptr<ProtocolBundleRepository> bundles = orchardViews->bundles();
            mine = co_await bundles->myBundles();
        }
        if (!self || self->_generation != generation) co_return;
        // The entities are kept beside the rows because removeDraft() looks up the published flag
        // in them.
        self->_loaded = mine;
        QList<QVariantMap> rows;
        for (const ProtocolBundleEntity &b : mine)
            rows << QVariantMap{{QStringLiteral("id"), b.id},
                                          {QStringLiteral("title"), b.title},
                                          {QStringLiteral("description"), b.description.value_or(QString())},
                                          {QStringLiteral("coverEmoji"), b.coverEmoji},
                                          {QStringLiteral("isPublished"), b.isPublished},
                                          {QStringLiteral("recipeText"), QStringLiteral("%1 份配方").arg(b.recipeCount())},
                                          {QStringLiteral("adoptionText"),
                                           b.adoptionCount > 0 ? QStringLiteral("· %1 人采用").arg(b.adoptionCount) : QString()}};
        self->_bundles->setRows(std::move(rows));
        self->_state = QStringLiteral("ready");
        Q_EMIT self->changed();
    };
    launchGuarded(this, run(this, generation), [this, generation](const QString &error) {
        if (_generation != generation) return;
        _state = QStringLiteral("error");
        _errorText = error;
        Q_EMIT changed();
    });
}

// Decides by the last loaded list, so an id that is not in it is ignored. The row is not taken out
// locally; it disappears when the reload after the deletion has come back.
void MyProtocolBundlesModel::removeDraft(const QString &bundleId) {
    const auto found = std::find_if(_loaded.begin(), _loaded.end(), [&](const auto &b) { return b.id == bundleId; });
    // Published bundles may be adopted by others: they stay.
    if (found == _loaded.end() || found->isPublished) return;
    auto run = [](QPointer<MyProtocolBundlesModel> self, QString id) -> QCoro::Task<void> {
        OrchardViews &orchardViews = signedInOrchard(self->orchard());
        QPointer<OrchardViews> guard(&orchardViews);
        std::shared_ptr<ProtocolBundleRepository> bundles = orchardViews.bundles();
        co_await bundles->deleteBundle(id);
        // The cached bundle must go even if this page no longer exists, or a detail page could
        // still find the deleted one.
        if (guard) guard->cache().invalidate(views::bundleById, id);
        if (!self) co_return;
        self->reload();
        AppToast::success(QStringLiteral("已删除"));
    };
    // Captures nothing, as no busy flag has to be reset here; the list is still as it was before
    // the attempt.
    launchGuarded(this, run(this, bundleId), [](const QString &error) { AppToast::error(QStringLiteral("删除失败: ") + error); });
}

// ---- detail ----

ProtocolBundleDetailModel::ProtocolBundleDetailModel(QObject *parent) : OrchardBoundModel(parent) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &ProtocolBundleDetailModel::recompute);
    // Slot lookups finish after recompute() has returned. Passing their signal on lets the page
    // update without rebuilding the header.
    connect(&_slots, &BundleSlots::changed, this, &ProtocolBundleDetailModel::changed);
}

void ProtocolBundleDetailModel::setBundleId(const QString &id) {
    if (id == _bundleId) return;
    _bundleId = id;
    recompute();
}

void ProtocolBundleDetailModel::setTreeId(const QString &id) {
    if (id == _treeId) return;
    _treeId = id;
    recompute();
}

// Ends in one of four states: loading without views, id or value, error if the lookup failed,
// missing if it succeeded but found no bundle, and ready. Each path signals before it returns.
void ProtocolBundleDetailModel::recompute() {
    _recompute.run([this] {
        OrchardViews *orchardViews = orchard();
        if (!orchardViews || _bundleId.isEmpty()) {
            _state = QStringLiteral("loading");
            Q_EMIT changed();
            return;
        }
        const KeyedViewCache::View view = orchardViews->cache().peek(views::bundleById, _bundleId);
        // Two levels of absence are kept apart. A null pointer means that the cache has no value
        // yet or failed; a pointer to an empty optional means that the bundle does not exist.
        const auto *value = view.value ? std::any_cast<std::optional<ProtocolBundleEntity>>(&*view.value) : nullptr;
        if (!value) {
            _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
            _errorText = view.error.value_or(QString());
            Q_EMIT changed();
            return;
        }
        // A copy, so that adopt(), publish() and the reference below do not depend on the cache
        // entry staying in place.
        _bundle = *value;
        if (!_bundle) {
            _state = QStringLiteral("missing");
            Q_EMIT changed();
            return;
        }
        const ProtocolBundleEntity &b = *_bundle;
        // The recipe count is always listed, the others only when there is something to say. A new
        // bundle with three recipes gets the single entry "包含 3 份配方".
        QStringList stats{QStringLiteral("包含 %1 份配方").arg(b.recipeCount())};
        if (const QString rating = bundleRatingText(b); !rating.isEmpty()) stats << QStringLiteral("评分 ") + rating;
        if (b.adoptionCount > 0) stats << QStringLiteral("采用 %1 人").arg(b.adoptionCount);
        if (b.favoriteCount > 0) stats << QStringLiteral("收藏 %1 人").arg(b.favoriteCount);
        QVariantList pills;
        if (!b.isPublished) pills << pill(QStringLiteral("草稿"), kAmber);
        if (b.aiSourceModelId) pills << pill(QStringLiteral("🤖 ") + *b.aiSourceModelId, kBlue);
        _header = QVariantMap{{QStringLiteral("title"), b.title},
                              {QStringLiteral("description"), b.description.value_or(QString())},
                              {QStringLiteral("coverEmoji"), b.coverEmoji},
                              {QStringLiteral("stats"), stats},
                              {QStringLiteral("pills"), pills}};
        // While the tree's adoptions load or failed, the tree counts as having none.
        _adopted = false;
        if (!_treeId.isEmpty())
            if (const auto adoptions = orchardViews->cache().current<QList<ProtocolBundleAdoption>>(views::bundleAdoptionsForTree, _treeId))
                _adopted = std::any_of(adoptions->begin(), adoptions->end(), [&](const auto &a) { return a.bundleId == b.id; });
        const std::optional<QString> me = orchardViews->currentUserId();
        // Only the author can publish, only while signed in, and only as long as the bundle is a
        // draft.
        _canPublish = !b.isPublished && me && b.authorId == me;
        _state = QStringLiteral("ready");
        // Comes after header, flags and state because it can emit changed() through _slots before
        // returning, and listeners would otherwise read a half-updated page.
        _slots.setIds(orchard(), recipeIdsOf(b));
        Q_EMIT changed();
    });
}

// Needs a loaded bundle and a tree. The flag is set before the work starts, so a second tap during
// the request does nothing.
void ProtocolBundleDetailModel::adopt() {
    if (!_bundle || _adopting || _treeId.isEmpty()) return;
    _adopting = true;
    Q_EMIT changed();
    auto run = [](QPointer<ProtocolBundleDetailModel> self, QString bundleId, QString treeId) -> QCoro::Task<void> {
        OrchardViews &orchardViews = signedInOrchard(self->orchard());
        QPointer<OrchardViews> guard(&orchardViews);
        std::shared_ptr<ProtocolBundleRepository> bundles = orchardViews.bundles();
        co_await bundles->adopt(bundleId, treeId);
        // Adopting changes what these three views hold for the tree. bundleAdoptionsForTree is the
        // one recompute() reads to set _adopted. They are dropped even if the page has closed,
        // since other pages share the cache.
        if (guard) {
            guard->cache().invalidate(views::treeRecipeSelections, treeId);
            guard->cache().invalidate(views::bundleAdoptionsForTree, treeId);
            guard->cache().invalidate(views::selectedRecipesSnapshot, treeId);
        }
        if (!self) co_return;
        // The adopting flag stays set as the page goes away.
        AppToast::success(QStringLiteral("已采用 · 配方已克隆到你的私有库"));
        Q_EMIT self->adoptedForTree();
    };
    launchGuarded(this, run(this, _bundle->id, _treeId), [this](const QString &error) {
        AppToast::error(QStringLiteral("采用失败: ") + error);
        // Cleared only on failure, so that the user can try again.
        _adopting = false;
        Q_EMIT changed();
    });
}

// Follows the same pattern as adopt(), but the page stays open afterwards, so the flag is cleared
// on success as well as on failure.
void ProtocolBundleDetailModel::publish() {
    if (!_bundle || _publishing) return;
    _publishing = true;
    Q_EMIT changed();
    auto run = [](QPointer<ProtocolBundleDetailModel> self, QString bundleId) -> QCoro::Task<void> {
        OrchardViews &orchardViews = signedInOrchard(self->orchard());
        QPointer<OrchardViews> guard(&orchardViews);
        std::shared_ptr<ProtocolBundleRepository> bundles = orchardViews.bundles();
        co_await bundles->publish(bundleId);
        if (guard) {
            guard->cache().invalidate(views::bundleById, bundleId);
            // A published bundle is offered to the trees it suits.
            guard->cache().invalidateAll(views::bundlesForTree);
        }
        if (!self) co_return;
        AppToast::success(QStringLiteral("已发布到社区"));
        self->_publishing = false;
        Q_EMIT self->changed();
    };
    launchGuarded(this, run(this, _bundle->id), [this](const QString &error) {
        AppToast::error(QStringLiteral("发布失败: ") + error);
        _publishing = false;
        Q_EMIT changed();
    });
}

// ---- editor ----

ProtocolBundleEditorModel::ProtocolBundleEditorModel(QObject *parent) : OrchardBoundModel(parent) {
    connect(&_slots, &BundleSlots::changed, this, &ProtocolBundleEditorModel::changed);
    // The view may hand the context over after the bundle id.
    connect(this, &OrchardBoundModel::contextChanged, this, [this] {
        if (!_bundleId.isEmpty()) loadBundle();
    });
}

// An empty id is stored, but nothing is loaded or signalled. For any other id the loading state is
// announced first, and if there is no context yet, the contextChanged handler starts the load.
void ProtocolBundleEditorModel::setBundleId(const QString &id) {
    if (id == _bundleId) return;
    _bundleId = id;
    if (id.isEmpty()) return;
    _state = QStringLiteral("loading");
    Q_EMIT changed();
    if (context()) loadBundle();
}

void ProtocolBundleEditorModel::loadBundle() {
    const QString id = _bundleId;
    auto run = [](QPointer<ProtocolBundleEditorModel> self, OrchardViews *signedIn, QString id) -> QCoro::Task<void> {
        std::shared_ptr<ProtocolBundleRepository> bundles = signedInOrchard(signedIn).bundles();
        const std::optional<ProtocolBundleEntity> bundle = co_await bundles->getById(id);
        // Compares the id instead of counting generations: an answer for a bundle that the editor
        // has since left is dropped.
        if (!self || self->_bundleId != id) co_return;
        if (!bundle) {
            self->_state = QStringLiteral("missing");
            Q_EMIT self->changed();
            co_return;
        }
        // Kept whole as the base for saving; the fields after it are the working copy that the
        // page edits.
        self->_edited = bundle;
        self->_title = bundle->title;
        self->_description = bundle->description.value_or(QString());
        // Fills in a cover if none is stored. As setCoverEmoji() refuses an empty one, the cover
        // cannot become blank again afterwards.
        self->_coverEmoji = bundle->coverEmoji.isEmpty() ? QStringLiteral("📦") : bundle->coverEmoji;
        // Set before the ids, because the slots may signal at once and canSave() depends on this
        // state.
        self->_state = QStringLiteral("ready");
        self->setIds(recipeIdsOf(*bundle));
        Q_EMIT self->changed();
    };
    launchGuarded(this, run(this, orchard(), id), [this, id](const QString &error) {
        if (_bundleId != id) return;
        _state = QStringLiteral("error");
        _errorText = error;
        Q_EMIT changed();
    });
}

// Stores the text as typed, spaces included; trimming waits until canSave() and saving, so a space
// typed between two words is not taken away. Returning on equal text also ends the round trip with
// a bound input field.
void ProtocolBundleEditorModel::setTitle(const QString &title) {
    if (title == _title) return;
    _title = title;
    Q_EMIT changed();
}

void ProtocolBundleEditorModel::setDescription(const QString &description) {
    if (description == _description) return;
    _description = description;
    Q_EMIT changed();
}

void ProtocolBundleEditorModel::setCoverEmoji(const QString &emoji) {
    if (emoji == _coverEmoji || emoji.isEmpty()) return;
    _coverEmoji = emoji;
    Q_EMIT changed();
}

bool ProtocolBundleEditorModel::hasRecipe() const {
    return std::any_of(_ids.begin(), _ids.end(), [](const auto &id) { return id.has_value(); });
}

// A title of blanks only does not count, and at least one slot must be filled. It also turns false
// during a save, which is how save() keeps a second one from starting.
bool ProtocolBundleEditorModel::canSave() const { return _state == u"ready" && !_title.trimmed().isEmpty() && hasRecipe() && !_saving; }

QStringList ProtocolBundleEditorModel::emojiChoices() const {
    return {QStringLiteral("📦"), QStringLiteral("🌱"), QStringLiteral("🪴"), QStringLiteral("🌳"), QStringLiteral("🍎"), QStringLiteral("🍇"),
            QStringLiteral("🫐"), QStringLiteral("🍊"), QStringLiteral("🌸"), QStringLiteral("🌿"), QStringLiteral("🥑")};
}

// Two copies are kept in step here: _ids is what gets saved, _slots is what is shown. Changing one
// without the other would save something different from what the page displays.
void ProtocolBundleEditorModel::setIds(const std::array<std::optional<QString>, 4> &ids) {
    _ids = ids;
    _slots.setIds(orchard(), ids);
}

void ProtocolBundleEditorModel::setRecipe(const QString &kind, const QString &recipeId) {
    const auto k = kindOf(kind);
    // An empty recipe id is refused, so a slot never holds a value that is set but blank; emptying
    // one goes through clearRecipe().
    if (!k || recipeId.isEmpty()) return;
    auto ids = _ids;
    ids[size_t(*k)] = recipeId;
    setIds(ids);
    Q_EMIT changed();
}

void ProtocolBundleEditorModel::clearRecipe(const QString &kind) {
    const auto k = kindOf(kind);
    if (!k) return;
    auto ids = _ids;
    ids[size_t(*k)].reset();
    setIds(ids);
    Q_EMIT changed();
}

ProtocolBundleEntity ProtocolBundleEditorModel::_bundleToSave(const QDateTime &now) const {
    // What this page does not show (applicability, lineage, publication) stays as it was.
    ProtocolBundleEntity b;
    // An edited bundle keeps its id and creation time, so the upsert meets the stored one; a new
    // bundle gets both here.
    if (_edited) {
        b = *_edited;
    } else {
        b.id = json_fields::newUuid();
        b.createdAt = now;
    }
    b.title = _title.trimmed();
    const QString description = _description.trimmed();
    // A description of blanks only is stored as absent, not as an empty string.
    b.description = description.isEmpty() ? std::nullopt : std::optional<QString>(description);
    b.coverEmoji = _coverEmoji;
    // Goes through all kinds, so a slot cleared on the page also clears the id taken over from the
    // edited bundle.
    for (RecipeKind kind : allRecipeKinds()) b.recipeId(kind) = _ids[size_t(kind)];
    b.updatedAt = now;
    // The entity handed to the repository carries no counts or rating, whatever the loaded one
    // held.
    b.adoptionCount = b.favoriteCount = b.ratingCount = 0;
    b.ratingAvg.reset();
    return b;
}

void ProtocolBundleEditorModel::save() {
    if (!canSave()) return;
    _saving = true;
    Q_EMIT changed();
    auto run = [](QPointer<ProtocolBundleEditorModel> self, ProtocolBundleEntity bundle) -> QCoro::Task<void> {
        OrchardViews &orchardViews = signedInOrchard(self->orchard());
        QPointer<OrchardViews> guard(&orchardViews);
        std::shared_ptr<ProtocolBundleRepository> bundles = orchardViews.bundles();
        const ProtocolBundleEntity stored = co_await bundles->upsert(std::move(bundle));
        // Uses the id from the repository's answer, as does the saved signal below.
        if (guard) guard->cache().invalidate(views::bundleById, stored.id);
        if (!self) co_return;
        // The saving flag stays set as the page goes away.
        AppToast::success(QStringLiteral("已保存草稿"));
        Q_EMIT self->saved(stored.id);
    };
    // The entity is built now and moved into the task, so text typed while the save is running is
    // not part of it.
    launchGuarded(this, run(this, _bundleToSave(QDateTime::currentDateTimeUtc())), [this](const QString &error) {
        AppToast::error(QStringLiteral("保存失败: ") + error);
        _saving = false;
        Q_EMIT changed();
    });
}

// ---- recipe picker ----

RecipePickerModel::RecipePickerModel(QObject *parent)
    : OrchardBoundModel(parent), _items(std::make_unique<MapListModel>(kRecipeMetaRoles, QStringLiteral("id"))) {
    // The view may hand the context over after the kind.
    connect(this, &OrchardBoundModel::contextChanged, this, [this] {
        if (!_kind.isEmpty()) loadRecipes();
    });
}

QString RecipePickerModel::kindLabel() const {
    const auto k = kindOf(_kind);
    return k ? recipeKindLabel(*k) : QString();
}

QString RecipePickerModel::kindEmoji() const {
    const auto k = kindOf(_kind);
    return k ? recipeKindEmoji(*k) : QString();
}

// An unknown kind leaves the present list untouched. For a new one the rows are cleared first, so
// recipes of the former kind are not offered under the new heading while loading.
void RecipePickerModel::setKind(const QString &kind) {
    const auto k = kindOf(kind);
    if (kind == _kind || !k) return;
    _kind = kind;
    _items->clear();
    _errorText.clear();
    _state = QStringLiteral("loading");
    Q_EMIT changed();
    if (context()) loadRecipes();
}

void RecipePickerModel::loadRecipes() {
    const auto k = kindOf(_kind);
    if (!k) return;
    // Makes any load still running stale, whether it was started for another kind or for the same
    // one.
    const quint64 generation = ++_generation;
    auto run = [](QPointer<RecipePickerModel> self, OrchardViews *signedIn, quint64 generation, RecipeKind kind) -> QCoro::Task<void> {
        OrchardViews &views = signedInOrchard(signedIn);
        std::shared_ptr<RecipeRepository> recipes = views.recipes();
        // A new device has the recipes only after the dictionary's first pull.
        auto waiting = views.dictionaryReady(recipeKindTable(kind));
        co_await std::move(waiting);
        // Tested here as well as after the queries, so a picker that was closed or switched during
        // the wait does not query at all.
        if (!self || self->_generation != generation) co_return;
        const QList<Json> published = co_await recipes->listRows(kind, RecipeListFilter{});
        const QList<Json> drafts = co_await recipes->myDraftRows(kind);
        if (!self || self->_generation != generation) co_return;
        // One entry per id: a draft replaces a published row of the same id.
        QList<QVariantMap> merged;
        // The order matters: drafts come second so that they overwrite. Published r1 and r2 with a
        // draft of r1 give two entries, the draft in the place of r1 and then r2, before sorting.
        for (const QList<Json> *list : {&published, &drafts})
            for (const Json &row : *list) {
                const auto item = recipeMetaItem(row);
                // An unreadable row is left out and the rest of the list still loads.
                if (!item) continue;
                const QString id = item->value(QStringLiteral("id")).toString();
                const auto same = std::find_if(merged.begin(), merged.end(), [&](const auto &m) { return m.value(QStringLiteral("id")) == id; });
                if (same != merged.end()) *same = *item;
                else merged << *item;
            }
        // Most recently updated first, with drafts and published recipes mixed; equal times keep
        // the merged order.
        std::stable_sort(merged.begin(), merged.end(), [](const QVariantMap &a, const QVariantMap &b) {
            return a.value(QStringLiteral("updatedAt")).toDateTime() > b.value(QStringLiteral("updatedAt")).toDateTime();
        });
        self->_items->setRows(std::move(merged));
        self->_state = QStringLiteral("ready");
        Q_EMIT self->changed();
    };
    launchGuarded(this, run(this, orchard(), generation, *k), [this, generation](const QString &error) {
        if (_generation != generation) return;
        _state = QStringLiteral("error");
        _errorText = error;
        Q_EMIT changed();
    });
}

}  // namespace tl::orchard
