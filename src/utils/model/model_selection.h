#pragma once
// Which of the available models the pickers offer, the small fast model that background jobs
// use, and the model names that skill files ask for.
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"

namespace tl {

/// Every available model when `enabledIds` is empty, else those named there, in catalogue order.
std::vector<AiModel> enabledModels(const std::vector<AiModel> &available, const QStringList &enabledIds);

/// The part of a model id after its last ":" (the whole id when it has none).
QString modelIdTail(const QString &id);

/// Whether one of the model's sub-models has an empty or placeholder key. Built-in models are
/// never checked: their calls go through the model proxy, which holds the keys.
bool hasMissingApiKey(const AiModel &model);
/// Whether a custom model has an endpoint without any key here: keys stay on the device they
/// were entered on, so a model added or edited on another device has none until it is given one.
bool lacksDeviceKey(const AiModel &model);
/// The refusal for such a model: `who` names it ("模型" or "辅助模型"), with the page where the
/// key is entered.
QString deviceKeyMissingMessage(const QString &who, const AiModel &model);

/// The small fast model: none when nothing is available; else the model of `chosenId`, or of
/// the catalogue default when there is no choice. Fails with a StateError naming what is wrong
/// (no default, not available, key missing).
QCoro::Task<std::optional<AiModel>> resolveSmallFastModel(std::vector<AiModel> available, std::optional<QString> chosenId,
                                                          std::function<QCoro::Task<std::optional<QString>>()> defaultId);

/// A model name from a skill file as a catalogue model name, or none to keep the conversation's.
std::optional<QString> resolveSkillModelOverride(const std::optional<QString> &name);

/// Where the small fast model choice is kept: the user settings document.
class SmallFastModelSettings {
public:
    virtual ~SmallFastModelSettings() = default;
    /// The stored choice (none when unset or not loaded).
    virtual std::optional<QString> smallFastModelId() const = 0;
    /// Sets the choice; false when the settings are not loaded yet.
    virtual bool setSmallFastModelId(const QString &id) = 0;
    /// Waits until the settings hold a value or an error; false when `limit` passed first.
    virtual QCoro::Task<bool> waitUntilLoaded(std::chrono::milliseconds limit) = 0;
    /// Saves a scheduled change now; fails when the save fails.
    virtual QCoro::Task<void> flush() = 0;
};

/// Shows a choice at once (optimistically) and keeps the settings as the one place it is stored.
class SmallFastModelController {
public:
    explicit SmallFastModelController(SmallFastModelSettings *settings) : _settings(settings) {}

    /// The optimistic id while a selection is being saved, else the settings' choice.
    std::optional<QString> smallFastModelId() const;
    /// Fails (and shows the previous choice again) when the settings cannot take it.
    QCoro::Task<void> select(AiModel model);

    std::chrono::milliseconds settingsWaitLimit{10000};

private:
    SmallFastModelSettings *_settings;
    std::optional<QString> _optimisticId;
};

}  // namespace tl
