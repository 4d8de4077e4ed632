#pragma once
// The connection test of a custom model's endpoint: the smallest real request ("Hi", one token,
// 15 s) and a plain-English verdict that says what to fix. Successful configurations are
// remembered for the life of the process, so an unchanged one is not sent again.
#include <QString>

#include <exception>
#include <optional>

#include <qcoro/qcorotask.h>

#include "models/ai_model.h"

namespace tl {

struct ModelValidationResult {
    bool valid = false;
    std::optional<QString> message;  // none when valid
    bool operator==(const ModelValidationResult &) const = default;
};

/// Never throws: every problem becomes an invalid result.
QCoro::Task<ModelValidationResult> validateModel(AiSubModel subModel);

/// Forgets the remembered successes (tests).
void resetModelValidationCacheForTesting();

}  // namespace tl
