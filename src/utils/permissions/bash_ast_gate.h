#pragma once
// The syntax-tree gate of a Bash call: parses the line for security, screens its simple
// commands, and lets exact-command rules and deny rules speak before its own doubts. Either
// the engine goes on with its ordinary steps, or the gate ends the decision.
#include <QString>

#include <optional>
#include <variant>

namespace tl {

struct PermissionRules;

/// The gate has no verdict; the engine continues.
struct BashAstGatePassed {
    bool operator==(const BashAstGatePassed &) const = default;
};

/// The gate decides: "allow", "deny" or "ask".
struct BashAstGateTerminal {
    QString behavior;
    QString message;
    std::optional<QString> source;  // the rule layer that decided; none for the gate's own doubt
    bool operator==(const BashAstGateTerminal &) const = default;
};

using BashAstGateResult = std::variant<BashAstGatePassed, BashAstGateTerminal>;

BashAstGateResult checkBashAstGate(const QString &command, const PermissionRules &rules);

}  // namespace tl
