#pragma once

#include <QString>
#include <QStringList>

// Signing of library update archives in tests, with the development key the build trusts.
namespace ArchiveSigning {
// The private key that signs the archives this build trusts; empty when it trusts no development key.
QString key();
// A second key this build trusts, as the key a rotation moves to.
QString nextKey();
// Signs an update archive for `version` with `key` (scripts/sign-library.sh); true without a key. A downgrade
// archive may replace a newer version.
bool sign(const QString &archive, const QString &version, const QString &key = ArchiveSigning::key(),
          bool downgrade = false);
// Signs with every one of `keys`, one signature line each.
bool signWith(const QString &archive, const QString &version, const QStringList &keys);
// pack-library.sh's arguments that sign for `version`, or none without a key.
QStringList packArguments(const QString &version);
} // namespace ArchiveSigning
