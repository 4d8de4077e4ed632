/*
 * Keeps the feature flags of the process in one shared state and answers lookups from it without
 * waiting. A load first reads the saved copy from the preferences, then awaits the fetcher,
 * filters the rows by platform and rollout, and replaces the remote values only when the whole
 * list was good. Lookups go through overrides, remote values and the saved copy in that order, and
 * the typed getters add a fallback for each flag. The fetcher has to be installed before a load
 * can bring in remote values; without it the load logs a failure and the saved copy serves.
 */
#include "feature_flags.h"

#include <cmath>

#include "utils/host_platform.h"
#include "utils/log.h"
#include "utils/preferences.h"

namespace tl {
namespace {
const QString kCacheKey = QStringLiteral("tl_feature_flags_cache");

struct FlagState {
    Json evaluated = Json::object();
    Json diskCache = Json::object();
    Json overrides = Json::object();
    // Empty while no user is known; percentage rollouts are then not applied.
    std::optional<QString> userId;
    FeatureFlagFetcher fetcher;
};
FlagState &flagState() {
    // Built on first use, so callers in other static initialisers do not depend on initialisation
    // order. References to it stay valid across a co_await.
    static FlagState s;
    return s;
}

// Objects and lists compare equal only when they are the same instance, which a fresh load
// never is: any such value counts as a change.
bool mapEquals(const Json &a, const Json &b) {
    // With equal sizes, finding every key of a in b is enough; b cannot hold an extra one.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end()) return false;
        if (it->is_structured() || other->is_structured()) return false;
        if (*it != *other) return false;
    }
    return true;
}

// Zero, negative numbers, infinities and non-numbers such as true or "5" are all refused.
bool finitePositive(const Json &v) { return v.is_number() && std::isfinite(v.get<double>()) && v.get<double>() > 0; }
}  // namespace

void setFeatureFlagFetcher(FeatureFlagFetcher fetcher) { flagState().fetcher = std::move(fetcher); }
void setFeatureFlagOverrides(const Json &overrides) { flagState().overrides = overrides.is_object() ? overrides : Json::object(); }

void resetFeatureFlagsForTesting() {
    auto &s = flagState();
    s.evaluated = Json::object();
    s.diskCache = Json::object();
    s.overrides = Json::object();
    s.userId.reset();
    s.fetcher = nullptr;
}

int featureFlagHashPercentage(const QString &userId, const QString &key) {
    const QString text = userId + u':' + key;
    quint32 h = 0;
    // The mask keeps the low 31 bits, which the 32-bit wrap-around of the multiplication does not
    // disturb. For user "a" and key "b" the text is "a:b": 97, then 97 * 31 + 58 = 3065, then 3065
    // * 31 + 98 = 95113, which gives bucket 13. Changing the formula would move users between
    // buckets.
    for (QChar c : text) h = (h * 31u + c.unicode()) & 0x7FFFFFFFu;
    return int(h % 100u);
}

bool evaluateFeatureFlagTargeting(const Json &row, const std::optional<QString> &userId, const QString &platform) {
    auto platforms = row.find("target_platforms");
    // A platform list that is absent, empty or not an array does not restrict the row.
    if (platforms != row.end() && platforms->is_array() && !platforms->empty()) {
        bool found = false;
        for (const auto &p : *platforms)
            if (p.is_string() && QString::fromStdString(p.get<std::string>()) == platform) found = true;
        if (!found) return false;
    }
    auto rollout = row.find("rollout_percentage");
    if (rollout == row.end() || rollout->is_null() || !userId) return true;
    // The throw ends the whole load in loadFeatureFlags, not just this row, so the earlier remote
    // values stay in place.
    if (!rollout->is_number_integer()) throw std::runtime_error("rollout_percentage is not an integer");
    // Buckets run from 0 to 99 and the comparison is strict: 0 admits nobody, 100 admits
    // everybody, and bucket 13 passes at 14 but not at 13.
    return featureFlagHashPercentage(*userId, QString::fromStdString(row.at("key").get<std::string>())) <
           rollout->get<qint64>();
}

QCoro::Task<void> loadFeatureFlags() {
    auto &s = flagState();
    // Read before the fetch is awaited, so lookups made in the meantime, or after a failed fetch,
    // can already use the saved values.
    if (auto cached = Preferences::instance().getString(kCacheKey)) {
        if (auto parsed = parseJson(*cached); parsed && parsed->is_object()) s.diskCache = *parsed;
    }
    try {
        if (!s.fetcher) throw std::runtime_error("backend client not initialised");
        const Json rows = co_await s.fetcher();
        if (!rows.is_array()) throw std::runtime_error("feature_flags answer is not a list");
        // Filled apart from the live values, so a bad row halfway through the list leaves those
        // untouched.
        Json next = Json::object();
        for (const auto &row : rows) {
            if (!row.is_object() || !row.contains("key") || !row.at("key").is_string())
                throw std::runtime_error("feature flag row without a text key");
            // A row without a value is stored as null. The key then counts as found, and lookups
            // return null instead of the caller's default.
            if (evaluateFeatureFlagTargeting(row, s.userId, HostPlatform::name()))
                next[row.at("key").get<std::string>()] = row.contains("value") ? row.at("value") : Json();
        }
        if (!mapEquals(next, s.evaluated)) {
            s.evaluated = next;
            // The memory copy follows only a successful write, so it keeps matching what the
            // preferences hold.
            if (Preferences::instance().setString(kCacheKey, QString::fromStdString(next.dump()))) s.diskCache = next;
        }
        logLine(QStringLiteral("[feature_flags] loaded %1 flags").arg(next.size()));
    } catch (const std::exception &e) {
        logLine(QStringLiteral("[feature_flags] load failed, using disk cache: ") + QString::fromUtf8(e.what()));
    }
}

QCoro::Task<void> onFeatureFlagsAuthChanged(std::optional<QString> userId) {
    flagState().userId = std::move(userId);
    co_await loadFeatureFlags();
}

Json getFeatureValue(const QString &key, const Json &defaultValue) {
    const std::string k = key.toStdString();
    const auto &s = flagState();
    for (const Json *map : {&s.overrides, &s.evaluated, &s.diskCache}) {
        auto it = map->find(k);
        if (it != map->end()) return *it;
    }
    return defaultValue;
}

bool isFeatureEnabled(const QString &key) {
    const Json v = getFeatureValue(key, false);
    // Strictly a boolean true; 1 or "true" counts as off.
    return v.is_boolean() && v.get<bool>();
}

Json featureFlagValues() { return flagState().evaluated; }

static bool flagOr(const char *key, bool fallback) {
    const Json v = getFeatureValue(QString::fromLatin1(key), fallback);
    // A value of the wrong type gives the fallback, not false: "memory_extract" set to the text
    // "no" still reads as true.
    return v.is_boolean() ? v.get<bool>() : fallback;
}

bool isAiPromptLogEnabled() { return flagOr("ai_prompt_log", false); }
bool isMemoryExtractEnabled() { return flagOr("memory_extract", true); }
bool isBypassPermissionsEnabled() { return flagOr("bypass_permissions_mode", false); }
bool isAutoModeEnabled() { return flagOr("auto_mode", false); }
bool isSendUserFileEnabled() { return flagOr("send_user_file", false); }
bool isTokenBudgetEnabled() { return flagOr("token_budget", true); }
bool isAgentSwarmsEnabled() { return flagOr("agent_swarms", false); }
bool isAutoMemoryEnabled() { return flagOr("auto_memory", true); }
bool isMemoryDetailUiEnabled() { return flagOr("memory_detail_ui", false); }
bool isHookProgressDiagEnabled() { return flagOr("hook_progress_diag", false); }

bool isAutoDreamEnabled() {
    const Json direct = getFeatureValue(QStringLiteral("auto_dream"), nullptr);
    // A boolean auto_dream wins; next comes the enabled field of auto_dream_config, and with
    // neither the answer is true.
    if (direct.is_boolean()) return direct.get<bool>();
    const Json cfg = getFeatureValue(QStringLiteral("auto_dream_config"), nullptr);
    if (cfg.is_object() && cfg.contains("enabled") && cfg.at("enabled").is_boolean()) return cfg.at("enabled").get<bool>();
    return true;
}

AutoDreamConfig getAutoDreamConfig() {
    Json cfg = getFeatureValue(QStringLiteral("auto_dream_config"), nullptr);
    if (!cfg.is_object()) cfg = Json::object();
    AutoDreamConfig out;
    auto truncated = [&](const char *key) -> std::optional<qint64> {
        auto it = cfg.find(key);
        if (it == cfg.end() || !finitePositive(*it)) return std::nullopt;
        // The check for a positive number comes before the cut, so 12.9 gives 12 and 0.5 gives 0.
        return qint64(std::trunc(it->get<double>()));
    };
    // A result of 0 leaves maxTurns unset, while the two minimums below accept it. Missing or
    // refused values keep the defaults of the struct.
    if (auto v = truncated("maxTurns"); v && *v != 0) out.maxTurns = v;
    if (auto v = truncated("minHours")) out.minHours = *v;
    if (auto v = truncated("minSessions")) out.minSessions = *v;
    return out;
}

}  // namespace tl
