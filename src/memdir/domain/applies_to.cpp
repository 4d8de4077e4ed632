#include "memdir/domain/applies_to.h"

#include "utils/ecma_regex.h"
#include "utils/host_platform.h"
#include "utils/text.h"

namespace tl {

QString AppliesTo::wire() const {
    switch (kind) {
    case AppliesToKind::all: return QStringLiteral("all");
    case AppliesToKind::os: return os;
    case AppliesToKind::device: return deviceLabel + QStringLiteral(" (id ") + deviceId + QLatin1Char(')');
    }
    return QString();
}

bool AppliesTo::visibleOn(const std::optional<DeviceIdentity> &device) const {
    if (!device) return true;
    switch (kind) {
    case AppliesToKind::all: return true;
    case AppliesToKind::os: return os == device->platform;
    case AppliesToKind::device: return deviceId == device->shortId;
    }
    return true;
}

std::optional<AppliesToParse> appliesToParseOrInvalid(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    const QString trimmed = ecmaTrim(*text);
    if (trimmed.isEmpty()) return std::nullopt;
    const QString lower = trimmed.toLower();
    if (lower == u"all") return AppliesToParse(AppliesTo::all());
    if (lower == u"macos" || lower == u"windows" || lower == u"linux") return AppliesToParse(AppliesTo::forOs(lower));
    // The word "id" is matched in lower case only: "(ID …)" is not a label.
    static const EcmaRegex label(QStringLiteral("^(.+?)\\s*\\(\\s*id\\s+([0-9a-fA-F]{8})\\s*\\)$"));
    const QRegularExpressionMatch m = label.match(trimmed);
    if (m.hasMatch()) return AppliesToParse(AppliesTo::forDevice(ecmaTrim(m.captured(1)), m.captured(2)));
    return AppliesToParse(AppliesToInvalid{trimmed});
}

std::optional<AppliesTo> appliesToParse(const std::optional<QString> &text) {
    const std::optional<AppliesToParse> parsed = appliesToParseOrInvalid(text);
    if (!parsed) return std::nullopt;
    if (const auto *value = std::get_if<AppliesTo>(&*parsed)) return *value;
    return std::nullopt;
}

bool appliesToVisibleOn(const std::optional<AppliesTo> &appliesTo, const std::optional<DeviceIdentity> &device) {
    return !appliesTo || appliesTo->visibleOn(device);
}

}  // namespace tl
