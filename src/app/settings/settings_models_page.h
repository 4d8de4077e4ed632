#pragma once
// The view model of the models page: the catalogue (built-in models, then custom ones) with
// each model's enabled and locked state, the switch rules (the platform's default auxiliary
// model stays on, at least one model stays enabled), deleting custom models and choosing the
// auxiliary model.
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <optional>
#include <vector>

#include "app/components/row_list_model.h"
#include "app/settings/settings_context.h"
#include "models/ai_model.h"

namespace tl {

class CustomModelEditorModel;
class DataSyncEngine;

/// The result of switching a model on or off: the list to store, or the refusal's text.
struct ModelToggleOutcome {
    std::optional<QStringList> enabledIds;
    QString refusal;
    bool operator==(const ModelToggleOutcome &) const = default;
};

/// The one writer of the enabled-model list. An empty `enabledIds` means every model is
/// enabled; the count that keeps the last model on is taken before the default auxiliary
/// model is put back.
ModelToggleOutcome toggleEnabledModel(const QStringList &catalogueIds, const QStringList &enabledIds,
                                      const std::optional<QString> &defaultAuxiliaryId, const QString &modelId, bool value);

/// "协议：<protocol> · 模型：<provider model name>" of a custom model's chat endpoint.
QString customModelSubtitle(const AiModel &model);
QString protocolLabel(AiModelProtocol protocol);

class SettingsModelsPageModel : public tl::SettingsBoundModel {
    Q_OBJECT
    QML_ELEMENT
    /// "loading", "error" or "loaded".
    Q_PROPERTY(QString catalogueState READ catalogueState NOTIFY changed)
    Q_PROPERTY(QString catalogueError READ catalogueError NOTIFY changed)
    /// Each entry: id, name, custom, enabled, locked, subtitle.
    Q_PROPERTY(tl::RowListModelBase *builtinModels READ builtinModelsRows CONSTANT)
    Q_PROPERTY(tl::RowListModelBase *customModels READ customModelsRows CONSTANT)
    /// The auxiliary model select: options {value, label} in catalogue order, and the value shown.
    Q_PROPERTY(QVariantList auxiliaryOptions READ auxiliaryOptions NOTIFY changed)
    Q_PROPERTY(QString auxiliaryModelId READ auxiliaryModelId NOTIFY changed)
    Q_PROPERTY(QString helpText READ helpText CONSTANT)
public:
    explicit SettingsModelsPageModel(QObject *parent = nullptr);
    explicit SettingsModelsPageModel(SettingsContext *context, QObject *parent = nullptr);
    /// The rows of `builtinModels()`, kept in step with it for the view.
    MapListModel *builtinModelsRows() const { return _builtinModelsRows; }
    /// The rows of `customModels()`, kept in step with it for the view.
    MapListModel *customModelsRows() const { return _customModelsRows; }
    ~SettingsModelsPageModel() override;

    QString catalogueState() const { return _state; }
    QString catalogueError() const { return _error; }
    QVariantList builtinModels() const;
    QVariantList customModels() const;
    QVariantList auxiliaryOptions() const;
    QString auxiliaryModelId() const;
    static QString helpText();

    const std::vector<AiModel> &catalogue() const { return _catalogue; }
    bool isEnabled(const AiModel &model) const;
    bool isLocked(const AiModel &model) const;

    /// Forgets the cached catalogue and loads it again.
    Q_INVOKABLE void reload();
    Q_INVOKABLE void toggle(const QString &modelId, bool value);
    /// Deletes a custom model (after the confirmation), then reloads the catalogue.
    Q_INVOKABLE void deleteCustomModel(const QString &modelId);
    Q_INVOKABLE void selectAuxiliaryModel(const QString &modelId);
    /// Fills an editor with the custom model `modelId` (empty: a new model).
    Q_INVOKABLE void prepareEditor(tl::CustomModelEditorModel *editor, const QString &modelId) const;

Q_SIGNALS:
    void changed();
    /// A catalogue load ended (tests wait for it).
    void loadFinished();
    /// A delete or an auxiliary-model choice ended.
    void actionFinished();

private:
    void bind() override;
    void showRows();
    MapListModel *_builtinModelsRows;
    MapListModel *_customModelsRows;
    void load(bool refresh);
    /// Follows the user's custom-model rows while the page is open: another device's change
    /// loads the catalogue again.
    void watchCustomModels();
    void unwatchCustomModels();
    QVariantMap tileFor(const AiModel &model) const;
    /// Stores the model the auxiliary select falls back to, when nothing is chosen or resolved.
    void storeShownAuxiliaryModel();

    QString _state = QStringLiteral("loading");
    QString _error;
    std::vector<AiModel> _catalogue;
    std::optional<QString> _defaultAuxiliaryId;
    std::optional<QString> _resolvedAuxiliaryId;
    int _loadSerial = 0;
    QPointer<DataSyncEngine> _engine;
    QString _watchKey;
};

}  // namespace tl
