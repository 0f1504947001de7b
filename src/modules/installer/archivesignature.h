#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>

#include <memory>
#include <optional>

// Signed library archives. The signer adds one entry, SignatureEntryName, to the maker's archive:
//   "ed25519 <key id> <base64 signature>\n"   one line or more, one per signing key: the first 16 hex digits of
//                                            the public key, and its Ed25519 signature of everything after
//                                            these lines (several keys sign while one is replaced)
//   "version <version>\n"
//   "downgrade\n"                        optional: the version may replace a newer one
//   "<sha256 hex>  <size>  <entry name>\n"   one line for every other entry of the archive, names in byte order
// A build that trusts a key installs only an archive whose signature one of its keys verifies, whose version
// is the one the server announced, and whose entries are exactly those listed, byte for byte.
namespace LibraryInstaller {

constexpr char SignatureEntryName[] = "kestrelon-signature";
constexpr int MaxSignatureEntryBytes = 1 << 20;

struct Manifest
{
    QString version;
    // Signed to replace a newer version; without it only a newer version than the installed one installs.
    bool downgrade = false;
    // Entry name -> SHA-256 (32 bytes).
    QMap<QString, QByteArray> sha256;
    // Entry name -> its size extracted: no more of it is ever written or hashed.
    QMap<QString, quint64> size;
};

struct Signature
{
    // The first 8 bytes of the signing public key.
    QByteArray keyId;
    QByteArray signature;
};

struct SignatureEntry
{
    QList<Signature> signatures;
    // What the signatures cover: the entry after their lines.
    QByteArray signedText;
    Manifest manifest;
};

// Parses the signature entry strictly; false for anything malformed (bad base64, a repeated or unsorted name,
// a name or version with control characters or that is not UTF-8, a missing version, more than
// MaxSignatureEntryBytes).
bool parseSignatureEntry(const QByteArray &entry, SignatureEntry *parsed);

// Empty once libcrypto, which checks signatures and digests, is loaded; otherwise why it could not be. Loads
// it on the first call of this or of anything below that needs it.
QString cryptoError();

bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature);

// One of `entry`'s signatures is by one of `keys` (raw 32-byte public keys), and verifies.
bool signedByOneOf(const SignatureEntry &entry, const QList<QByteArray> &keys);

// The raw 32-byte Ed25519 public keys this build trusts; empty when it trusts none.
QList<QByteArray> trustedKeys();
#ifdef KESTRELON_BENCH_HOOKS
// Replaces the built-in list for the rest of the process, so a benchmark can time both kinds of build. Only in
// builds with the benchmarks: a product that could be talked out of its keys would check nothing.
void setTrustedKeys(const QList<QByteArray> &keys);
#endif

// SHA-256 of data fed in pieces.
class Sha256
{
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void add(const char *data, qint64 size);
    QByteArray result();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// SHA-256 of entries extracted chunk by chunk, computed on a thread of its own while the caller inflates and
// writes the next chunk, so checking a signed archive costs little more time than extracting it. Chunks are
// read into the two buffers in turn; the end of an entry is queued like a chunk, so nobody waits for its digest
// until it is asked for.
class Sha256Pipeline
{
public:
    explicit Sha256Pipeline(int chunkBytes);
    ~Sha256Pipeline();
    Sha256Pipeline(const Sha256Pipeline &) = delete;
    Sha256Pipeline &operator=(const Sha256Pipeline &) = delete;

    // A buffer to read the next chunk into; waits while the hashing thread still needs it.
    char *buffer();
    // Hands the first `size` bytes of buffer() to the hashing thread.
    void add(qint64 size);
    // Everything added since the last end belongs to the entry `name`.
    void endEntry(const QString &name);
    // The first `count` ended entries' names and digests, once they are hashed.
    QList<QPair<QString, QByteArray>> digests(int count);

private:
    struct Shared;
    QByteArray m_buffers[2];
    int m_next = 0;
    std::unique_ptr<Shared> m_shared;
};

} // namespace LibraryInstaller
