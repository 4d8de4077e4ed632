import QtQuick
import Tolvane

// The bash-mode command running right now, with its output tail and a progress footer.
TerminalCard {
    property var progress: null   // {output, elapsedSeconds, lineCount, byteCount} or null
    showTitleBar: true
    bangIcon: true
    running: true
    initiallyExpanded: true
    followOutput: true
    // The host handles backgroundRequested (the bash-mode run's key) unless it turns this off.
    canBackground: true
    segments: progress && progress.output ? [{ text: progress.output, kind: "stdout" }] : []
    footer: progress ? ToolCards.shellProgressFooter(progress) : ""
}
