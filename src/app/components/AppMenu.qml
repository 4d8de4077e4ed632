import QtQuick
import QtQuick.Controls
import Tolvane

// A popup menu on the page colour with our theme's hairline border, in place of the stock
// menu's near-black frame.
Menu {
    background: Rectangle {
        implicitWidth: 200
        implicitHeight: 40
        color: Theme.page
        border.color: Theme.menuBorder
        radius: 4
    }
}
