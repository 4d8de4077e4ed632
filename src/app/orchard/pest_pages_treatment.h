#pragma once
// The page of one community treatment for one open report of a tree: what the plan holds, and
// adopting it for the report (the report keeps the treatment and when it started).
#include <QObject>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include "app/orchard/plant_display_items.h"
#include "services/orchard/pest_treatment_entity.h"

namespace tl::orchard {

/// The pills under the title: approach, mode, organic, rating, effectiveness, verified, version.
QStringList treatmentTags(const PestTreatmentEntity &treatment);
/// "chemical", "biological" and "physical" in Chinese; any other type as it is.
QString agentTypeLabel(const QString &type);

class PestTreatmentDetailModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treatmentId READ treatmentId WRITE setTreatmentId NOTIFY changed)
    Q_PROPERTY(QString reportId MEMBER _reportId NOTIFY changed)
    Q_PROPERTY(QString treeId MEMBER _treeId NOTIFY changed)
    /// "loading", "error", "missing" or "ready".
    Q_PROPERTY(QString state READ state NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    /// {coverEmoji, title, description, tags, agents: [{name, typeLabel, dose, safety, notes}],
    /// steps: [text], hasFrequency, initial, followUp, cautions}
    Q_PROPERTY(QVariantMap treatment READ treatment NOTIFY changed)
public:
    explicit PestTreatmentDetailModel(QObject *parent = nullptr);
    explicit PestTreatmentDetailModel(OrchardContext *context, QObject *parent = nullptr) : PestTreatmentDetailModel(parent) { setContext(context); }

    QString treatmentId() const { return _treatmentId; }
    void setTreatmentId(const QString &id);
    QString state() const { return _state; }
    QString errorText() const { return _errorText; }
    QVariantMap treatment() const { return _treatment; }

    /// Links the treatment to the report from now on; success closes the page with a toast, a
    /// failure says so and keeps it open.
    Q_INVOKABLE void adopt();

Q_SIGNALS:
    void changed();
    void adopted();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _treatmentId;
    QString _reportId;
    QString _treeId;
    QString _state = QStringLiteral("loading");
    QString _errorText;
    QVariantMap _treatment;
};

}  // namespace tl::orchard
