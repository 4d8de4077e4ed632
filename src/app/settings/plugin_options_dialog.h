#pragma once
// The view model of the plugin options dialog: one field per option a plugin (or one of its MCP
// server channels) declares, filled from the stored values or the declared defaults, the
// entered values collected and validated, and stored through the plugin system's option
// storage (sensitive values in secure storage, the rest in the user settings). Also which
// dialogs a freshly installed plugin still needs.
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "plugin_system/plugin_user_config.h"

#include "app/settings/settings_context.h"

namespace tl {

struct PluginPageAccess;

/// One dialog to open: the options of the plugin itself (no server) or of one channel.
struct PluginOptionsRequest {
    QString pluginId;
    QString pluginName;
    std::optional<QString> serverName;
    /// The options the dialog shows.
    PluginUserConfigMap userConfig;
    /// Every option of the plugin when the dialog shows only some of them: the values of the
    /// others are kept when it saves.
    PluginUserConfigMap allOptions;

    QVariantMap toVariant() const;
};

/// The dialogs a just-installed plugin needs, in order: its options that fail validation, then
/// each MCP channel whose stored values fail. Nothing when the plugin or its manifest cannot
/// be read.
QList<PluginOptionsRequest> unconfiguredPluginPrompts(const PluginPageAccess &access, const QString &pluginId);

/// The field text of a stored value: list items joined by ", ", other values in text form.
QString pluginOptionFieldText(const Json &value);

class PluginOptionsDialogModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString title READ title NOTIFY changed)
    /// Each: key, type, title, description, required, multiple, sensitive, text, checked.
    Q_PROPERTY(QVariantList fields READ fields NOTIFY changed)
    Q_PROPERTY(QStringList errors READ errors NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
public:
    explicit PluginOptionsDialogModel(QObject *parent = nullptr);
    explicit PluginOptionsDialogModel(SettingsContext *context, QObject *parent = nullptr);

    void setup(PluginOptionsRequest request);
    /// From a request's variant form (what the pages hand to QML).
    Q_INVOKABLE void setupFromRequest(const QVariantMap &request);

    QString title() const;
    QVariantList fields() const;
    QStringList errors() const { return _errors; }
    bool saving() const { return _saving; }

    Q_INVOKABLE void setText(const QString &key, const QString &text);
    Q_INVOKABLE void setChecked(const QString &key, bool value);
    /// The values as entered, option by option (a JSON object).
    Json collect() const;
    /// Validates and stores; `saveFinished(true)` once stored, false when invalid or failed.
    Q_INVOKABLE void save();

Q_SIGNALS:
    void changed();
    void saveFinished(bool saved);

private:
    PluginOptionsRequest _request;
    QMap<QString, QString> _texts;
    QMap<QString, bool> _bools;
    QStringList _errors;
    bool _saving = false;
};

}  // namespace tl
