#pragma once
// The custom model that the chat tests select: its chat sub-model speaks to the scripted model
// server at `baseUrl`.
#include <QString>

#include "models/ai_model.h"

namespace tl::test {

inline AiModel scriptedCustomModel(const QString &baseUrl) {
    AiModel model;
    model.id = "custom:a";
    model.displayName = "a";
    model.source = AiModelSource::custom;
    AiSubModel chat;
    chat.protocol = AiModelProtocol::varavavav;
    chat.baseUrl = baseUrl;
    chat.model = "provider-a";
    chat.apiKey = "sk-a";
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

/// The auxiliary model the orchard's generators are given: only its chat sub-model, at `baseUrl`.
inline AiModel scriptedAuxiliaryModel(const QString &baseUrl) {
    AiModel model;
    model.id = QStringLiteral("custom:aux");
    AiSubModel chat;
    chat.baseUrl = baseUrl;
    chat.model = QStringLiteral("aux-model");
    chat.apiKey = QStringLiteral("k");
    model.children[QStringLiteral("chat")] = chat;
    return model;
}

}  // namespace tl::test
