#pragma once
// The view model of the general app settings page: what the window's close button does, and
// the image cache's limit, disk usage and emptying. Both settings stay on this device.
#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include "app/settings/settings_context.h"

namespace tl {

/// The offered cache limit shown for a stored one: the nearest, the smaller on a tie.
int pickClosestCacheLimit(int limit);
/// A byte count with its unit ("0 B", "1.5 KB", "293 MB"; GB is the largest unit).
QString formatByteCount(qint64 bytes);

class AppGeneralSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QVariantList closeBehaviorOptions READ closeBehaviorOptions CONSTANT)
    Q_PROPERTY(QString closeBehavior READ closeBehavior NOTIFY closeBehaviorChanged)
    Q_PROPERTY(QVariantList cacheLimitOptions READ cacheLimitOptions CONSTANT)
    /// The offered value the limit select shows.
    Q_PROPERTY(int cacheLimitChoice READ cacheLimitChoice NOTIFY cacheChanged)
    Q_PROPERTY(QString cacheEstimate READ cacheEstimate NOTIFY cacheChanged)
    /// "loading" while first computed, "failed" when computing threw, else "ready".
    Q_PROPERTY(QString usageState READ usageState NOTIFY cacheChanged)
    Q_PROPERTY(QString usageText READ usageText NOTIFY cacheChanged)
public:
    static constexpr qint64 kPhotoBytes = 307200;

    explicit AppGeneralSettingsPageModel(QObject *parent = nullptr);
    explicit AppGeneralSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);

    static QVariantList closeBehaviorOptions();
    QString closeBehavior() const;
    Q_INVOKABLE void setCloseBehavior(const QString &name);

    static QVariantList cacheLimitOptions();
    int cacheLimit() const;
    int cacheLimitChoice() const { return pickClosestCacheLimit(cacheLimit()); }
    QString cacheEstimate() const;
    /// Stores the limit (not awaited) and measures the usage again.
    Q_INVOKABLE void setCacheLimit(int limit);

    QString usageState() const { return _usageState; }
    QString usageText() const;
    Q_INVOKABLE void refreshUsage();
    /// Empties the cache (after the page's confirmation); a toast tells the outcome.
    Q_INVOKABLE void clearCache();

Q_SIGNALS:
    void closeBehaviorChanged();
    void cacheChanged();
    void cleared(bool ok);

private:
    void bind() override;
    QString _usageState = QStringLiteral("loading");
    qint64 _usage = 0;
};

}  // namespace tl
