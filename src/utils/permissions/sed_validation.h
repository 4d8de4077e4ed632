#pragma once
// Recognises the two harmless sed invocations: line printing (sed -n with only "p" commands and
// optional line addresses) and one s/pattern/replacement/flags substitution with harmless flags,
// writing to standard output or, when the caller allows file writes, editing files in place.
// Everything else (other commands, several commands, other flags, anything that can write a
// file or run a program) is refused. Pure and synchronous.
#include <QString>
#include <QStringList>

#include "utils/errors.h"

namespace tl {

/// Raised for argument text holding a dangerous flag combination ("-ew", "-we" ...).
class SedValidationException : public TlError {
public:
    using TlError::TlError;
    /// "SedValidationException: " followed by the message.
    QString toString() const { return QStringLiteral("SedValidationException: ") + message(); }
};

/// `argv` is the full word list beginning with "sed", already unquoted.
bool sedCommandIsAllowedByAllowlist(const QStringList &argv, bool allowFileWrites = false);

// The steps, on the arguments without the leading "sed".
QStringList extractSedExpressions(const QStringList &args);
bool sedHasFileArgs(const QStringList &args);
bool isLinePrintingCommand(const QStringList &args, const QStringList &expressions);
bool isSubstitutionCommand(const QStringList &args, const QStringList &expressions, bool hasFileArgs,
                           bool allowFileWrites = false);
bool containsDangerousOperations(const QString &expression);
QStringList flagsOf(const QStringList &args);
bool validateFlagsAgainstAllowlist(const QStringList &flags, const QStringList &allowed);

}  // namespace tl
