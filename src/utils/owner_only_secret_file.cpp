/*
 * Reads and changes single entries of a JSON file of secrets; a change loads the whole object,
 * edits one key and replaces the file.
 */
#include "utils/owner_only_secret_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "utils/json.h"

namespace tl {

std::optional<QString> readOwnerOnlySecret(const QString &file, const QString &key) {
    QFile in(file);
    if (!in.open(QIODevice::ReadOnly)) return std::nullopt;
    const auto parsed = parseJson(in.readAll());
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto it = parsed->find(toStd(key));
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return fromStd(it->get<std::string>());
}

// Other keys in the file survive because the edit starts from the parsed content.
bool writeOwnerOnlySecret(const QString &file, const QString &key, const std::optional<QString> &value) {
    Json doc = Json::object();
    QFile in(file);
    if (in.open(QIODevice::ReadOnly)) {
        const auto parsed = parseJson(in.readAll());
        if (parsed && parsed->is_object()) doc = *parsed;
        in.close();
    }
    if (value) doc[toStd(key)] = toStd(*value);
    else if (!doc.contains(toStd(key))) return true;  // nothing to remove: no file is made
    else doc.erase(toStd(key));
    // QSaveFile does not create missing folders.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSaveFile out(file);
    if (!out.open(QIODevice::WriteOnly)) return false;
    // Owner-only before the first byte is written.
    if (!out.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) return false;
    out.write(jsonBytes(doc));
    // QSaveFile writes to a temporary file and moves it into place only here. An earlier write
    // error makes commit return false and leaves the old file as it was.
    return out.commit();
}

}  // namespace tl
