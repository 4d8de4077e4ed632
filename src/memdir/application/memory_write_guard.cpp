/*
 * Decides whether a change to a memory note fits the machine it is made on. An empty result raises
 * no objection; otherwise the returned text is the refusal, worded so that the agent can correct
 * its call. checkWrite judges the old text first, then the new text's scope, then machine-specific
 * wording in notes marked `all`; checkDelete judges the existing text alone. Both rely on mayAct,
 * which an optional DreamEvidence widens to further systems and devices. gateWrite and gateDelete
 * wrap the checks as plain functions.
 */
#include "memdir/application/memory_write_guard.h"

#include <vector>

#include "memdir/data/frontmatter_parser.h"
#include "memdir/data/memory_paths.h"
#include "utils/ecma_regex.h"
#include "utils/text.h"

namespace tl {

namespace {

struct MachineFeature {
    EcmaRegex pattern;
    QString what;
};

const std::vector<MachineFeature> &machineFeatures() {
    // Compiled once, on first use, and kept for the process. The order counts, since
    // findMachineSpecificContent reports the first pattern that matches.
    static const std::vector<MachineFeature> features = [] {
        EcmaRegexFlags sensitive;
        EcmaRegexFlags insensitive;
        insensitive.ignoreCase = true;
        return std::vector<MachineFeature>{
            {EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/Users/[^\\s/`\"\\x27)\\]]+"), sensitive),
             QStringLiteral("a macOS home-directory path (/Users/\u2026)")},
            {EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/home/[^\\s/`\"\\x27)\\]]+"), sensitive),
             QStringLiteral("a Linux home-directory path (/home/\u2026)")},
            {EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/var/mobile/"), sensitive), QStringLiteral("an iOS app-container path")},
            {EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])/Volumes/"), sensitive),
             QStringLiteral("a macOS volume path (/Volumes/\u2026)")},
            {EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])~/[\\w.]"), sensitive), QStringLiteral("a home-relative path (~/\u2026)")},
            {EcmaRegex(QStringLiteral("(?<![A-Za-z0-9])[A-Za-z]:[\\\\/](?![\\\\/])"), sensitive),
             QStringLiteral("a Windows drive path (C:\\\u2026)")},
            {EcmaRegex(QStringLiteral("\\bGit Bash\\b|\\bPowerShell\\b|\\bcmd\\.exe\\b|\\bWSL\\b"), insensitive),
             QStringLiteral("a Windows-specific shell")},
            {EcmaRegex(QStringLiteral("\\b(?:brew|winget|apt|apt-get|choco|scoop)\\s+(?:install|update|upgrade)\\b"), insensitive),
             QStringLiteral("a platform-specific package manager command")},
        };
    }();
    return features;
}

// The valid applies-to value of a text; none for no text, no note format, or no valid value.
std::optional<AppliesTo> scopeOfText(const std::optional<QString> &text) {
    if (!text) return std::nullopt;
    try {
        return appliesToParse(parseMemoryFile(*text).frontmatter.appliesTo);
    } catch (const MemoryFormatError &) {
        return std::nullopt;
    }
}

QString acceptedForms(const std::optional<DeviceIdentity> &device) {
    QString forms = QStringLiteral("`all`, `macos`, `windows`, `linux`");
    if (device) forms += QStringLiteral(", `") + device->label() + QLatin1Char('`');
    return forms;
}

QString otherMachineMessage(const AppliesTo &scope, const std::optional<DeviceIdentity> &device) {
    QString text = QStringLiteral("This note is scoped to `") + scope.wire() + QStringLiteral("`, not to this machine");
    if (device) text += QStringLiteral(" (`") + device->label() + QStringLiteral("`)");
    return text + QStringLiteral(
                      " \u2014 it was hidden from your memory index on purpose. Do not modify or delete it from here; something "
                      "that looks different on this machine does not disprove it. If you have something to record for this "
                      "machine, write a separate note with its own file name.");
}

QString unknownMachineMessage(const AppliesTo &scope, const std::optional<DeviceIdentity> &device) {
    // A scope of `all` does not get here, since mayAct accepts it, so the choice is between a
    // device and an OS.
    QString text = QStringLiteral("`applies_to: ") + scope.wire() + QStringLiteral("` ") +
                   (scope.kind == AppliesToKind::device ? QStringLiteral("names a machine other than this one")
                                                        : QStringLiteral("names an OS other than this machine's")) +
                   QStringLiteral(". A note may only be scoped to this machine");
    if (device) text += QStringLiteral(" (`") + device->label() + QStringLiteral("`)");
    return text + QStringLiteral(", to its OS, or to `all` \u2014 copy the label exactly from the Device line of the Runtime Context.");
}

// Memory notes are recognised where the file system will put them, so "memory/sub/../x.md" is
// the note "x.md" and a link named like a note is judged by its target.
bool guardedNotePath(const QString &path) {
    // The path as given is tested too, so a note path that is a link to somewhere else stays
    // guarded.
    return isMemoryNotePath(path) || isMemoryNotePath(canonicalFilePathForWrite(path));
}

}  // namespace

std::optional<QString> findMachineSpecificContent(const QString &text) {
    for (const MachineFeature &feature : machineFeatures())
        if (feature.pattern.test(text)) return feature.what;
    return std::nullopt;
}

MemoryWriteGuard::MemoryWriteGuard(DeviceGetter device, std::shared_ptr<const DreamEvidence> evidence)
    : _device(std::move(device)), _evidence(std::move(evidence)) {
    // Looked up at each check, so a guard made before the device is identified follows the later
    // value.
    if (!_device) _device = [] { return currentDeviceIdentity(); };
}

bool MemoryWriteGuard::mayAct(const AppliesTo &scope, const std::optional<DeviceIdentity> &device) const {
    // Without a known device there is nothing to compare with, so no scope is refused.
    if (!device) return true;
    switch (scope.kind) {
    case AppliesToKind::all: return true;
    // With evidence naming `windows`, for example, a Mac may also change notes scoped to
    // `windows`.
    case AppliesToKind::os: return scope.os == device->platform || (_evidence && _evidence->osNames.contains(scope.os));
    case AppliesToKind::device:
        return scope.deviceId == device->shortId || (_evidence && _evidence->deviceIds.contains(scope.deviceId));
    }
    return true;
}

bool MemoryWriteGuard::isPureOsClassification(const std::optional<QString> &before, const AppliesTo &newScope,
                                              const QString &newDescription, const QString &newBody) const {
    // Lets a note without a valid scope be sorted under an OS that neither this machine nor the
    // evidence names, provided its description and body stay the same. Adding `applies_to:
    // windows` on a Mac passes this way when evidence is present; a device scope, or a note
    // already scoped, does not qualify.
    if (!_evidence || !before || scopeOfText(before) || newScope.kind != AppliesToKind::os) return false;
    try {
        const ParsedMemoryFile old = parseMemoryFile(*before);
        // The description must match exactly, while the body may differ in surrounding whitespace.
        return old.frontmatter.description == newDescription && ecmaTrim(old.body) == ecmaTrim(newBody);
    } catch (const MemoryFormatError &) {
        return false;
    }
}

std::optional<QString> MemoryWriteGuard::checkWrite(const QString &path, const std::optional<QString> &before,
                                                    const QString &after) const {
    if (!guardedNotePath(path)) return std::nullopt;
    // Read once, so that the tests and the messages of one check refer to the same device.
    const std::optional<DeviceIdentity> device = _device();
    // The old text has to come first: otherwise rewriting another machine's note as `all` would
    // pass the scope test below. With no old text, or none with a valid scope, the new text alone
    // decides.
    if (const std::optional<AppliesTo> old = scopeOfText(before); old && !mayAct(*old, device))
        return otherMachineMessage(*old, device);

    ParsedMemoryFile parsed;
    try {
        parsed = parseMemoryFile(after);
    } catch (const MemoryFormatError &) {
        return std::nullopt;
    }
    // Three outcomes are told apart: no value for a missing field, an invalid text that is quoted
    // back, or a scope. Both refusals list the accepted forms, so the next attempt can pick one.
    const std::optional<AppliesToParse> value = appliesToParseOrInvalid(parsed.frontmatter.appliesTo);
    if (!value)
        return QStringLiteral("Memory note is missing the `applies_to` frontmatter field. Add `applies_to:` with one of: ") +
               acceptedForms(device) + QLatin1Char('.');
    if (const auto *invalid = std::get_if<AppliesToInvalid>(&*value))
        return QStringLiteral("`applies_to: ") + invalid->text + QStringLiteral("` is not a valid value. Use one of: ") +
               acceptedForms(device) + QLatin1Char('.');
    const AppliesTo scope = std::get<AppliesTo>(*value);
    if (!mayAct(scope, device) && !isPureOsClassification(before, scope, parsed.frontmatter.description, parsed.body))
        return unknownMachineMessage(scope, device);
    // Notes with a narrower scope are not searched, since a path such as "/Users/me" is fitting in
    // a note for `macos`. The body goes first, so its finding is the one reported when the
    // description matches too.
    if (scope.kind == AppliesToKind::all) {
        std::optional<QString> what = findMachineSpecificContent(parsed.body);
        if (!what) what = findMachineSpecificContent(parsed.frontmatter.description);
        if (what)
            return QStringLiteral("This note is marked `applies_to: all` but mentions ") + *what +
                   QStringLiteral(", which is specific to one machine or OS. Scope it instead: use the OS (`macos` / `windows` "
                                  "/ `linux`) if it holds on every machine running that OS, or this machine's label if it is "
                                  "only true here.");
    }
    return std::nullopt;
}

std::optional<QString> MemoryWriteGuard::checkDelete(const QString &path, const QString &content) const {
    if (!guardedNotePath(path)) return std::nullopt;
    const std::optional<DeviceIdentity> device = _device();
    if (const std::optional<AppliesTo> scope = scopeOfText(content); scope && !mayAct(*scope, device))
        return otherMachineMessage(*scope, device);
    return std::nullopt;
}

std::function<std::optional<QString>(const QString &, const std::optional<QString> &, const QString &)>
MemoryWriteGuard::gateWrite() const {
    // The lambda holds its own copy, so the returned function may outlive this guard; the device
    // is still looked up at each call.
    const MemoryWriteGuard guard = *this;
    return [guard](const QString &path, const std::optional<QString> &before, const QString &after) {
        return guard.checkWrite(path, before, after);
    };
}

std::function<std::optional<QString>(const QString &, const QString &)> MemoryWriteGuard::gateDelete() const {
    const MemoryWriteGuard guard = *this;
    return [guard](const QString &path, const QString &content) { return guard.checkDelete(path, content); };
}

}  // namespace tl
