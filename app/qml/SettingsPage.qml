// The settings page: the default proxy model, the DNS resolver and the
// user's own proxy rules, one card each.
import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import Zelmio

Page {
    id: page
    property var entry: ({})
    objectName: "page_SettingsPage"
    background: Rectangle { color: "#F4F6FB" }

    SettingsPageModel {
        id: settings
        objectName: "settingsModel"
    }
    Component.onCompleted: settings.start()

    header: TopBar {
        objectName: "settingsTopBar"
        title: Lang.t.setting_title
        onBackClicked: settings.back()
    }

    component Card: Rectangle {
        default property alias content: inner.data
        Layout.fillWidth: true
        implicitHeight: inner.implicitHeight + 40
        radius: 14
        color: "white"
        border.color: "#E6E9F0"
        ColumnLayout {
            id: inner
            anchors.fill: parent
            anchors.margins: 20
            spacing: 10
        }
    }
    component Heading: Label {
        font.pixelSize: 17
        font.bold: true
        color: "#1D2433"
    }

    Flickable {
        id: scroller
        objectName: "settingsScroll"
        anchors.fill: parent
        contentHeight: column.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}

        ColumnLayout {
            id: column
            width: Math.min(page.width - 48, 760)
            x: (page.width - width) / 2
            y: 24
            spacing: 18

            Card {
                objectName: "defaultProxyModelCard"
                Heading { text: Lang.t.default_proxy_model }
                Repeater {
                    model: [
                        { code: 0, title: "global_proxy_title", desc: "global_proxy_desc" },
                        { code: 1, title: "auto_white_title", desc: "auto_white_desc" },
                        { code: 3, title: "auto_dns_title", desc: "auto_dns_desc" }
                    ]
                    delegate: RadioDelegate {
                        id: choice
                        required property var modelData
                        objectName: "proxyModel_" + modelData.code
                        Layout.fillWidth: true
                        // The held mode decides the mark, whoever changed it.
                        checkable: false
                        checked: settings.proxyMode === modelData.code
                        onClicked: settings.chooseProxyMode(modelData.code)
                        contentItem: ColumnLayout {
                            spacing: 2
                            Label {
                                text: Lang.t[choice.modelData.title]
                                font.pixelSize: 15
                                font.bold: choice.checked
                                color: choice.checked ? "#2F6BFF" : "#1D2433"
                            }
                            Label {
                                text: Lang.t[choice.modelData.desc]
                                font.pixelSize: 12
                                color: "#6B7385"
                                wrapMode: Text.Wrap
                                Layout.fillWidth: true
                                Layout.rightMargin: 40
                            }
                        }
                        background: Rectangle {
                            radius: 10
                            color: choice.checked ? "#EEF3FF" : choice.hovered ? "#F6F8FC" : "transparent"
                        }
                    }
                }
            }

            Card {
                objectName: "dnsCard"
                Heading { text: Lang.t.dns_heading }
                ComboBox {
                    id: dns
                    objectName: "dnsChoice"
                    Layout.fillWidth: true
                    Layout.maximumWidth: 420
                    model: settings.dnsOptions
                    textRole: "key"
                    currentIndex: settings.dnsOptions.findIndex(o => o.key === settings.dnsKey)
                    // The box names the chosen key; the list names each resolver.
                    displayText: settings.dnsKey
                    font.pixelSize: 15
                    background: Rectangle {
                        implicitHeight: 42
                        radius: 10
                        color: dns.down ? "#EEF3FF" : "white"
                        border.color: dns.activeFocus ? "#2F6BFF" : "#DDE1EA"
                    }
                    contentItem: Label {
                        leftPadding: 14
                        text: dns.displayText
                        textFormat: Text.PlainText
                        font: dns.font
                        color: "#1D2433"
                        verticalAlignment: Text.AlignVCenter
                    }
                    onActivated: index => settings.chooseDns(settings.dnsOptions[index].key)
                    delegate: ItemDelegate {
                        required property var modelData
                        required property int index
                        objectName: "dnsOption_" + modelData.key
                        width: dns.width
                        text: Lang.t[modelData.name] + ":" + modelData.bare
                        highlighted: dns.highlightedIndex === index
                    }
                }
            }

            Card {
                objectName: "proxyRuleEditor"
                Heading { text: Lang.t.edit_proxy_rule }
                Label {
                    objectName: "ruleNote"
                    text: Lang.t.rule_note
                    color: "#8A5A00"
                    font.pixelSize: 13
                    wrapMode: Text.Wrap
                    Layout.fillWidth: true
                }
                ProxyRuleList {
                    Layout.fillWidth: true
                }
            }
        }
    }
}
