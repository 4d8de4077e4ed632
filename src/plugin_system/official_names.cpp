/*
 * Decides whether a marketplace name may be used. validateMarketplaceName applies its rules in
 * order and throws at the first one broken; one of them is isBlockedOfficialName, which tries the
 * allow list, then the character range, then a pattern. The deployment's own official name is a
 * process-wide setting read at each check, so a new value counts from the next check on.
 */
#include "plugin_system/official_names.h"

#include <QRegularExpression>
#include <QStringList>

#include "plugin_system/plugin_exceptions.h"

namespace tl {
namespace {

// A static inside the function is built on first use, so the name is ready even for a caller that
// runs during static initialisation.
QString &officialNameSetting() {
    static QString name = QStringLiteral("tolvane-plugins-official");
    return name;
}

}  // namespace

QString officialMarketplaceName() { return officialNameSetting(); }
void setOfficialMarketplaceName(const QString &name) { officialNameSetting() = name; }

bool isBlockedOfficialName(const QString &name) {
    static const QStringList allowed = {
        QStringLiteral("zazova-code-marketplace"), QStringLiteral("zazova-code-plugins"),
        QStringLiteral("zazova-plugins-official"), QStringLiteral("varavavav-marketplace"),
        QStringLiteral("varavavav-plugins"),       QStringLiteral("agent-skills"),
        QStringLiteral("science-suite"),           QStringLiteral("work-suite-plugins"),
    };
    const QString lower = name.toLower();
    // Must come before the pattern, which would block some allowed names:
    // "zazova-plugins-official" begins with "zazova-plugins" and matches it.
    if (allowed.contains(lower) || lower == officialMarketplaceName().toLower()) return false;
    // Look-alike letters of other scripts never pass.
    for (const QChar c : name)
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) return true;
    // Separators between the words do not help: "zazova--official" and "my-official-zazova-tools"
    // both match. The last alternative is tied to the start, so "zazova-plugins-x" is blocked
    // while "my-zazova-plugins" passes.
    static const QRegularExpression impersonation(
        QStringLiteral("(?:official[^a-z0-9]*(varavavav|zazova)|(?:varavavav|zazova)[^a-z0-9]*official|"
                       "^(?:varavavav|zazova)[^a-z0-9]*(marketplace|plugins|official))"),
        QRegularExpression::CaseInsensitiveOption);
    return impersonation.match(name).hasMatch();
}

void validateMarketplaceName(const QString &name) {
    if (name.isEmpty()) throw PluginFormatError(QStringLiteral("Marketplace must have a name"));
    if (name.contains(u' '))
        throw PluginFormatError(QStringLiteral(
            "Marketplace name cannot contain spaces. Use kebab-case (e.g., \"my-marketplace\")"));
    // The name becomes a folder name in the marketplaces cache, so it must stay a single path
    // segment. ".." is refused anywhere, even in "a..b".
    if (name.contains(u'/') || name.contains(u'\\') || name.contains(QStringLiteral("..")) || name == u".")
        throw PluginFormatError(QStringLiteral(
            "Marketplace name cannot contain path separators (/ or \\), \"..\" sequences, or be \".\""));
    if (isBlockedOfficialName(name))
        throw PluginFormatError(
            QStringLiteral("Marketplace name impersonates an official Varavavav/Zazova marketplace"));
    // Reserved words are compared in lower case, so "Inline" is refused too.
    const QString lower = name.toLower();
    if (lower == u"inline")
        throw PluginFormatError(QStringLiteral("Marketplace name \"inline\" is reserved for session plugins"));
    if (lower == u"builtin")
        throw PluginFormatError(QStringLiteral("Marketplace name \"builtin\" is reserved for built-in plugins"));
}

}  // namespace tl
