import QtQuick
import QtQuick.Controls
import Tolvane

// The location field of the basic info sheet: the place name with "地图" and the primary button
// ("解析" a typed name, "定位" the device), the coordinates line, and the last location's chip.
Column {
    id: view
    property var sheetModel
    readonly property var location: sheetModel ? sheetModel.location : null
    property alias text: nameField.text
    spacing: 8

    Connections {
        target: view.sheetModel
        function onTextFilled() { nameField.text = view.sheetModel.text }
    }

    Row {
        width: parent.width
        spacing: 8
        TextField {
            id: nameField
            objectName: "locationNameField"
            width: parent.width - mapButton.width - primaryButton.width - 16
            placeholderText: "如 深圳南山 / 四楼阳台"
            onTextEdited: view.sheetModel.editText(text)
        }
        Button {
            id: mapButton
            objectName: "locationMapButton"
            text: "🗺 地图"
            flat: false
            enabled: view.location && !view.location.locating
            onClicked: mapPicker.show(view.location.hasCoordinates, view.location.lat, view.location.lon, nameField.text.trim())
        }
        Button {
            id: primaryButton
            objectName: "locationPrimaryButton"
            highlighted: true
            enabled: view.location && view.location.primaryMode !== "locating"
            text: !view.location ? "" : view.location.primaryMode === "locating" ? "◌ 定位中"
                : view.location.primaryMode === "resolve" ? "🔎 解析" : "⌖ 定位"
            onClicked: view.location.resolve()
        }
    }
    Text {
        objectName: "locationCoordinates"
        visible: view.location && view.location.coordinatesText.length > 0
        text: view.location ? view.location.coordinatesText : ""
        color: OrchardTheme.grey
        font.pixelSize: 12
    }
    OrchardChoiceChip {
        objectName: "lastLocationChip"
        visible: view.location && view.location.lastLocationChip.length > 0
        text: "🕘 上次：" + (view.location ? view.location.lastLocationChip : "")
        onClicked: view.location.useLastLocation()
    }

    MapPickerPage {
        id: mapPicker
        onPicked: (lat, lon) => view.location.pickedOnMap(lat, lon)
    }
}
