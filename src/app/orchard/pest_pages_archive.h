#pragma once
// The pest blocks of the tree page: the archive card (the tree's open reports, the number of
// resolved ones, the five pests its species is most susceptible to) and the banner of the tree's
// seasonal alerts. Both follow the shared pest views and change when they do.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/orchard/orchard_context.h"

#include <memory>

#include "app/components/row_list_model.h"

#include "app/orchard/plant_display_items.h"

namespace tl::orchard {

/// The months a pest occurs in as the card writes them: "全年" for ten or more, else runs of
/// consecutive months ("3-5/9 月").
QString pestSeasonLabel(QList<int> months);

class PestArchiveCardModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// [{reportId, emoji, name, detail}] of the open reports, in the reports' order, changed in place.
    Q_PROPERTY(tl::RowListModelBase *openReports READ openReportModel CONSTANT)
    Q_PROPERTY(int resolvedCount READ resolvedCount NOTIFY changed)
    /// The tree's cultivar name, or "—".
    Q_PROPERTY(QString treeLabel READ treeLabel NOTIFY changed)
    /// "noSpecies", "loading", "error", "empty" or "ready".
    Q_PROPERTY(QString risksState READ risksState NOTIFY changed)
    Q_PROPERTY(QString risksError READ risksError NOTIFY changed)
    /// [{pestId, emoji, name, susceptibility, season}] of at most five pests, most susceptible
    /// first, changed in place.
    Q_PROPERTY(tl::RowListModelBase *risks READ riskModel CONSTANT)
public:
    explicit PestArchiveCardModel(QObject *parent = nullptr);
    explicit PestArchiveCardModel(OrchardContext *context, QObject *parent = nullptr) : PestArchiveCardModel(parent) { setContext(context); }

    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    QVariantList openReports() const { return _openReports->toList(); }
    MapListModel *openReportModel() const { return _openReports.get(); }
    int resolvedCount() const { return _resolvedCount; }
    QString treeLabel() const { return _treeLabel; }
    QString risksState() const { return _risksState; }
    QString risksError() const { return _risksError; }
    QVariantList risks() const { return _risks->toList(); }
    MapListModel *riskModel() const { return _risks.get(); }

    /// "治疗" of a report: the best treatment of its pest for the tree's species opens, or the
    /// toast says there is none. Nothing until the pest has loaded.
    Q_INVOKABLE void treat(const QString &reportId);

Q_SIGNALS:
    void changed();
    /// The treatment page to push.
    void openTreatment(const QString &location);

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _treeId;
    std::unique_ptr<MapListModel> _openReports;
    int _resolvedCount = 0;
    QString _treeLabel = QStringLiteral("—");
    QString _risksState = QStringLiteral("noSpecies");
    QString _risksError;
    std::unique_ptr<MapListModel> _risks;
    std::optional<QString> _speciesId;
};

class SeasonalPestAlertModel : public OrchardBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString treeId READ treeId WRITE setTreeId NOTIFY changed)
    /// There is an alert to show.
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(QString reason READ reason NOTIFY changed)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY changed)
public:
    explicit SeasonalPestAlertModel(QObject *parent = nullptr);
    explicit SeasonalPestAlertModel(OrchardContext *context, QObject *parent = nullptr) : SeasonalPestAlertModel(parent) { setContext(context); }

    QString treeId() const { return _treeId; }
    void setTreeId(const QString &id);
    bool shown() const { return !_topAlertId.isEmpty(); }
    QString reason() const { return _reason; }
    QString subtitle() const { return _subtitle; }

    /// Dismisses the most severe alert on the backend; the banner follows the next pull.
    Q_INVOKABLE void dismissTop();

Q_SIGNALS:
    void changed();

private:
    void recompute();
    void recomputeNow();
    Recompute _recompute;

    QString _treeId;
    QString _topAlertId;
    QString _reason;
    QString _subtitle;
};

}  // namespace tl::orchard
