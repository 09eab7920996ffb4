// The navigation menu of the page frame on its dark ground: plain entries,
// groups that open on their selected child, and the account card below.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Rectangle {
    id: menu
    objectName: "sideMenu"
    property string routePath: ""
    // Live: redrawn on every change of the account; otherwise read once.
    property bool live: true
    property var snapshot: []
    readonly property var entries: live ? (AccountView.revision, AccountView.sideMenu(routePath)) : snapshot
    signal navigated()
    color: "#141A26"
    Component.onCompleted: {
        if (!live)
            snapshot = AccountView.sideMenu(routePath)
    }

    component MenuLine: Rectangle {
        id: lineItem
        property string title: ""
        property string icon: ""
        property bool selected: false
        property bool dim: false
        property bool child: false
        signal tapped()
        width: ListView.view ? ListView.view.width : 240
        implicitHeight: 44
        radius: 8
        color: selected ? "#2F6BFF" : area.containsMouse ? "#1F2738" : "transparent"
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: lineItem.child ? 40 : 14
            anchors.rightMargin: 12
            spacing: 12
            Icon {
                name: lineItem.icon
                color: lineItem.dim ? "#8A93A6" : "white"
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            Label {
                text: lineItem.title
                color: lineItem.dim ? "#8A93A6" : "white"
                font.pixelSize: 14
                elide: Text.ElideRight
                Layout.fillWidth: true
            }
        }
        MouseArea {
            id: area
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: lineItem.tapped()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.topMargin: 12
        spacing: 0

        ListView {
            id: list
            objectName: "sideMenuList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.leftMargin: 10
            Layout.rightMargin: 10
            clip: true
            spacing: 2
            model: menu.entries
            boundsBehavior: Flickable.StopAtBounds
            // The scroll position outlives a redraw of the entries.
            property real keptY: 0
            onMovementEnded: keptY = contentY
            // The menu may be gone by then (a drawer's menu closes with its page).
            onModelChanged: Qt.callLater(() => {
                if (list)
                    list.contentY = Math.max(0, Math.min(list.keptY, list.contentHeight - list.height))
            })
            delegate: Column {
                id: entry
                required property var modelData
                property bool open: modelData.group ? modelData.expanded : false
                width: list.width
                spacing: 2
                MenuLine {
                    objectName: (entry.modelData.group ? "sideMenuGroup_" : "sideMenuItem_") + entry.modelData.title
                    width: entry.width
                    title: Lang.t[entry.modelData.title] || ""
                    icon: entry.modelData.icon
                    selected: !entry.modelData.group && entry.modelData.selected
                    dim: entry.modelData.group && !entry.modelData.expanded
                    onTapped: {
                        if (entry.modelData.group) {
                            entry.open = !entry.open
                        } else {
                            menu.navigated()
                            AccountView.menuTapped(entry.modelData.route, "")
                        }
                    }
                    Icon {
                        visible: entry.modelData.group
                        name: "chevron"
                        color: parent.dim ? "#8A93A6" : "white"
                        anchors.right: parent.right
                        anchors.rightMargin: 12
                        anchors.verticalCenter: parent.verticalCenter
                        width: 14
                        height: 14
                        rotation: entry.open ? 0 : -90
                    }
                }
                Repeater {
                    model: entry.modelData.group && entry.open ? entry.modelData.children : []
                    delegate: MenuLine {
                        required property var modelData
                        objectName: "sideMenuItem_" + modelData.title
                        width: entry.width
                        child: true
                        title: Lang.t[modelData.title] || ""
                        icon: modelData.icon
                        selected: modelData.selected
                        onTapped: {
                            if (modelData.action === "")
                                menu.navigated()
                            AccountView.menuTapped(modelData.route, modelData.action)
                        }
                    }
                }
            }
        }

        Rectangle {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            height: 1
            color: "#2A3346"
        }

        SideAccountCard {
            Layout.fillWidth: true
            Layout.margins: 16
        }
    }
}
