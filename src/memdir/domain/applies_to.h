#pragma once
// Where a memory note holds: on every machine, on every machine of one operating system, or on
// one machine named by its label.
#include <QString>

#include <optional>
#include <variant>

#include "memdir/domain/device_identity.h"

namespace tl {

enum class AppliesToKind { all, os, device };

struct AppliesTo {
    AppliesToKind kind = AppliesToKind::all;
    QString os;           // kind os: "macos", "windows" or "linux"
    QString deviceLabel;  // kind device: the machine's display name, trimmed
    QString deviceId;     // kind device: 8 lower-case hexadecimal digits

    static AppliesTo all() { return AppliesTo{}; }
    static AppliesTo forOs(const QString &name) { return AppliesTo{AppliesToKind::os, name.toLower(), {}, {}}; }
    static AppliesTo forDevice(const QString &label, const QString &id) {
        return AppliesTo{AppliesToKind::device, {}, label, id.toLower()};
    }

    /// "all", the OS name, or label + " (id " + id + ")".
    QString wire() const;
    QString toString() const { return wire(); }
    /// Whether the note holds on `device`; with no known device everything is visible.
    bool visibleOn(const std::optional<DeviceIdentity> &device) const;

    bool operator==(const AppliesTo &) const = default;
};

/// The trimmed text of an applies-to value that is none of the accepted forms.
struct AppliesToInvalid {
    QString text;
    bool operator==(const AppliesToInvalid &) const = default;
};

using AppliesToParse = std::variant<AppliesTo, AppliesToInvalid>;

/// None for absent or blank text; otherwise the value or the invalid text.
std::optional<AppliesToParse> appliesToParseOrInvalid(const std::optional<QString> &text);
/// The value, or none for absent, blank or invalid text.
std::optional<AppliesTo> appliesToParse(const std::optional<QString> &text);
/// True when there is no value; otherwise `visibleOn`.
bool appliesToVisibleOn(const std::optional<AppliesTo> &appliesTo, const std::optional<DeviceIdentity> &device);

}  // namespace tl
