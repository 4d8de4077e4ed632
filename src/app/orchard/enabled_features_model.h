#pragma once
// The rows of the sidebar's features tab: the registered features the user enabled, in
// registration order, each with its title, icon, route, one-line summary and red dot, computed
// again whenever the settings or the domains' data behind the summaries change.
#include <QObject>
#include <QVariantList>

#include <memory>

#include "app/components/row_list_model.h"

namespace tl {

class FeatureSummariesNotifier;
class UserSettingsSource;

class EnabledFeaturesModel : public QObject {
    Q_OBJECT
    /// {id, title, icon, route, summary, redDot}, changed in place as the summaries move.
    Q_PROPERTY(tl::RowListModelBase *features READ features CONSTANT)
    /// The labels of the agent chat's plus actions that the enabled personas' domains add, in
    /// domain order ("植物" while the plant library is on).
    Q_PROPERTY(QStringList chatPlusActions READ chatPlusActions NOTIFY changed)
public:
    /// Computed again when `settings` or `summaries` change (either may be none).
    EnabledFeaturesModel(UserSettingsSource *settings, FeatureSummariesNotifier *summaries, QObject *parent = nullptr);
    MapListModel *features() const { return _features.get(); }
    QStringList chatPlusActions() const { return _chatPlusActions; }

Q_SIGNALS:
    void changed();

private:
    void recompute();
    UserSettingsSource *_settings;
    std::unique_ptr<MapListModel> _features;
    QStringList _chatPlusActions;
};

}  // namespace tl
