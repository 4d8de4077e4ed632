/*
 * Holds the process-wide tables of features, domains and personas and answers questions about
 * them. Bootstrap fills the tables once; until then the lookups find nothing. A persona names
 * domains by id and a domain names features by id, and these ids are resolved only when a lookup
 * runs. Tool collection starts from a domain, adds its enabled features and ends with the
 * capability builder, whose slot sits in a separate static object. The change counters stand apart
 * and react to tool names alone.
 */
#include "app/state/domain_providers.h"

#include "app/orchard/orchard_domain.h"
#include "app/workbench/work_environment_page.h"
#include "tool.h"

namespace tl {
namespace {

// The flag lives beside the tables so that replacing the whole struct both empties them and lets
// bootstrap run again.
struct Registries {
    OrderedRegistry<Feature> features;
    OrderedRegistry<Domain> domains;
    std::vector<PersonaInfo> personas;
    bool bootstrapped = false;
};
// A function-local static is built on first use, so registration does not depend on the
// initialisation order of other globals.
Registries &r() {
    static Registries registries;
    return registries;
}

// Calling an empty std::function throws std::bad_function_call; a builder that is not installed
// yields no tools instead.
ToolList call(const std::function<ToolList(CurrentUserIdFn, const QString &)> &fn, CurrentUserIdFn uid, const QString &cid) {
    return fn ? fn(std::move(uid), cid) : ToolList{};
}

}  // namespace

DomainToolBuilders &domainToolBuilders() {
    static DomainToolBuilders builders;
    return builders;
}

QString capabilityTypeText(CapabilityType type) {
    switch (type) {
    case CapabilityType::inventory: return QStringLiteral("CapabilityType.inventory");
    case CapabilityType::schedule: return QStringLiteral("CapabilityType.schedule");
    case CapabilityType::episodes: return QStringLiteral("CapabilityType.episodes");
    case CapabilityType::photo: return QStringLiteral("CapabilityType.photo");
    }
    // Reached only by a value outside the enumerators, which gives a null string.
    return {};
}

// The result may hold the same tool twice, as nothing here removes duplicates. The user reader is
// copied into each builder rather than moved, because the later steps need it again.
ToolList Domain::allTools(CurrentUserIdFn currentUserId, const QSet<QString> &enabledFeatureIds, const QString &conversationId) const {
    auto &b = domainToolBuilders();
    ToolList tools;
    if (id == QStringLiteral("orchard")) tools = call(b.orchardDomainTools, currentUserId, conversationId);
    else if (id == QStringLiteral("cooking") && b.cookingDomainTools) tools = b.cookingDomainTools(currentUserId);
    // The loop follows the domain's own list, not the enabled set, which is an unordered QSet. For
    // "cooking", "cooking_recipes" is therefore considered before "condiment_inventory" however
    // the user enabled them. An id that is not registered, or a feature without a tool builder,
    // adds nothing.
    for (const auto &fid : featureIds) {
        if (!enabledFeatureIds.contains(fid)) continue;
        if (const auto feature = FeatureRegistry::get(fid); feature && feature->featureTools) {
            ToolList more = feature->featureTools(currentUserId, conversationId);
            tools.insert(tools.end(), more.begin(), more.end());
        }
    }
    // Runs whatever features are enabled; the domain's capability set is handed over and the
    // builder decides what to make of it.
    if (b.capabilityTools) {
        ToolList more = b.capabilityTools(id, capabilities, currentUserId, conversationId);
        tools.insert(tools.end(), more.begin(), more.end());
    }
    return tools;
}

QStringList Domain::plusActionLabels(const QSet<QString> &enabledFeatureIds) const {
    if (id == QStringLiteral("orchard") && enabledFeatureIds.contains(QStringLiteral("plant_library"))) return {QStringLiteral("植物")};
    return {};
}

// The pointer must not be null, since its id is read to file it. The same holds for
// registerDomain.
void FeatureRegistry::registerFeature(FeaturePtr feature) { r().features.add(feature->id, feature); }
FeaturePtr FeatureRegistry::get(const QString &id) { return r().features.get(id); }
std::vector<FeaturePtr> FeatureRegistry::all() { return r().features.all(); }

void DomainRegistry::registerDomain(DomainPtr domain) { r().domains.add(domain->id, domain); }
DomainPtr DomainRegistry::get(const QString &id) { return r().domains.get(id); }
std::vector<DomainPtr> DomainRegistry::all() { return r().domains.all(); }

// A persona with a known id is overwritten where it stands, so its place in the list, which
// decides the order of the domains in enabledPersonaDomains, does not move.
void AppPersonaList::registerPersona(PersonaInfo persona) {
    for (auto &p : r().personas)
        if (p.id == persona.id) {
            p = std::move(persona);
            return;
        }
    r().personas.push_back(std::move(persona));
}
std::optional<PersonaInfo> AppPersonaList::get(const QString &id) {
    for (const auto &p : r().personas)
        if (p.id == id) return p;
    return std::nullopt;
}
std::vector<PersonaInfo> AppPersonaList::all() { return r().personas; }

// Later calls return at once and their summaries are dropped, so the first call has to bring the
// real ones.
void AppRegistrar::bootstrap(DomainPageSummaries summaries) {
    if (r().bootstrapped) return;
    r().bootstrapped = true;
    // The personas may name domains that are not registered yet, because their ids are looked up
    // later. The true marks "general" as always enabled: its domain is offered even when the
    // user's list leaves it out.
    AppPersonaList::registerPersona({QStringLiteral("general"), {QStringLiteral("general")}, true});
    AppPersonaList::registerPersona({QStringLiteral("pomology"), {QStringLiteral("orchard")}});
    AppPersonaList::registerPersona({QStringLiteral("cooking"), {QStringLiteral("cooking")}});
    AppPersonaList::registerPersona({QStringLiteral("dev"), {QStringLiteral("general"), QStringLiteral("workbench")}});
    AppPersonaList::registerPersona({QStringLiteral("office"), {QStringLiteral("general"), QStringLiteral("workbench")}});

    using C = CapabilityType;
    const QSet<C> all = {C::inventory, C::schedule, C::episodes, C::photo};
    auto domain = [](QString id, QString name, QStringList features, QSet<C> caps) {
        auto d = std::make_shared<Domain>();
        d->id = std::move(id);
        d->name = std::move(name);
        d->featureIds = std::move(features);
        d->capabilities = std::move(caps);
        return d;
    };
    // The order of the feature ids matters, as it is the order in which Domain::allTools visits
    // them.
    DomainRegistry::registerDomain(domain(QStringLiteral("general"), QStringLiteral("通用"),
                                          {QStringLiteral("general_episodes"), QStringLiteral("friend_contacts"), QStringLiteral("schedules")},
                                          {C::episodes}));
    DomainRegistry::registerDomain(makeOrchardDomain(summaries.orchardViews));
    DomainRegistry::registerDomain(domain(QStringLiteral("cooking"), QStringLiteral("烹饪"),
                                          {QStringLiteral("cooking_recipes"), QStringLiteral("kitchen_appliances"),
                                           QStringLiteral("condiment_inventory")},
                                          all));
    DomainRegistry::registerDomain(domain(QStringLiteral("workbench"), QStringLiteral("工作台"),
                                          {QStringLiteral("dev_toolkit"), QStringLiteral("work_environment_deployment")}, {}));

    // Leaves featureTools empty, so a feature made here brings no tools of its own into
    // Domain::allTools; it shows a summary and a red dot and can switch things on by its id.
    auto feature = [](QString id, QString title, QString icon, QString route, bool defaultEnabled,
                      std::function<QString()> summary, std::function<bool()> redDot = [] { return false; }) {
        auto f = std::make_shared<Feature>();
        f->id = std::move(id);
        f->title = std::move(title);
        f->icon = std::move(icon);
        f->initialRoute = std::move(route);
        f->defaultEnabled = defaultEnabled;
        f->briefSummary = std::move(summary);
        f->showRedDot = std::move(redDot);
        return f;
    };
    auto fixed = [](QString text) { return [text] { return text; }; };
    // A page whose context is not there (a test registering the features alone) says nothing.
    auto orNothing = [](std::function<QString()> summary) -> std::function<QString()> {
        return summary ? std::move(summary) : [] { return QString(); };
    };
    auto &b = domainToolBuilders();
    FeatureRegistry::registerFeature(feature(QStringLiteral("general_episodes"), QStringLiteral("通用记事"), QStringLiteral("sticky_note"),
                                             QStringLiteral("/general/episodes"), true,
                                             orNothing(std::move(summaries.generalEpisodes))));
    FeatureRegistry::registerFeature(feature(QStringLiteral("friend_contacts"), QStringLiteral("通讯录"), QStringLiteral("contacts"),
                                             QStringLiteral("/friends"), true, fixed(QStringLiteral("好友与申请"))));
    // The switch of the schedule tools and the shared schedule tables of every domain with the
    // schedule capability; their tasks show on the daily task list, so it has no page of its own.
    FeatureRegistry::registerFeature(feature(QStringLiteral("schedules"), QStringLiteral("日程待办"), QStringLiteral("event"), QString(),
                                             true, fixed(QString())));
    // The orchard reader is copied at each of its uses rather than moved, since the domain, the
    // features and the tool builders all take it. The other summaries are used by one feature each
    // and can be moved out.
    for (const FeaturePtr &f : makeOrchardFeatures(summaries.orchardViews)) FeatureRegistry::registerFeature(f);
    installOrchardToolBuilders(b, summaries.orchardViews);
    FeatureRegistry::registerFeature(feature(QStringLiteral("cooking_recipes"), QStringLiteral("我的菜谱"), QStringLiteral("restaurant"),
                                             QStringLiteral("/cooking/recipes"), false,
                                             orNothing(std::move(summaries.recipes))));
    FeatureRegistry::registerFeature(feature(QStringLiteral("kitchen_appliances"), QStringLiteral("厨房电器"), QStringLiteral("kitchen"),
                                             QStringLiteral("/cooking/appliances"), false,
                                             orNothing(std::move(summaries.appliances))));
    // An empty function passed explicitly would override the helper's default red dot and throw
    // when called, hence the fallback that answers false.
    FeatureRegistry::registerFeature(feature(QStringLiteral("condiment_inventory"), QStringLiteral("调料库存"), QStringLiteral("liquor"),
                                             QStringLiteral("/cooking/condiments"), false,
                                             orNothing(std::move(summaries.condiments)),
                                             summaries.condimentRedDot ? std::move(summaries.condimentRedDot) : std::function<bool()>([] { return false; })));
    FeatureRegistry::registerFeature(feature(QStringLiteral("dev_toolkit"), QStringLiteral("代码智能"), QStringLiteral("code"),
                                             QStringLiteral("/workbench/dev_toolkit"), true, fixed(QStringLiteral("LSP"))));
    FeatureRegistry::registerFeature(feature(QStringLiteral("work_environment_deployment"), QStringLiteral("工作环境部署"),
                                             QStringLiteral("terminal"), QStringLiteral("/workbench/work_environment_deployment"), true,
                                             summaries.workEnvironment ? std::move(summaries.workEnvironment)
                                                                       : workEnvironmentSummaryOf(nullptr)));
}

// Clears the tables and the flag but leaves the installed tool builders, which are kept in another
// static.
void AppRegistrar::resetForTesting() { r() = Registries{}; }

// The result is in registration order, not in the order of the given ids, and an id without a
// registered feature is ignored.
std::vector<FeaturePtr> enabledFeatures(const QStringList &enabledFeatureIds) {
    std::vector<FeaturePtr> out;
    for (const auto &f : FeatureRegistry::all())
        if (enabledFeatureIds.contains(f->id)) out.push_back(f);
    return out;
}

// Walks the personas in registration order and lists a domain once, at its first appearance. With
// "dev" and "cooking" enabled, "general" comes first as always enabled, "cooking" adds its domain,
// and "dev" adds only "workbench" because "general" was seen already.
std::vector<DomainPtr> enabledPersonaDomains(const QStringList &enabledPersonaIds) {
    std::vector<DomainPtr> out;
    QSet<QString> seen;
    for (const auto &p : AppPersonaList::all()) {
        if (!p.alwaysEnabled && !enabledPersonaIds.contains(p.id)) continue;
        for (const auto &did : p.domainIds) {
            if (seen.contains(did)) continue;
            seen.insert(did);
            if (auto d = DomainRegistry::get(did)) out.push_back(d);
        }
    }
    return out;
}

// The stored choice counts only while it is enabled. A stored "dev" with "cooking" and "office"
// enabled gives "cooking", the first of the list; with an empty list the answer is "general".
QString activePersonaId(const std::optional<QString> &settingsActive, const QStringList &enabledPersonaIds) {
    if (settingsActive && enabledPersonaIds.contains(*settingsActive)) return *settingsActive;
    if (!enabledPersonaIds.isEmpty()) return enabledPersonaIds.first();
    return QStringLiteral("general");
}

// Does not check whether the persona is enabled. "dev" gives the domains "general" and
// "workbench", while an unknown id is treated as having "general" alone. Domains that are not
// registered are left out, so the list can be empty.
std::vector<DomainPtr> domainsForPersona(const QString &personaId) {
    const auto persona = AppPersonaList::get(personaId);
    const QStringList ids = persona ? persona->domainIds : QStringList{QStringLiteral("general")};
    std::vector<DomainPtr> out;
    for (const auto &id : ids)
        if (auto d = DomainRegistry::get(id)) out.push_back(d);
    return out;
}

// Names are matched exactly and others change nothing. The counter goes up before the signal, so a
// directly connected slot already reads the new number.
void DomainChangeCounters::onToolSucceeded(const QString &toolName) {
    if (toolName == QStringLiteral("g_inventory_add") || toolName == QStringLiteral("g_inventory_update") ||
        toolName == QStringLiteral("g_inventory_delete")) {
        ++_inventory;
        Q_EMIT inventoryChanged();
    } else if (toolName == QStringLiteral("cooking_add_recipe") || toolName == QStringLiteral("cooking_delete_recipe")) {
        ++_recipe;
        Q_EMIT recipeChanged();
    }
}

}  // namespace tl
