#pragma once
// Screens the simple commands that the security walker proved a line runs for uses that the
// words alone cannot vouch for: wrappers whose options hide the command they run, builtins
// that evaluate their arguments as code, zsh builtins, array subscripts that bash evaluates,
// comment lines hidden behind a line feed, jq programs that run commands, and reads of other
// processes' environments. Pure; never throws.
#include <QList>
#include <QString>

#include <optional>

#include "utils/bash/bash_security_parse.h"

namespace tl {

struct BashSemanticCheck {
    std::optional<QString> message;  // the first finding; none when every command passed
};

BashSemanticCheck checkBashSemantics(const QList<BashSimpleCommand>& commands);

}  // namespace tl
