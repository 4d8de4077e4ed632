/*
 * Splits, checks and normalises plugin ids by text rules alone. Parsing accepts whatever it is
 * given and never fails; name validation throws, and dependency references report a bad form by an
 * absent result.
 */
#include "plugin_system/plugin_identifier.h"

#include <QRegularExpression>

#include "plugin_system/plugin_exceptions.h"
#include "utils/json.h"

namespace tl {

ParsedPluginIdentifier parsePluginIdentifier(const QString &id) {
    if (!id.contains(u'@')) return {id, std::nullopt};
    // Further parts are dropped: "a@b@c" gives a and b. "a@" gives a marketplace that is present
    // but empty, unlike "a", which has none.
    const QStringList pieces = id.split(u'@');
    return {pieces.value(0), pieces.value(1)};
}

QString sanitizePluginId(const QString &id) {
    // Dots and slashes are replaced as well, so ".." turns into "--" and "tool@shop" into
    // "tool-shop".
    static const QRegularExpression unsafe(QStringLiteral("[^a-zA-Z0-9\\-_]"));
    QString out = id;
    return out.replace(unsafe, QStringLiteral("-"));
}

void validatePluginName(const QString &name) {
    if (name.isEmpty()) throw PluginFormatError(QStringLiteral("Plugin name cannot be empty"));
    if (name.contains(u' '))
        throw PluginFormatError(
            QStringLiteral("Plugin name cannot contain spaces. Use kebab-case (e.g., \"my-plugin\")"));
}

std::optional<QString> normalizeDependencyRef(const Json &value) {
    static const QRegularExpression textRef(
        QStringLiteral("^[a-z0-9][-a-z0-9._]*(@[a-z0-9][-a-z0-9._]*)?(@\\^[^@]*)?$"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression versionRange(QStringLiteral("@\\^[^@]*$"));
    static const QRegularExpression namePart(QStringLiteral("^[a-z0-9][-a-z0-9._]*$"),
                                             QRegularExpression::CaseInsensitiveOption);
    if (value.is_string()) {
        QString text = fromStd(value.get<std::string>());
        if (!textRef.match(text).hasMatch()) return std::nullopt;
        // A marketplace cannot start with "^", so a range is never mistaken for one: "tool@^1.2"
        // becomes "tool" and "tool@shop@^1.2" becomes "tool@shop".
        return text.remove(versionRange);
    }
    if (value.is_object()) {
        const auto name = value.find("name");
        if (name == value.end() || !name->is_string()) return std::nullopt;
        const QString n = fromStd(name->get<std::string>());
        if (!namePart.match(n).hasMatch()) return std::nullopt;
        const auto market = value.find("marketplace");
        // A null marketplace counts as not given, while one of another type or with bad characters
        // makes the whole reference invalid.
        if (market == value.end() || market->is_null()) return n;
        if (!market->is_string()) return std::nullopt;
        const QString m = fromStd(market->get<std::string>());
        if (!namePart.match(m).hasMatch()) return std::nullopt;
        return n + u'@' + m;
    }
    return std::nullopt;
}

}  // namespace tl
