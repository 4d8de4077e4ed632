#pragma once
// The shared "g_" tools every domain offers for the capabilities it declares: the inventory,
// photos, daily notes (episodes) and schedules, under the same names in every domain. A tool
// holds only its collaborators; the registry builds new ones whenever it is built again.
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

#include "tool.h"

namespace tl {

class EpisodeRepository;
class InventoryNormalizer;
class InventoryRepository;
class PhotoRepository;
class ScheduleRepository;
class SessionCostAccumulator;

/// The shared capabilities a domain declares.
struct CapabilitySet {
    bool inventory = false;
    bool schedule = false;
    bool episodes = false;
    bool photo = false;
};

/// What the tools work with; a missing store leaves its family out.
struct CapabilityToolServices {
    std::function<QStringList()> enabledFeatureIds;
    /// The user's episodes switch (absent counts as on).
    std::function<bool()> episodesEnabled;
    std::shared_ptr<InventoryRepository> inventory;
    std::shared_ptr<InventoryNormalizer> normalizer;
    /// None while the local database is closed or nobody is signed in.
    std::shared_ptr<EpisodeRepository> episodes;
    /// The schedule repository that serves a domain (none: no schedule tools for it).
    std::function<std::shared_ptr<ScheduleRepository>(const QString &domainId)> schedules;
    std::shared_ptr<PhotoRepository> photos;
    /// The conversation's usage, charged with the inventory normaliser's model call.
    std::function<SessionCostAccumulator *()> sessionCost;
};

/// The registry's user-id getter: throws StateError "No authenticated user — cannot execute AI
/// tools." when nobody is signed in.
using CapabilityUserFn = std::function<QString()>;

class CapabilityToolBuilders {
public:
    /// Inventory, then photo, then episode (only while episodes are on and "general_episodes" is
    /// enabled), then schedule tools (only while "schedules" is enabled), each family for its
    /// capability.
    static std::vector<AiToolPtr> build(const QString &domainId, const CapabilitySet &capabilities,
                                        const CapabilityToolServices &services, CapabilityUserFn currentUserId);
};

/// The families on their own (in the order the builder appends them).
std::vector<AiToolPtr> buildInventoryTools(std::shared_ptr<InventoryRepository> repository,
                                           std::shared_ptr<InventoryNormalizer> normalizer, CapabilityUserFn currentUserId,
                                           std::function<SessionCostAccumulator *()> sessionCost);
std::vector<AiToolPtr> buildPhotoTools(std::shared_ptr<PhotoRepository> photos, CapabilityUserFn currentUserId);
std::vector<AiToolPtr> buildEpisodeTools(std::shared_ptr<EpisodeRepository> episodes, CapabilityUserFn currentUserId);
std::vector<AiToolPtr> buildScheduleTools(const QString &domainId, std::shared_ptr<ScheduleRepository> schedules);

}  // namespace tl
