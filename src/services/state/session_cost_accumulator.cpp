/*
 * Adds up a session's cost, API time, tokens and changed lines, and turns them into JSON text and
 * back. encode() writes what toJson() builds; decode() parses the text and leaves the checking to
 * fromJson(), which fills a new accumulator through restore(). Usage per model sits in a map
 * sorted by name, with a separate list for first-use order, and the two must name the same models.
 * Elapsed time is no counter: only a start time is stored, and restoring moves it back by the
 * saved duration.
 */
#include "services/state/session_cost_accumulator.h"

#include <QDateTime>

#include <cmath>

namespace tl {

namespace {

qint64 nowMs() { return QDateTime::currentMSecsSinceEpoch(); }

// A number under `key`: missing or null is 0; anything but a number fails the read.
bool readNumber(const Json &object, const char *key, double &out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out = 0;
        return true;
    }
    if (!it->is_number()) return false;
    out = it->get<double>();
    return true;
}

// Also takes a floating-point figure, cut towards zero: 12.9 becomes 12 and -3.7 becomes -3.
// Missing or null gives 0, and out is left alone when the read fails.
bool readInteger(const Json &object, const char *key, qint64 &out) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        out = 0;
        return true;
    }
    if (it->is_number_integer()) {
        out = it->get<qint64>();
        return true;
    }
    if (!it->is_number_float()) return false;
    const double d = it->get<double>();
    // Converting a double outside the range of qint64 is undefined, so infinities, NaN and
    // anything near the limit of about 9.22e18 are refused first.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return false;
    out = static_cast<qint64>(std::trunc(d));
    return true;
}

// One figure of the wrong type rejects the whole usage; a missing one merely counts as 0.
std::optional<ModelUsage> readModelUsage(const Json &object) {
    ModelUsage u;
    if (!readInteger(object, "inputTokens", u.inputTokens) || !readInteger(object, "outputTokens", u.outputTokens) ||
        !readInteger(object, "cacheReadTokens", u.cacheReadTokens) ||
        !readInteger(object, "cacheCreationTokens", u.cacheCreationTokens) ||
        !readInteger(object, "webSearchRequests", u.webSearchRequests) || !readNumber(object, "costUSD", u.costUSD))
        return std::nullopt;
    return u;
}

}  // namespace

// The key names must match those in readModelUsage(), which would read a renamed one as missing
// and silently return 0.
Json ModelUsage::toJson() const {
    Json j = Json::object();
    j["inputTokens"] = inputTokens;
    j["outputTokens"] = outputTokens;
    j["cacheReadTokens"] = cacheReadTokens;
    j["cacheCreationTokens"] = cacheCreationTokens;
    j["webSearchRequests"] = webSearchRequests;
    j["costUSD"] = costUSD;
    return j;
}

SessionCostAccumulator::SessionCostAccumulator() : _startTimeMs(nowMs()) {}

// The usage replaces what the model had, while the cost is added: two calls for one model with
// costs 0.25 and 0.5 keep only the second usage but raise the total by 0.75. The token totals
// aren't touched here.
void SessionCostAccumulator::addToTotalCostState(const ModelUsage &usage, const QString &model, double cost) {
    // Tested before the assignment below, which creates the map entry.
    if (!_modelUsage.count(model)) _modelOrder << model;
    _modelUsage[model] = usage;
    totalCostUSD += cost;
}

void SessionCostAccumulator::addToTotalLinesChanged(qint64 added, qint64 removed) {
    totalLinesAdded += added;
    totalLinesRemoved += removed;
}

std::optional<ModelUsage> SessionCostAccumulator::usageForModel(const QString &model) const {
    auto it = _modelUsage.find(model);
    if (it == _modelUsage.end()) return std::nullopt;
    return it->second;
}

// Wall-clock time since the start, idle time included.
double SessionCostAccumulator::totalDurationMs() const { return static_cast<double>(nowMs() - _startTimeMs); }

Json SessionCostAccumulator::toJson() const {
    // In first-use order, so that a restored session lists its models as it did before.
    Json models = Json::object();
    for (const QString &name : _modelOrder)
        if (const auto it = _modelUsage.find(name); it != _modelUsage.end()) models[name.toStdString()] = it->second.toJson();
    Json j = Json::object();
    // Written as floating point even when whole, so the file keeps the kind of each figure.
    j["totalCostUSD"] = static_cast<double>(totalCostUSD);
    j["totalAPIDuration"] = static_cast<double>(totalAPIDuration);
    // Taken at the moment of writing, so two encodings of unchanged figures can still differ.
    j["lastDuration"] = totalDurationMs();
    j["totalInputTokens"] = totalInputTokens;
    j["totalOutputTokens"] = totalOutputTokens;
    j["totalCacheReadTokens"] = totalCacheReadTokens;
    j["totalCacheCreationTokens"] = totalCacheCreationTokens;
    j["totalLinesAdded"] = totalLinesAdded;
    j["totalLinesRemoved"] = totalLinesRemoved;
    j["modelUsage"] = std::move(models);
    return j;
}

QString SessionCostAccumulator::encode() const {
    // Compact, on one line. Invalid UTF-8 in a string is written as the replacement character; the
    // default handler would throw.
    return QString::fromStdString(toJson().dump(-1, ' ', false, Json::error_handler_t::replace));
}

// An empty object is valid and gives zero figures with the clock starting now, but a single total
// of the wrong type fails the whole read.
std::optional<SessionCostAccumulator> SessionCostAccumulator::fromJson(const Json &object) {
    if (!object.is_object()) return std::nullopt;
    double cost = 0, api = 0, last = 0;
    qint64 input = 0, output = 0, cacheRead = 0, cacheCreation = 0, added = 0, removed = 0;
    if (!readNumber(object, "totalCostUSD", cost) || !readNumber(object, "totalAPIDuration", api) ||
        !readNumber(object, "lastDuration", last) || !readInteger(object, "totalInputTokens", input) ||
        !readInteger(object, "totalOutputTokens", output) || !readInteger(object, "totalCacheReadTokens", cacheRead) ||
        !readInteger(object, "totalCacheCreationTokens", cacheCreation) ||
        !readInteger(object, "totalLinesAdded", added) || !readInteger(object, "totalLinesRemoved", removed))
        return std::nullopt;
    std::map<QString, ModelUsage> models;
    QStringList order;
    if (auto it = object.find("modelUsage"); it != object.end() && it->is_object()) {
        for (const auto &[name, value] : it->items()) {
            // Leniency ends at this level: a missing or non-object modelUsage means no models and
            // a non-object member is skipped, but a bad figure inside a member fails the read.
            if (!value.is_object()) continue;
            auto usage = readModelUsage(value);
            if (!usage) return std::nullopt;
            const QString key = QString::fromStdString(name);
            if (!models.count(key)) order << key;
            models[key] = *usage;
        }
    }
    SessionCostAccumulator acc;
    acc.restore(cost, api, last, input, output, cacheRead, cacheCreation, added, removed, std::move(models));
    // Must follow restore(), which lists the models sorted by name: a file with "b" before "a"
    // would otherwise come back as "a", "b".
    acc._modelOrder = order;
    return acc;
}

std::optional<SessionCostAccumulator> SessionCostAccumulator::decode(const QString &text) {
    auto parsed = parseJson(text);
    if (!parsed) return std::nullopt;
    return fromJson(*parsed);
}

void SessionCostAccumulator::restore(double costUSD, double apiDurationMs, double lastDurationMs, qint64 inputTokens,
                                     qint64 outputTokens, qint64 cacheReadTokens, qint64 cacheCreationTokens,
                                     qint64 linesAdded, qint64 linesRemoved, std::map<QString, ModelUsage> modelUsage) {
    totalCostUSD = costUSD;
    totalAPIDuration = apiDurationMs;
    totalInputTokens = inputTokens;
    totalOutputTokens = outputTokens;
    totalCacheReadTokens = cacheReadTokens;
    totalCacheCreationTokens = cacheCreationTokens;
    totalLinesAdded = linesAdded;
    totalLinesRemoved = linesRemoved;
    _modelUsage = std::move(modelUsage);
    _modelOrder.clear();
    for (const auto &entry : _modelUsage) _modelOrder << entry.first;
    // A damaged file must not push the start time out of range.
    const double last = (std::isfinite(lastDurationMs) && std::fabs(lastDurationMs) < 1e15) ? lastDurationMs : 0;
    // The clock runs on from the saved duration: 60000.7 puts the start 60000 ms before now, so
    // totalDurationMs() continues from about 60000. An unusable duration counts as 0, which starts
    // the clock now.
    _startTimeMs = nowMs() - static_cast<qint64>(std::trunc(last));
}

void SessionCostAccumulator::restoreFrom(const SessionCostAccumulator &other) {
    // The other's elapsed time is taken as of now, so both clocks go on from about the same
    // figure.
    restore(other.totalCostUSD, other.totalAPIDuration, other.totalDurationMs(), other.totalInputTokens,
            other.totalOutputTokens, other.totalCacheReadTokens, other.totalCacheCreationTokens, other.totalLinesAdded,
            other.totalLinesRemoved, other._modelUsage);
    _modelOrder = other._modelOrder;
}

void SessionCostAccumulator::reset() {
    // A duration of 0 also restarts the clock.
    restore(0, 0, 0, 0, 0, 0, 0, 0, 0, {});
}

// Sums usage per model, where addToTotalCostState() replaces it: 100 input tokens here and 50
// there give 150. The start time stays as it is, so the other's elapsed time is not added.
void SessionCostAccumulator::add(const SessionCostAccumulator &other) {
    totalCostUSD += other.totalCostUSD;
    totalAPIDuration += other.totalAPIDuration;
    totalInputTokens += other.totalInputTokens;
    totalOutputTokens += other.totalOutputTokens;
    totalCacheReadTokens += other.totalCacheReadTokens;
    totalCacheCreationTokens += other.totalCacheCreationTokens;
    totalLinesAdded += other.totalLinesAdded;
    totalLinesRemoved += other.totalLinesRemoved;
    for (const QString &name : other._modelOrder) {
        const auto theirs = other._modelUsage.find(name);
        if (theirs == other._modelUsage.end()) continue;
        if (!_modelUsage.count(name)) _modelOrder << name;
        // Creates the entry for a model that is new here, which is why its name is put in the
        // order list first.
        ModelUsage &mine = _modelUsage[name];
        mine.inputTokens += theirs->second.inputTokens;
        mine.outputTokens += theirs->second.outputTokens;
        mine.cacheReadTokens += theirs->second.cacheReadTokens;
        mine.cacheCreationTokens += theirs->second.cacheCreationTokens;
        mine.webSearchRequests += theirs->second.webSearchRequests;
        mine.costUSD += theirs->second.costUSD;
    }
}

// Elapsed time is left out, so a session that has only been open counts as empty; a model entry
// makes it non-empty even if its figures are all 0.
bool SessionCostAccumulator::isEmpty() const {
    return totalCostUSD == 0 && totalAPIDuration == 0 && totalInputTokens == 0 && totalOutputTokens == 0 &&
           totalCacheReadTokens == 0 && totalCacheCreationTokens == 0 && totalLinesAdded == 0 && totalLinesRemoved == 0 &&
           _modelUsage.empty();
}

}  // namespace tl
