import QtQuick
import Tolvane

// Stand-in until the delivered-file card lands: the delivery message's text.
Item {
    id: root
    // The tool-delivery user message's content and its photo references ([{ index, sourceUrl, thumbnail }]).
    property string content: ""
    property var photoRefs: []
    signal photoTapped(var ref)
    implicitHeight: label.implicitHeight + 8
    Text { id: label; y: 4; width: root.width; wrapMode: Text.Wrap; text: root.content; color: Theme.secondaryText; font.pixelSize: 13 }
}
