#pragma once
// The plant photo picker of the chat's "植物" action: the user's trees that have photos (searched
// by cultivar name), the photos of the tree tapped, and the photos chosen across trees in the
// order of choice, which confirming adds to the open conversation as image references.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>
#include <vector>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "services/domain_data/photo_store.h"
#include "types/chat_image_ref.h"

namespace tl {
class ChatSessionContext;
}

namespace tl::orchard {

class PlantPhotoPickerModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "ready": the tree list.
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// Stored trimmed.
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    /// The photographed trees passing the search, newest created first (see `treeDisplayItem`),
    /// changed in place.
    Q_PROPERTY(tl::RowListModelBase *trees READ treeModel CONSTANT)
    /// "" (trees shown), "noPlants" or "notFound".
    Q_PROPERTY(QString emptyKind READ emptyKind NOTIFY changed)
    Q_PROPERTY(QString notFoundText READ notFoundText NOTIFY changed)
    /// The tree whose photos are shown; empty shows the tree grid.
    Q_PROPERTY(QString selectedTreeId READ selectedTreeId WRITE setSelectedTreeId NOTIFY changed)
    Q_PROPERTY(QString selectedTreeTitle READ selectedTreeTitle NOTIFY changed)
    /// "loading", "error" or "ready": the selected tree's photos.
    Q_PROPERTY(QString photosState READ photosState NOTIFY changed)
    Q_PROPERTY(QString photosErrorText READ photosErrorText NOTIFY changed)
    /// The selected tree's photos (see `photoItem`) with `selected`, changed in place (a tap
    /// leaves the grid where it was).
    Q_PROPERTY(tl::RowListModelBase *photos READ photoModel CONSTANT)
    /// Chosen photos of every tree.
    Q_PROPERTY(int selectedCount READ selectedCount NOTIFY changed)
public:
    explicit PlantPhotoPickerModel(QObject *parent = nullptr);
    explicit PlantPhotoPickerModel(OrchardContext *context, QObject *parent = nullptr) : PlantPhotoPickerModel(parent) { setContext(context); }

    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QString query() const { return _query; }
    void setQuery(const QString &query);
    QVariantList trees() const { return _trees; }
    MapListModel *treeModel() const { return _treeModel.get(); }
    QString emptyKind() const { return _emptyKind; }
    QString notFoundText() const;
    QString selectedTreeId() const { return _selectedTreeId; }
    void setSelectedTreeId(const QString &id);
    QString selectedTreeTitle() const { return _selectedTreeTitle; }
    QString photosState() const { return _photosState; }
    QString photosErrorText() const { return _photosErrorText; }
    QVariantList photos() const { return _photos; }
    MapListModel *photoModel() const { return _photoModel.get(); }
    int selectedCount() const { return int(_chosen.size()); }

    /// Chooses a photo of the shown tree, or un-chooses it.
    Q_INVOKABLE void togglePhoto(const QString &photoId);
    /// One reference per chosen photo in the order of choice: index 0, the full image, no
    /// thumbnail.
    std::vector<ChatImageRef> chosenRefs() const;
    /// Adds the chosen photos to the open conversation's composer; true when there were any.
    Q_INVOKABLE bool addChosenToConversation();
    /// The chat the chosen photos go to; by default the ChatSession of the engine that made the picker.
    void setChatSession(ChatSessionContext *chat) { _chat = chat; }

Q_SIGNALS:
    void changed();

private:
    QPointer<ChatSessionContext> _chat;
    void recompute();
    void recomputeNow();
    /// Hands the lists to their models and announces the change.
    void publish();
    Recompute _recompute;

    QString _state = QStringLiteral("loading");
    QString _errorText;
    QString _query;
    QVariantList _trees;
    std::unique_ptr<MapListModel> _treeModel;
    QString _emptyKind;
    QString _selectedTreeId;
    QString _selectedTreeTitle;
    QString _photosState = QStringLiteral("loading");
    QString _photosErrorText;
    QVariantList _photos;
    std::unique_ptr<MapListModel> _photoModel;
    QList<PhotoEntity> _shown;        // the selected tree's photos
    QList<PhotoEntity> _chosen;       // in the order of choice
};

}  // namespace tl::orchard
