/*
 * Builds the identity of the host machine from a display name, a shortened device id and the
 * platform name. The display name is looked for in steps: computer name source, host name source,
 * platform name. Both sources come from a file-wide replacement when one is set, otherwise from
 * the platform functions here, and the choice is made anew for each resolution.
 */
#include "utils/platform/device_identity.h"

#include <QFile>
#include <QSysInfo>

#include "utils/ecma_regex.h"
#include "utils/host_platform.h"

namespace tl {
namespace {

// The name the user gave the machine: the "pretty" host name of the system settings when there
// is one, else the machine's host name.
QCoro::Task<std::optional<QString>> platformComputerName() {
    QFile info(QStringLiteral("/etc/machine-info"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray &raw : info.readAll().split('\n')) {
            const QByteArray line = raw.trimmed();
            if (!line.startsWith("PRETTY_HOSTNAME=")) continue;
            QByteArray value = line.mid(16);
            // Only a matching pair of quotes is removed; the size test keeps a lone quote from
            // counting as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.mid(1, value.size() - 2);
            // An empty value does not end the search: later lines, and then the host name, still
            // get their chance.
            if (!value.isEmpty()) co_return QString::fromUtf8(value);
        }
    }
    const QString machine = QSysInfo::machineHostName();
    if (machine.isEmpty()) co_return std::nullopt;
    co_return machine;
}

std::optional<QString> platformHostName() {
    const QString host = HostPlatform::hostName();
    if (host.isEmpty()) return std::nullopt;
    return host;
}

std::optional<DeviceNameSources> g_sources;

DeviceNameSources sources() {
    if (g_sources) return *g_sources;
    return {platformComputerName, platformHostName};
}

}  // namespace

QString shortIdOf(const QString &id) { return id.left(8).toLower(); }

// label() appends its own "(id ...)", so parentheses in the name would blur where the id starts.
// "Lab (2)" becomes "Lab  2 ", then "Lab 2".
QString sanitizeName(const QString &text) {
    static const EcmaRegex whitespace(QStringLiteral("\\s+"));
    QString cleaned = text;
    for (const QChar c : {QChar(u'('), QChar(u')'), QChar(u'\r'), QChar(u'\n')}) cleaned.replace(c, u' ');
    return ecmaTrim(whitespace.replaceAll(cleaned, QStringLiteral(" ")));
}

QCoro::Task<QString> resolveDeviceDisplayName() {
    // A local copy keeps the callables alive across the co_await, even if the replacement changes
    // meanwhile.
    const DeviceNameSources source = sources();
    const QString fallback = HostPlatform::name();
    std::optional<QString> name;
    try {
        if (source.computerName) name = co_await source.computerName();
    } catch (...) {
        name.reset();
    }
    // The cleaned form decides, so a name such as "()" counts as missing and the host name is
    // tried.
    if (!name || sanitizeName(*name).isEmpty()) {
        try {
            name = source.hostName ? source.hostName() : std::nullopt;
        } catch (...) {
            name.reset();
        }
        if (!name) name = fallback;
    }
    const QString sanitized = sanitizeName(*name);
    // A host name that cleans to nothing is caught only here.
    co_return sanitized.isEmpty() ? fallback : sanitized;
}

QCoro::Task<DeviceIdentity> DeviceIdentity::forDevice(QString deviceId) {
    DeviceIdentity identity;
    identity.name = co_await resolveDeviceDisplayName();
    identity.shortId = shortIdOf(deviceId);
    identity.platform = HostPlatform::name();
    co_return identity;
}

QString DeviceIdentity::label() const { return name + QStringLiteral(" (id ") + shortId + u')'; }

QString DeviceIdentity::runtimeLine() const { return label() + QStringLiteral(", ") + platform; }

void setDeviceNameSourcesForTesting(std::optional<DeviceNameSources> replacement) { g_sources = std::move(replacement); }

}  // namespace tl
