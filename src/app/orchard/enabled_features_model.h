#pragma once
// The rows of the sidebar's features tab: the registered features the user enabled, in
// registration order, each with its title, icon, route, one-line summary and red dot, computed
// again whenever the settings or the domains' data behind the summaries change.
#include <QObject>
#include <QVariantList>

namespace tl {

class UserSettingsSource;

class EnabledFeaturesModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList features READ features NOTIFY changed)
    /// The labels of the agent chat's plus actions that the enabled personas' domains add, in
    /// domain order ("植物" while the plant library is on).
    Q_PROPERTY(QStringList chatPlusActions READ chatPlusActions NOTIFY changed)
public:
    explicit EnabledFeaturesModel(UserSettingsSource *settings, QObject *parent = nullptr);
    QVariantList features() const { return _features; }
    QStringList chatPlusActions() const { return _chatPlusActions; }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    UserSettingsSource *_settings;
    QVariantList _features;
    QStringList _chatPlusActions;
};

}  // namespace tl
