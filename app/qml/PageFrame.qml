// The frame of the pages a signed-in user works with: above 640 pixels of
// window width the side menu is a fixed 240-pixel panel at the left that
// follows every change of the account; at 640 or less it is a drawer pulled
// from the window's left edge, its entries those of the moment it was built.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Item {
    id: frame
    objectName: "pageFrame"
    property string routePath: ""
    // An AppHeader, or none for no bar at all.
    property Component header: null
    default property alias content: body.data
    readonly property real windowWidth: Window.width > 0 ? Window.width : width
    readonly property bool wide: windowWidth > 640

    Loader {
        id: panel
        objectName: "sideMenuPanel"
        active: frame.wide
        visible: active
        width: 240
        height: parent.height
        sourceComponent: SideMenu {
            routePath: frame.routePath
            live: true
        }
    }

    ColumnLayout {
        x: frame.wide ? 240 : 0
        width: parent.width - x
        height: parent.height
        spacing: 0
        Loader {
            objectName: "pageFrameHeader"
            active: frame.header !== null
            visible: active
            sourceComponent: frame.header
            Layout.fillWidth: true
        }
        Item {
            id: body
            objectName: "pageFrameBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
        }
    }

    Drawer {
        id: drawer
        objectName: "sideMenuDrawer"
        edge: Qt.LeftEdge
        width: 240
        height: frame.Window.window ? frame.Window.window.height : frame.height
        // Only the page on top of the stack may be dragged from.
        interactive: !frame.wide && frame.visible
        dragMargin: 24
        Loader {
            anchors.fill: parent
            active: !frame.wide
            sourceComponent: SideMenu {
                routePath: frame.routePath
                live: false
                onNavigated: drawer.close()
            }
        }
    }

    function openDrawer() {
        if (!wide)
            drawer.open()
    }
}
