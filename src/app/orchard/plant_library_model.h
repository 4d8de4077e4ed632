#pragma once
// The plant library page: the signed-in user's trees through the display pipeline (one card per
// tree id, the search over cultivar names, the chosen order), the count row, the empty texts,
// and files dropped on a card.
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"

#include <memory>

#include "app/orchard/plant_page_rules.h"

namespace tl::orchard {

class PlantLibraryModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "ready" (the trees).
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// Stored trimmed.
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    /// A `PlantSortMode` (0…3).
    Q_PROPERTY(int sortMode READ sortMode WRITE setSortMode NOTIFY changed)
    Q_PROPERTY(QStringList sortLabels READ sortLabels CONSTANT)
    Q_PROPERTY(bool groupsView READ groupsView WRITE setGroupsView NOTIFY changed)
    /// The cards in order (see `treeDisplayItem`), changed in place.
    Q_PROPERTY(tl::RowListModelBase *trees READ treeModel CONSTANT)
    /// Distinct trees before the search.
    Q_PROPERTY(int totalCount READ totalCount NOTIFY changed)
    /// "· " and the order's label, empty for the default order.
    Q_PROPERTY(QString sortNote READ sortNote NOTIFY changed)
    /// "" (cards shown), "noTrees" or "notFound".
    Q_PROPERTY(QString emptyKind READ emptyKind NOTIFY changed)
    Q_PROPERTY(QString notFoundText READ notFoundText NOTIFY changed)
    Q_PROPERTY(QStringList uploadingIds READ uploadingIds NOTIFY changed)
public:
    explicit PlantLibraryModel(QObject *parent = nullptr);
    explicit PlantLibraryModel(OrchardContext *context, QObject *parent = nullptr) : PlantLibraryModel(parent) { setContext(context); }
    ~PlantLibraryModel() override;

    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QString query() const { return _query; }
    void setQuery(const QString &query);
    int sortMode() const { return int(_sortMode); }
    void setSortMode(int mode);
    QStringList sortLabels() const;
    bool groupsView() const { return _groupsView; }
    void setGroupsView(bool on);
    /// The cards as they are now.
    QVariantList trees() const { return _trees->toList(); }
    MapListModel *treeModel() const { return _trees.get(); }
    int totalCount() const { return _totalCount; }
    QString sortNote() const;
    QString emptyKind() const { return _emptyKind; }
    QString notFoundText() const;

    /// Files dropped on a tree's card go to the tree's photo album (non-images are skipped);
    /// then, while the page is shown, the summary toast "title：counts" (3 s).
    Q_INVOKABLE void dropFiles(const QString &treeId, const QList<QUrl> &urls);
    /// The trees whose dropped files are being stored.
    QStringList uploadingIds() const { return _uploadingIds; }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _state = QStringLiteral("loading");
    QString _errorText;
    QString _query;
    PlantSortMode _sortMode = PlantSortMode::createdDesc;
    bool _groupsView = false;
    std::unique_ptr<MapListModel> _trees;
    int _totalCount = 0;
    QString _emptyKind;
    QStringList _uploadingIds;
};

}  // namespace tl::orchard
