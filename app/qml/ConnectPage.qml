// The connect page: the line, the big connect button, the proxy model, the
// TUN switch, and while connected the rates and run time.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_ConnectPage"
    background: Rectangle { color: "#F4F6FB" }
    focus: true

    ConnectPageModel {
        id: cp
        objectName: "connectModel"
    }
    Component.onCompleted: {
        cp.start(page.entry.location || "")
        page.forceActiveFocus()
    }

    // The system back (Escape on the desktop): asked first while connected.
    function systemBack() {
        if (!cp.backCheck() && Router.location !== "")
            Router.pop()
    }
    // Wherever the keyboard focus is, while this page is the one on top.
    Shortcut {
        sequences: [StandardKey.Back, "Escape"]
        enabled: page.StackView.status === StackView.Active && !picker.opened && LineDialogs.dialog === ""
        onActivated: page.systemBack()
    }

    readonly property bool connected: cp.status === 2
    readonly property bool connecting: cp.status === 1

    component Card: Rectangle {
        radius: 14
        color: "white"
        border.color: "#E6E9F0"
    }

    PageFrame {
        anchors.fill: parent
        routePath: "/zelmio"
        Flickable {
            id: flick
            anchors.fill: parent
            contentHeight: column.implicitHeight + 48
            clip: true
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}

            ColumnLayout {
                id: column
                width: Math.min(flick.width - 40, 720)
                x: (flick.width - width) / 2
                y: 16
                spacing: 16

                // 1. Title row.
                RowLayout {
                    objectName: "connectTitleRow"
                    Layout.fillWidth: true
                    spacing: 10
                    ToolButton {
                        objectName: "connectBack"
                        Layout.preferredWidth: 44
                        Layout.preferredHeight: 44
                        onClicked: cp.backArrow()
                        contentItem: Icon { name: "back"; color: "#1D2433" }
                        background: Rectangle { radius: 22; color: parent.down ? "#E4E8F0" : "transparent" }
                    }
                    Image {
                        objectName: "connectFlag"
                        visible: cp.titleShown
                        source: cp.flag !== "" ? "qrc:/" + cp.flag : ""
                        Layout.preferredWidth: 36
                        Layout.preferredHeight: 24
                        fillMode: Image.PreserveAspectFit
                        smooth: true
                    }
                    Label {
                        objectName: "connectLineName"
                        visible: cp.titleShown
                        text: cp.lineName
                        textFormat: Text.PlainText
                        font.pixelSize: 18
                        font.bold: true
                        color: "#1D2433"
                        elide: Text.ElideRight
                        Layout.maximumWidth: column.width * 0.55
                    }
                    Item { Layout.fillWidth: true }
                    RowLayout {
                        objectName: "connectDelay"
                        visible: cp.titleShown && cp.delayShown
                        spacing: 0
                        Label { Layout.alignment: Qt.AlignBaseline; text: Lang.t.lines_delay; color: "#5B6475"; font.pixelSize: 14 }
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            objectName: "connectDelayValue"
                            text: cp.delayTimeout ? ":" + Lang.t.lines_timeout : ":" + cp.delayMs + "ms"
                            color: cp.delayColour
                            font.pixelSize: 14
                            font.bold: true
                        }
                    }
                    ToolButton {
                        objectName: "connectPing"
                        visible: cp.titleShown
                        Layout.preferredWidth: 38
                        Layout.preferredHeight: 38
                        onClicked: cp.pingCurrentLine()
                        contentItem: LineIcon { name: "speed"; color: "#2F6BFF" }
                        background: Rectangle { radius: 19; color: parent.down ? "#E8EEFF" : "transparent" }
                    }
                }

                // 2. The line card.
                Card {
                    objectName: "connectTrafficCard"
                    visible: cp.isShare
                    Layout.fillWidth: true
                    implicitHeight: 56
                    RowLayout {
                        anchors.left: parent.left
                        anchors.leftMargin: 20
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 0
                        Label { Layout.alignment: Qt.AlignBaseline; text: Lang.t.connect_remain_traffic; color: "#5B6475"; font.pixelSize: 15 }
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            objectName: "connectTrafficText"
                            text: ":" + cp.trafficK + "K" + " (" + cp.trafficG + "G)"
                            color: "#1D2433"
                            font.pixelSize: 15
                            font.bold: true
                        }
                    }
                }
                Card {
                    objectName: "connectBandwidthCard"
                    visible: cp.isSpecial
                    Layout.maximumWidth: 320
                    Layout.fillWidth: true
                    implicitHeight: bwColumn.implicitHeight + 28
                    Column {
                        id: bwColumn
                        anchors.left: parent.left
                        anchors.leftMargin: 20
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 6
                        Label {
                            objectName: "connectBandwidthText"
                            text: Lang.t.lines_bandwidth + ":" + cp.bandwidth + "M "
                            color: "#1D2433"
                            font.pixelSize: 15
                        }
                        Label {
                            objectName: "connectAddrText"
                            text: Lang.t.connect_exit_ip + ":[" + cp.addr + "]"
                            textFormat: Text.PlainText
                            color: "#1D2433"
                            font.pixelSize: 15
                        }
                    }
                }

                // 3. The connect button.
                Item {
                    Layout.fillWidth: true
                    implicitHeight: 250
                    Image {
                        id: buttonImage
                        objectName: "connectButton"
                        anchors.centerIn: parent
                        width: 230
                        height: 230
                        smooth: true
                        source: page.connected ? "qrc:/assets/images/btn_zelmio_connected.png"
                              : page.connecting ? "qrc:/assets/images/btn_zelmio_connecting.png"
                              : "qrc:/assets/images/btn_zelmio_idle.png"
                        scale: buttonArea.pressed ? 0.97 : 1
                        Label {
                            objectName: "connectButtonCaption"
                            visible: page.connected || page.connecting
                            anchors.horizontalCenter: parent.horizontalCenter
                            anchors.verticalCenter: parent.verticalCenter
                            anchors.verticalCenterOffset: 34
                            text: page.connected ? Lang.t.connect_connected : Lang.t.connect_connecting
                            color: page.connected ? "white" : "#B07A00"
                            font.pixelSize: 18
                            font.bold: true
                        }
                        MouseArea {
                            id: buttonArea
                            objectName: "connectButtonArea"
                            anchors.fill: parent
                            cursorShape: Qt.PointingHandCursor
                            onClicked: cp.toggleConnection()
                        }
                    }
                }

                // 4. Proxy model and 5. TUN switch.
                Card {
                    Layout.fillWidth: true
                    implicitHeight: settingsColumn.implicitHeight
                    ColumnLayout {
                        id: settingsColumn
                        width: parent.width
                        spacing: 0
                        ItemDelegate {
                            objectName: "connectProxyRow"
                            Layout.fillWidth: true
                            implicitHeight: 58
                            onClicked: picker.open()
                            background: Rectangle { color: parent.down ? "#F5F8FF" : "transparent"; radius: 14 }
                            contentItem: RowLayout {
                                spacing: 10
                                LineIcon { name: "route"; color: "#2F6BFF"; Layout.preferredWidth: 22; Layout.preferredHeight: 22 }
                                Label { text: Lang.t.connect_proxy_model; color: "#1D2433"; font.pixelSize: 15 }
                                Item { Layout.fillWidth: true }
                                Label {
                                    objectName: "connectProxyName"
                                    text: Lang.t[cp.proxyModeTextId] || ""
                                    color: "#2F6BFF"
                                    font.pixelSize: 15
                                }
                                LineIcon { name: "chevron"; color: "#B3BAC8"; Layout.preferredWidth: 18; Layout.preferredHeight: 18 }
                            }
                        }
                        Rectangle { Layout.fillWidth: true; Layout.leftMargin: 16; Layout.rightMargin: 16; height: 1; color: "#EEF0F5" }
                        RowLayout {
                            objectName: "connectTunRow"
                            Layout.fillWidth: true
                            Layout.margins: 14
                            spacing: 8
                            Switch {
                                id: tunSwitch
                                objectName: "connectTunSwitch"
                                scale: 0.8
                                checked: cp.tunMode
                                onToggled: cp.switchRunMode(checked)
                                indicator: Rectangle {
                                    implicitWidth: 52
                                    implicitHeight: 30
                                    x: tunSwitch.leftPadding
                                    y: (tunSwitch.height - height) / 2
                                    radius: height / 2
                                    color: tunSwitch.checked ? "#2F6BFF" : "#D5DAE4"
                                    Rectangle {
                                        x: tunSwitch.checked ? parent.width - width - 3 : 3
                                        anchors.verticalCenter: parent.verticalCenter
                                        width: 24
                                        height: 24
                                        radius: 12
                                        color: "white"
                                    }
                                }
                            }
                            Label {
                                objectName: "connectTunText"
                                Layout.fillWidth: true
                                textFormat: Text.StyledText
                                wrapMode: Text.Wrap
                                maximumLineCount: 6
                                elide: Text.ElideRight
                                font.pixelSize: 13
                                color: "#5B6475"
                                lineHeight: 1.25
                                text: "<b><font color=\"#1D2433\">" + page.escaped(cp.tunMode ? Lang.t.connect_tun_on : Lang.t.connect_tun_off)
                                      + "</font></b> " + page.escaped(Lang.t.connect_tun_summary) + "<br>"
                                      + page.escaped(Lang.t.connect_tun_advice)
                            }
                        }
                    }
                }

                // 6. Status card, while connected: three lines, each its
                // label, a blank and the value.
                Card {
                    objectName: "connectStatusCard"
                    visible: page.connected
                    Layout.fillWidth: true
                    implicitHeight: statusLines.implicitHeight + 32
                    Column {
                        id: statusLines
                        anchors.left: parent.left
                        anchors.right: parent.right
                        anchors.top: parent.top
                        anchors.topMargin: 16
                        anchors.leftMargin: 20
                        anchors.rightMargin: 20
                        spacing: 8
                        Repeater {
                            model: [["connectTx", Lang.t.connect_transmit, cp.txK + " K", "#2F6BFF"],
                                    ["connectRx", Lang.t.connect_receive, cp.rxK + " K", "#1FA463"],
                                    ["connectRunTime", Lang.t.connect_run_time, cp.runTime, "#1D2433"]]
                            RowLayout {
                                id: statusLine
                                required property var modelData
                                objectName: modelData[0] + "Line"
                                // The line as it reads.
                                readonly property string line: modelData[1] + " " + modelData[2]
                                spacing: 0
                                Label {
                                    Layout.alignment: Qt.AlignBaseline
                                    text: statusLine.modelData[1] + " "
                                    color: "#5B6475"
                                    font.pixelSize: 15
                                }
                                Label {
                                    objectName: statusLine.modelData[0]
                                    Layout.alignment: Qt.AlignBaseline
                                    text: statusLine.modelData[2]
                                    color: statusLine.modelData[3]
                                    font.pixelSize: 16
                                    font.bold: true
                                    font.family: "monospace"
                                }
                            }
                        }
                    }
                }

                // 7. Benefit card.
                Card {
                    objectName: "connectBenefitCard"
                    visible: cp.benefitKind !== ""
                    Layout.fillWidth: true
                    implicitHeight: 52
                    RowLayout {
                        anchors.left: parent.left
                        anchors.leftMargin: 20
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 0
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            text: cp.benefitKind === "special" ? Lang.t.connect_special_line : Lang.t.connect_vip_package
                            color: "#1D2433"
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Label { Layout.alignment: Qt.AlignBaseline; text: " "; font.pixelSize: 14 }
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            visible: !cp.benefitExpired
                            text: Lang.t.connect_expire_in
                            color: "#5B6475"
                            font.pixelSize: 14
                        }
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            objectName: "connectBenefitDays"
                            text: cp.benefitExpired ? Lang.t.connect_expired : cp.benefitDays
                            color: "#E5484D"
                            font.pixelSize: 14
                            font.bold: true
                        }
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            visible: !cp.benefitExpired
                            text: Lang.t.connect_expire_days
                            color: "#5B6475"
                            font.pixelSize: 14
                        }
                        Label {
                            Layout.alignment: Qt.AlignBaseline
                            objectName: "connectRenewal"
                            text: " [ " + Lang.t.connect_renewal + " ]"
                            color: "#2F6BFF"
                            font.pixelSize: 14
                            font.underline: renewalArea.containsMouse
                            MouseArea {
                                id: renewalArea
                                objectName: "connectRenewalArea"
                                anchors.fill: parent
                                hoverEnabled: true
                                cursorShape: Qt.PointingHandCursor
                                onClicked: cp.openRenewal()
                            }
                        }
                    }
                }
            }
        }
    }

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    // The proxy-model picker, a sheet from the bottom.
    Popup {
        id: picker
        objectName: "proxyPicker"
        parent: Overlay.overlay
        modal: true
        dim: true
        focus: true
        width: parent ? Math.min(parent.width, 720) : 400
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? parent.height - height : 0
        padding: 20
        topPadding: 24
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
        background: Rectangle { color: "white"; radius: 18 }
        contentItem: ColumnLayout {
            spacing: 6
            Label {
                text: Lang.t.connect_proxy_model
                font.pixelSize: 17
                font.bold: true
                color: "#1D2433"
                Layout.bottomMargin: 6
            }
            Repeater {
                model: [[1, Lang.t.proxy_auto_white, Lang.t.proxy_auto_white_desc],
                        [3, Lang.t.proxy_auto_dns, Lang.t.proxy_auto_dns_desc],
                        [0, Lang.t.proxy_global, Lang.t.proxy_global_desc]]
                RadioDelegate {
                    id: choice
                    required property var modelData
                    objectName: "proxyItem_" + modelData[0]
                    Layout.fillWidth: true
                    checked: cp.proxyMode === modelData[0]
                    onClicked: {
                        cp.changeProxyModel(modelData[0])
                        picker.close()
                    }
                    contentItem: ColumnLayout {
                        spacing: 3
                        Label {
                            text: choice.modelData[1]
                            font.pixelSize: 15
                            font.bold: true
                            color: choice.checked ? "#2F6BFF" : "#1D2433"
                            rightPadding: choice.indicator.width + 12
                        }
                        Label {
                            text: choice.modelData[2]
                            font.pixelSize: 13
                            color: "#8A93A6"
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                            rightPadding: choice.indicator.width + 12
                        }
                    }
                }
            }
        }
    }
}
