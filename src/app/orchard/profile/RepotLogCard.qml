import QtQuick
import Tolvane

// The tree's repot history, newest first.
CareLogTimelineCard {
    id: logCard
    objectName: "repotLogCard"
    property string treeId: ""
    title: "换盆记录"
    emptyText: "暂无换盆记录"
    timeline: CareTimelineModel { context: OrchardContext; treeId: logCard.treeId }
    rows: timeline.repotRows
}
