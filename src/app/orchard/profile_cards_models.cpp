/*
 * Feeds a tree page's profile card, field editor, care timelines and delete section from the
 * signed-in orchard's view cache and repositories. The card and the timelines peek at cached views
 * and rebuild their rows whenever a recompute runs, while the editor works on copies of the card's
 * tree and profile taken when it opens. Saves, shares and deletes run as coroutines that write
 * through a repository first and then invalidate the cache entries the write made stale. The
 * orchard or a model can go away during a wait, so those coroutines hold them through QPointer and
 * test them again after it.
 */
#include "app/orchard/profile_cards_models.h"

#include "app/guarded_launcher.h"
#include "app/orchard/plant_page_rules.h"
#include "app/orchard/tree_detail_model.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "services/orchard/tree_display.h"
#include "services/sync/local_database.h"
#include "utils/errors.h"

namespace tl::orchard {
namespace {

// A key without an entry reads as the empty value, so callers need no missing-key branch. A found
// value is returned by reference into the profile and must not be used after the profile is
// replaced.
const ResolvedValue &valueOf(const ResolvedSpeciesProfile &profile, ProfileFieldKey key) {
    const auto it = profile.values.find(key);
    return it == profile.values.end() ? ResolvedValue::empty() : it->second;
}

// Gives a number only when the value is present and holds a double. The pointer form of
// std::get_if returns null for a text or a list, so a value of another kind reads as missing
// instead of throwing.
std::optional<double> numberOf(const ResolvedValue &v) {
    if (v.value)
        if (const double *d = std::get_if<double>(&*v.value)) return *d;
    return std::nullopt;
}

QVariantMap badgeMap(const ResolvedValue &v) {
    // A value without a sample count is styled as having 0 samples.
    const BadgeStyle style = sourceBadgeStyle(v.source, v.sampleCount.value_or(0));
    return {{QStringLiteral("icon"), style.icon},
            {QStringLiteral("label"), style.label},
            {QStringLiteral("color"), style.foreground},
            {QStringLiteral("fill"), style.background},
            {QStringLiteral("tooltip"), style.tooltip}};
}

// Builds one row of the card from its spec. The badge describes the spec's own key, even where the
// text is drawn from two keys, as for the sunlight range.
QVariantMap profileRow(const ResolvedSpeciesProfile &profile, const ProfileRowSpec &spec) {
    const ResolvedValue &v = valueOf(profile, spec.key);
    QVariantMap row{{QStringLiteral("key"), int(spec.key)},
                    {QStringLiteral("emoji"), spec.emoji},
                    {QStringLiteral("label"), spec.label},
                    {QStringLiteral("multiLine"), spec.key == ProfileFieldKey::careTips},
                    {QStringLiteral("stars"), false},
                    {QStringLiteral("badge"), badgeMap(v)}};
    // The dash stands until a branch replaces it, so a missing rating or tip, or one stored as
    // another type, still gives a readable row.
    QString text = QStringLiteral("—");
    switch (spec.key) {
    case ProfileFieldKey::sunlightHoursMin:
    case ProfileFieldKey::sunlightHoursMax:
        // Either sunlight key produces the same text from both bounds, so the range needs just one
        // row whichever of the two keys the spec names.
        text = sunlightRangeText(numberOf(valueOf(profile, ProfileFieldKey::sunlightHoursMin)),
                                 numberOf(valueOf(profile, ProfileFieldKey::sunlightHoursMax)));
        break;
    case ProfileFieldKey::lightIntensityStars:
    case ProfileFieldKey::wateringStars:
        // The star roles are filled only when there is a number; otherwise "stars" stays false and
        // the row falls back to its text. The text keeps one decimal, so a rating of 4 reads
        // "4.0".
        if (const auto stars = numberOf(v)) {
            const StarParts parts = starParts(*stars);
            row.insert(QStringLiteral("stars"), true);
            row.insert(QStringLiteral("full"), parts.full);
            row.insert(QStringLiteral("half"), parts.half);
            row.insert(QStringLiteral("empty"), parts.empty);
            text = QString::number(*stars, 'f', 1);
        }
        break;
    case ProfileFieldKey::careTips:
        if (v.value)
            if (const QString *tips = std::get_if<QString>(&*v.value)) text = *tips;
        break;
    case ProfileFieldKey::stageThresholds: {
        std::optional<QList<double>> list;
        if (v.value)
            if (const QList<double> *stored = std::get_if<QList<double>>(&*v.value)) list = *stored;
        // An absent list is passed on as nullopt instead of being skipped, which leaves the
        // wording for "no thresholds" to stageThresholdsText.
        text = stageThresholdsText(list);
        break;
    }
    }
    row.insert(QStringLiteral("text"), text);
    return row;
}

}  // namespace

// ---- the species profile card ----------------------------------------------------------------

SpeciesProfileCardModel::SpeciesProfileCardModel(QObject *parent)
    : OrchardBoundModel(parent),
      _rows(std::make_unique<MapListModel>(
          QList<QByteArray>{"key", "emoji", "label", "text", "stars", "starValue", "full", "half", "empty", "multiLine", "badge"}, QStringLiteral("key"))) {
    // The registry is switched before the recompute, so a tick from the previous orchard's
    // generations can no longer reach this card once the new orchard is read.
    connect(this, &OrchardBoundModel::orchardChanged, this, [this] {
        followGenerations();
        recompute();
    });
}

void SpeciesProfileCardModel::followGenerations() {
    // Null when signed out or when the orchard has no profiles service; the card then follows no
    // ticks.
    ProfileGenerationRegistry *generations = orchard() && orchard()->profiles() ? orchard()->profiles()->generations() : nullptr;
    if (generations == _generations) return;
    // The pointer is a QPointer, so a registry that was already destroyed reads as null and needs
    // no disconnect.
    if (_generations) disconnect(_generations, nullptr, this, nullptr);
    _generations = generations;
    // The end of a generation recomputes every resolved profile: the placeholder bars show
    // until the new one is there.
    if (generations)
        connect(generations, &ProfileGenerationRegistry::ticked, this, [this] {
            // Set before the recompute, because recomputeNow uses it to tell a reload after a
            // generation from an ordinary one.
            _afterGeneration = true;
            recompute();
        });
}

void SpeciesProfileCardModel::setDetail(QObject *detail) {
    if (detail == _detail) return;
    // Without this the old page would keep pushing its tree into the card after the card had moved
    // to another page.
    if (_detail) disconnect(_detail, nullptr, this, nullptr);
    _detail = detail;
    if (auto *page = qobject_cast<TreeDetailModel *>(detail)) {
        auto follow = [this, page] {
            // The page signals changes of many kinds; only a tree that differs from the current
            // one is taken. While the page has no tree, the card keeps the one it had.
            if (page->tree() && page->tree() != _tree) setTree(*page->tree());
        };
        connect(page, &TreeDetailModel::changed, this, follow);
        // Run once by hand, since a page that already has its tree may not signal again.
        follow();
    }
    Q_EMIT changed();
}

void SpeciesProfileCardModel::setTree(const TreeEntity &tree) {
    _tree = tree;
    recompute();
}

void SpeciesProfileCardModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

// Derives the state, header, rows and share button from one look at the cache, then announces them
// with a single signal, so bindings see a consistent set.
void SpeciesProfileCardModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    // The cache key is made from the tree, so without an orchard and a tree there is nothing to
    // look up.
    if (!orchardViews || !_tree) {
        _state = QStringLiteral("loading");
        Q_EMIT changed();
        return;
    }
    // The user's records are read from the local copy: when a save or a pull changes it, they
    // are read again (so a shared record's button goes once the local copy says so).
    if (LocalDatabase *db = orchardViews->localDatabase(); db && !_dbConnection) {
        // The slot belongs to the card, which can outlive these views, so it holds them weakly.
        QPointer<OrchardViews> guard(orchardViews);
        _dbConnection = connect(db, &LocalDatabase::tablesChanged, this, [this, guard](const QStringList &tables) {
            // The ids are read from the current tree at the time of the signal, not captured at
            // connect time, so this one connection keeps serving the card after its tree changes.
            if (!guard || !_tree || !tables.contains(QStringLiteral("local_generic_rows"))) return;
            if (_tree->cultivarId) guard->cache().invalidate(views::myCultivarSubmission, *_tree->cultivarId);
            if (_tree->speciesId) guard->cache().invalidate(views::mySpeciesSubmission, *_tree->speciesId);
        });
    }
    const KeyedViewCache::View view = orchardViews->cache().peek(views::resolvedProfile, views::resolvedProfileKey(*_tree));
    // The pointer form of any_cast gives null instead of throwing when the cached value has
    // another type.
    const auto *profile = view.value ? std::any_cast<ResolvedSpeciesProfile>(&*view.value) : nullptr;
    // A finished profile ends the wait that a generation tick began; from then on, reloads keep
    // the rows in view again.
    if (profile && !view.loading) _afterGeneration = false;
    if (view.error && !view.loading) {
        // An error counts only once loading has stopped, so a new attempt does not go on showing
        // the last failure.
        _state = QStringLiteral("error");
        _errorText = *view.error;
    } else if (profile && !(view.loading && _afterGeneration)) {
        // An old value still marked as loading is accepted here unless a generation has just
        // ended. After a tick, the flag is true and the view is loading, so this branch and the
        // next are passed over and the state is "loading"; when the load ends the flag drops and
        // the new profile lands here.
        _shown = *profile;
        _state = QStringLiteral("ready");
    } else if (_shown && !_afterGeneration) {
        // An edited tree is a new key: its previous rows stay until its profile arrives.
        _state = QStringLiteral("ready");
    } else {
        // Reached with nothing to show yet, or during the reload after a generation, even though
        // _shown still holds the earlier profile.
        _state = QStringLiteral("loading");
    }
    // The header keeps the last names it had, whatever the state.
    const ResolvedSpeciesProfile *header = profile && !view.loading ? profile : (_shown ? &*_shown : nullptr);
    _title = header ? profileCardTitle(header->species, header->cultivar) : QStringLiteral("栽培常识");
    // Pending wins over failed: a profile with both flags set shows as pending, and retry() then
    // does nothing.
    _pending = header && header->aiPending;
    _failed = header && !header->aiPending && header->aiFailed;
    QList<QVariantMap> rows;
    // The rows come from _shown, not from the view, so they match what profile() hands to the
    // editor in every state.
    if (_shown)
        for (const ProfileRowSpec &spec : profileCardRows()) rows << profileRow(*_shown, spec);
    _rows->setRows(std::move(rows));
    // Must come before the signal, because shareVisible is also notified through changed().
    readShareState(*orchardViews);
    Q_EMIT changed();
}

void SpeciesProfileCardModel::retry() {
    OrchardViews *orchardViews = orchard();
    // _failed is true only when generation failed and none is pending, so pulling the page down at
    // other times asks for nothing.
    if (!_failed || !_tree || !orchardViews || !orchardViews->profiles()) return;
    orchardViews->profiles()->retryGeneration(*_tree);
}

// Needs _tree to be set, which recomputeNow has checked. The ids are cleared first, so a record
// that has since been shared, or that belongs to a previous tree, stops offering the button. The
// double test tells a view without a value from a value saying the user has no record.
void SpeciesProfileCardModel::readShareState(OrchardViews &orchardViews) {
    _shareCultivarId.reset();
    _shareSpeciesId.reset();
    if (_tree->cultivarId)
        if (const auto record = orchardViews.cache().current<std::optional<UserCultivarSubmission>>(views::myCultivarSubmission, *_tree->cultivarId);
            record && *record && !(*record)->isShared)
            _shareCultivarId = (*record)->id;
    if (_tree->speciesId)
        if (const auto record = orchardViews.cache().current<std::optional<UserSpeciesSubmission>>(views::mySpeciesSubmission, *_tree->speciesId);
            record && *record && !(*record)->isShared)
            _shareSpeciesId = (*record)->id;
}

void SpeciesProfileCardModel::share() {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews || !_tree || !shareVisible()) return;
    // Captured before any wait, so the outcome can be shown even if the user has left the page by
    // then.
    QPointer<ToastOverlay> overlay = AppToast::captureOverlay();
    // The lambda captures nothing and takes everything as parameters. Parameters are copied into
    // the coroutine's frame, while captures would live in the lambda object, which is gone once
    // share() returns. The card itself is not passed, so the task does not depend on it.
    auto run = [](QPointer<OrchardViews> guard, std::shared_ptr<SpeciesProfileRepository> repository, TreeEntity tree,
                  std::optional<QString> cultivarRecord, std::optional<QString> speciesRecord, QPointer<ToastOverlay> overlay) -> QCoro::Task<void> {
        try {
            // The first failure ends the task: if the cultivar record cannot be shared, the
            // species record is not tried.
            if (cultivarRecord) co_await repository->shareCultivarSubmission(*cultivarRecord);
            if (speciesRecord) co_await repository->shareSpeciesSubmission(*speciesRecord);
        } catch (const std::exception &error) {
            AppToast::showOnOverlay(overlay, QStringLiteral("分享失败: ") + QString::fromUtf8(error.what()), AppToastType::error);
            co_return;
        }
        // The orchard may have gone during the waits; the records are shared by then, so only the
        // cache work is skipped and the toast still shows.
        if (guard) {
            guard->cache().invalidate(views::resolvedProfile, views::resolvedProfileKey(tree));
            // Reading the tree's id relies on readShareState, which sets a record id only for a
            // tree that has the matching cultivar or species id.
            if (cultivarRecord) guard->cache().invalidate(views::myCultivarSubmission, *tree.cultivarId);
            if (speciesRecord) guard->cache().invalidate(views::mySpeciesSubmission, *tree.speciesId);
        }
        AppToast::showOnOverlay(overlay, QStringLiteral("已分享到社区，感谢贡献"), AppToastType::success);
    };
    launchGuarded(nullptr, run(orchardViews, orchardViews->profiles()->repository(), *_tree, _shareCultivarId, _shareSpeciesId, overlay));
}

// ---- the profile field editor ----------------------------------------------------------------

ProfileFieldEditorModel::ProfileFieldEditorModel(QObject *parent) : OrchardBoundModel(parent) {}

bool ProfileFieldEditorModel::open(QObject *card, int key) {
    auto *model = qobject_cast<SpeciesProfileCardModel *>(card);
    // The range test treats stageThresholds as the highest key. A key added after it in the enum
    // would be refused here until the bound is moved.
    if (!model || !model->tree() || !model->profile() || key < 0 || key > int(ProfileFieldKey::stageThresholds)) return false;
    open(*model->tree(), *model->profile(), ProfileFieldKey(key));
    return true;
}

void ProfileFieldEditorModel::open(const TreeEntity &tree, const ResolvedSpeciesProfile &profile, ProfileFieldKey key) {
    // Tree and profile are copied, so a card that reloads behind the open sheet does not alter the
    // edit in progress.
    _tree = tree;
    _profile = profile;
    _edit = initialProfileEdit(profile, key);
    _scope = defaultEditScope(profile);
    // A successful save leaves this flag set, as does a failure after the sheet has closed, so
    // each opening has to clear it or save() would keep returning early.
    _saving = false;
    _shown = true;
    Q_EMIT changed();
}

QVariantMap ProfileFieldEditorModel::badge() const {
    // Tested first because at() throws for a key that is not in the map.
    if (!_profile || !_profile->values.contains(_edit.key)) return {};
    return badgeMap(_profile->values.at(_edit.key));
}

QString ProfileFieldEditorModel::editor() const {
    switch (_edit.key) {
    case ProfileFieldKey::sunlightHoursMin:
    case ProfileFieldKey::sunlightHoursMax: return QStringLiteral("sun");
    case ProfileFieldKey::lightIntensityStars:
    case ProfileFieldKey::wateringStars: return QStringLiteral("stars");
    case ProfileFieldKey::careTips: return QStringLiteral("tips");
    // Leaves the switch for the return below, so the function has a result on every path. With no
    // default case, a compiler can warn when a new key is not handled.
    case ProfileFieldKey::stageThresholds: break;
    }
    return QStringLiteral("thresholds");
}

QString ProfileFieldEditorModel::sunMinText() const { return _edit.sunMin ? QString::number(*_edit.sunMin, 'f', 1) : QStringLiteral("—"); }
QString ProfileFieldEditorModel::sunMaxText() const { return _edit.sunMax ? QString::number(*_edit.sunMax, 'f', 1) : QStringLiteral("—"); }

void ProfileFieldEditorModel::stepSun(bool upper, int direction) {
    // A reference to the chosen bound, so the assignment below writes into the edit. A bound that
    // is not set yet is passed on as nullopt, and stepSunlight decides where it starts.
    std::optional<double> &bound = upper ? _edit.sunMax : _edit.sunMin;
    bound = stepSunlight(bound, direction);
    Q_EMIT changed();
}

void ProfileFieldEditorModel::setThreshold(int index, const QString &text) {
    // An index outside the list is ignored. Unchanged text emits nothing, which stops a field
    // bound both ways from signalling in circles.
    if (index < 0 || index >= _edit.thresholds.size() || _edit.thresholds[index] == text) return;
    _edit.thresholds[index] = text;
    Q_EMIT changed();
}

void ProfileFieldEditorModel::setStars(double value) {
    if (value == _edit.stars) return;
    _edit.stars = value;
    Q_EMIT changed();
}

void ProfileFieldEditorModel::setTips(const QString &text) {
    if (text == _edit.tips) return;
    _edit.tips = text;
    Q_EMIT changed();
}

void ProfileFieldEditorModel::setScope(int scope) {
    // Only a scope now on offer is accepted, so a value from QML is checked before it is cast to
    // the enum. With a profile that has no species, asking for thisSpecies changes nothing.
    for (const QVariant &offered : scopes())
        if (offered.toMap().value(QStringLiteral("scope")).toInt() == scope && scope != int(_scope)) {
            _scope = EditScope(scope);
            Q_EMIT changed();
        }
}

QVariantList ProfileFieldEditorModel::scopes() const {
    auto tile = [](EditScope scope, const QString &title, const QString &subtitle) {
        return QVariantMap{{QStringLiteral("scope"), int(scope)}, {QStringLiteral("title"), title}, {QStringLiteral("subtitle"), subtitle}};
    };
    // The single-tree scope is always offered and comes first, so the list is never empty.
    QVariantList out{tile(EditScope::thisTree, QStringLiteral("仅这一棵（单株特殊）"), QStringLiteral("不会分享到社区，只对这棵树生效"))};
    // An unspecified cultivar is left out: with one, and a known species, the choices are the tree
    // and the species.
    if (_profile && _profile->cultivar && !_profile->cultivar->isUnspecified)
        out << tile(EditScope::thisCultivar, QStringLiteral("该栽培品种：") + _profile->cultivar->displayNameZh,
                    QStringLiteral("写入我的栽培品种档案，可分享给所有种同一栽培品种的人"));
    if (_profile && _profile->species)
        out << tile(EditScope::thisSpecies, QStringLiteral("该种：") + _profile->species->displayNameZh,
                    QStringLiteral("写入我的种档案（兜底），建议尽量选具体栽培品种"));
    return out;
}

void ProfileFieldEditorModel::save(bool share) {
    if (!_tree || !_profile || _saving) return;
    if (share && _scope == EditScope::thisTree) return;  // a tree's own override is never shared
    // Set before the coroutine starts, so a second tap during the save returns at the first check.
    _saving = true;
    Q_EMIT changed();
    // Taken before any wait: the success toast shows after the sheet has closed.
    QPointer<ToastOverlay> overlay = AppToast::captureOverlay();
    // The edit, scope, tree and profile are passed by value: what is written is what the sheet
    // held when save was pressed, whatever changes during the waits.
    auto run = [](QPointer<ProfileFieldEditorModel> self, QPointer<OrchardViews> signedIn, TreeEntity tree,
                  ResolvedSpeciesProfile profile, ProfileEdit edit, EditScope scope, bool share,
                  QPointer<ToastOverlay> overlay) -> QCoro::Task<void> {
        OrchardViews *orchardViews = signedIn.data();
        if (!orchardViews) throw StateError(QStringLiteral("speciesProfileRepositoryProvider read before sign-in."));
        QPointer<OrchardViews> guard(orchardViews);
        // Worked out from the tree as it was before the save, so it names the cached profile the
        // card was showing.
        const QString key = views::resolvedProfileKey(tree);
        if (scope == EditScope::thisTree) {
            // Works on a copy, so the tree passed in stays as it was; only the overrides and the
            // update time differ in what is saved.
            TreeEntity updated = tree;
            updated.customProfileOverrides = applyProfileOverride(tree.customProfileOverrides, edit);
            updated.updatedAt = QDateTime::currentDateTimeUtc();
            co_await saveTreeAndRefresh(orchardViews, std::move(updated));
        } else {
            const std::shared_ptr<SpeciesProfileRepository> repository = orchardViews->profiles()->repository();
            const SubmissionDraft draft = buildSubmissionDraft(edit);
            if (scope == EditScope::thisCultivar) {
                // The tree's own cultivar id goes first; the resolved profile's cultivar is the
                // fallback. A tree with id "a" and a profile with cultivar "b" writes to "a".
                const std::optional<QString> id = tree.cultivarId ? tree.cultivarId
                                                  : profile.cultivar ? std::optional<QString>(profile.cultivar->id) : std::nullopt;
                if (!id) throw StateError(QStringLiteral("No cultivar selected for this tree"));
                // Sharing needs the id of the stored record, so the upsert has to finish first. If
                // the share then fails, the save is reported as failed although the record has
                // already been written.
                const UserCultivarSubmission record = co_await repository->upsertCultivarSubmission(*id, draft);
                if (share) co_await repository->shareCultivarSubmission(record.id);
            } else {
                // The same order of choice as for the cultivar: the tree's species id, then the
                // profile's, and an error before anything is written when neither exists.
                const std::optional<QString> id = tree.speciesId ? tree.speciesId
                                                  : profile.species ? std::optional<QString>(profile.species->id) : std::nullopt;
                if (!id) throw StateError(QStringLiteral("No species selected for this tree"));
                const UserSpeciesSubmission record = co_await repository->upsertSpeciesSubmission(*id, draft);
                if (share) co_await repository->shareSpeciesSubmission(record.id);
            }
        }
        // self is tested before _shown because the editor may have been destroyed during the save.
        // With the sheet destroyed or closed, the steps below are skipped.
        if (!self || !self->_shown) co_return;
        if (guard) guard->cache().invalidate(views::resolvedProfile, key);
        // The saving flag stays set as the sheet goes away.
        Q_EMIT self->closeRequested();
        AppToast::showOnOverlay(overlay, share ? QStringLiteral("已分享到社区，感谢贡献") : QStringLiteral("已保存"), AppToastType::success);
    };
    launchGuarded(this, run(this, orchard(), *_tree, *_profile, _edit, _scope, share, overlay), [this](const QString &error) {
        // A failure after the sheet has closed is not shown. While it is open, clearing the flag
        // lets the user try again with the edit intact.
        if (!_shown) return;
        AppToast::error(QStringLiteral("保存失败: ") + error);
        _saving = false;
        Q_EMIT changed();
    });
}

// ---- the care timelines ----------------------------------------------------------------------

namespace {
// Both timelines use the same roles and are keyed by the log's id.
std::unique_ptr<MapListModel> timelineRowModel() {
    return std::make_unique<MapListModel>(QList<QByteArray>{"id", "date", "title", "subtitle", "badgeText", "badgeColor"}, QStringLiteral("id"));
}
}  // namespace

CareTimelineModel::CareTimelineModel(QObject *parent) : OrchardBoundModel(parent), _repot(timelineRowModel()), _prune(timelineRowModel()) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &CareTimelineModel::recompute);
}

void CareTimelineModel::setTreeId(const QString &id) {
    if (id == _treeId) return;
    _treeId = id;
    recompute();
}

void CareTimelineModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

// Sorts one cached list of the tree's logs into the two timelines. Both are rebuilt in each run,
// so outside the ready state they become empty.
void CareTimelineModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    QList<QVariantMap> repot, prune;
    // With no orchard or an empty tree id the cache is not asked; the blank view has no logs, so
    // the state comes out as "loading".
    const KeyedViewCache::View view = orchardViews && !_treeId.isEmpty() ? orchardViews->cache().peek(views::careLogsByTree, _treeId)
                                                                         : KeyedViewCache::View{};
    const auto *logs = view.value ? std::any_cast<QList<CareLogEntity>>(&*view.value) : nullptr;
    if (view.error) {
        // The counts read 0 then: the page has no logs to hand out.
        _state = QStringLiteral("error");
        // An error is tested before the logs, so it wins even if the view still holds an earlier
        // list.
        _errorText = *view.error;
    } else if (!logs) {
        _state = QStringLiteral("loading");
    } else {
        _state = QStringLiteral("ready");
        auto item = [](const CareLogEntity &log, const TimelineRowData &row) {
            return QVariantMap{{QStringLiteral("id"), log.id},
                               {QStringLiteral("date"), formatDateOrDash(row.date)},
                               {QStringLiteral("title"), row.title},
                               {QStringLiteral("subtitle"), row.subtitle},
                               {QStringLiteral("badgeText"), row.badgeText},
                               {QStringLiteral("badgeColor"), row.badgeColor}};
        };
        // One pass that keeps the order of the cached list, so the rows are as sorted as that list
        // is. Logs of other action types appear in neither timeline.
        for (const CareLogEntity &log : *logs) {
            if (log.actionType == CareActionType::repot) repot << item(log, repotTimelineRow(log));
            else if (log.actionType == CareActionType::prune) prune << item(log, pruneTimelineRow(log));
        }
    }
    _repot->setRows(std::move(repot));
    _prune->setRows(std::move(prune));
    Q_EMIT changed();
}

// ---- the delete section ----------------------------------------------------------------------

DeleteTreeModel::DeleteTreeModel(QObject *parent) : OrchardBoundModel(parent) {
    // Signal to signal: the title depends on the orchard's species as well as on the tree, so it
    // has to be read again when the orchard changes.
    connect(this, &OrchardBoundModel::orchardChanged, this, &DeleteTreeModel::changed);
}

void DeleteTreeModel::setDetail(QObject *detail) {
    if (detail == _detail) return;
    if (_detail) disconnect(_detail, nullptr, this, nullptr);
    _detail = detail;
    if (auto *page = qobject_cast<TreeDetailModel *>(detail)) {
        auto follow = [this, page] {
            // A page that no longer has a tree does not clear this one, so the title and
            // confirmation text keep the last known tree.
            if (page->tree()) _tree = *page->tree();
            Q_EMIT changed();
        };
        connect(page, &TreeDetailModel::changed, this, follow);
        follow();
    }
}

QString DeleteTreeModel::title() const {
    OrchardViews *orchardViews = orchard();
    if (!_tree) return QStringLiteral("—");
    // When signed out there is no species to look up, and the title is resolved from the tree
    // alone.
    return resolveTreeDisplay(*_tree, orchardViews ? currentSpecies(*orchardViews, _tree->speciesId) : std::nullopt).title;
}

// The id and title are taken before the task starts, so the closing message does not depend on a
// tree that has been deleted. _deleting is cleared only on a reported failure, so after a success
// a further call does nothing.
void DeleteTreeModel::remove() {
    if (_deleting || !_tree) return;
    // Clears a mark left by an earlier visit, which would otherwise silence this run's outcome.
    _gone = false;
    _deleting = true;
    Q_EMIT changed();
    auto run = [](QPointer<DeleteTreeModel> self, QString treeId, QString title) -> QCoro::Task<void> {
        // self can be used without a test here because nothing has been awaited yet; after the
        // waits it is tested first.
        OrchardViews *orchardViews = self->orchard();
        if (!orchardViews) throw StateError(QStringLiteral("treeRepositoryProvider read before sign-in."));
        QPointer<OrchardViews> guard(orchardViews);
        // The shared pointer is held in the coroutine's frame, which keeps the repository alive
        // while the delete is awaited.
        const std::shared_ptr<const TreeRepository> trees = orchardViews->trees();
        co_await trees->deleteTree(treeId);
        // The photos go only once the tree has: a failed tree delete leaves the album whole.
        // Their failures are not reported; the tree is gone either way.
        if (const std::shared_ptr<PhotoRepository> photos = guard ? guard->photos() : nullptr) {
            QList<PhotoEntity> list;
            try {
                // If listing fails, the list stays empty and the loop below has nothing to do.
                list = co_await photos->listByTree(treeId);
            } catch (const std::exception &) {
            }
            for (const PhotoEntity &photo : list) {
                try {
                    // Each photo has its own try: if the second of three fails, the third is still
                    // removed.
                    co_await photos->remove(photo.id);
                } catch (const std::exception &) {
                }
            }
        }
        if (guard) {
            // The first two views are dropped for all their keys, the photo views below only for
            // this tree. This comes before the test of self, so the lists are refreshed even when
            // the section has left the screen.
            guard->cache().invalidateAll(views::allTreesOnce);
            guard->cache().invalidateAll(views::allUserPhotos);
            guard->cache().invalidate(views::photosByTree, treeId);
            guard->cache().invalidate(views::photosByOwner, photoOwnerKey(QStringLiteral("tree"), treeId));
        }
        // Past this point there is only the message and the signal, which a section that is gone
        // or destroyed must not send.
        if (!self || self->_gone) co_return;
        const QString message = QStringLiteral("已删除「") + title + QStringLiteral("」");
        // Shown on the window's overlay: the page is about to go back.
        AppToast::info(message);
        Q_EMIT self->deleted(message);
    };
    launchGuarded(this, run(this, _tree->id, title()), [this](const QString &error) {
        if (_gone) return;
        _deleting = false;
        Q_EMIT changed();
        AppToast::error(QStringLiteral("删除失败: ") + error);
        Q_EMIT failed(QStringLiteral("删除失败: ") + error);
    });
}

}  // namespace tl::orchard
