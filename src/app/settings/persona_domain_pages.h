#pragma once
// The view models of the personas page (which personas the user can choose from) and the
// domains page (which features of each domain are on). Both write the user settings.
#include <QObject>
#include <QVariantList>

#include <optional>
#include <QtQml/qqmlregistration.h>

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"

namespace tl {

struct UserSettings;

/// The settings after switching a persona; none when the last enabled persona would go.
std::optional<UserSettings> withPersonaSwitched(const UserSettings &settings, const QString &personaId, bool on);
/// The settings after switching a feature (a default-on feature switched off is remembered as
/// disabled, so that loading the settings does not switch it on again).
UserSettings withFeatureSwitched(const UserSettings &settings, const QString &featureId, bool on, bool defaultEnabled);

class PersonaSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// [{ id, name, icon, enabled, locked }] in registration order.
    Q_PROPERTY(tl::RowListModelBase *personas READ personasRows CONSTANT)
public:
    explicit PersonaSettingsPageModel(QObject *parent = nullptr);
    explicit PersonaSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `personas()`, kept in step with it for the view.
    MapListModel *personasRows() const { return _personasRows; }
    QVariantList personas() const;
    Q_INVOKABLE void setEnabled(const QString &personaId, bool on);

Q_SIGNALS:
    void changed();

private:
    void bind() override;
    void showRows();
    MapListModel *_personasRows;
};

class DomainSettingsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// [{ name, features: [{ id, title, icon, enabled }] }]; domains without a registered
    /// feature are left out.
    Q_PROPERTY(tl::RowListModelBase *domains READ domainsRows CONSTANT)
public:
    explicit DomainSettingsPageModel(QObject *parent = nullptr);
    explicit DomainSettingsPageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `domains()`, kept in step with it for the view.
    MapListModel *domainsRows() const { return _domainsRows; }
    QVariantList domains() const;
    Q_INVOKABLE void setEnabled(const QString &featureId, bool on);

Q_SIGNALS:
    void changed();

private:
    void bind() override;
    void showRows();
    MapListModel *_domainsRows;
};

}  // namespace tl
