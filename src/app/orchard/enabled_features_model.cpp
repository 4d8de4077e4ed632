/*
 * Turns the user's switched-on features into display rows, and the enabled personas' domains into
 * a list of chat action labels. The constructor wires the settings and summary signals to
 * recompute() and runs it once, so both outputs are filled before the first signal. recompute()
 * rebuilds both from scratch: the rows go to their own list model, the labels are compared with
 * the last ones.
 */
#include "app/orchard/enabled_features_model.h"

#include "app/shell_services.h"
#include "app/state/domain_providers.h"

namespace tl {

EnabledFeaturesModel::EnabledFeaturesModel(UserSettingsSource *settings, FeatureSummariesNotifier *summaries, QObject *parent)
    : QObject(parent),
      _settings(settings),
      _features(std::make_unique<MapListModel>(QList<QByteArray>{"id", "title", "icon", "route", "summary", "redDot"},
                                               QStringLiteral("id"))) {
    if (_settings) {
        connect(_settings, &UserSettingsSource::enabledFeatureIdsChanged, this, &EnabledFeaturesModel::recompute);
        connect(_settings, &UserSettingsSource::enabledPersonaIdsChanged, this, &EnabledFeaturesModel::recompute);
    }
    if (summaries) connect(summaries, &FeatureSummariesNotifier::changed, this, &EnabledFeaturesModel::recompute);
    recompute();
}

void EnabledFeaturesModel::recompute() {
    QList<QVariantMap> rows;
    // Without settings the id list is empty, so the lookup runs as if nothing were enabled.
    for (const FeaturePtr &f : enabledFeatures(_settings ? _settings->enabledFeatureIds() : QStringList())) {
        if (f->initialRoute.isEmpty()) continue;  // a switch without a page of its own
        rows << QVariantMap{{QStringLiteral("id"), f->id},
                            {QStringLiteral("title"), f->title},
                            {QStringLiteral("icon"), f->icon},
                            {QStringLiteral("route"), f->initialRoute},
                            {QStringLiteral("summary"), f->briefSummary ? f->briefSummary() : QString()},
                            {QStringLiteral("redDot"), f->showRedDot && f->showRedDot()}};
    }
    QStringList plusActions;
    if (_settings) {
        const QStringList ids = _settings->enabledFeatureIds();
        const QSet<QString> enabled(ids.begin(), ids.end());
        for (const DomainPtr &d : enabledPersonaDomains(_settings->enabledPersonaIds())) plusActions << d->plusActionLabels(enabled);
    }
    _features->setRows(std::move(rows));
    // changed() speaks for the labels alone. A run that alters just a summary or a red dot ends
    // here, after setRows() has passed it on.
    if (plusActions == _chatPlusActions) return;
    _chatPlusActions = plusActions;
    Q_EMIT changed();
}

}  // namespace tl
