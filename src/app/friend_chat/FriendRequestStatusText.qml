import QtQuick
import Tolvane

// A request's status: "未添加" stands out, the others are quiet.
Text {
    font.pixelSize: 13
    font.weight: Font.DemiBold
    color: text === "未添加" ? Theme.friendSlate : Theme.friendGrey
}
