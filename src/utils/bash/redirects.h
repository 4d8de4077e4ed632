#pragma once
// Output redirections of a bash command, found in the light tokenizer's token list: each file a
// command writes through ">", ">>" and their variants, and a flag for targets that cannot be
// resolved statically (expansions, globs), which callers answer by asking the user.
#include <QList>
#include <QString>

#include "utils/bash/shell_tokens.h"

namespace tl {

struct OutputRedirect {
    QString op;      // ">" or ">>"
    QString target;  // the target word's text
    bool operator==(const OutputRedirect &) const = default;
};

struct RedirectExtraction {
    QList<OutputRedirect> redirects;  // in command order
    bool hasDangerousTarget = false;  // some target needs manual approval
    bool operator==(const RedirectExtraction &) const = default;
};

/// Never fails: missing targets record nothing, unbalanced parentheses are tolerated.
RedirectExtraction extractOutputRedirectionsFromTokens(const ShellTokens &tokens);
/// Preprocesses and tokenizes first; an unterminated quote gives no records and the flag.
RedirectExtraction extractOutputRedirections(const QString &command);

}  // namespace tl
