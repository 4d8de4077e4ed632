/*
 * Works out new user settings when a persona or a feature is switched, and fills the rows of two
 * settings pages from them. The two switching functions are pure: they take settings and return a
 * changed copy, which the page models pass to the settings controller through updateValue. Each
 * model rebuilds its rows from a registry and the context's settings when its changed signal
 * fires, so a path that may alter what is shown ends by emitting it. Settings changed elsewhere
 * reach the same signal through the follower set up in bind.
 */
#include "app/settings/persona_domain_pages.h"

#include "app/settings/settings_context.h"
#include "app/state/domain_providers.h"
#include "app/toast.h"
#include "prompts/personas/persona.h"
#include "services/settings_sync/user_settings_controller.h"

namespace tl {

namespace {
const QString kGeneralPersona = QStringLiteral("general");
const QString kEpisodesFeature = QStringLiteral("general_episodes");

// Returns a copy, or a default-constructed UserSettings when there is no context or no settings in
// it. This lets the rows be built before a context is set.
UserSettings currentSettings(const SettingsContext *context) {
    const UserSettingsPtr settings = context ? context->settings() : nullptr;
    return settings ? *settings : UserSettings{};
}
}  // namespace

std::optional<UserSettings> withPersonaSwitched(const UserSettings &settings, const QString &personaId, bool on) {
    QStringList ids = settings.enabledPersonaIds;
    const bool enabled = personaId == kGeneralPersona || ids.contains(personaId);
    // With only "a" enabled, switching "a" off gives no result. Switching off an id that is not
    // enabled passes this check and leaves the list as it was.
    if (!on && enabled && ids.size() <= 1) return std::nullopt;
    if (on && !ids.contains(personaId)) ids << personaId;
    if (!on) ids.removeAll(personaId);
    UserSettings next = settings;
    next.enabledPersonaIds = ids;
    // The active persona has to be in the enabled list. With "a" and "b" enabled and "a" active,
    // switching "a" off leaves "b" both enabled and active.
    if (!ids.contains(settings.activePersonaId)) next.activePersonaId = ids.isEmpty() ? kGeneralPersona : ids.first();
    return next;
}

// Keeps the id out of one list when it enters the other. A default-on feature switched off moves
// from the enabled to the disabled list, and back when switched on. A default-off feature is just
// dropped from the enabled list.
UserSettings withFeatureSwitched(const UserSettings &settings, const QString &featureId, bool on, bool defaultEnabled) {
    UserSettings next = settings;
    if (on) {
        if (!next.enabledFeatureIds.contains(featureId)) next.enabledFeatureIds << featureId;
        next.disabledFeatureIds.removeAll(featureId);
    } else {
        next.enabledFeatureIds.removeAll(featureId);
        if (defaultEnabled && !next.disabledFeatureIds.contains(featureId)) next.disabledFeatureIds << featureId;
    }
    // This feature also has a flag of its own. domains() shows it as on only when list and flag
    // agree, so both are written together.
    if (featureId == kEpisodesFeature) next.episodesEnabled = on;
    return next;
}

PersonaSettingsPageModel::PersonaSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _personasRows(new MapListModel({"id", "name", "icon", "enabled", "locked"}, QStringList{QStringLiteral("id")}, this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &PersonaSettingsPageModel::changed, this, &PersonaSettingsPageModel::showRows);
    // No changed signal has fired yet, so the first fill is made by hand, from default settings.
    showRows();
}

// Delegating creates the row model and its connection first; bind writes into those rows, so they
// must exist before the context is set.
PersonaSettingsPageModel::PersonaSettingsPageModel(SettingsContext *context, QObject *parent) : PersonaSettingsPageModel(parent) { setContext(context); }

// Uses the context unchecked, so one must be set. The follower picks out the single setting that
// personas() reads.
void PersonaSettingsPageModel::bind() {
    context()->followSettings(
        this, [](const UserSettings *s) { return (s ? *s : UserSettings::defaults()).enabledPersonaIds; }, [this] { Q_EMIT changed(); });
    showRows();
}

void PersonaSettingsPageModel::showRows() {
    _personasRows->setRows(personas());
}

QVariantList PersonaSettingsPageModel::personas() const {
    const UserSettings settings = currentSettings(context());
    QVariantList out;
    for (const PersonaPtr &persona : PersonaRegistry::all()) {
        const bool general = persona->id == kGeneralPersona;
        out << QVariantMap{{QStringLiteral("id"), persona->id},
                           {QStringLiteral("name"), persona->displayName},
                           {QStringLiteral("icon"), persona->icon},
                           {QStringLiteral("enabled"), general || settings.enabledPersonaIds.contains(persona->id)},
                           {QStringLiteral("locked"), general}};
    }
    return out;
}

void PersonaSettingsPageModel::setEnabled(const QString &personaId, bool on) {
    // The general persona is always on.
    if (personaId == kGeneralPersona) return;
    UserSettingsController *controller = userSettingsController();
    // A trial run on the page's settings, used only to decide whether the switch is refused.
    if (!withPersonaSwitched(currentSettings(context()), personaId, on)) {
        AppToast::error(QStringLiteral("至少保留一个启用专家"));
        Q_EMIT changed();  // the switch goes back
        return;
    }
    // The change is worked out again from the value the controller holds now. If the persona has
    // become the last one by then, value_or keeps the settings unchanged. Without a controller
    // nothing is written, and the signal below shows the stored state again.
    if (controller)
        controller->updateValue([&](const UserSettings &current) { return withPersonaSwitched(current, personaId, on).value_or(current); });
    Q_EMIT changed();
}

DomainSettingsPageModel::DomainSettingsPageModel(QObject *parent)
    : SettingsBoundModel(parent),
      _domainsRows(new MapListModel({"name", "features"}, QStringList{QStringLiteral("name")}, this)) {
    // Every change of the page shows in its rows, in place.
    connect(this, &DomainSettingsPageModel::changed, this, &DomainSettingsPageModel::showRows);
    showRows();
}

DomainSettingsPageModel::DomainSettingsPageModel(SettingsContext *context, QObject *parent) : DomainSettingsPageModel(parent) { setContext(context); }

void DomainSettingsPageModel::bind() {
    context()->followSettings(
        this,
        [](const UserSettings *s) {
            const UserSettings &d = s ? *s : UserSettings::defaults();
            // These are the two settings domains() reads. A new one used there must be added here,
            // or the rows miss its changes.
            return std::make_tuple(d.enabledFeatureIds, d.episodesEnabled);
        },
        [this] { Q_EMIT changed(); });
    showRows();
}

void DomainSettingsPageModel::showRows() {
    _domainsRows->setRows(domains());
}

QVariantList DomainSettingsPageModel::domains() const {
    const UserSettings settings = currentSettings(context());
    QVariantList out;
    for (const DomainPtr &domain : DomainRegistry::all()) {
        QVariantList features;
        for (const QString &id : domain->featureIds) {
            const FeaturePtr feature = FeatureRegistry::get(id);
            if (!feature) continue;
            // With "general_episodes" in the list but episodesEnabled false, the row shows it as
            // off.
            const bool enabled = settings.enabledFeatureIds.contains(id) && (id != kEpisodesFeature || settings.episodesEnabled);
            features << QVariantMap{{QStringLiteral("id"), id},
                                    {QStringLiteral("title"), feature->title},
                                    {QStringLiteral("icon"), feature->icon},
                                    {QStringLiteral("enabled"), enabled}};
        }
        if (features.isEmpty()) continue;
        out << QVariantMap{{QStringLiteral("name"), domain->name}, {QStringLiteral("features"), features}};
    }
    return out;
}

void DomainSettingsPageModel::setEnabled(const QString &featureId, bool on) {
    const FeaturePtr feature = FeatureRegistry::get(featureId);
    UserSettingsController *controller = userSettingsController();
    // An unregistered feature or a missing controller ends the call with no write and no signal.
    if (!feature || !controller) return;
    const bool defaultEnabled = feature->defaultEnabled;
    controller->updateValue([&](const UserSettings &current) { return withFeatureSwitched(current, featureId, on, defaultEnabled); });
    Q_EMIT changed();
}

}  // namespace tl
