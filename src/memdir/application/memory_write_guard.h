#pragma once
// Vets every write, edit and delete the agent's file tools make to a memory note. Notes are
// shared by all of the user's machines but many facts hold on one machine or OS only, so every
// note must say where it holds; the guard refuses notes of other machines, notes without a
// valid scope, scopes naming another machine, and an "all" scope on visibly machine-specific
// text. Answers are refusal texts addressed to the model; none means go ahead.
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "memdir/domain/applies_to.h"
#include "memdir/domain/device_identity.h"

namespace tl {

/// The machines and OSes a consolidation run's conversations came from (lower case).
struct DreamEvidence {
    QSet<QString> deviceIds;
    QSet<QString> osNames;
};

/// What the first matching machine-feature pattern names, or none.
std::optional<QString> findMachineSpecificContent(const QString &text);

class MemoryWriteGuard {
public:
    using DeviceGetter = std::function<std::optional<DeviceIdentity>()>;
    /// `device` unset: the process-wide current device.
    explicit MemoryWriteGuard(DeviceGetter device = {}, std::shared_ptr<const DreamEvidence> evidence = nullptr);

    /// `before`: the current text, none for a new file; `after`: the complete new text.
    std::optional<QString> checkWrite(const QString &path, const std::optional<QString> &before, const QString &after) const;
    std::optional<QString> checkDelete(const QString &path, const QString &content) const;

    /// The two checks as the file tools take them.
    std::function<std::optional<QString>(const QString &, const std::optional<QString> &, const QString &)> gateWrite() const;
    std::function<std::optional<QString>(const QString &, const QString &)> gateDelete() const;

private:
    bool mayAct(const AppliesTo &scope, const std::optional<DeviceIdentity> &device) const;
    bool isPureOsClassification(const std::optional<QString> &before, const AppliesTo &newScope,
                                const QString &newDescription, const QString &newBody) const;

    DeviceGetter _device;
    std::shared_ptr<const DreamEvidence> _evidence;
};

}  // namespace tl
