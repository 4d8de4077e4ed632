#pragma once
// Names the machine the application runs on, so memory notes can be scoped to a machine and the
// model can be told which machine it works on.
#include <QString>

#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace tl {

struct DeviceIdentity {
    QString name;      // display name (resolveDeviceDisplayName)
    QString shortId;   // short form of the installation's device id (shortIdOf)
    QString platform;  // the host platform's name

    /// The identity of this machine for an installation's device id.
    static QCoro::Task<DeviceIdentity> forDevice(QString deviceId);

    /// name + " (id " + short id + ")".
    QString label() const;
    /// label + ", " + platform; shown as "- Device: " + runtime line.
    QString runtimeLine() const;
    bool operator==(const DeviceIdentity &) const = default;
};

/// The first 8 characters of the id (all of it when shorter), lower case.
QString shortIdOf(const QString &id);
/// Parentheses and line breaks become spaces, white-space runs one space, trimmed.
QString sanitizeName(const QString &text);
/// The machine's display name; never fails.
QCoro::Task<QString> resolveDeviceDisplayName();

/// Where the names come from. A source that throws or answers none counts as no name.
struct DeviceNameSources {
    std::function<QCoro::Task<std::optional<QString>>()> computerName;
    std::function<std::optional<QString>()> hostName;
};
/// Tests replace the platform's sources; an empty argument restores them.
void setDeviceNameSourcesForTesting(std::optional<DeviceNameSources> sources);

}  // namespace tl
