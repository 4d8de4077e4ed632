#pragma once
// The full-screen photo viewer: its own copy of the album's list at the time of the tap, the shown
// index, the title "3 / 12" and the delete of the shown photo. The album's list is not touched;
// the album refreshes its lists when the viewer closes.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <qcoro/qcorotask.h>

namespace tl::orchard {

class OwnerPhotoViewerModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// The photos still shown (see `photoItem`).
    Q_PROPERTY(QVariantList photos READ photos NOTIFY listChanged)
    /// The shown photo; the pager sets it when it settles on another page.
    Q_PROPERTY(int index READ index WRITE setIndex NOTIFY changed)
    Q_PROPERTY(int count READ count NOTIFY changed)
    /// "3 / 12".
    Q_PROPERTY(QString title READ title NOTIFY changed)
    /// The shown photo's item, empty when none is left.
    Q_PROPERTY(QVariantMap current READ current NOTIFY changed)
    Q_PROPERTY(bool deleting READ deleting NOTIFY changed)
public:
    explicit OwnerPhotoViewerModel(QObject *parent = nullptr);
    explicit OwnerPhotoViewerModel(OrchardContext *context, QObject *parent = nullptr) : OwnerPhotoViewerModel(parent) { setContext(context); }

    QVariantList photos() const { return _photos; }
    int index() const { return _index; }
    void setIndex(int index);
    int count() const { return int(_photos.size()); }
    QString title() const;
    QVariantMap current() const;
    bool deleting() const { return _deleting; }

    /// A copy of the list; the index clamped into it.
    Q_INVOKABLE void start(const QVariantList &photos, int initialIndex);
    /// Deletes the shown photo (the caller asked first). Success removes it: the one after it is
    /// shown, or the new last one; the last photo gone asks to close. Failure keeps it and says
    /// "删除失败: " with the error.
    Q_INVOKABLE void deleteCurrent();
    QCoro::Task<void> deleteNow(QString photoId);

Q_SIGNALS:
    void changed();
    void listChanged();
    /// The list changed under the pager: it jumps to `index` without animation.
    void listReplaced();
    void closeRequested();

private:
    /// A new list for the pager; its reset does not move the shown index.
    void replaceList(QVariantList photos, int index);

    QVariantList _photos;
    bool _replacing = false;
    int _index = 0;
    bool _deleting = false;
};

}  // namespace tl::orchard
