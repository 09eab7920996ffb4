// The one indication shown over every page: progress with its sign, the
// error, success and info notices, and the plain toast.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Item {
    id: layer
    objectName: "overlayLayer"
    visible: Feedback.kind !== ""

    // Progress holds the page until it goes; the short notices let taps
    // through, except on a notice that a tap closes.
    MouseArea {
        objectName: "overlayTapArea"
        anchors.fill: parent
        enabled: Feedback.kind === "progress"
        onClicked: Feedback.tapped()
    }
    component NoticeTapArea: MouseArea {
        anchors.fill: parent
        enabled: Feedback.kind !== "progress" && Feedback.tapCloses
        onClicked: Feedback.tapped()
    }

    Rectangle {
        objectName: "overlayBox"
        visible: Feedback.kind !== "toast"
        anchors.centerIn: parent
        width: Math.min(Math.max(box.implicitWidth + 48, 150), layer.width - 48)
        height: box.implicitHeight + 40
        radius: 12
        color: "#F5141A26"
        NoticeTapArea { objectName: "overlayBoxTapArea" }
        ColumnLayout {
            id: box
            anchors.centerIn: parent
            width: parent.width - 48
            spacing: 14
            BusyIndicator {
                objectName: "overlayBusy"
                visible: Feedback.sign === "busy"
                running: visible
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                palette.dark: "white"
                palette.text: "white"
                palette.windowText: "white"
            }
            Icon {
                objectName: "overlaySign"
                visible: Feedback.sign !== "busy" && Feedback.sign !== ""
                name: Feedback.sign
                color: Feedback.sign === "warning" ? "#FFB020" : Feedback.sign === "error" ? "#FF5A5F"
                     : Feedback.sign === "success" ? "#3DD68C" : "white"
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 36
                Layout.preferredHeight: 36
            }
            Label {
                objectName: "overlayText"
                text: Feedback.text
                textFormat: Text.PlainText
                color: "white"
                font.pixelSize: 15
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                Layout.fillWidth: true
                Layout.maximumWidth: 420
            }
        }
    }

    Rectangle {
        objectName: "toastBox"
        visible: Feedback.kind === "toast"
        anchors.centerIn: parent
        width: Math.min(toast.implicitWidth + 36, layer.width - 48)
        height: toast.implicitHeight + 20
        radius: height / 2
        color: "#D9141A26"
        NoticeTapArea { objectName: "toastTapArea" }
        Label {
            id: toast
            objectName: "toastText"
            anchors.centerIn: parent
            width: Math.min(implicitWidth, layer.width - 84)
            text: Feedback.text
            textFormat: Text.PlainText
            color: "white"
            font.pixelSize: 14
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
        }
    }
}
