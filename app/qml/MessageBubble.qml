// One message of a work order: the user's own on the right in the accent
// colour with a square top-right corner, support's on the left in grey with
// a square top-left corner.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

ColumnLayout {
    id: bubble
    property string time: ""
    property string content: ""
    property bool mine: false
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        layoutDirection: bubble.mine ? Qt.RightToLeft : Qt.LeftToRight
        spacing: 6
        Icon {
            name: bubble.mine ? "person" : "help"
            color: bubble.mine ? "#2F6BFF" : "#5B6475"
            Layout.preferredWidth: 20
            Layout.preferredHeight: 20
        }
        Label {
            objectName: bubble.objectName + "Time"
            text: bubble.time
            textFormat: Text.PlainText
            color: "#8A93A6"
            font.pixelSize: 12
        }
        Item { Layout.fillWidth: true }
    }
    Item {
        Layout.fillWidth: true
        implicitHeight: contentLabel.implicitHeight + 24
        Rectangle {
            anchors.fill: parent
            radius: 12
            color: bubble.mine ? "#2F6BFF" : "#ECEFF4"
        }
        // The square corner.
        Rectangle {
            width: 12
            height: 12
            anchors.top: parent.top
            x: bubble.mine ? parent.width - width : 0
            color: bubble.mine ? "#2F6BFF" : "#ECEFF4"
        }
        Label {
            id: contentLabel
            objectName: bubble.objectName + "Content"
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.top: parent.top
            anchors.margins: 12
            text: bubble.content
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: bubble.mine ? "white" : "#1D2433"
            font.pixelSize: 14
        }
    }
}
