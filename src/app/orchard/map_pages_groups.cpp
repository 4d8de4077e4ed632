/*
 * Shows plant groups and edits them on top of the orchard's shared view cache. The models rebuild
 * their whole state in recompute(), reading the group, member id and tree views through read() and
 * joining ids to trees with groupMembersOf(). Writes go through the group repository in a guarded
 * coroutine, which marks the affected view stale once the write succeeds; the models don't patch
 * their own rows after a write. Coroutines hold their owner and the views by QPointer, as either
 * may be gone when a write ends.
 */
#include "app/orchard/map_pages_groups.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

// One look at a cached view. Both fields empty means there is neither data nor an error, which the
// models show as "loading".
template <typename T>
struct Read {
    std::optional<T> value;
    std::optional<QString> error;
};

template <typename T>
Read<T> read(OrchardViews &orchardViews, const QString &name, const QString &key = {}) {
    const KeyedViewCache::View view = orchardViews.cache().peek(name, key);
    Read<T> out;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a view of
    // another type reads as having no value.
    if (view.value)
        if (const T *value = std::any_cast<T>(&*view.value)) out.value = *value;
    // A value wins over an error: while the cache still offers data, a failed reload is not
    // reported here.
    if (!out.value) out.error = view.error;
    return out;
}

QVariantList items(OrchardViews &orchardViews, const QList<TreeEntity> &trees) {
    QVariantList out;
    for (const TreeEntity &t : trees) out << treeDisplayItem(orchardViews, t);
    return out;
}

/// Runs a group write of the signed-in orchard's repository, then marks the view stale; a
/// failure is toasted after `failurePrefix`.
void runGroupWrite(QObject *owner, OrchardViews *orchardViews, const QString &failurePrefix,
                   std::function<QCoro::Task<void>(const PlantGroupRepository &)> write, std::function<void()> afterwards = {}) {
    // Without an orchard or a repository the write is dropped silently, with no toast.
    auto repository = orchardViews ? orchardViews->groups() : nullptr;
    if (!repository) return;
    QPointer<OrchardViews> views(orchardViews);
    // The lambda captures nothing and takes all it needs as parameters. Parameters are copied into
    // the coroutine's frame, whereas captures would sit in the closure, which is destroyed when
    // runGroupWrite() returns.
    auto run = [](std::shared_ptr<const PlantGroupRepository> repository, auto write, QPointer<OrchardViews> views,
                  QPointer<QObject> owner, std::function<void()> afterwards) -> QCoro::Task<void> {
        // `write` lives in this frame, so the captures of a callback that is itself a coroutine,
        // as in createGroup(), stay valid until the write ends. An exception here skips both the
        // invalidation and `afterwards`.
        co_await write(*repository);
        if (views) views->cache().invalidateAll(views::allGroups);
        if (owner && afterwards) afterwards();
    };
    launchGuarded(owner, run(repository, std::move(write), views, owner, std::move(afterwards)), [failurePrefix](const QString &error) {
        logLine(QStringLiteral("[orchard] plant group write failed: ") + error);
        AppToast::error(failurePrefix + error);
    });
}

}  // namespace

QList<TreeEntity> groupMembersOf(const QList<TreeEntity> &trees, const QStringList &memberIds) {
    // The result follows the trees, not the ids: trees A, B, C with ids C, A, C give A, C. Ids
    // without a tree drop out.
    const QSet<QString> ids(memberIds.begin(), memberIds.end());
    QList<TreeEntity> out;
    for (const TreeEntity &t : trees)
        if (ids.contains(t.id)) out << t;
    return out;
}

void PlantGroupActions::createGroup(const QString &name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty()) return;
    runGroupWrite(this, orchard(), QStringLiteral("创建失败: "),
                  [trimmed](const PlantGroupRepository &r) -> QCoro::Task<void> { co_await r.createGroup(trimmed); });
}

void PlantGroupActions::renameGroup(const QString &id, const QString &name) {
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty() || id.isEmpty()) return;
    // The same name is written all the same.
    runGroupWrite(this, orchard(), QStringLiteral("重命名失败: "), [id, trimmed](const PlantGroupRepository &r) { return r.updateGroup(id, trimmed); });
}

void PlantGroupActions::deleteGroup(const QString &id) {
    if (id.isEmpty()) return;
    // Capturing `this` plainly works because runGroupWrite() calls the callback only while its
    // owner, this object, is alive.
    runGroupWrite(this, orchard(), QStringLiteral("删除失败: "), [id](const PlantGroupRepository &r) { return r.deleteGroup(id); },
                  [this, id] { Q_EMIT deleted(id); });
}

PlantGroupListModel::PlantGroupListModel(QObject *parent)
    : OrchardBoundModel(parent),
      _groups(std::make_unique<MapListModel>(QList<QByteArray>{"id", "name", "memberCount", "avatars", "more"}, QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &PlantGroupListModel::recompute);
    // The list needs no group id, so it can fill at once; the detail and editor models wait for
    // setGroupId().
    recompute();
}

void PlantGroupListModel::recompute() {
    _recompute.run([this] {
        OrchardViews *orchardViews = orchard();
        if (!orchardViews) {
            _state = QStringLiteral("loading");
            _groups->clear();
            Q_EMIT changed();
            return;
        }
        // The old trees are replaced only by a new value, so counts and avatars don't fall to zero
        // while the tree view has none.
        if (const auto trees = read<QList<TreeEntity>>(*orchardViews, views::allTrees); trees.value) _lastTrees = *trees.value;
        const auto groups = read<QList<PlantGroupEntity>>(*orchardViews, views::allGroups);
        // Only the group view decides the state; missing trees or member ids leave it "ready".
        if (!groups.value) {
            _groups->clear();
            _state = groups.error ? QStringLiteral("error") : QStringLiteral("loading");
            _errorText = groups.error.value_or(QString());
            Q_EMIT changed();
            return;
        }
        _state = QStringLiteral("ready");
        QList<QVariantMap> rows;
        for (const PlantGroupEntity &g : *groups.value) {
            // A group whose ids have not arrived, or failed to load, is still listed, with 0
            // members.
            const auto ids = read<QStringList>(*orchardViews, views::groupMembers, g.id);
            const QList<TreeEntity> members = groupMembersOf(_lastTrees, ids.value.value_or(QStringList()));
            // Five members give memberCount 5, three avatars and more 2; two members give two
            // avatars and more 0. Ids without a tree are not counted.
            rows << QVariantMap{{QStringLiteral("id"), g.id},
                                {QStringLiteral("name"), g.name},
                                {QStringLiteral("memberCount"), int(members.size())},
                                {QStringLiteral("avatars"), items(*orchardViews, members.mid(0, 3))},
                                {QStringLiteral("more"), std::max(0, int(members.size()) - 3)}};
        }
        _groups->setRows(std::move(rows));
        Q_EMIT changed();
    });
}

PlantGroupDetailModel::PlantGroupDetailModel(QObject *parent)
    : OrchardBoundModel(parent),
      _members(std::make_unique<MapListModel>(treeDisplayItemRoles(), QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &PlantGroupDetailModel::recompute);
}

void PlantGroupDetailModel::setGroupId(const QString &id) {
    if (id == _groupId) return;
    _groupId = id;
    recompute();
}

void PlantGroupDetailModel::setQuery(const QString &query) {
    const QString trimmed = query.trimmed();
    // Compared after trimming, so typing a trailing space rebuilds nothing.
    if (trimmed == _query) return;
    _query = trimmed;
    recompute();
}

void PlantGroupDetailModel::recompute() {
    _recompute.run([this] {
        OrchardViews *orchardViews = orchard();
        // Cleared ahead of the early returns, so that none of them leaves the previous group's
        // name or flags showing.
        _found = false;
        _name.clear();
        _hasMembers = false;
        if (!orchardViews || _groupId.isEmpty()) {
            _state = QStringLiteral("loading");
            _members->clear();
            Q_EMIT changed();
            return;
        }
        // The lookup is separate from the state: a group missing from the list can be "ready" with
        // found false.
        if (const auto groups = read<QList<PlantGroupEntity>>(*orchardViews, views::allGroups); groups.value)
            for (const PlantGroupEntity &g : *groups.value)
                if (g.id == _groupId) {
                    _found = true;
                    _name = g.name;
                    break;
                }
        const auto ids = read<QStringList>(*orchardViews, views::groupMembers, _groupId);
        const auto trees = read<QList<TreeEntity>>(*orchardViews, views::allTrees);
        if (!ids.value) {
            _state = ids.error ? QStringLiteral("error") : QStringLiteral("loading");
            _errorText = ids.error.value_or(QString());
            _members->clear();
            Q_EMIT changed();
            return;
        }
        _state = QStringLiteral("ready");
        // Trees that have no value count as an empty list, so a group with ids can show no members
        // for that time.
        const QList<TreeEntity> members = groupMembersOf(trees.value.value_or(QList<TreeEntity>()), *ids.value);
        // Taken before the search filter, which lets the page tell an empty group from a search
        // without hits.
        _hasMembers = !members.isEmpty();
        _members->setRows(items(*orchardViews, filterTreesByCultivarName(members, _query)));
        Q_EMIT changed();
    });
}

GroupMemberEditorModel::GroupMemberEditorModel(QObject *parent)
    : OrchardBoundModel(parent), _rows(std::make_unique<MapListModel>(QList<QByteArray>{"treeId", "item", "selected"}, QStringLiteral("treeId"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &GroupMemberEditorModel::recompute);
}

// Has no check for the same id, unlike the detail model: setting it again discards unsaved ticks
// and shows the editor afresh. The flags are reset before recompute(), which reads the selection
// anew only while _initialized is false.
void GroupMemberEditorModel::setGroupId(const QString &id) {
    _groupId = id;
    _selected.clear();
    _initialized = false;
    _saving = false;
    _shown = true;
    recompute();
}

void GroupMemberEditorModel::setSelected(const QString &treeId, bool selected) {
    // Returning when nothing changes also keeps an id from being added twice, which
    // selectedCount() relies on.
    if (selected == _selected.contains(treeId)) return;
    if (selected) _selected << treeId;
    else _selected.removeAll(treeId);
    recompute();
}

void GroupMemberEditorModel::recompute() {
    _recompute.run([this] {
        OrchardViews *orchardViews = orchard();
        if (!orchardViews || _groupId.isEmpty()) {
            _rows->clear();
            Q_EMIT changed();
            return;
        }
        // The first member list starts the selection; later changes leave it to the user.
        if (!_initialized)
            if (const auto ids = read<QStringList>(*orchardViews, views::groupMembers, _groupId); ids.value) {
                // Ids without a tree get no row but stay selected, so they are counted and written
                // back by save().
                _selected = *ids.value;
                _selected.removeDuplicates();
                _initialized = true;
            }
        QList<QVariantMap> rows;
        // No rows before the ids are known; otherwise members would appear unticked.
        if (_initialized)
            for (const TreeEntity &t : read<QList<TreeEntity>>(*orchardViews, views::allTrees).value.value_or(QList<TreeEntity>()))
                rows << QVariantMap{{QStringLiteral("treeId"), t.id},
                                    {QStringLiteral("item"), treeDisplayItem(*orchardViews, t)},
                                    {QStringLiteral("selected"), _selected.contains(t.id)}};
        _rows->setRows(std::move(rows));
        Q_EMIT changed();
    });
}

void GroupMemberEditorModel::save() {
    OrchardViews *orchardViews = orchard();
    auto repository = orchardViews ? orchardViews->groups() : nullptr;
    if (_saving || !repository) return;
    _saving = true;
    Q_EMIT changed();
    // The ids are passed by value, so ticks made during the save don't alter what is written.
    auto run = [](QPointer<GroupMemberEditorModel> self, std::shared_ptr<const PlantGroupRepository> repository, QPointer<OrchardViews> views,
                  QString groupId, QStringList ids) -> QCoro::Task<void> {
        std::exception_ptr failure;
        try {
            co_await repository->setMembers(groupId, ids);
            if (views) views->cache().invalidate(views::groupMembers, groupId);
            if (self && self->_shown) Q_EMIT self->closeRequested();
        } catch (...) {
            // The exception is held so that _saving can be reset first, then rethrown for the
            // failure handler below.
            failure = std::current_exception();
        }
        // A closed editor is left alone; the next setGroupId() clears _saving.
        if (self && self->_shown) {
            self->_saving = false;
            Q_EMIT self->changed();
        }
        if (failure) std::rethrow_exception(failure);
    };
    // A failure keeps the sheet open with its selection.
    launchGuarded(this, run(this, repository, orchardViews, _groupId, _selected), [](const QString &error) {
        logLine(QStringLiteral("[orchard] group members save failed: ") + error);
        AppToast::error(QStringLiteral("保存失败: ") + error);
    });
}

}  // namespace tl::orchard
