#pragma once
// The view model of the custom model dialog: a display name, an endpoint layout and one or two
// endpoints (protocol, base URL, API key, provider model name); required-field errors after the
// first save attempt; a connection test; saving through the custom-model repository. The API
// key is kept only here and in secure storage, never shown back in clear text by the view.
#include <QObject>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include <optional>

#include "models/ai_model.h"

#include "app/settings/settings_context.h"

namespace tl {

/// The inputs of one endpoint.
struct SubEndpointFields {
    AiModelProtocol protocol = AiModelProtocol::openaiCompat;
    QString baseUrl;
    QString key;
    QString model;
    bool operator==(const SubEndpointFields &) const = default;

    /// Base URL, key and model each hold something other than blanks.
    bool filled() const;
    /// The trimmed inputs with the protocol and zero prices.
    AiSubModel toSub() const;
    static SubEndpointFields from(const AiSubModel &sub);
};

class CustomModelEditorModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool editing READ editing NOTIFY changed)
    Q_PROPERTY(QString title READ title NOTIFY changed)
    /// "single" or "multi".
    Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY changed)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY changed)
    /// protocol ("openai_compat" / "varavavav"), baseUrl, key, model.
    Q_PROPERTY(QVariantMap chat READ chat NOTIFY changed)
    Q_PROPERTY(QVariantMap vision READ vision NOTIFY changed)
    Q_PROPERTY(bool showsVision READ showsVision NOTIFY changed)
    /// "必填" under each blank required input once errors are shown: keys "name", "chat.baseUrl",
    /// "chat.key", "chat.model", "vision.baseUrl", …
    Q_PROPERTY(QVariantMap errors READ errors NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)
    Q_PROPERTY(bool showErrors READ showErrors NOTIFY changed)
    Q_PROPERTY(QString saveError READ saveError NOTIFY changed)
    Q_PROPERTY(bool testing READ testing NOTIFY changed)
    Q_PROPERTY(bool testOk READ testOk NOTIFY changed)
    Q_PROPERTY(QString testMessage READ testMessage NOTIFY changed)
public:
    explicit CustomModelEditorModel(QObject *parent = nullptr);
    explicit CustomModelEditorModel(SettingsContext *context, QObject *parent = nullptr);

    void startAdding();
    void startEditing(const AiModel &model);

    bool editing() const { return _editingId.has_value(); }
    QString title() const { return editing() ? QStringLiteral("编辑自定义模型") : QStringLiteral("添加自定义模型"); }
    QString mode() const { return dbValue(_mode); }
    void setMode(const QString &mode);
    QString name() const { return _name; }
    void setName(const QString &name);
    QVariantMap chat() const { return fieldsMap(_chat); }
    /// Blank fields while there is no vision endpoint: its block is built (hidden) all the same
    /// and binds every key.
    QVariantMap vision() const { return fieldsMap(_vision.value_or(SubEndpointFields{})); }
    bool showsVision() const { return _mode == CompositeMode::multi && _vision.has_value(); }
    QVariantMap errors() const;
    bool saving() const { return _saving; }
    bool showErrors() const { return _showErrors; }
    QString saveError() const { return _saveError.value_or(QString()); }
    bool testing() const { return _testing; }
    bool testOk() const { return _testOk; }
    QString testMessage() const { return _testMessage.value_or(QString()); }
    const SubEndpointFields &chatFields() const { return _chat; }
    const std::optional<SubEndpointFields> &visionFields() const { return _vision; }

    /// Sets one input: endpoint "chat" or "vision"; field "protocol", "baseUrl", "key", "model".
    Q_INVOKABLE void setField(const QString &endpoint, const QString &field, const QString &value);
    Q_INVOKABLE void save();
    Q_INVOKABLE void testConnection();
    /// The dialog went away (closed or dismissed): nothing more is reported to it.
    Q_INVOKABLE void dialogClosed();

Q_SIGNALS:
    void changed();
    /// Close the dialog with this result (true after a successful save).
    void closeRequested(bool result);
    void testFinished();
    void saveFinished();

private:
    static QVariantMap fieldsMap(const SubEndpointFields &f);

    std::optional<QString> _editingId;  // the row id of the model being edited
    CompositeMode _mode = CompositeMode::single;
    QString _name;
    SubEndpointFields _chat;
    std::optional<SubEndpointFields> _vision;
    bool _saving = false;
    bool _showErrors = false;
    std::optional<QString> _saveError;
    bool _testing = false;
    bool _testOk = false;
    std::optional<QString> _testMessage;
    bool _open = true;
};

}  // namespace tl
