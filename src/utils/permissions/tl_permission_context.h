#pragma once
// The permission state one decision is made against. Built fresh for each decision from the
// conversation's state; only the shared denial counters and the callbacks act outside it.
#include <QSet>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

#include "types/permission_mode.h"
#include "utils/permissions/auto_mode_state.h"
#include "utils/permissions/capability_context.h"
#include "utils/permissions/permission_rules.h"
#include "utils/permissions/working_dir_set.h"

namespace tl {

class AutoModeClassifier;

struct TlPermissionContext {
    PermissionMode mode = PermissionMode::defaultMode;
    /// App-data root, the project's folder, its additional directories and the session's.
    WorkingDirSet workingDirs;
    /// Folders the application owns and the agent may always write (the project scratchpad).
    WorkingDirSet internalWritableRoots;
    PermissionRules rules;
    CapabilityContext capability;
    std::optional<QString> userId;
    QString projectId;
    /// The shell's current directory for bash analysis; may be empty.
    QString shellCwd;
    /// The project's local folder, where bash commands are judged when the shell directory is
    /// unknown; may be empty.
    QString projectRoot;
    /// Rule strings (text form) allowed outright for this session.
    QSet<QString> alwaysAllowTools;
    /// No one can answer a prompt (background agents): asks become denials.
    bool shouldAvoidPermissionPrompts = false;
    /// Auto-mode handling runs (mode auto, or plan returning to auto).
    bool autoModeArmed = false;
    std::shared_ptr<AutoModeClassifier> autoModeClassifier;
    std::shared_ptr<AutoModeDenials> autoModeDenials = std::make_shared<AutoModeDenials>();
    std::function<void(const AutoModeDenial &)> onAutoModeDenial = [](const AutoModeDenial &) {};
    std::function<void(bool)> onAutoModeChecking = [](bool) {};

    /// A copy in another mode; the other fields are taken over, and the counters, classifier
    /// and callbacks are shared with this context.
    TlPermissionContext copyWith(PermissionMode newMode,
                                 const std::optional<QSet<QString>> &newAlwaysAllowTools = std::nullopt,
                                 std::optional<bool> newShouldAvoidPermissionPrompts = std::nullopt) const;
};

}  // namespace tl
