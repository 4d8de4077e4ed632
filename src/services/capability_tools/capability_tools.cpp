/*
 * Assembles a domain's shared tools by joining the families whose capability is declared and whose
 * services exist. The order of the blocks is the order of the resulting list. The user-id getter
 * is handed on to the builders and not called here.
 */
#include "services/capability_tools/capability_tools.h"

namespace tl {

std::vector<AiToolPtr> CapabilityToolBuilders::build(const QString &domainId, const CapabilitySet &capabilities,
                                                     const CapabilityToolServices &services, CapabilityUserFn currentUserId) {
    std::vector<AiToolPtr> tools;
    auto append = [&tools](std::vector<AiToolPtr> more) { tools.insert(tools.end(), more.begin(), more.end()); };
    // Without a getter no feature counts as enabled, which drops episodes and schedules; the
    // episodes switch below has the opposite default.
    const QStringList features = services.enabledFeatureIds ? services.enabledFeatureIds() : QStringList();
    if (capabilities.inventory && services.inventory && services.normalizer)
        append(buildInventoryTools(services.inventory, services.normalizer, currentUserId, services.sessionCost));
    if (capabilities.photo && services.photos) append(buildPhotoTools(services.photos, currentUserId));
    const bool episodesOn = !services.episodesEnabled || services.episodesEnabled();
    if (capabilities.episodes && episodesOn && features.contains(QStringLiteral("general_episodes")) && services.episodes)
        append(buildEpisodeTools(services.episodes, currentUserId));
    if (capabilities.schedule && features.contains(QStringLiteral("schedules")) && services.schedules)
        if (std::shared_ptr<ScheduleRepository> schedules = services.schedules(domainId))
            append(buildScheduleTools(domainId, std::move(schedules)));
    return tools;
}

}  // namespace tl
