#pragma once
// The Qt headers nearly every file of the application's core includes, parsed once.
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <expected>
#include <functional>
#include <optional>
