/*
 * Turns loosely typed settings into an EffortValue, and an EffortValue into request parameters.
 * The Json overload of parseEffortValue handles null and numbers itself and hands the rest to the
 * text overload, which tries the level names before the digits. The two mapping functions read the
 * same value independently, and both give none for low.
 */
#include "utils/effort.h"

#include <cmath>

namespace tl {
namespace {

// Optional sign and decimal digits only; no blanks.
std::optional<qint64> strictInteger(const QString &t) {
    if (t.isEmpty()) return std::nullopt;
    qsizetype i = (t[0] == u'+' || t[0] == u'-') ? 1 : 0;
    if (i == t.size()) return std::nullopt;
    for (qsizetype k = i; k < t.size(); ++k)
        if (t[k] < u'0' || t[k] > u'9') return std::nullopt;
    // Text made only of digits can still exceed 64 bits: 9223372036854775808 is one too many and
    // gives none.
    bool ok = false;
    const qint64 n = t.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return n;
}

}  // namespace

std::optional<EffortValue> parseEffortValue(const QString &value) {
    if (value.isEmpty()) return std::nullopt;
    const QString t = value.toLower();
    if (t == QLatin1String("low")) return EffortLevelValue{EffortLevel::low};
    if (t == QLatin1String("medium")) return EffortLevelValue{EffortLevel::medium};
    if (t == QLatin1String("high")) return EffortLevelValue{EffortLevel::high};
    if (t == QLatin1String("max")) return EffortLevelValue{EffortLevel::max};
    if (auto n = strictInteger(t)) return EffortNumericValue{*n};
    return std::nullopt;
}

std::optional<EffortValue> parseEffortValue(const Json &value) {
    if (value.is_null()) return std::nullopt;
    if (value.is_number_integer()) return EffortNumericValue{value.get<qint64>()};
    if (value.is_number()) {
        const double d = value.get<double>();
        // 2.0 passes as 2, while 2.5 differs from its truncation and gives none.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        return EffortNumericValue{qint64(d)};
    }
    if (value.is_string()) return parseEffortValue(fromStd(value.get<std::string>()));
    // Booleans, arrays and objects end here; their text is neither a level name nor an integer, so
    // the result is none.
    return parseEffortValue(fromStd(value.dump()));
}

std::optional<QString> effortReasoningLevel(const std::optional<EffortValue> &effort) {
    if (!effort) return std::nullopt;
    if (const auto *level = std::get_if<EffortLevelValue>(&*effort)) {
        switch (level->level) {
        case EffortLevel::low: return std::nullopt;
        case EffortLevel::medium: return QStringLiteral("medium");
        case EffortLevel::high:
        case EffortLevel::max: return QStringLiteral("high");
        }
    }
    // A token count has no named level, so it gives none here.
    return std::nullopt;
}

std::optional<qint64> effortThinkingBudget(const std::optional<EffortValue> &effort) {
    if (!effort) return std::nullopt;
    // An explicit token count is passed through unchanged; only the named levels use the table
    // below.
    if (const auto *n = std::get_if<EffortNumericValue>(&*effort)) return n->tokens;
    switch (std::get<EffortLevelValue>(*effort).level) {
    case EffortLevel::low: return std::nullopt;
    case EffortLevel::medium: return 4096;
    case EffortLevel::high: return 16000;
    case EffortLevel::max: return 32000;
    }
    return std::nullopt;
}

}  // namespace tl
