import QtQuick
import QtQuick.Controls
import Tolvane

// An attached file as a chip: its name and line range, cut at 180 px, with the full path in a
// tooltip after the pointer rests 600 ms.
RefChip {
    id: fileChip
    // { path, fileName, lineRangeSuffix }
    property var ref: ({})
    readonly property var fileIcon: CodingWorkspace.fileIcon(ref && ref.fileName ? ref.fileName : "")
    icon: fileIcon.glyph
    iconFamily: "seti"
    iconColor: fileIcon.color
    label: (ref && ref.fileName ? ref.fileName : "") + (ref && ref.lineRangeSuffix ? ref.lineRangeSuffix : "")
    maxLabelWidth: 180
    HoverHandler { id: hover }
    ToolTip.visible: hover.hovered
    ToolTip.delay: 600
    ToolTip.text: (ref && ref.path ? ref.path : "") + (ref && ref.lineRangeSuffix ? ref.lineRangeSuffix : "")
}
