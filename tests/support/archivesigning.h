#pragma once

#include <QString>
#include <QStringList>

// Signing of library update archives in tests, with the development key the build trusts.
namespace ArchiveSigning {
// The private key that signs the archives this build trusts; empty when it trusts no development key.
QString key();
// Signs an update archive for `version` with `key` (scripts/sign-library.sh); true without a key. A downgrade
// archive may replace a newer version.
bool sign(const QString &archive, const QString &version, const QString &key = ArchiveSigning::key(),
          bool downgrade = false);
// pack-library.sh's arguments that sign for `version`, or none without a key.
QStringList packArguments(const QString &version);
} // namespace ArchiveSigning
