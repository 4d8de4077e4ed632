import QtQuick
import Tolvane

// The colour of a level 1 to 5 (severity, susceptibility): green for 1 and 2, amber for 3, red
// for 4 and 5.
QtObject {
    function color(level) {
        return level >= 4 ? OrchardTheme.red : level === 3 ? OrchardTheme.amber : OrchardTheme.green
    }
}
