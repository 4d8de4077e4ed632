#pragma once
// Recording a pest on one tree: the report sheet's state (the pest chosen by hand or identified
// from a photo, severity, affected parts, note) and its save, and the pest picker's dictionary
// grouped by kind. The photo comes from a file dialog on the Pictures folder (the desktop has no
// gallery), scaled for the vision model.
#include <QByteArray>
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <functional>
#include <memory>
#include <optional>

#include <qcoro/qcorotask.h>

#include "app/components/row_list_model.h"
#include "app/orchard/plant_display_items.h"
#include "services/orchard/pest_entity.h"

namespace tl::orchard {

/// The widest a photo for identification is sent, and its JPEG quality.
inline constexpr int kPestPhotoMaxWidth = 1600;
inline constexpr int kPestPhotoJpegQuality = 85;

/// Lets the user pick one picture file; none when cancelled.
using PestPhotoPicker = std::function<QCoro::Task<std::optional<QString>>()>;
/// Replaces the file dialog (tests, the display harness); an empty picker restores it.
void setPestPhotoPicker(PestPhotoPicker picker);
/// The picture as JPEG at quality 85, at most 1600 pixels wide (transparency on white). Throws
/// ImageFormatError for a file that is not a readable picture. Touches no shared state, so a
/// worker thread may run it.
QByteArray scalePestPhoto(const QString &path);

/// What the pages show of a pest: {id, emoji, nameZh, nameEn, severityDefault (null when none),
/// affectedParts}.
QVariantMap pestItem(const PestEntity &pest);

class PestReportSheetModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// The selected pest as `pestItem` gives it; empty when none.
    Q_PROPERTY(QVariantMap selectedPest READ selectedPest NOTIFY changed)
    Q_PROPERTY(int severity READ severity NOTIFY changed)
    Q_PROPERTY(QStringList affectedParts READ affectedParts NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(QString saveError READ saveError NOTIFY changed)
    Q_PROPERTY(bool canSave READ canSave NOTIFY changed)
    /// The picked photo as a data URL for the thumbnail; empty before a pick.
    Q_PROPERTY(QString pickedImage READ pickedImage NOTIFY changed)
    Q_PROPERTY(bool identifying READ identifying NOTIFY changed)
    /// {confidenceLine, name, explanation} once the model answered; empty before.
    Q_PROPERTY(QVariantMap result READ result NOTIFY changed)
    Q_PROPERTY(QString identificationError READ identificationError NOTIFY changed)
    Q_PROPERTY(QString identifyButtonText READ identifyButtonText NOTIFY changed)
public:
    explicit PestReportSheetModel(QObject *parent = nullptr);
    explicit PestReportSheetModel(OrchardContext *context, QObject *parent = nullptr) : PestReportSheetModel(parent) { setContext(context); }

    QVariantMap selectedPest() const { return _selected; }
    int severity() const { return _severity; }
    QStringList affectedParts() const { return _parts; }
    bool saving() const { return _saving; }
    QString saveError() const { return _saveError; }
    bool canSave() const { return !_selected.isEmpty() && !_saving; }
    QString pickedImage() const { return _pickedImage; }
    bool identifying() const { return _identifying; }
    QVariantMap result() const;
    QString identificationError() const { return _identificationError; }
    QString identifyButtonText() const;

    /// The parts a report can name, in display order: [{value, label, emoji}].
    Q_INVOKABLE static QVariantList partOptions();

    /// A fresh sheet for the tree (its cultivar name is the species hint).
    Q_INVOKABLE void open(const QString &treeId);
    /// The sheet closed: what finishes later changes nothing.
    Q_INVOKABLE void markClosed() { ++_generation; }
    /// The picker's choice (a `pestItem`): its default severity, clamped, and its parts.
    Q_INVOKABLE void choosePest(const QVariantMap &pest);
    /// The slider's position, to the nearest whole level.
    Q_INVOKABLE void setSeverity(double position);
    Q_INVOKABLE void togglePart(const QString &value);
    /// Picks a photo, uploads it, asks the vision model and looks its answer up.
    Q_INVOKABLE void pickAndIdentify();
    /// Stores the report; `saved` follows when the sheet is still open.
    Q_INVOKABLE void save(const QString &note);

Q_SIGNALS:
    void changed();
    void saved();

private:
    QCoro::Task<void> identify(quint64 generation);
    QCoro::Task<void> store(quint64 generation, QString note);
    void adoptIdentified(const PestEntity &pest);

    QString _treeId;
    std::optional<QString> _speciesHint;
    quint64 _generation = 0;
    QVariantMap _selected;
    int _severity = 3;
    QStringList _parts;
    bool _saving = false;
    QString _saveError;
    QString _pickedImage;
    bool _identifying = false;
    QString _identificationError;
    // The model's answer: canonical name, confidence, explanation, parts, severity suggestion.
    std::optional<QString> _resultName;
    double _resultConfidence = 0;
    std::optional<QString> _resultExplanation;
};

class PestPickerModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString query READ query WRITE setQuery NOTIFY changed)
    /// "loading", "error" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// [{header, pests: [pestItem…]}] in the kinds' order, kinds without pests left out; changed
    /// in place.
    Q_PROPERTY(tl::RowListModelBase *groups READ groupModel CONSTANT)
public:
    explicit PestPickerModel(QObject *parent = nullptr);
    explicit PestPickerModel(OrchardContext *context, QObject *parent = nullptr) : PestPickerModel(parent) { setContext(context); }

    QString query() const { return _query; }
    void setQuery(const QString &query);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantList groups() const { return _groups->toList(); }
    MapListModel *groupModel() const { return _groups.get(); }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _query;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    std::unique_ptr<MapListModel> _groups;
};

}  // namespace tl::orchard
