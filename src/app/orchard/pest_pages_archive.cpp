/*
 * Prepares a tree's pest card and its seasonal alert banner from the shared view cache. A new tree
 * id or a change in the orchard rebuilds the displayed values from what the cache holds, so data
 * that arrives late fills in on a later pass. Actions go to the pest repository as guarded
 * coroutines, and their failures are only logged. The card keeps the tree's species from the last
 * pass, because treat() needs it for the treatment lookup.
 */
#include "app/orchard/pest_pages_archive.h"

#include <QPointer>
#include <QUrl>

#include <algorithm>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/log.h"

namespace tl::orchard {
namespace {

/// The pest as the shared view holds it; none until it has loaded (or when there is none).
std::optional<PestEntity> loadedPest(OrchardViews &orchardViews, const QString &id) {
    // The cache adds its own optional around the stored one: the outer says whether the view has
    // loaded, the inner whether the pest exists. Callers see none for both.
    const auto pest = orchardViews.cache().current<std::optional<PestEntity>>(views::pestById, id);
    return pest ? *pest : std::nullopt;
}

QString pestEmoji(const std::optional<PestEntity> &pest) {
    return pest && !pest->emoji.isEmpty() ? pest->emoji : QStringLiteral("🐛");
}

template <typename T>
QList<T> listOrEmpty(OrchardViews &orchardViews, const QString &name, const QString &key) {
    // A list that is not available reads as empty, so callers can loop without a check.
    return orchardViews.cache().current<QList<T>>(name, key).value_or(QList<T>());
}

}  // namespace

QString pestSeasonLabel(QList<int> months) {
    // Ten or more months read as the whole year, even if one or two are missing.
    if (months.size() >= 10) return QStringLiteral("全年");
    std::sort(months.begin(), months.end());
    QStringList runs;
    // Collects runs of consecutive months: 11, 3, 4, 5 sorts to 3, 4, 5, 11 and gives "3-5/11 月".
    // Runs do not wrap around the year, so 12, 1, 2 becomes "1-2/12 月".
    for (qsizetype i = 0; i < months.size();) {
        qsizetype end = i;
        while (end + 1 < months.size() && months[end + 1] == months[end] + 1) ++end;
        runs << (end == i ? QString::number(months[i]) : QString::number(months[i]) + u'-' + QString::number(months[end]));
        i = end + 1;
    }
    return runs.join(u'/') + QStringLiteral(" 月");
}

PestArchiveCardModel::PestArchiveCardModel(QObject *parent)
    : OrchardBoundModel(parent),
      _openReports(std::make_unique<MapListModel>(QList<QByteArray>{"reportId", "emoji", "name", "detail"}, QStringLiteral("reportId"))),
      _risks(std::make_unique<MapListModel>(QList<QByteArray>{"pestId", "emoji", "name", "susceptibility", "season"}, QStringLiteral("pestId"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &PestArchiveCardModel::recompute);
}

void PestArchiveCardModel::setTreeId(const QString &id) {
    if (id == _treeId) return;
    _treeId = id;
    recompute();
}

void PestArchiveCardModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void PestArchiveCardModel::recomputeNow() {
    _resolvedCount = 0;
    QList<QVariantMap> openReports, risks;
    // Moves the local lists out, so it must run once per pass, as the last step on each path. Both
    // list models hold their new rows before changed() is emitted.
    const auto publish = [&] {
        _openReports->setRows(std::move(openReports));
        _risks->setRows(std::move(risks));
        Q_EMIT changed();
    };
    OrchardViews *orchardViews = orchard();
    if (!orchardViews || _treeId.isEmpty()) {
        publish();
        return;
    }
    // A tree that has not loaded and one that does not exist both end as none here.
    const auto tree = orchardViews->cache().current<std::optional<TreeEntity>>(views::treeById, _treeId).value_or(std::nullopt);
    const QString cultivarName = tree ? tree->cultivarName.value_or(QString()) : QString();
    _treeLabel = cultivarName.isEmpty() ? QStringLiteral("—") : cultivarName;
    _speciesId = tree ? tree->speciesId : std::nullopt;

    // Reports that failed or have not arrived count as none.
    for (const PestReportEntity &report : listOrEmpty<PestReportEntity>(*orchardViews, views::reportsForTree, _treeId)) {
        // Any outcome other than ongoing counts as resolved and gets no row.
        if (report.outcome != PestOutcome::ongoing) {
            ++_resolvedCount;
            continue;
        }
        // The pest is a separate view and may arrive after the report. Until then the row stands
        // with a placeholder name and the default emoji.
        const auto pest = loadedPest(*orchardViews, report.pestId);
        openReports << QVariantMap{{QStringLiteral("reportId"), report.id},
                                    {QStringLiteral("emoji"), pestEmoji(pest)},
                                    {QStringLiteral("name"), pest ? pest->displayNameZh : QStringLiteral("加载中…")},
                                    {QStringLiteral("detail"), QStringLiteral("严重度 %1/5 · 报告于 %2")
                                                                   .arg(report.severity)
                                                                   .arg(report.reportedAt.toLocalTime().date().toString(QStringLiteral("yyyy-MM-dd")))}};
    }

    if (!_speciesId) {
        _risksState = QStringLiteral("noSpecies");
        publish();
        return;
    }
    // Reading tree->cultivarId is valid here, since `_speciesId` is set only when there is a tree.
    // peek() is used because it also exposes the error, which tells a failed view from one still
    // loading.
    const KeyedViewCache::View view = orchardViews->cache().peek(views::speciesPests, views::speciesPestsKey(*_speciesId, tree->cultivarId));
    // The pointer form of any_cast gives null instead of throwing when the stored type differs. A
    // usable value is shown even if the view also carries an error.
    const auto *entries = view.value ? std::any_cast<QList<SpeciesPestEntity>>(&*view.value) : nullptr;
    if (!entries) {
        _risksState = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _risksError = view.error.value_or(QString());
    } else if (entries->isEmpty()) {
        _risksState = QStringLiteral("empty");
    } else {
        _risksState = QStringLiteral("ready");
        QList<SpeciesPestEntity> sorted = *entries;
        // The most susceptible come first, and the stable sort keeps the cache's order among
        // equals, so ties do not swap places between passes.
        std::stable_sort(sorted.begin(), sorted.end(), [](const auto &a, const auto &b) { return a.susceptibility > b.susceptibility; });
        // At most five risks are shown; mid() simply returns fewer when the list is shorter.
        for (const SpeciesPestEntity &entry : sorted.mid(0, 5)) {
            const auto pest = loadedPest(*orchardViews, entry.pestId);
            risks << QVariantMap{{QStringLiteral("pestId"), entry.pestId},
                                 {QStringLiteral("emoji"), pestEmoji(pest)},
                                  {QStringLiteral("name"), pest ? pest->displayNameZh : QStringLiteral("…")},
                                  {QStringLiteral("susceptibility"), entry.susceptibility},
                                  {QStringLiteral("season"), pest && !pest->seasonMonths.isEmpty() ? pestSeasonLabel(pest->seasonMonths) : QString()}};
        }
    }
    publish();
}

void PestArchiveCardModel::treat(const QString &reportId) {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews) return;
    QString pestId;
    // The card's rows carry only the report id, so the pest id is looked up again in the cached
    // reports.
    for (const PestReportEntity &report : listOrEmpty<PestReportEntity>(*orchardViews, views::reportsForTree, _treeId))
        if (report.id == reportId) pestId = report.pestId;
    // Does nothing for a report no longer in the list or a pest that has not loaded.
    if (pestId.isEmpty() || !loadedPest(*orchardViews, pestId)) return;
    // Everything is passed as a parameter because a coroutine copies its parameters into its
    // frame, whereas captures would live in this local lambda, which is gone once treat() returns.
    auto lookup = [](QPointer<PestArchiveCardModel> self, std::shared_ptr<const PestRepository> pests, QString pestId,
                     std::optional<QString> speciesId, QString reportId, QString treeId) -> QCoro::Task<void> {
        auto listing = pests->listTreatments(pestId, speciesId);
        const QList<PestTreatmentEntity> treatments = co_await std::move(listing);
        // The card may have been destroyed during the wait; then neither the toast nor the
        // navigation happens.
        if (!self) co_return;
        if (treatments.isEmpty()) {
            AppToast::info(QStringLiteral("社区暂无此类治疗方案，期待第一位贡献者"));
            co_return;
        }
        // Opens the first treatment listed. Percent-encoding keeps a "/" or "&" in an id from
        // breaking the route. The three values go into one arg() call because it substitutes in a
        // single pass: with chained calls, the "%2F" of an encoded "a/b" would be taken for the
        // placeholder %2.
        Q_EMIT self->openTreatment(QStringLiteral("/orchard/pest_treatment/%1?reportId=%2&treeId=%3")
                                       .arg(QString::fromUtf8(QUrl::toPercentEncoding(treatments.first().id)),
                                            QString::fromUtf8(QUrl::toPercentEncoding(reportId)),
                                            QString::fromUtf8(QUrl::toPercentEncoding(treeId))));
    };
    // A failed lookup is not reported on the card.
    launchGuarded(this, lookup(this, orchardViews->pests(), pestId, _speciesId, reportId, _treeId),
                  [](const QString &error) { logLine(QStringLiteral("[pest] treatment lookup failed: ") + error); });
}

SeasonalPestAlertModel::SeasonalPestAlertModel(QObject *parent) : OrchardBoundModel(parent) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &SeasonalPestAlertModel::recompute);
}

void SeasonalPestAlertModel::setTreeId(const QString &id) {
    if (id == _treeId) return;
    _treeId = id;
    recompute();
}

void SeasonalPestAlertModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void SeasonalPestAlertModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    QList<PestAlertEntity> alerts =
        orchardViews && !_treeId.isEmpty() ? listOrEmpty<PestAlertEntity>(*orchardViews, views::alertsForTree, _treeId) : QList<PestAlertEntity>();
    // The first alert after this sort is the one on the banner and the one dismissTop() acts on.
    // Severities 2, 3, 3 put the earlier of the two 3s on top.
    std::stable_sort(alerts.begin(), alerts.end(), [](const auto &a, const auto &b) { return a.severity > b.severity; });
    // An empty id means there is no alert, and dismissTop() then returns at once.
    _topAlertId = alerts.isEmpty() ? QString() : alerts.first().id;
    // Only an absent reason gets the general text; one that is present but empty is kept.
    _reason = alerts.isEmpty() ? QString() : alerts.first().reason.value_or(QStringLiteral("季节性病虫害预警"));
    _subtitle = alerts.size() == 1 ? QStringLiteral("点击查看建议方案") : QStringLiteral("共 %1 项预警 · 点击查看").arg(alerts.size());
    Q_EMIT changed();
}

void SeasonalPestAlertModel::dismissTop() {
    OrchardViews *orchardViews = orchard();
    if (!orchardViews || _topAlertId.isEmpty()) return;
    // A failed dismissal is not reported on the banner.
    auto dismiss = [](std::shared_ptr<const PestRepository> pests, QString id) -> QCoro::Task<void> {
        auto dismissing = pests->dismissAlert(id);
        co_await std::move(dismissing);
    };
    launchGuarded(this, dismiss(orchardViews->pests(), _topAlertId),
                  [](const QString &error) { logLine(QStringLiteral("[pest] alert not dismissed: ") + error); });
}

}  // namespace tl::orchard
