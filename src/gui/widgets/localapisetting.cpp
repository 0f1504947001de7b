/*
 * Builds the local API box and reports the user's changes as one changed(address, origins) pair,
 * while load() shows stored values without reporting them. m_shownOrigins holds the origins text
 * last loaded or reported; both load() and report() update it, so text that has already been shown
 * or sent is not reported again.
 */
#include "gui/widgets/localapisetting.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSignalBlocker>

LocalApiSetting::LocalApiSetting(QWidget *parent) : QGroupBox(QStringLiteral("Local API"), parent)
{
    m_address = new QComboBox(this);
    m_address->setObjectName(QStringLiteral("localApiAddressComboBox"));
    m_address->addItem(QStringLiteral("Every network address"), AnyAddress);
    m_address->addItem(QStringLiteral("This computer only"), LoopbackAddress);
    m_origins = new QLineEdit(QStringLiteral("*"), this);
    m_origins->setObjectName(QStringLiteral("localApiOriginsEdit"));
    m_origins->setPlaceholderText(QStringLiteral("* or http://player.local ..."));
    setToolTip(NoteText);
    auto *layout = new QHBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Listen on:"), this));
    layout->addWidget(m_address);
    layout->addWidget(new QLabel(QStringLiteral("Web pages from:"), this));
    layout->addWidget(m_origins, 1);
    // Only the user's own changes are reported: load() blocks the signals.
    connect(m_address, QOverload<int>::of(&QComboBox::currentIndexChanged), this, &LocalApiSetting::report);
    // editingFinished also fires when focus merely leaves the field or Enter is pressed on
    // untouched text; comparing with m_shownOrigins keeps those from counting as changes.
    connect(m_origins, &QLineEdit::editingFinished, this, [this] {
        if (m_origins->text() != m_shownOrigins)
            report();
    });
}

void LocalApiSetting::load(const QString &address, const QString &origins)
{
    const QSignalBlocker addressBlocker(m_address);
    // findData gives -1 for an unknown stored address, so qMax falls back to the first entry,
    // every network address.
    m_address->setCurrentIndex(qMax(0, m_address->findData(address)));
    // An edit in progress is the user's.
    if (!m_origins->hasFocus() || m_origins->text() == m_shownOrigins)
        m_origins->setText(origins);
    m_shownOrigins = origins;
}

void LocalApiSetting::report()
{
    m_shownOrigins = m_origins->text();
    emit changed(m_address->currentData().toString(), m_origins->text());
}
