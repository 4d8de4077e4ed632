#pragma once
// The feature and domain registries, the personas' domains, and what the user's settings make
// of them: the enabled features, the domains of the enabled personas, the active persona
// globally and per conversation, and two change counters of the domains' data.
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tl::orchard {
class OrchardViews;
}

namespace tl {

/// Answers the signed-in user's orchard, none while signed out.
using OrchardViewsReader = std::function<orchard::OrchardViews *()>;

enum class CapabilityType { inventory, schedule, episodes, photo };
QString capabilityTypeText(CapabilityType type);

class AiTool;
using CurrentUserIdFn = std::function<std::optional<QString>()>;
using ToolList = std::vector<std::shared_ptr<AiTool>>;

/// The tool builders of the domain subsystems; each is empty until its subsystem installs it.
struct DomainToolBuilders {
    std::function<ToolList(CurrentUserIdFn, const QString &conversationId)> orchardDomainTools;
    std::function<ToolList(CurrentUserIdFn)> cookingDomainTools;
    std::function<ToolList(CurrentUserIdFn, const QString &conversationId)> plantLibraryFeatureTools;
    std::function<ToolList(CurrentUserIdFn)> plantCareFeatureTools;
    std::function<ToolList(CurrentUserIdFn)> pestControlFeatureTools;
    std::function<ToolList(const QString &domainId, const QSet<CapabilityType> &, CurrentUserIdFn, const QString &conversationId)>
        capabilityTools;
};
DomainToolBuilders &domainToolBuilders();

struct Feature {
    QString id;
    QString title;
    QString icon;  // icon name of the interface's icon set
    QString initialRoute;
    bool defaultEnabled = false;
    /// One-line live summary; empty shows none.
    std::function<QString()> briefSummary;
    std::function<bool()> showRedDot;
    std::function<ToolList(CurrentUserIdFn, const QString &conversationId)> featureTools;
};
using FeaturePtr = std::shared_ptr<const Feature>;

struct Domain {
    QString id;
    QString name;
    QStringList featureIds;
    QSet<CapabilityType> capabilities;
    std::function<void(const QString &toolName, const QVariantMap &data)> onToolSucceeded;  // the result's data
    /// Own tools, then the enabled features' tools in feature order, then capability tools.
    ToolList allTools(CurrentUserIdFn currentUserId, const QSet<QString> &enabledFeatureIds, const QString &conversationId) const;
    /// The orchard's "植物" action exists only while the plant library is enabled.
    QStringList plusActionLabels(const QSet<QString> &enabledFeatureIds) const;
};
using DomainPtr = std::shared_ptr<const Domain>;

struct PersonaInfo {
    QString id;
    QStringList domainIds;
    bool alwaysEnabled = false;
};

/// An insertion-ordered map; registering an existing id replaces it in its first position.
template <typename T>
class OrderedRegistry {
public:
    void add(const QString &id, std::shared_ptr<const T> item) {
        for (auto &entry : _items)
            if (entry.first == id) {
                entry.second = std::move(item);
                return;
            }
        _items.emplace_back(id, std::move(item));
    }
    std::shared_ptr<const T> get(const QString &id) const {
        for (const auto &entry : _items)
            if (entry.first == id) return entry.second;
        return nullptr;
    }
    std::vector<std::shared_ptr<const T>> all() const {
        std::vector<std::shared_ptr<const T>> out;
        for (const auto &entry : _items) out.push_back(entry.second);
        return out;
    }
    void clear() { _items.clear(); }

private:
    std::vector<std::pair<QString, std::shared_ptr<const T>>> _items;
};

class FeatureRegistry {
public:
    static void registerFeature(FeaturePtr feature);
    static FeaturePtr get(const QString &id);
    static std::vector<FeaturePtr> all();
};

class DomainRegistry {
public:
    static void registerDomain(DomainPtr domain);
    static DomainPtr get(const QString &id);
    static std::vector<DomainPtr> all();
};

/// The personas in registration order, as the domain providers see them.
class AppPersonaList {
public:
    static void registerPersona(PersonaInfo persona);
    static std::optional<PersonaInfo> get(const QString &id);
    static std::vector<PersonaInfo> all();
};

/// What the sidebar's cards of the note, cooking and orchard pages and of the work environment
/// say: their page contexts and the composition's work environment answer (the orchard's also
/// serves its tools).
struct DomainPageSummaries {
    OrchardViewsReader orchardViews;
    std::function<QString()> generalEpisodes;
    std::function<QString()> recipes;
    std::function<QString()> appliances;
    std::function<QString()> condiments;
    std::function<bool()> condimentRedDot;
    /// None: nothing is deployed.
    std::function<QString()> workEnvironment;
};

class AppRegistrar {
public:
    /// Personas, then the four domains, then the ten features, once per process.
    static void bootstrap(DomainPageSummaries summaries = {});
    static void resetForTesting();
};

std::vector<FeaturePtr> enabledFeatures(const QStringList &enabledFeatureIds);
std::vector<DomainPtr> enabledPersonaDomains(const QStringList &enabledPersonaIds);
QString activePersonaId(const std::optional<QString> &settingsActive, const QStringList &enabledPersonaIds);
std::vector<DomainPtr> domainsForPersona(const QString &personaId);

/// Says that a feature's summary or red dot may read differently now. The composition owns one
/// (the sidebar's rows outlive any one sign-in) and hands it to the pages whose data the
/// summaries read and to the features' rows that show them.
class FeatureSummariesNotifier : public QObject {
    Q_OBJECT
public:
    void notify() { Q_EMIT changed(); }

Q_SIGNALS:
    void changed();
};

/// The two data change counters, raised by the agent service after certain tool calls.
class DomainChangeCounters : public QObject {
    Q_OBJECT
public:
    int inventory() const { return _inventory; }
    int recipe() const { return _recipe; }
    void onToolSucceeded(const QString &toolName);

Q_SIGNALS:
    void inventoryChanged();
    void recipeChanged();

private:
    int _inventory = 0;
    int _recipe = 0;
};

}  // namespace tl
