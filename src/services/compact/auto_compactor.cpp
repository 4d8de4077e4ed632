/*
 * Computes the token count at which a conversation is compacted, from the environment or the
 * model's limits.
 */
#include "services/compact/auto_compactor.h"

#include <QtGlobal>

#include <algorithm>

#include "models/ai_model.h"

namespace tl {

AutoCompactor::AutoCompactor(TokenEstimator estimator) : _estimator(estimator) {}

qint64 AutoCompactor::autoCompactThreshold(const AiModel &model) const {
    const QString configured = qEnvironmentVariable(kThresholdEnvVar).trimmed();
    if (!configured.isEmpty()) {
        bool ok = false;
        const qint64 value = configured.toLongLong(&ok);
        if (ok && value > 0) return value;
    }
    // A window of 200000 with 32000 output tokens gives 200000 - 20000 - 13000 = 167000.
    return model.contextWindow - std::min(model.maxOutputTokens, kMaxOutputReserve) - kBufferTokens;
}

}  // namespace tl
