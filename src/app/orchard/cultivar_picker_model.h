#pragma once
// The cultivar picker: the dictionary cultivars of a species (as the shared views hold them),
// searched by the query, and the addition of a new, unverified cultivar to the shared
// dictionary on behalf of the user.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <memory>

#include "app/components/row_list_model.h"
#include "app/orchard/orchard_context.h"

#include "app/orchard/plant_display_items.h"

namespace tl::orchard {

class CultivarPickerModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString speciesId READ speciesId WRITE setSpeciesId NOTIFY changed)
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// The filtered cultivars: {id, displayNameZh, isUnspecified, verified, subtitle}; changed in
    /// place as the query narrows or widens them.
    Q_PROPERTY(tl::RowListModelBase *items READ itemModel CONSTANT)
    Q_PROPERTY(bool submitting READ submitting NOTIFY changed)
public:
    explicit CultivarPickerModel(QObject *parent = nullptr);
    explicit CultivarPickerModel(OrchardContext *context, QObject *parent = nullptr) : CultivarPickerModel(parent) { setContext(context); }

    QString speciesId() const { return _speciesId; }
    void setSpeciesId(const QString &id);
    QString query() const { return _query; }
    void setQuery(const QString &query);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList items() const { return _items->toList(); }
    MapListModel *itemModel() const { return _items.get(); }
    bool submitting() const { return _submitting; }

    /// The add dialog's submit: a warning for an empty Chinese name; otherwise the new
    /// cultivar comes back through `added`, a failure as the toast "添加失败: …".
    Q_INVOKABLE void addCultivar(const QString &nameZh, const QString &nameEn, const QString &notes);
    /// The private-name dialog's save: the name trimmed, or empty after the warning that asks
    /// for a name (the dialog then stays open).
    Q_INVOKABLE QString acceptPrivateName(const QString &text) const;
    /// The dialog closed: a late outcome is dropped.
    Q_INVOKABLE void markDialogClosed() { _dialogShown = false; }
    Q_INVOKABLE void markDialogOpen() { _dialogShown = true; }

Q_SIGNALS:
    void changed();
    /// {id, displayNameZh, isUnspecified}
    void added(const QVariantMap &cultivar);

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _speciesId;
    QString _query;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _items;
    bool _submitting = false;
    bool _dialogShown = false;
};

}  // namespace tl::orchard
