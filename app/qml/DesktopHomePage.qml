// The desktop home: the line list under a bar with the settings, the reload
// and (when the account has a quick line) the quick connect.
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

    header: Rectangle {
        objectName: "desktopHomeBar"
        height: 60
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop { position: 0.0; color: "#2F6BFF" }
            GradientStop { position: 1.0; color: "#4F86FF" }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 20
            anchors.rightMargin: 16
            spacing: 10
            Image {
                source: "qrc:/assets/images/zelmio_s.png"
                Layout.preferredWidth: 30
                Layout.preferredHeight: 30
                smooth: true
            }
            Label {
                objectName: "desktopHomeTitle"
                text: Lang.t.welcome_title
                color: "white"
                font.pixelSize: 20
                font.bold: true
            }
            Item { Layout.fillWidth: true }
            HomeHeaderButton {
                objectName: "homeQuickConnect"
                visible: model.quickConnectShown
                text: Lang.t.home_quick_connect
                iconName: "bolt"
                onClicked: model.quickConnect()
            }
            HomeHeaderButton {
                objectName: "homeRefresh"
                text: Lang.t.home_refresh
                iconName: "refresh"
                onClicked: model.refresh()
            }
            HomeHeaderButton {
                objectName: "homeSettings"
                text: Lang.t.home_setting
                iconName: "settings"
                onClicked: model.openSettings()
            }
        }
    }

    LinesList {
        anchors.fill: parent
    }
}
