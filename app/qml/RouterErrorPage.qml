// The router's own page for a location that matches no route.
import QtQuick
import QtQuick.Controls

Page {
    property var entry: ({})
    objectName: "page_RouterErrorPage"

    Column {
        anchors.centerIn: parent
        spacing: 8
        Label {
            objectName: "routerErrorTitle"
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Page Not Found"
            font.pixelSize: 24
        }
        Label {
            objectName: "routerErrorText"
            anchors.horizontalCenter: parent.horizontalCenter
            text: entry.error
            textFormat: Text.PlainText
        }
    }
}
