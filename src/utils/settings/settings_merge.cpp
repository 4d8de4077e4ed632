/*
 * Folds settings layers into one JSON object by starting empty and applying each layer to the
 * result so far. mergeInto walks a layer and recurses where both sides hold objects; two arrays
 * are joined and passed through uniq, which drops what isRepeat reports.
 */
#include "utils/settings/settings_merge.h"

namespace tl {
namespace {

/// Scalars compare by value (numbers numerically); objects and arrays are never repeats.
bool isRepeat(const Json &a, const Json &b) {
    if (a.is_structured() || b.is_structured()) return false;
    if (a.is_number() && b.is_number()) return a.get<double>() == b.get<double>();
    return a == b;
}

// Keeps the first of equal elements: [1, 2] joined with [2.0, 3] gives [1, 2, 3], while two equal
// objects both stay.
Json uniq(const Json &combined) {
    Json out = Json::array();
    for (const Json &e : combined) {
        bool seen = false;
        for (const Json &k : out)
            if (isRepeat(k, e)) {
                seen = true;
                break;
            }
        if (!seen) out.push_back(e);
    }
    return out;
}

void mergeInto(Json &target, const Json &layer) {
    for (auto it = layer.begin(); it != layer.end(); ++it) {
        auto existing = target.find(it.key());
        if (existing == target.end()) {
            // Adding a key may move the stored entries, so the iterator from find must not be used
            // after this.
            target[it.key()] = it.value();
        } else if (existing->is_object() && it->is_object()) {
            mergeInto(*existing, *it);
        } else if (existing->is_array() && it->is_array()) {
            Json combined = *existing;
            for (const Json &e : *it) combined.push_back(e);
            *existing = uniq(combined);
        } else {
            *existing = it.value();
        }
    }
}

}  // namespace

Json mergeSettingsJson(const QList<Json> &layers) {
    Json result = Json::object();
    for (const Json &layer : layers) {
        if (!layer.is_object()) continue;
        mergeInto(result, layer);
    }
    return result;
}

}  // namespace tl
