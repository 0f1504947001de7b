/*
 * Renders a persons list as JSON, with each face given in whole pixels and in fractions of the
 * frame, and as counts in audience XML. Every conversion from float goes through truncateToInt,
 * which clamps before casting. The XML counts persons by gender, by age group, and by both
 * together.
 */
#include "modules/httpserver/personsformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QString>

#include <cmath>
#include <limits>

namespace {

// Truncation toward zero that stays defined for values a library may hand us out of range (or NaN).
qint32 truncateToInt(float value)
{
    // A float-to-int conversion outside the target range is undefined, so the bounds are checked
    // first. 2147483647.0f rounds up to 2^31, so the first test already catches every value too
    // large; 1e10, for example, gives the maximum.
    if (std::isnan(value))
        return 0;
    if (value >= 2147483647.0f)
        return std::numeric_limits<qint32>::max();
    if (value <= -2147483648.0f)
        return std::numeric_limits<qint32>::min();
    return static_cast<qint32>(value);
}

// Truncates toward zero at the sixth decimal: 0.1234567 becomes 123456 and then 0.123456. Beyond
// about ±2147 the product saturates.
double sixDecimals(float value) { return truncateToInt(value * 1000000) / 1000000.0; }

} // namespace

QJsonObject PersonsFormat::personsObject(const std::vector<PersonInfo> &persons, QSize frameSize)
{
    // size is a fraction of the smaller side, while x and y are fractions of width and height: in
    // 1920x1080, size 0.25 is 270 pixels and x 0.5 is 960.
    const int smallerSide = qMin(frameSize.width(), frameSize.height());
    QJsonArray list;
    for (const PersonInfo &person : persons) {
        const QJsonObject absolute{
            {QStringLiteral("size"), truncateToInt(static_cast<float>(smallerSide) * person.size)},
            {QStringLiteral("x"), truncateToInt(static_cast<float>(frameSize.width()) * person.x)},
            {QStringLiteral("y"), truncateToInt(static_cast<float>(frameSize.height()) * person.y)}};
        const QJsonObject relative{{QStringLiteral("size"), sixDecimals(person.size)},
                                   {QStringLiteral("x"), sixDecimals(person.x)},
                                   {QStringLiteral("y"), sixDecimals(person.y)}};
        list.append(QJsonObject{{QStringLiteral("id"), person.id},
                                {QStringLiteral("duration"), person.duration},
                                {QStringLiteral("age"), PersonCodes::ageName(person.age)},
                                {QStringLiteral("gender"), PersonCodes::genderName(person.gender)},
                                {QStringLiteral("emotion"), PersonCodes::emotionName(person.emotion)},
                                {QStringLiteral("attentive"), person.attentive},
                                {QStringLiteral("face"), QJsonObject{{QStringLiteral("absolute"), absolute},
                                                                     {QStringLiteral("relative"), relative}}}});
    }
    return QJsonObject{{QStringLiteral("persons"), list}};
}

QByteArray PersonsFormat::personsJson(const std::vector<PersonInfo> &persons, QSize frameSize)
{
    return QJsonDocument(personsObject(persons, frameSize)).toJson(QJsonDocument::Indented);
}

QByteArray PersonsFormat::audienceXml(const std::vector<PersonInfo> &persons)
{
    // Gender codes 0 and 1 also index the first dimension of detailed.
    enum { Female = 0, Male = 1 };
    int males = 0, females = 0, unknown = 0;
    int ages[4] = {};
    int detailed[2][4] = {};
    for (const PersonInfo &person : persons) {
        // Gender codes other than 0, 1 and -1 fall in none of the three counts, but they still add
        // to audienceSize.
        if (person.gender == Male)
            ++males;
        else if (person.gender == Female)
            ++females;
        else if (person.gender == -1)
            ++unknown;
        // Ages 0 to 3 index children, youngs, adults and seniors in the viewers block; any other
        // age counts only in the total.
        const bool knownAge = person.age >= 0 && person.age <= 3;
        if (knownAge)
            ++ages[person.age];
        // The detailed table needs both a known age and a known gender.
        if (knownAge && (person.gender == Male || person.gender == Female))
            ++detailed[person.gender][person.age];
    }
    const auto n = [](int value) { return QString::number(value); };
    // The presence block is fixed text with zeros; only the viewers block carries the counts of
    // this list.
    const QString text =
        QStringLiteral("<result><presence><audienceSize>0</audienceSize><gender><males>0</males><females>0</females>"
                       "<unknown>0</unknown></gender><ageGroup><children>0</children><adults>0</adults><seniors>0"
                       "</seniors></ageGroup><detailed><males><children>0</children><adults>0</adults><seniors>0"
                       "</seniors></males><females><children>0</children><adults>0</adults><seniors>0</seniors>"
                       "</females></detailed></presence><viewers><audienceSize>") +
        n(static_cast<int>(persons.size())) + QStringLiteral("</audienceSize><gender><males>") + n(males) +
        QStringLiteral("</males><females>") + n(females) + QStringLiteral("</females><unknown>") + n(unknown) +
        QStringLiteral("</unknown></gender><ageGroup><children>") + n(ages[0]) + QStringLiteral("</children><youngs>") +
        n(ages[1]) + QStringLiteral("</youngs><adults>") + n(ages[2]) + QStringLiteral("</adults><seniors>") +
        n(ages[3]) + QStringLiteral("</seniors></ageGroup><detailed><males><children>") + n(detailed[Male][0]) +
        QStringLiteral("</children><youngs>") + n(detailed[Male][1]) + QStringLiteral("</youngs><adults>") +
        n(detailed[Male][2]) + QStringLiteral("</adults><seniors>") + n(detailed[Male][3]) +
        QStringLiteral("</seniors></males><females><children>") + n(detailed[Female][0]) +
        QStringLiteral("</children><youngs>") + n(detailed[Female][1]) + QStringLiteral("</youngs><adults>") +
        n(detailed[Female][2]) + QStringLiteral("</adults><seniors>") + n(detailed[Female][3]) +
        QStringLiteral("</seniors></females></detailed></viewers></result>");
    // The text holds only ASCII tags and digits.
    return text.toLocal8Bit();
}
