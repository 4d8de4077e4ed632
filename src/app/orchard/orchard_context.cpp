/*
 * Stands between the signed-in scope, whose orchard views come and go, and the page models and
 * readers that outlive them. Replacing the views, a change in their values and their destruction
 * all end in the one changed() signal, which bound models pass on as orchardChanged(). The
 * schedule domain reader is kept here as well, so that views arriving later receive it.
 */
#include "app/orchard/orchard_context.h"

#include "app/engine_contexts.h"
#include "app/shell_services.h"
#include "app/state/domain_providers.h"
#include "bootstrap/auth_scope.h"
#include "bootstrap/signed_in_scope.h"
#include "services/orchard/orchard_views.h"

namespace tl::orchard {

OrchardContext::OrchardContext(QObject *parent, FeatureSummariesNotifier *summaries) : QObject(parent) {
    if (summaries) connect(this, &OrchardContext::changed, summaries, &FeatureSummariesNotifier::notify);
}

OrchardContext::~OrchardContext() = default;

OrchardContext *OrchardContext::create(QQmlEngine *engine, QJSEngine *) { return engineContextOrOwn<OrchardContext>(engine); }

void OrchardContext::followAuthScope(AuthScope *auth) {
    followSignedInScope(this, _scopeConnection, auth, [this](SignedInScope *scope) { setViews(scope ? scope->orchard() : nullptr); });
}

void OrchardContext::setViews(OrchardViews *views) {
    // Destroyed views have already cleared the QPointer, so a later call with null stops here;
    // their destroyed signal has told the listeners.
    if (_views == views) return;
    // Without this, views that are replaced but still alive would go on triggering changed().
    if (_views) disconnect(_views, nullptr, this, nullptr);
    _views = views;
    if (views) {
        if (_scheduleDomains) views->setScheduleDomains(_scheduleDomains);
        connect(views, &OrchardViews::viewsChanged, this, &OrchardContext::changed);
        // Views disposed behind the context's back (the scope went first) read as signed out.
        connect(views, &QObject::destroyed, this, &OrchardContext::changed);
    }
    Q_EMIT changed();
}

OrchardViews *OrchardContext::views() const { return _views.data(); }

std::function<OrchardViews *()> OrchardContext::viewsReader() const {
    return [self = QPointer<const OrchardContext>(this)]() -> OrchardViews * { return self ? self->views() : nullptr; };
}

void OrchardContext::followScheduleDomains(UserSettingsSource *settings) {
    // The reader is stored and may be called after the settings are gone; it then asks with an
    // empty persona list.
    QPointer<UserSettingsSource> source(settings);
    auto domains = [source] {
        QList<DailyTaskList::ScheduleDomain> out;
        for (const DomainPtr &d : enabledPersonaDomains(source ? source->enabledPersonaIds() : QStringList()))
            if (d->capabilities.contains(CapabilityType::schedule)) out.push_back({d->id, d->name});
        return out;
    };
    _scheduleDomains = domains;
    if (_views) _views->setScheduleDomains(domains);
    disconnect(_settingsConnection);
    if (!settings) return;
    auto last = std::make_shared<QStringList>();
    _settingsConnection = connect(settings, &UserSettingsSource::enabledPersonaIdsChanged, this, [this, domains, last] {
        QStringList ids;
        // Only the ids of domains with a schedule are compared, so toggling a persona without one
        // does not reload the daily tasks.
        for (const auto &d : domains()) ids << d.id;
        if (ids == *last) return;
        *last = ids;
        if (OrchardViews *views = _views.data()) views->reloadDailyTasks();
    });
}

void OrchardBoundModel::setContext(OrchardContext *context) {
    if (_context == context) return;
    // Drops the old context's signal first, otherwise the model would react to two contexts.
    disconnect(_connection);
    _context = context;
    if (context) _connection = connect(context, &OrchardContext::changed, this, &OrchardBoundModel::orchardChanged);
    Q_EMIT contextChanged();
    Q_EMIT orchardChanged();
}

}  // namespace tl::orchard
