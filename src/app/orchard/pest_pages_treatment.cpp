/*
 * Shows one treatment and lets the user adopt it for a pest report. The page follows the cached
 * treatment: a change of id or of the orchard rebuilds a single map with its texts ready to
 * display, along with a state that says whether the map is filled. Adopting does not go through
 * that cache; it reads the tree's reports from the repository, writes the treatment into the
 * matching one and announces the outcome with a toast.
 */
#include "app/orchard/pest_pages_treatment.h"

#include <QPointer>

#include <algorithm>

#include "app/guarded_launcher.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"

namespace tl::orchard {

// Approach, mode and version are always present, the others only when set. An average of 4.46 from
// 12 ratings reads "⭐ 4.5 (12)".
QStringList treatmentTags(const PestTreatmentEntity &t) {
    QStringList tags{emoji(t.approach) + u' ' + label(t.approach), label(t.treatmentMode)};
    if (t.organicFriendly) tags << QStringLiteral("🌱 有机友好");
    if (t.ratingAvg) tags << QStringLiteral("⭐ %1 (%2)").arg(QString::number(*t.ratingAvg, 'f', 1)).arg(t.ratingCount);
    if (t.effectivenessAvg) tags << QStringLiteral("💪 有效 ") + QString::number(*t.effectivenessAvg, 'f', 1);
    if (t.isVerified) tags << QStringLiteral("官方审核");
    tags << u'v' + QString::number(t.version);
    return tags;
}

QString agentTypeLabel(const QString &type) {
    if (type == u"chemical") return QStringLiteral("化学");
    if (type == u"biological") return QStringLiteral("生物");
    if (type == u"physical") return QStringLiteral("物理");
    // An unknown type is shown as it came instead of as a blank.
    return type;
}

PestTreatmentDetailModel::PestTreatmentDetailModel(QObject *parent) : OrchardBoundModel(parent) {
    // Only connects; the first recompute comes with the orchard or with a treatment id.
    connect(this, &OrchardBoundModel::orchardChanged, this, &PestTreatmentDetailModel::recompute);
}

void PestTreatmentDetailModel::setTreatmentId(const QString &id) {
    if (id == _treatmentId) return;
    _treatmentId = id;
    recompute();
}

void PestTreatmentDetailModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void PestTreatmentDetailModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    const KeyedViewCache::View view =
        orchardViews && !_treatmentId.isEmpty() ? orchardViews->cache().peek(views::treatmentById, _treatmentId) : KeyedViewCache::View{};
    // Two levels of absence: a null pointer means the view has no value yet, while an empty
    // optional inside it means the lookup finished without finding the treatment. They become
    // "loading" or "error", and "missing".
    const auto *value = view.value ? std::any_cast<std::optional<PestTreatmentEntity>>(&*view.value) : nullptr;
    // Cleared first, so that the states other than "ready" never show the previous treatment.
    _treatment.clear();
    if (!value) {
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
    } else if (!*value) {
        _state = QStringLiteral("missing");
    } else {
        const PestTreatmentEntity &t = **value;
        QVariantList agents;
        // Missing details become empty strings, so each agent has the same keys. An interval of 0
        // days is still written out, since only an unset one is left blank.
        for (const TreatmentAgent &a : t.agents)
            agents << QVariantMap{{QStringLiteral("name"), a.name},
                                  {QStringLiteral("typeLabel"), agentTypeLabel(a.type)},
                                  {QStringLiteral("dose"), a.dose && !a.dose->isEmpty() ? QStringLiteral("剂量: ") + *a.dose : QString()},
                                  {QStringLiteral("safety"), a.safetyIntervalDays ? QStringLiteral("安全间隔期: %1 天（采前停药）").arg(*a.safetyIntervalDays) : QString()},
                                  {QStringLiteral("notes"), a.notes.value_or(QString())}};
        QStringList steps;
        // The number is the step's own order field, not its position; the list is not sorted here.
        for (const TreatmentStep &s : t.steps)
            steps << QString::number(s.order) + QStringLiteral(". ") + s.action + (s.notes ? QStringLiteral(" — ") + *s.notes : QString());
        _treatment = {{QStringLiteral("coverEmoji"), t.coverEmoji},
                      {QStringLiteral("title"), t.title},
                      {QStringLiteral("description"), t.description.value_or(QString())},
                      {QStringLiteral("tags"), treatmentTags(t)},
                      {QStringLiteral("agents"), agents},
                      {QStringLiteral("steps"), steps},
                      {QStringLiteral("hasFrequency"), bool(t.frequency)},
                      {QStringLiteral("initial"), t.frequency ? t.frequency->initial.value_or(QString()) : QString()},
                      {QStringLiteral("followUp"), t.frequency ? t.frequency->followUp.value_or(QString()) : QString()},
                      {QStringLiteral("cautions"), t.cautions}};
        _state = QStringLiteral("ready");
    }
    Q_EMIT changed();
}

void PestTreatmentDetailModel::adopt() {
    OrchardViews *orchardViews = orchard();
    // The lambda captures nothing on purpose: captures live in the lambda object, which is gone
    // when adopt() returns, while parameters are kept in the coroutine's frame. The shared pointer
    // also keeps the repository alive across the waits.
    auto run = [](QPointer<PestTreatmentDetailModel> self, std::shared_ptr<const PestRepository> pests, QString treatmentId,
                  QString reportId, QString treeId) -> QCoro::Task<void> {
        if (!pests) throw StateError(QStringLiteral("pestRepositoryProvider read before sign-in."));
        auto listing = pests->listReportsForTree(treeId);
        const QList<PestReportEntity> reports = co_await std::move(listing);
        // The report is looked up afresh, so the update starts from the stored record and changes
        // just the treatment and its start time. If it was deleted meanwhile, adoption fails with
        // a message.
        const auto report = std::find_if(reports.begin(), reports.end(), [&](const PestReportEntity &r) { return r.id == reportId; });
        if (report == reports.end()) throw StateError(QStringLiteral("这条病虫害记录已不存在"));
        PestReportEntity adopted = *report;
        adopted.treatmentId = treatmentId;
        // Adopting again, even the same treatment, restarts this time.
        adopted.treatmentStartedAt = QDateTime::currentDateTime();
        auto updating = pests->updateReport(adopted);
        co_await std::move(updating);
        // The update is already stored; a destroyed page only misses the toast and the signal.
        if (!self) co_return;
        AppToast::success(QStringLiteral("已采用治疗方案，跟踪进度后可打分"));
        Q_EMIT self->adopted();
    };
    // The ids are copied at the call, so a later change of the page's properties does not redirect
    // a running adoption.
    launchGuarded(this, run(this, orchardViews ? orchardViews->pests() : nullptr, _treatmentId, _reportId, _treeId),
                  [](const QString &error) { AppToast::error(QStringLiteral("采用失败: ") + error); });
}

}  // namespace tl::orchard
