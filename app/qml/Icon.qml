// Small line icons drawn in place, so that every sign looks the same on
// every platform and in both languages.
import QtQuick

Canvas {
    id: icon
    property string name: ""
    property color color: "#2F6BFF"
    implicitWidth: 22
    implicitHeight: 22
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()

    onPaint: {
        var ctx = getContext("2d")
        var w = width, h = height
        ctx.reset()
        ctx.strokeStyle = color
        ctx.fillStyle = color
        ctx.lineWidth = Math.max(1.5, w / 12)
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        if (name === "mail") {
            ctx.strokeRect(w * 0.1, h * 0.22, w * 0.8, h * 0.56)
            ctx.beginPath(); ctx.moveTo(w * 0.1, h * 0.24); ctx.lineTo(w * 0.5, h * 0.55); ctx.lineTo(w * 0.9, h * 0.24); ctx.stroke()
        } else if (name === "lock") {
            ctx.strokeRect(w * 0.2, h * 0.45, w * 0.6, h * 0.45)
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.45, w * 0.2, Math.PI, 0); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.66, w * 0.05, 0, Math.PI * 2); ctx.fill()
        } else if (name === "gift") {
            ctx.strokeRect(w * 0.15, h * 0.4, w * 0.7, h * 0.5)
            ctx.strokeRect(w * 0.1, h * 0.28, w * 0.8, h * 0.14)
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.28); ctx.lineTo(w * 0.5, h * 0.9); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.38, h * 0.2, w * 0.1, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.arc(w * 0.62, h * 0.2, w * 0.1, 0, Math.PI * 2); ctx.stroke()
        } else if (name === "back") {
            ctx.beginPath(); ctx.moveTo(w * 0.62, h * 0.18); ctx.lineTo(w * 0.3, h * 0.5); ctx.lineTo(w * 0.62, h * 0.82); ctx.stroke()
        } else if (name === "warning") {
            ctx.beginPath(); ctx.moveTo(w * 0.5, h * 0.08); ctx.lineTo(w * 0.95, h * 0.9); ctx.lineTo(w * 0.05, h * 0.9); ctx.closePath(); ctx.fill()
            ctx.fillStyle = "white"
            ctx.fillRect(w * 0.46, h * 0.35, w * 0.08, h * 0.3)
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.77, w * 0.05, 0, Math.PI * 2); ctx.fill()
        } else if (name === "error") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.35, h * 0.35); ctx.lineTo(w * 0.65, h * 0.65)
            ctx.moveTo(w * 0.65, h * 0.35); ctx.lineTo(w * 0.35, h * 0.65); ctx.stroke()
        } else if (name === "success") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(w * 0.3, h * 0.52); ctx.lineTo(w * 0.45, h * 0.66); ctx.lineTo(w * 0.7, h * 0.38); ctx.stroke()
        } else if (name === "info") {
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.5, w * 0.42, 0, Math.PI * 2); ctx.stroke()
            ctx.fillRect(w * 0.46, h * 0.44, w * 0.08, h * 0.3)
            ctx.beginPath(); ctx.arc(w * 0.5, h * 0.32, w * 0.05, 0, Math.PI * 2); ctx.fill()
        }
    }
}
