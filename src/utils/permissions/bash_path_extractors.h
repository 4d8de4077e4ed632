#pragma once
// The file commands the bash path check knows: for each, which of its arguments are paths, what
// kind of file operation it performs and how a refusal names that operation. Extractors take the
// arguments without the command name (redirections and wrappers already removed) and return the
// path arguments in order, as written; quotes and tildes are handled later by the validator.
// Extractors never fail: an argument they cannot place is simply not returned.
#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>

#include "utils/permissions/path_validation.h"

namespace tl {

using PathExtractor = std::function<QStringList(const QStringList &args)>;

/// Command name (exact, case-sensitive, no directory prefix) → extractor; 36 commands.
const QHash<QString, PathExtractor> &pathExtractors();
/// Command name → the operation it performs.
const QHash<QString, FileOperationType> &commandOperationTypes();
/// Command name → the phrase a refusal uses ("remove files from", "list files in" ...).
const QHash<QString, QString> &commandActionPhrases();

/// Drops every argument beginning with "-" before a "--" (which is dropped too); keeps the rest.
QStringList filterOutFlags(const QStringList &args);
/// The common rule of grep and rg: the first non-flag argument is the pattern unless a pattern
/// flag gave one; later ones are paths; `defaultPaths` when none is found.
QStringList parsePatternCommand(const QStringList &args, const QStringList &flagsWithValues,
                                const QStringList &defaultPaths = {});

}  // namespace tl
