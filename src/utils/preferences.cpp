/*
 * Keeps one JSON object in memory, loaded from its file on first use, and serves typed reads from
 * it. Changes are made on a copy, which replaces the in-memory document only after the file was
 * written, so a failed write leaves reads as they were.
 */
#include "utils/preferences.h"

#include <QDir>
#include <QStandardPaths>

#include "utils/atomic_file.h"

namespace tl {

Preferences &Preferences::instance() {
    static Preferences prefs(QDir(QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation))
                                 .filePath(QStringLiteral("preferences.json")));
    return prefs;
}

Preferences::Preferences(QString filePath) : _path(std::move(filePath)) {}

void Preferences::ensureLoaded() const {
    if (_loaded) return;
    _loaded = true;
    _doc = Json::object();
    if (auto bytes = readFileBytes(_path)) {
        // A missing file, malformed JSON or a root that is not an object leaves the empty object,
        // so the key lookups always have an object to work on.
        if (auto parsed = parseJson(*bytes); parsed && parsed->is_object()) _doc = *parsed;
    }
}

// Only clears the flag; the next read or write replaces the document through ensureLoaded.
void Preferences::reload() { _loaded = false; }

std::optional<Json> Preferences::value(const QString &key) const {
    ensureLoaded();
    auto it = _doc.find(key.toStdString());
    if (it == _doc.end()) return std::nullopt;
    return *it;
}

std::optional<QString> Preferences::getString(const QString &key) const {
    auto v = value(key);
    // A value of another type reads as absent, without conversion.
    if (!v || !v->is_string()) return std::nullopt;
    return QString::fromStdString(v->get<std::string>());
}

std::optional<bool> Preferences::getBool(const QString &key) const {
    auto v = value(key);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

bool Preferences::setValues(const std::vector<std::pair<QString, Json>> &values) {
    ensureLoaded();
    Json next = _doc;
    for (const auto &[key, value] : values) next[key.toStdString()] = value;
    if (next == _doc) return true;
    if (!writeJsonFileAtomic(_path, next)) return false;
    _doc = std::move(next);
    return true;
}

bool Preferences::remove(const QString &key) {
    ensureLoaded();
    if (!_doc.contains(key.toStdString())) return true;
    Json next = _doc;
    next.erase(key.toStdString());
    if (!writeJsonFileAtomic(_path, next)) return false;
    _doc = std::move(next);
    return true;
}

}  // namespace tl
