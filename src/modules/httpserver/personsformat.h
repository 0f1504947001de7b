#pragma once

#include "common/personinfo.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSize>
#include <QString>

#include <vector>

// The persons list in the forms local callers read: our JSON and a signage player's audience XML.
namespace PersonsFormat {
QJsonObject personsObject(const std::vector<PersonInfo> &persons, QSize frameSize);
// Indented, keys sorted, line feed at the end.
QByteArray personsJson(const std::vector<PersonInfo> &persons, QSize frameSize);
QByteArray audienceXml(const std::vector<PersonInfo> &persons);
} // namespace PersonsFormat
