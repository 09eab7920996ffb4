// The bar over the sign-in forms: a back arrow and the page title.
import QtQuick
import QtQuick.Controls

Rectangle {
    id: bar
    property string title: ""
    signal backClicked()
    height: 56
    color: "white"

    ToolButton {
        objectName: bar.objectName + "Back"
        anchors.left: parent.left
        anchors.leftMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        onClicked: bar.backClicked()
        contentItem: Icon { name: "back"; color: "#1D2433" }
        background: Rectangle { radius: 22; color: parent.down ? "#EEF1F7" : "transparent" }
    }
    Label {
        objectName: bar.objectName + "Title"
        anchors.centerIn: parent
        text: bar.title
        font.pixelSize: 18
        font.bold: true
        color: "#1D2433"
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: "#E6E9F0"
    }
}
