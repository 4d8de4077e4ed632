#pragma once
// The model records a user can pick: a catalogue entry and the concrete endpoints behind it.
#include <QString>
#include <QStringList>

#include <map>
#include <optional>

#include "utils/json.h"

namespace tl {

/// The wire protocol a sub-model speaks.
enum class AiModelProtocol { openaiCompat, varavavav };
QString dbValue(AiModelProtocol protocol);
/// The protocol stored as `text`; any text that names none gives openaiCompat.
AiModelProtocol aiModelProtocolFromDbValue(const QString &text);

/// Whether a model has one endpoint for everything or separate chat and vision endpoints.
enum class CompositeMode { single, multi };
QString dbValue(CompositeMode mode);
/// Throws ArgumentError "Unknown CompositeMode dbValue: <text>" for an unknown text.
CompositeMode compositeModeFromDbValue(const QString &text);

enum class AiModelSource { builtin, custom };

/// One concrete endpoint: protocol, where, with which key, which provider model, at what prices.
struct AiSubModel {
    AiModelProtocol protocol = AiModelProtocol::openaiCompat;
    QString baseUrl;
    QString model;
    QString apiKey;  // empty when the record has none
    double inputPricePerMtok = 0;
    double outputPricePerMtok = 0;
    double cacheReadPricePerMtok = 0;
    double cacheWritePricePerMtok = 0;

    bool operator==(const AiSubModel &) const = default;

    /// Base URL, key and model name are all present.
    bool isUsable() const;
    /// The eight keys in declaration order; prices as real numbers.
    Json toJson() const;
    /// "protocol", "base_url" and "model" must be strings, "api_key" a string or absent, prices
    /// numbers or absent; anything else throws ArgumentError.
    static AiSubModel fromJson(const Json &map);
};

/// Tuning parameters of a built-in model; every member is optional.
struct ModelTuningParams {
    std::optional<double> temperature;
    std::optional<double> topP;
    std::optional<qint64> defaultMaxTokens;
    std::optional<bool> supportsStreaming;
    std::optional<double> frequencyPenalty;
    std::optional<double> presencePenalty;
    std::optional<qint64> seed;
    std::optional<QStringList> stop;

    bool operator==(const ModelTuningParams &) const = default;

    /// A key holding a value of the wrong kind throws ArgumentError; integers accept any number
    /// (truncated).
    static ModelTuningParams fromJson(const Json &map);
};

/// A model of the catalogue. Single mode: the role "chat"; multi mode: "chat_tools" and "vision".
struct AiModel {
    QString id;  // "builtin:<row id>" or "custom:<row id>"
    QString displayName;
    CompositeMode mode = CompositeMode::single;
    std::map<QString, AiSubModel> children;
    AiModelSource source = AiModelSource::custom;
    qint64 contextWindow = 128000;
    qint64 maxOutputTokens = 8192;
    std::optional<qint64> maxOutputTokensEscalated;
    std::optional<ModelTuningParams> params;

    bool operator==(const AiModel &) const = default;

    /// The sub-model for conversation; throws StateError when its role is missing.
    const AiSubModel &chat() const;
    /// The sub-model for images; throws StateError when its role is missing.
    const AiSubModel &vision() const;
    /// Every sub-model is usable.
    bool isUsable() const;

    static QString builtinId(const QString &rowId) { return QStringLiteral("builtin:") + rowId; }
    static QString customId(const QString &rowId) { return QStringLiteral("custom:") + rowId; }
};

}  // namespace tl
