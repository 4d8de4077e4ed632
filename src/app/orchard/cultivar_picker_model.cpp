/*
 * Lists the cached cultivars of one species, narrowed by the query, and adds new ones. A change of
 * species, query or orchard leads to recomputeNow, which settles on loading, error or ready and
 * fills or clears the rows to match. addCultivar creates the entry through the repository and then
 * invalidates the cached list of that species. Its outcome is announced only while _dialogShown is
 * set.
 */
#include "app/orchard/cultivar_picker_model.h"

#include <QPointer>

#include "app/guarded_launcher.h"
#include "app/orchard/plant_page_rules.h"
#include "app/toast.h"
#include "services/orchard/orchard_views.h"
#include "utils/errors.h"

namespace tl::orchard {

CultivarPickerModel::CultivarPickerModel(QObject *parent)
    : OrchardBoundModel(parent),
      _items(std::make_unique<MapListModel>(QList<QByteArray>{"id", "displayNameZh", "isUnspecified", "verified", "subtitle"},
                                            QStringLiteral("id"))) {
    connect(this, &OrchardBoundModel::orchardChanged, this, &CultivarPickerModel::recompute);
}

// Does not emit changed itself; recomputeNow does so on each of its paths.
void CultivarPickerModel::setSpeciesId(const QString &id) {
    if (id == _speciesId) return;
    _speciesId = id;
    recompute();
}

void CultivarPickerModel::setQuery(const QString &query) {
    if (query == _query) return;
    _query = query;
    recompute();
}

void CultivarPickerModel::recompute() {
    _recompute.run([this] { recomputeNow(); });
}

void CultivarPickerModel::recomputeNow() {
    OrchardViews *orchardViews = orchard();
    // Without an orchard or a species there is nothing to look up, which counts as loading and not
    // as an error.
    if (!orchardViews || _speciesId.isEmpty()) {
        _items->clear();
        _state = QStringLiteral("loading");
        Q_EMIT changed();
        return;
    }
    const KeyedViewCache::View view = orchardViews->cache().peek(views::cultivarsBySpecies, _speciesId);
    // The pointer form of any_cast gives null for another type instead of throwing, so a missing
    // and an unfitting value take the same path below.
    const auto *list = view.value ? std::any_cast<QList<CultivarEntity>>(&*view.value) : nullptr;
    if (!list) {
        _items->clear();
        // The error matters only when there is no list: a cached list is shown even if the view
        // also carries an error.
        _state = view.error ? QStringLiteral("error") : QStringLiteral("loading");
        _errorText = view.error.value_or(QString());
        Q_EMIT changed();
        return;
    }
    _state = QStringLiteral("ready");
    QList<QVariantMap> rows;
    for (const CultivarEntity &c : filterCultivars(*list, _query))
        rows << QVariantMap{{QStringLiteral("id"), c.id},
                            {QStringLiteral("displayNameZh"), c.displayNameZh},
                            {QStringLiteral("isUnspecified"), c.isUnspecified},
                            {QStringLiteral("verified"), c.isVerified},
                            {QStringLiteral("subtitle"), cultivarSubtitle(c)}};
    // The rows are set before the signal, so a listener that sees "ready" finds them in place.
    _items->setRows(std::move(rows));
    Q_EMIT changed();
}

QString CultivarPickerModel::acceptPrivateName(const QString &text) const {
    const QString name = text.trimmed();
    if (name.isEmpty()) AppToast::warning(QStringLiteral("请填写栽培品种名，或点「取消」"));
    return name;
}

void CultivarPickerModel::addCultivar(const QString &nameZh, const QString &nameEn, const QString &notes) {
    const QString zh = nameZh.trimmed();
    if (zh.isEmpty()) {
        AppToast::warning(QStringLiteral("请填写中文名"));
        return;
    }
    // One creation at a time; a repeated submit is ignored until the first has ended.
    if (_submitting) return;
    _submitting = true;
    Q_EMIT changed();
    CultivarRepository::NewCultivar c;
    c.speciesId = _speciesId;
    c.displayNameZh = zh;
    if (!nameEn.trimmed().isEmpty()) c.displayNameEn = nameEn.trimmed();
    if (!notes.trimmed().isEmpty()) c.notes = notes.trimmed();
    // With the English name "Red Fuji" this is "red fuji"; without one it is the trimmed Chinese
    // name.
    c.canonicalName = c.displayNameEn ? c.displayNameEn->toLower() : zh;
    auto run = [](QPointer<CultivarPickerModel> self, CultivarRepository::NewCultivar c) -> QCoro::Task<void> {
        OrchardViews *orchardViews = self->orchard();
        // Thrown inside the coroutine, so it ends up in the error callback below like a failed
        // creation.
        if (!orchardViews) throw StateError(QStringLiteral("Cannot create a cultivar while signed out"));
        // The views and the picker can each disappear during the wait, so each has its own guard.
        QPointer<OrchardViews> guard(orchardViews);
        const CultivarEntity created = co_await orchardViews->cultivars()->create(std::move(c));
        // Done before the check of self, because the cache is shared and its list is outdated even
        // if this picker is gone. The species comes from the created entry, as the picker may have
        // moved to another one.
        if (guard) guard->cache().invalidate(views::cultivarsBySpecies, created.speciesId);
        if (!self) co_return;
        self->_submitting = false;
        Q_EMIT self->changed();
        // Closing the dialog suppresses only the signal; the cultivar stays created.
        if (self->_dialogShown)
            Q_EMIT self->added({{QStringLiteral("id"), created.id},
                                {QStringLiteral("displayNameZh"), created.displayNameZh},
                                {QStringLiteral("isUnspecified"), created.isUnspecified}});
    };
    launchGuarded(this, run(this, std::move(c)), [this](const QString &error) {
        // Cleared whether or not the dialog is open, or later submits would be ignored.
        _submitting = false;
        Q_EMIT changed();
        if (_dialogShown) AppToast::error(QStringLiteral("添加失败: ") + error);
    });
}

}  // namespace tl::orchard
