import QtQuick
import Tolvane

// An attached image as a chip: "[Image #n]".
RefChip {
    property var ref: ({})
    icon: "▣"
    label: "[Image #" + (ref && ref.index !== undefined ? ref.index : 0) + "]"
}
