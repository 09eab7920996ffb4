// The desktop home, in the page frame: the line list under the bar with the
// settings, the reload and (when the account has a quick line) the quick
// connect.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_DesktopHomePage"
    background: Rectangle { color: "#F4F6FB" }

    DesktopHomeModel {
        id: model
        objectName: "desktopHomeModel"
    }
    Component.onCompleted: model.start()

    PageFrame {
        anchors.fill: parent
        routePath: "/desktop_home"
        header: Component {
            // Setting, Refresh, then Quickly Connect, left to right.
            AppHeader {
                objectName: "desktopHomeBar"
                HomeHeaderButton {
                    objectName: "homeSettings"
                    text: Lang.t.home_setting
                    iconName: "settings"
                    onClicked: model.openSettings()
                }
                HomeHeaderButton {
                    objectName: "homeRefresh"
                    text: Lang.t.home_refresh
                    iconName: "refresh"
                    onClicked: model.refresh()
                }
                HomeHeaderButton {
                    objectName: "homeQuickConnect"
                    visible: model.quickConnectShown
                    text: Lang.t.home_quick_connect
                    iconName: "bolt"
                    onClicked: model.quickConnect()
                }
            }
        }
        LinesList {
            anchors.fill: parent
        }
    }
}
