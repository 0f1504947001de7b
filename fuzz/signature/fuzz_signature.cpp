// Input: the text of an archive's signature entry. Whatever it holds, the parser stays within its bounds; what
// it accepts is written back to the same bytes (one spelling per list), and the check against a key refuses it.
#include "modules/installer/archivesignature.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace {
void check(bool condition)
{
    if (!condition)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray entry(reinterpret_cast<const char *>(data), int(size));
    LibraryInstaller::SignatureEntry parsed;
    if (!LibraryInstaller::parseSignatureEntry(entry, &parsed))
        return 0;
    QList<QByteArray> names;
    for (const QString &name : parsed.manifest.sha256.keys())
        names << name.toUtf8();
    std::sort(names.begin(), names.end());
    QByteArray text = "version " + parsed.manifest.version.toUtf8() + '\n';
    if (parsed.manifest.downgrade)
        text += "downgrade\n";
    for (const QByteArray &name : names)
        text += parsed.manifest.sha256.value(QString::fromUtf8(name)).toHex() + "  " +
                QByteArray::number(parsed.manifest.size.value(QString::fromUtf8(name))) + "  " + name + '\n';
    check(text == parsed.signedText);
    QByteArray signatures;
    for (const LibraryInstaller::Signature &signature : parsed.signatures)
        signatures += "ed25519 " + signature.keyId.toHex() + ' ' + signature.signature.toBase64() + '\n';
    check(entry == signatures + text);
    // No key made these signatures.
    check(!LibraryInstaller::signedByOneOf(parsed, {QByteArray(32, 'k')}));
    return 0;
}
