#pragma once
// The plant groups of the plant library: the group list (each group with its member count and
// first avatars) with create, rename and delete; one group's page (its members, searchable);
// and the member editor that ticks trees and saves the membership. All read the signed-in
// orchard's shared views (groups, members per group, trees) and write through its group
// repository, then mark the written views stale.
#include <QObject>
#include <QSet>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "app/orchard/plant_page_rules.h"

namespace tl::orchard {

/// The trees of `trees` whose id is among `memberIds`, in the trees' order.
QList<TreeEntity> groupMembersOf(const QList<TreeEntity> &trees, const QStringList &memberIds);

/// Create, rename and delete of a group; a failure is toasted.
class PlantGroupActions : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
public:
    using OrchardBoundModel::OrchardBoundModel;
    /// Blank names do nothing.
    Q_INVOKABLE void createGroup(const QString &name);
    Q_INVOKABLE void renameGroup(const QString &id, const QString &name);
    /// `deleted` follows a successful delete.
    Q_INVOKABLE void deleteGroup(const QString &id);

Q_SIGNALS:
    void deleted(const QString &id);
};

class PlantGroupListModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "ready" (the groups).
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {id, name, memberCount, avatars: [tree items, at most 3], more: members beyond 3},
    /// changed in place.
    Q_PROPERTY(tl::RowListModelBase *groups READ groupModel CONSTANT)
public:
    explicit PlantGroupListModel(QObject *parent = nullptr);
    explicit PlantGroupListModel(OrchardContext *context, QObject *parent = nullptr) : PlantGroupListModel(parent) { setContext(context); }
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    /// The groups as they are now.
    QVariantList groups() const { return _groups->toList(); }
    MapListModel *groupModel() const { return _groups.get(); }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    Recompute _recompute;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _groups;
    QList<TreeEntity> _lastTrees;  // kept while the trees reload or fail
};

class PlantGroupDetailModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY changed)
    Q_PROPERTY(bool found READ found NOTIFY changed)
    /// The group's name, "" when absent.
    Q_PROPERTY(QString name READ name NOTIFY changed)
    /// Stored trimmed.
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    /// "loading", "error" or "ready" (the member ids).
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// The shown members (tree items), changed in place.
    Q_PROPERTY(tl::RowListModelBase *members READ memberModel CONSTANT)
    /// Whether the group has any member tree (before the search).
    Q_PROPERTY(bool hasMembers READ hasMembers NOTIFY changed)
public:
    explicit PlantGroupDetailModel(QObject *parent = nullptr);
    explicit PlantGroupDetailModel(OrchardContext *context, QObject *parent = nullptr) : PlantGroupDetailModel(parent) { setContext(context); }
    QString groupId() const { return _groupId; }
    void setGroupId(const QString &id);
    bool found() const { return _found; }
    QString name() const { return _name; }
    QString query() const { return _query; }
    void setQuery(const QString &query);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    /// The shown members as they are now.
    QVariantList members() const { return _members->toList(); }
    MapListModel *memberModel() const { return _members.get(); }
    bool hasMembers() const { return _hasMembers; }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    Recompute _recompute;
    QString _groupId, _name, _query, _errorText;
    QString _state = QStringLiteral("loading");
    bool _found = false, _hasMembers = false;
    std::unique_ptr<MapListModel> _members;
};

class GroupMemberEditorModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString groupId READ groupId WRITE setGroupId NOTIFY changed)
    Q_PROPERTY(bool initialized READ initialized NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
    /// One row per tree of the tree list (duplicates kept): {treeId, item, selected}, changed in
    /// place so that ticking a tree leaves the list where it was.
    Q_PROPERTY(tl::RowListModelBase *rows READ rowModel CONSTANT)
public:
    explicit GroupMemberEditorModel(QObject *parent = nullptr);
    explicit GroupMemberEditorModel(OrchardContext *context, QObject *parent = nullptr) : GroupMemberEditorModel(parent) { setContext(context); }
    QString groupId() const { return _groupId; }
    /// Starts over: waits for the group's member ids again.
    void setGroupId(const QString &id);
    bool initialized() const { return _initialized; }
    bool saving() const { return _saving; }
    int selectedCount() const { return int(_selected.size()); }
    /// The rows as they are now.
    QVariantList rows() const { return _rows->toList(); }
    MapListModel *rowModel() const { return _rows.get(); }
    QStringList selectedIds() const { return _selected; }

    Q_INVOKABLE void setSelected(const QString &treeId, bool selected);
    Q_INVOKABLE void save();
    Q_INVOKABLE void markClosed() { _shown = false; }

Q_SIGNALS:
    void changed();
    /// Saved: the sheet closes.
    void closeRequested();

private:
    void recompute();
    Recompute _recompute;
    QString _groupId;
    QStringList _selected;  // in the order of the member ids, then of the ticks
    bool _initialized = false, _saving = false, _shown = true;
    std::unique_ptr<MapListModel> _rows;
};

}  // namespace tl::orchard
