#include "durevud_chat/cc_terminal_output.h"

namespace tl {

bool isTerminalMessage(const QString &content)
{
    // Placeholder until the terminal rendering lands with its full tag set.
    return content.startsWith(QLatin1String("<bash-")) || content.startsWith(QLatin1String("<local-command-"));
}

}  // namespace tl
