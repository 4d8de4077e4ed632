pragma Singleton
import QtQuick
import Tolvane

// The application's one theme: palette, spacing units, radii and fonts. Colours live here and
// nowhere else in the interface.
QtObject {
    readonly property var source: Shell.theme

    readonly property color primary: source.primary
    readonly property color primaryContainer: source.primaryContainer
    readonly property color strongGreen: source.strongGreen
    readonly property color error: source.error
    readonly property color text: source.text
    readonly property color secondaryText: source.secondaryText
    readonly property color mutedText: source.mutedText
    readonly property color border: source.border
    readonly property color surface: source.surface
    readonly property color highestContainer: source.highestContainer
    readonly property color page: source.page
    readonly property color scrim: source.scrim
    readonly property color warningBanner: source.warningBanner
    // Text on the accents (white). A property named "on" + a capital letter cannot take an
    // initial binding (it reads as a handler of a signal "accent"), so it is set once loaded.
    property color onAccent
    Component.onCompleted: onAccent = source.onAccent
    readonly property color transparent: "transparent"
    // Settings pages: the lowest surface container (group boxes), the amber of a low balance.
    readonly property color lowestContainer: source.page
    readonly property color amber: source.warningBanner
    readonly property color shadow: "#33000000"
    readonly property color softShadow: "#12000000"
    function toastAccent(type) { return source.toastAccents[type] }

    // The transcript's slate palette.
    readonly property color userBubble: source.primaryContainer
    readonly property color otherBubble: source.surface
    readonly property color chip: source.highestContainer
    readonly property color link: source.strongGreen
    readonly property color accent: source.primary
    readonly property color card: "#FFFFFF"
    readonly property color progressRing: "#10B981"
    readonly property color syncBanner: "#1E293B"
    readonly property color tileSelected: "#DDE6F2"
    readonly property color tileHovered: "#EEF2F7"
    readonly property color menuBorder: "#CBD5E1"
    readonly property color networkIssue: "#FF9800"
    readonly property color serviceError: "#F44336"
    readonly property string codeFont: "monospace"
    // The Material Design icon font: a glyph is written as its icon name.
    readonly property string iconFont: "Material Icons"
    // The cooking pages: difficulty chips and the danger zone.
    readonly property color cookingEasy: "#16A34A"
    readonly property color cookingMedium: "#F59E0B"
    readonly property color cookingHard: "#DC2626"
    readonly property color cookingChip: "#EEF0F2"
    readonly property color noteGreen: "#16A34A"

    readonly property string bodyFont: source.bodyFont
    readonly property string titleFont: source.titleFont

    readonly property int unit: 4
    readonly property int gap: 8
    readonly property int padding: 16
    readonly property int radius: 12
    readonly property int pill: 999
    readonly property int divider: 1

    readonly property real bodySize: 14
    readonly property real smallSize: 13
    readonly property real titleSize: 17
    readonly property real headlineSize: 24

    readonly property int sidebarWidth: 280
    readonly property int sidebarBoxWidth: 281
    readonly property int topBarHeight: 52
    readonly property int narrowThreshold: 600
    readonly property int animationMs: 250

    // Tool and terminal cards of the transcript.
    readonly property color warning: "#F59E0B"
    readonly property color diffAdditionFill: "#EBFEEE"
    readonly property color diffDeletionFill: "#FCEEF0"
    readonly property color diffDeletionMark: "#DC2626"
    readonly property color defaultFileGlyph: "#D4D7D6"
    // The coding panel's explorer: chevrons and titles, names, hints, change dots, drop wash.
    readonly property color explorerChevron: "#475569"
    readonly property color explorerName: "#4E5067"
    readonly property color explorerHint: "#94A3B8"
    readonly property color explorerFill: "#F1F5F9"
    readonly property color changeModified: "#F59E0B"
    readonly property color changeAdded: "#22C55E"
    readonly property color changeDeleted: "#EF4444"
    // friend chat
    readonly property color friendSlate: "#475569"
    readonly property color friendGrey: "#94A3B8"
    readonly property color friendRed: "#EF4444"
    readonly property color friendGreen: "#16A34A"
    readonly property color friendVoiceGreen: "#22C55E"
    readonly property color friendOrange: "#F6A623"
    readonly property color friendAccentBlue: "#576B95"
    readonly property color friendToggleOff: "#7F7F7F"
    readonly property color friendPlaceholder: "#F1F5F9"
    readonly property color friendCapsuleBorder: "#E2E8F0"
    readonly property color friendDotBorder: "#F8FAFC"
    readonly property color friendMenu: "#3A3A3C"
    readonly property color friendPage: "#F2F3F5"
    readonly property color friendViewer: "#000000"
    // Monospaced text (tables of numbers, terminal output, diffs): the first choice where it is
    // installed; elsewhere the system's monospaced face, never the proportional fallback a
    // missing family gets.
    readonly property string monoFont: Qt.fontFamilies().indexOf("Noto Sans Mono") >= 0 ? "Noto Sans Mono" : codeFont
    readonly property real cardTextSize: 13
    readonly property real monoSize: 11
    readonly property real cardLabelSize: 12
    // Context usage categories, by name; any other name takes the muted colour.
    readonly property var contextCategoryColors: ({
        "System prompt": "#6366F1", "System tools": "#3B82F6", "MCP tools": "#A855F7",
        "Custom agents": "#F59E0B", "Memory files": "#14B8A6", "Skills": "#EC4899",
        "Messages": "#22C55E", "Autocompact buffer": "#64748B", "Free space": "#D7DEE8"
    })
    function contextCategoryColor(name) { return contextCategoryColors[name] || mutedText }

    // The breadcrumbs bar and its picker: names, separators, borders, the selected and hovered
    // segments, the picker's own fill and rows.
    readonly property color breadcrumbText: "#475569"
    readonly property color breadcrumbStrong: "#4E5067"
    readonly property color breadcrumbSeparator: "#94A3B8"
    readonly property color breadcrumbBorder: "#E2E8F0"
    readonly property color breadcrumbSelected: "#F1F5F9"
    readonly property color breadcrumbHovered: "#EEF2F7"
    readonly property color pickerFill: "#FFFFFF"
    readonly property color pickerHighlighted: "#E8E8E8"
    readonly property color pickerHovered: "#F2F2F2"
    // The PDF tab's backdrop around the pages.
    readonly property color pdfBackdrop: "#9E9E9E"
    // A highlighted context menu row.
    readonly property color menuHighlight: "#6597F7"
    // The floating task panel's two shadow layers (7 % black each).
    readonly property color panelShadow: "#12000000"
    // Settings pages: the switch and count green, hints, the faint edge of the dark cards, the
    // avatar, the permission buckets and the badge of an overridden agent.
    readonly property color settingsOn: "#22C55E"
    readonly property color settingsHint: "#94A3B8"
    readonly property color settingsCardEdge: "#14FFFFFF"
    readonly property color avatarFill: "#E5E7EB"
    readonly property color avatarGlyph: "#9CA3AF"
    readonly property color avatarRing: "#6622C55E"
    readonly property color avatarScrim: "#66000000"
    readonly property color avatarBadgeBorder: "#1E293B"
    readonly property color memberBadgeFill: "#26FFC208"
    readonly property color ruleAllow: "#22C55E"
    readonly property color ruleAsk: "#F59E0B"
    readonly property color ruleDeny: "#EF4444"
    readonly property color ruleNeutral: "#475569"
    readonly property color overrideBadge: "#FF9800"
    readonly property color overrideBadgeFill: "#1FFF9900"
    readonly property color overrideBadgeBorder: "#66FF9900"
    // The composer's undo of a rewind.
    readonly property color undoRewind: "#22C55E"

    // MCP server status dots, by status name.
    readonly property var mcpStatusColors: ({
        "pending": "#FF9800", "connected": "#22C55E", "failed": "#EF4444", "needsAuth": "#673AB7", "disabled": "#9E9E9E"
    })
}
