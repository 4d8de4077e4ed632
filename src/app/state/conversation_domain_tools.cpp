/*
 * Turns the settings of a signed-in scope into the tools its conversations get. The returned
 * factory gives each scope a key, a build step and a success hook, and all three read the settings
 * afresh when called. The build step asks the active persona's domains for tools, and a domain
 * gets its store-backed ones through the capability builder, which must be installed by then for
 * them to appear. The closures hold the scope weakly, so they can outlive it.
 */
#include "app/state/conversation_domain_tools.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>

#include "app/state/domain_providers.h"
#include "bootstrap/ai_settings_source.h"
#include "bootstrap/model_access.h"
#include "bootstrap/signed_in_scope.h"
#include "services/capability_tools/capability_tools.h"
#include "services/domain_data/episodes.h"
#include "services/domain_data/inventory.h"
#include "services/orchard/orchard_views.h"
#include "services/state/session_scope.h"
#include "services/sync/application/global_sync_controller.h"
#include "services/sync/application/sync_scope.h"
#include "utils/errors.h"
#include "utils/settings/user_settings.h"

namespace tl {
namespace {

struct DomainSettings {
    QString personaId = QStringLiteral("general");
    QStringList enabledFeatureIds;
    bool episodesEnabled = true;
};

// A null scope, as after its destruction, yields the defaults: persona "general", no features and
// episodes on. An empty persona id counts as unset and also keeps "general".
DomainSettings domainSettingsOf(SignedInScope *scope) {
    DomainSettings out;
    if (!scope) return out;
    if (AiSettingsSource *settings = scope->settings())
        if (const std::optional<QString> persona = settings->activePersonaId(); persona && !persona->isEmpty()) out.personaId = *persona;
    const UserSettingsPtr settings = scope->config().settingsReader ? scope->config().settingsReader() : nullptr;
    if (settings) {
        out.enabledFeatureIds = settings->enabledFeatureIds;
        out.episodesEnabled = settings->episodesEnabled;
    }
    return out;
}

CapabilitySet capabilitySetOf(const QSet<CapabilityType> &types) {
    CapabilitySet set;
    set.inventory = types.contains(CapabilityType::inventory);
    set.schedule = types.contains(CapabilityType::schedule);
    set.episodes = types.contains(CapabilityType::episodes);
    set.photo = types.contains(CapabilityType::photo);
    return set;
}

// Stores whose backing is absent stay null in the result: inventory and normalizer need a client,
// while episodes need the sync database, its generic part and a non-empty user id. The settings
// are passed as functions, so a switch flipped later is seen without building the services again.
CapabilityToolServices capabilityServicesOf(SignedInScope &scope, const QString &conversationId) {
    QPointer<SignedInScope> guard(&scope);
    CapabilityToolServices services;
    services.enabledFeatureIds = [guard] { return domainSettingsOf(guard).enabledFeatureIds; };
    services.episodesEnabled = [guard] { return domainSettingsOf(guard).episodesEnabled; };
    if (BackendClient *client = scope.config().client) {
        services.inventory = std::make_shared<InventoryRepository>(client);
        services.normalizer = std::make_shared<InventoryNormalizer>([guard]() -> QCoro::Task<std::optional<AiModel>> {
            if (!guard || guard->isDisposed()) co_return std::nullopt;
            auto pending = guard->models().smallFastModel();
            co_return co_await std::move(pending);
        });
    }
    SyncScope *sync = scope.sync();
    if (sync && sync->database() && sync->generic() && !scope.userId().isEmpty())
        services.episodes = std::make_shared<EpisodeRepository>(
            sync->database(), sync->generic(), [guard](QString table) -> QCoro::Task<void> {
                // Looked up on each call, since the scope or its controller may be gone by then;
                // in that case nothing is waited for.
                GlobalSyncController *controller = guard && guard->sync() ? guard->sync()->controller() : nullptr;
                if (!controller) co_return;
                auto ready = controller->ensureTableReady(table);
                co_await std::move(ready);
            });
    // The orchard's schedule is its care schedule.
    services.schedules = [guard](const QString &domainId) -> std::shared_ptr<ScheduleRepository> {
        if (!guard) return nullptr;
        if (domainId == QStringLiteral("orchard")) return guard->orchard() ? guard->orchard()->scheduleAdapter() : nullptr;
        return guard->genericSchedules();
    };
    services.photos = scope.photos();
    // The accumulator stays owned by the session scope, so callers must not delete it. The answer
    // is null once the signed-in scope is gone or disposed.
    services.sessionCost = [guard, conversationId]() -> SessionCostAccumulator * {
        if (!guard || guard->isDisposed()) return nullptr;
        return guard->sessionScope(conversationId)->costAccumulator.get();
    };
    return services;
}

}  // namespace

std::function<DomainToolsInput(SignedInScope &)> conversationDomainTools(DomainChangeCounters *counters) {
    return [counters = QPointer<DomainChangeCounters>(counters)](SignedInScope &scope) {
    QPointer<SignedInScope> guard(&scope);
    DomainToolsInput input;
    input.key = [guard] {
        const DomainSettings settings = domainSettingsOf(guard);
        QStringList features = settings.enabledFeatureIds;
        // Sorting keeps the key equal when the same features come in another order. Persona
        // "cooking" with "cooking_recipes" and "condiment_inventory" gives
        // "cooking|condiment_inventory,cooking_recipes|episodes", or the same text ending in the
        // bar when episodes are off.
        features.sort();
        return settings.personaId + QLatin1Char('|') + features.join(QLatin1Char(',')) + QLatin1Char('|') +
               (settings.episodesEnabled ? QStringLiteral("episodes") : QString());
    };
    input.build = [guard](const QString &conversationId, std::function<QString()> currentUserId) {
        std::vector<std::shared_ptr<AiTool>> tools;
        const DomainSettings settings = domainSettingsOf(guard);
        const QSet<QString> features(settings.enabledFeatureIds.begin(), settings.enabledFeatureIds.end());
        // A reader that throws counts as no user here, so the domains see an empty optional; the
        // capability tools' own reader turns that back into a StateError when the id is asked for.
        CurrentUserIdFn userOrNone = [currentUserId]() -> std::optional<QString> {
            try {
                return currentUserId();
            } catch (const std::exception &) {
                return std::nullopt;
            }
        };
        for (const DomainPtr &domain : domainsForPersona(settings.personaId)) {
            ToolList more = domain->allTools(userOrNone, features, conversationId);
            tools.insert(tools.end(), more.begin(), more.end());
        }
        return tools;
    };
    input.onToolSucceeded = [guard, counters](const QString &toolName, const Json &data) {
        if (counters) counters->onToolSucceeded(toolName);
        // Passes through JSON text to get from one JSON type to Qt's. Data that is not an object,
        // such as a list, reaches the domains as an empty map.
        const QVariantMap map = QJsonDocument::fromJson(QByteArray::fromStdString(data.dump())).object().toVariantMap();
        for (const DomainPtr &domain : domainsForPersona(domainSettingsOf(guard).personaId))
            if (domain->onToolSucceeded) domain->onToolSucceeded(toolName, map);
    };
    return input;
    };
}

void installCapabilityTools(std::function<SignedInScope *()> currentScope) {
    domainToolBuilders().capabilityTools = [currentScope](const QString &domainId, const QSet<CapabilityType> &types,
                                                          CurrentUserIdFn currentUserId, const QString &conversationId) {
        // Asked on every build, so the tools follow a change of user without installing the
        // builder again.
        SignedInScope *scope = currentScope ? currentScope() : nullptr;
        if (!scope || scope->isDisposed()) return ToolList{};
        CapabilityUserFn user = [currentUserId]() -> QString {
            const std::optional<QString> id = currentUserId ? currentUserId() : std::nullopt;
            if (!id || id->isEmpty()) throw StateError(QStringLiteral("No authenticated user — cannot execute AI tools."));
            return *id;
        };
        return CapabilityToolBuilders::build(domainId, capabilitySetOf(types), capabilityServicesOf(*scope, conversationId), user);
    };
}

}  // namespace tl
