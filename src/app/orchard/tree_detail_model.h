#pragma once
// The tree detail page: the tree of one id as the shared views hold it, its header and the rows of
// its basic information, the page's edit mode, and the cultivar edit that the picker's choice
// applies to the tree.
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"

#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "services/orchard/tree_entity.h"

namespace tl::orchard {

class TreeDetailModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// "loading", "error", "missing" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// A view state only: off whenever the page opens.
    Q_PROPERTY(bool editMode READ editMode WRITE setEditMode NOTIFY changed)
    /// The header: the card's display item plus title, speciesName, cultivarText (may be
    /// empty), stageChip, modeChip.
    Q_PROPERTY(QVariantMap header READ header NOTIFY changed)
    /// [{label, value, action}] with action "" (never editable), "cultivar", "grafting" or
    /// "basic" (then `field`, a `TreeBasicField`), changed in place.
    Q_PROPERTY(tl::RowListModelBase *rows READ rowModel CONSTANT)
    Q_PROPERTY(QString description READ description NOTIFY changed)
    /// The tree's species as the views have it: {id, name, emoji}, empty without one.
    Q_PROPERTY(QVariantMap species READ species NOTIFY changed)
    Q_PROPERTY(QString cultivarName READ cultivarName NOTIFY changed)
public:
    explicit TreeDetailModel(QObject *parent = nullptr);
    explicit TreeDetailModel(OrchardContext *context, QObject *parent = nullptr) : TreeDetailModel(parent) { setContext(context); }

    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    bool editMode() const { return _editMode; }
    void setEditMode(bool on);
    QVariantMap header() const { return _header; }
    QVariantList rows() const { return _rows; }
    MapListModel *rowModel() const { return _rowModel.get(); }
    QString description() const;
    QVariantMap species() const { return _species; }
    QString cultivarName() const { return _tree ? _tree->cultivarName.value_or(QString()) : QString(); }

    /// The tree as loaded (none until then); the editor sheets start from it.
    const std::optional<TreeEntity> &tree() const { return _tree; }

    /// The picker's choice: kind "dictionary" with the cultivar {id, displayNameZh,
    /// isUnspecified}, "private" with a name, or "clear". Writes the tree and refreshes its
    /// views; a failing write changes nothing and says nothing.
    Q_INVOKABLE void applyCultivarPick(const QString &kind, const QVariantMap &cultivar, const QString &name);

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    void computeNow();
    Recompute _recompute;

    QString _treeId;
    /// The tree's own values that live while its page does.
    std::vector<std::shared_ptr<void>> _watches;
    QPointer<QObject> _watchedViews;
    QString _watchedTree;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    bool _editMode = false;
    std::optional<TreeEntity> _tree;
    QDateTime _reloadedFor;  // the listed version the tree was last read again for
    QVariantMap _header;
    QVariantList _rows;
    std::unique_ptr<MapListModel> _rowModel;
    QVariantMap _species;
};

/// Writes a tree through the signed-in orchard's repository and marks its views stale (the tree,
/// then the tree list).
QCoro::Task<void> saveTreeAndRefresh(OrchardViews *orchardViews, TreeEntity tree);

}  // namespace tl::orchard
