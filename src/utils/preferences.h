#pragma once
// The platform's key-value preferences store: a small JSON document in the application's
// configuration folder, rewritten atomically on every change (and only on a change: a rewrite
// waits for the disk, and start-up sets keys that mostly hold their value already).
#include <QString>

#include <optional>
#include <utility>
#include <vector>

#include "utils/json.h"

namespace tl {

class Preferences {
public:
    /// The process-wide store, at <config location>/preferences.json.
    static Preferences &instance();
    explicit Preferences(QString filePath);

    std::optional<Json> value(const QString &key) const;
    std::optional<QString> getString(const QString &key) const;
    std::optional<bool> getBool(const QString &key) const;
    /// Returns false when the store could not be written (the value is then not kept).
    bool setValue(const QString &key, const Json &value) { return setValues({{key, value}}); }
    /// Sets several keys in one write, all or none; false as setValue.
    bool setValues(const std::vector<std::pair<QString, Json>> &values);
    bool setString(const QString &key, const QString &value) { return setValue(key, Json(value.toStdString())); }
    bool setBool(const QString &key, bool value) { return setValue(key, Json(value)); }
    bool remove(const QString &key);
    QString filePath() const { return _path; }
    /// Drops the in-memory copy so the next read comes from disk (tests, and another process).
    void reload();

private:
    void ensureLoaded() const;
    QString _path;
    mutable bool _loaded = false;
    mutable Json _doc = Json::object();
};

}  // namespace tl
