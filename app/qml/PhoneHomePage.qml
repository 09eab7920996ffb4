// The phone home: the line list and the Me page as swipeable tabs, a bottom
// tab bar, and the round quick-connect button while the account has a quick
// line.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_PhoneHomePage"
    background: Rectangle { color: "#F4F6FB" }

    PhoneHomeModel {
        id: model
        objectName: "phoneHomeModel"
    }
    Component.onCompleted: model.start()

    SwipeView {
        id: tabs
        objectName: "phoneTabs"
        anchors.fill: parent
        currentIndex: tabBar.currentIndex
        LinesList {}
        MePage {}
    }

    footer: TabBar {
        id: tabBar
        objectName: "phoneTabBar"
        currentIndex: tabs.currentIndex
        background: Rectangle {
            color: "white"
            Rectangle { width: parent.width; height: 1; color: "#E6E9F0" }
        }
        Repeater {
            model: [[Lang.t.home_tab_lines, "lines"], [Lang.t.home_tab_me, "person"]]
            TabButton {
                id: tab
                required property var modelData
                required property int index
                objectName: "phoneTab_" + index
                implicitHeight: 58
                contentItem: Column {
                    spacing: 3
                    LineIcon {
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: tab.modelData[1]
                        color: tab.checked ? "#2F6BFF" : "#8A93A6"
                        width: 22
                        height: 22
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: tab.modelData[0]
                        color: tab.checked ? "#2F6BFF" : "#8A93A6"
                        font.pixelSize: 12
                    }
                }
                background: Item {}
            }
        }
    }

    RoundButton {
        objectName: "phoneQuickConnect"
        visible: model.quickConnectShown
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.rightMargin: 24
        anchors.bottomMargin: 20
        width: 64
        height: 64
        padding: 0
        onClicked: model.quickConnect()
        contentItem: Image {
            source: "qrc:/assets/images/zelmio_s.png"
            smooth: true
        }
        background: Rectangle { radius: 32; color: "transparent" }
    }
}
