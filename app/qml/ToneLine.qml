// One line of coloured pieces ({text, tone} each) as one label, so that the
// pieces share a baseline and wrap together. A line of one piece (a name or
// an address, from the backend or the user) is drawn as plain text in that
// piece's colour; a line of several pieces (our own words and numbers) is
// styled text with every piece escaped, so no piece is read as markup.
import QtQuick
import QtQuick.Controls

Label {
    id: line
    property var segments: []
    // tone ("", "red", "accent") to colour
    property var toneColor: function(tone) { return "white" }
    readonly property bool plain: segments.length <= 1

    function escaped(text) {
        return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
    }

    textFormat: plain ? Text.PlainText : Text.StyledText
    text: plain ? (segments.length === 1 ? segments[0].text : "")
                : segments.map(s => "<font color='" + toneColor(s.tone) + "'>" + escaped(s.text) + "</font>").join("")
    color: plain && segments.length === 1 ? toneColor(segments[0].tone) : "white"
    wrapMode: Text.WrapAnywhere
    elide: Text.ElideRight
}
