#pragma once
// Every file path a PowerShell command names must lie where the session may read or write:
// paths are found through a table of file-system cmdlets and their parameters, then judged by
// the shared path check; file redirections are judged as file creations.
#include <QHash>
#include <QString>
#include <QStringList>

#include "utils/permissions/bash_path_validation.h"
#include "utils/powershell/ps_parsed_command.h"

namespace tl {

struct TlPermissionContext;

enum class PsOperationType { read, write };

struct PsCmdletPathConfig {
    PsOperationType operationType = PsOperationType::read;
    QStringList pathParams;
    QStringList knownSwitches;
    QStringList knownValueParams;
    QStringList leafOnlyPathParams;
    int positionalSkip = 0;
    bool optionalWrite = false;
};

struct PsExtractedPaths {
    QStringList paths;
    PsOperationType operationType = PsOperationType::read;
    bool hasUnvalidatablePathArg = false;
    bool optionalWrite = false;
};

const QHash<QString, PsCmdletPathConfig> &psCmdletPathConfig();
PsExtractedPaths psExtractPathsFromCommand(const ParsedCommandElement &element);
BashPathResult checkPowerShellPathConstraints(const ParsedPowerShellCommand &parsed, const TlPermissionContext &context,
                                              const QString &workingDirectory);

}  // namespace tl
