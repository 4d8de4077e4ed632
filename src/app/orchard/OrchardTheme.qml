pragma Singleton
import QtQuick

// The plant library's own colours and sizes.
QtObject {
    readonly property color green: "#22C55E"
    readonly property color greenTint: "#0F22C55E"
    readonly property color greenOverlay: "#1F22C55E"
    readonly property color greenSelected: "#2622C55E"
    readonly property color lightGreen: "#ECFDF5"
    readonly property color paleOrange: "#FFF7ED"
    readonly property color line: "#E2E8F0"
    readonly property color strip: "#F8FAFC"
    readonly property color card: "#FFFFFF"
    readonly property color chipFill: "#F1F5F9"
    readonly property color grey: "#64748B"
    readonly property color lightGrey: "#94A3B8"
    readonly property color red: "#EF4444"
    // the care profile card
    readonly property color starFull: "#EAB308"
    readonly property color starEmpty: "#D1D5DB"
    readonly property color shimmer: "#F1F5F9"
    readonly property color paleRed: "#FEF2F2"
    readonly property color uploadShade: "#2E000000"
    readonly property color brokenFill: "#EEEAE0"
    readonly property color brokenIcon: "#8A8275"
    readonly property color white: "#FFFFFF"
    // Chips, tags and badges.
    readonly property color amber: "#F59E0B"
    readonly property color blue: "#3B82F6"
    readonly property color deepGreen: "#16A34A"
    readonly property color slate: "#475569"
    readonly property int cardRadius: 16
    readonly property int sheetRadius: 20
    readonly property int cellMaxWidth: 160
    readonly property int cellGap: 12
    readonly property real cellRatio: 0.78
    // Emoji (species, growth stages, planting modes) in colour; the default text font has none
    // and falls back to a monochrome one.
    readonly property string emojiFont: "Noto Color Emoji"
    // The photo viewer and pickers: black pages, their translucent bars, arrows and badges.
    readonly property color photoBlack: "#000000"
    readonly property color photoBar: "#C7000000"
    readonly property color photoArrow: "#73000000"
    readonly property color photoFaintWhite: "#B3FFFFFF"
    readonly property color photoGreenShade: "#4022C55E"
}
