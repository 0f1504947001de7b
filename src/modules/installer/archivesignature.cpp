/*
 * Checks install archives by parsing the signed manifest entry, verifying its Ed25519 signatures
 * against trusted keys, and hashing archive members with SHA-256. The verifying and hashing code
 * goes through OpenSSL functions bound at run time by the Crypto singleton, and it checks
 * crypto().error before using them. Sha256Pipeline hashes on a worker thread from two buffers that
 * the caller fills in turn, so reading the next chunk overlaps hashing the last.
 */
#include "modules/installer/archivesignature.h"

#include "platform/platform.h"

#include <QLibrary>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include <openssl/evp.h>

namespace LibraryInstaller {
namespace {

constexpr int Ed25519KeyBytes = 32;
constexpr int Ed25519SignatureBytes = 64;
constexpr int Sha256Bytes = 32;
constexpr int KeyIdBytes = 8;

// Only lowercase letters pass, so each byte has one hex spelling; an empty text passes, which
// leaves length checks to the callers.
bool isHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

// One spelling for a number: decimal digits without a leading zero.
bool isDecimal(const QByteArray &text)
{
    if (text.isEmpty() || (text.size() > 1 && text.at(0) == '0'))
        return false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
    }
    return true;
}

// fromUtf8 replaces invalid sequences, so any text that is not valid UTF-8 comes back changed.
bool isUtf8(const QByteArray &text) { return QString::fromUtf8(text).toUtf8() == text; }

bool hasControlCharacters(const QByteArray &text)
{
    for (const char c : text) {
        // The cast keeps bytes from 0x80 up, which are negative as signed char, out of the control
        // range, so UTF-8 text passes.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

// libcrypto is loaded when an archive is first checked, not with the program: loading and binding it cost
// about a millisecond of every start, before the first window.
struct Crypto
{
    decltype(&EVP_PKEY_new_raw_public_key) newRawPublicKey = nullptr;
    decltype(&EVP_PKEY_free) freeKey = nullptr;
    decltype(&EVP_MD_CTX_new) newContext = nullptr;
    decltype(&EVP_MD_CTX_free) freeContext = nullptr;
    decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
    decltype(&EVP_DigestVerify) verify = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_DigestInit_ex) digestInit = nullptr;
    decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
    decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
    QString error;

    Crypto()
    {
        QLibrary library(Platform::cryptoLibraryName());
        if (!library.load()) {
            error = library.errorString();
            return;
        }
        // The library stays loaded for the rest of the process: QLibrary's destructor does not unload it.
        const auto resolve = [&library, this](auto &function, const char *name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(library.resolve(name));
            if (!function && error.isEmpty())
                error = library.errorString();
        };
        resolve(newRawPublicKey, "EVP_PKEY_new_raw_public_key");
        resolve(freeKey, "EVP_PKEY_free");
        resolve(newContext, "EVP_MD_CTX_new");
        resolve(freeContext, "EVP_MD_CTX_free");
        resolve(verifyInit, "EVP_DigestVerifyInit");
        resolve(verify, "EVP_DigestVerify");
        resolve(sha256, "EVP_sha256");
        resolve(digestInit, "EVP_DigestInit_ex");
        resolve(digestUpdate, "EVP_DigestUpdate");
        resolve(digestFinal, "EVP_DigestFinal_ex");
    }
};

const Crypto &crypto()
{
    // A function-local static is built once, on first use, even when several threads reach it at
    // the same time.
    static const Crypto loaded;
    return loaded;
}

} // namespace

QString cryptoError() { return crypto().error; }

bool parseSignatureEntry(const QByteArray &entry, SignatureEntry *parsed)
{
    // The entry must end in a line feed, so every signature line found below has its own line end
    // and indexOf never fails.
    if (entry.size() > MaxSignatureEntryBytes || !entry.endsWith('\n'))
        return false;
    // The result is built aside and handed to *parsed only when every check passes.
    SignatureEntry result;
    static const QByteArray SignatureTag("ed25519 ");
    int signedStart = 0;
    // Leading lines that start with the tag are signatures; the first line without the tag starts
    // the signed text.
    while (entry.mid(signedStart, SignatureTag.size()) == SignatureTag) {
        const int end = entry.indexOf('\n', signedStart);
        const QByteArray line = entry.mid(signedStart + SignatureTag.size(), end - signedStart - SignatureTag.size());
        signedStart = end + 1;
        // 16 hex digits, a space, the signature.
        const QByteArray keyId = line.left(2 * KeyIdBytes);
        // The key id must be 16 lowercase hex digits, followed by a space and at least one more
        // character.
        if (line.size() <= 2 * KeyIdBytes + 1 || line.at(2 * KeyIdBytes) != ' ' || !isHex(keyId))
            return false;
        const QByteArray encoded = line.mid(2 * KeyIdBytes + 1);
        const QByteArray::FromBase64Result signature = QByteArray::fromBase64Encoding(
            encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
        // Decoding must give back the same text, so one signature has one spelling.
        if (!signature || signature.decoded.size() != Ed25519SignatureBytes || signature.decoded.toBase64() != encoded)
            return false;
        // A second signature by the same key id rejects the whole entry.
        for (const Signature &other : qAsConst(result.signatures)) {
            if (other.keyId == QByteArray::fromHex(keyId))
                return false;
        }
        result.signatures.append({QByteArray::fromHex(keyId), signature.decoded});
    }
    if (result.signatures.isEmpty())
        return false;
    // The signed text runs from the version line to the end, including the last line feed, and it
    // is exactly what the signatures cover.
    result.signedText = entry.mid(signedStart);
    QList<QByteArray> lines = result.signedText.split('\n');
    // Splitting text that ends in a line feed leaves an empty last piece, which is removed here; a
    // blank line in the middle stays and fails the entry check later.
    lines.removeLast();
    static const QByteArray VersionTag("version ");
    if (lines.isEmpty() || !lines.first().startsWith(VersionTag))
        return false;
    const QByteArray version = lines.first().mid(VersionTag.size());
    if (version.isEmpty() || hasControlCharacters(version) || !isUtf8(version))
        return false;
    result.manifest.version = QString::fromUtf8(version);

    // An optional downgrade line comes right after the version, and the entries start after it.
    int firstEntry = 1;
    if (lines.value(1) == "downgrade") {
        result.manifest.downgrade = true;
        firstEntry = 2;
    }
    QByteArray previous;
    for (int i = firstEntry; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        // 64 hex digits, two spaces, the size, two spaces, the name.
        constexpr int SizeStart = 2 * Sha256Bytes + 2;
        // Worked line: 64 hex digits, two spaces at 64 and 65, size 1024 starting at 66, the next
        // double space at 70, and the name from 72.
        if (line.size() <= SizeStart || line.mid(2 * Sha256Bytes, 2) != "  ")
            return false;
        const int sizeEnd = line.indexOf("  ", SizeStart);
        if (sizeEnd < 0)
            return false;
        const QByteArray hex = line.left(2 * Sha256Bytes);
        const QByteArray sizeText = line.mid(SizeStart, sizeEnd - SizeStart);
        const QByteArray name = line.mid(sizeEnd + 2);
        bool sizeValid = false;
        // sizeValid catches values beyond quint64, and isDecimal catches a sign, spaces or a
        // leading zero.
        const quint64 size = sizeText.toULongLong(&sizeValid);
        if (!isHex(hex) || !isDecimal(sizeText) || !sizeValid || name.isEmpty() || hasControlCharacters(name) ||
            !isUtf8(name) || name == SignatureEntryName)
            return false;
        // Names must rise strictly in byte order, which also rules out duplicates.
        if (i > firstEntry && name <= previous)
            return false;
        previous = name;
        result.manifest.sha256.insert(QString::fromUtf8(name), QByteArray::fromHex(hex));
        result.manifest.size.insert(QString::fromUtf8(name), size);
    }
    *parsed = std::move(result);
    return true;
}

bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    const Crypto &c = crypto();
    // A missing library, or a key or signature of the wrong length, fails before any OpenSSL call.
    if (!c.error.isEmpty() || publicKey.size() != Ed25519KeyBytes || signature.size() != Ed25519SignatureBytes)
        return false;
    EVP_PKEY *key =
        c.newRawPublicKey(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char *>(publicKey.constData()),
                          size_t(publicKey.size()));
    if (!key)
        return false;
    EVP_MD_CTX *context = c.newContext();
    // Ed25519 takes no digest, so the init gets a null one and the message is verified in one
    // call; only a return of 1 counts as success.
    const bool verified =
        context && c.verifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        c.verify(context, reinterpret_cast<const unsigned char *>(signature.constData()), size_t(signature.size()),
                 reinterpret_cast<const unsigned char *>(message.constData()), size_t(message.size())) == 1;
    c.freeContext(context);
    c.freeKey(key);
    return verified;
}

bool signedByOneOf(const SignatureEntry &entry, const QList<QByteArray> &keys)
{
    for (const Signature &signature : entry.signatures) {
        for (const QByteArray &key : keys) {
            // The key id is taken as the first bytes of a public key. Every key with that prefix
            // is tried, and one valid signature is enough.
            if (key.startsWith(signature.keyId) && verifyEd25519(key, entry.signedText, signature.signature))
                return true;
        }
    }
    return false;
}

#ifdef KESTRELON_BENCH_HOOKS
namespace {
std::optional<QList<QByteArray>> &keysOverride()
{
    static std::optional<QList<QByteArray>> keys;
    return keys;
}
} // namespace

void setTrustedKeys(const QList<QByteArray> &keys) { keysOverride() = keys; }
#endif

QList<QByteArray> trustedKeys()
{
#ifdef KESTRELON_BENCH_HOOKS
    // A key list set through setTrustedKeys replaces the built-in one.
    if (keysOverride())
        return *keysOverride();
#endif
    QList<QByteArray> keys;
#ifdef KESTRELON_TRUSTED_KEYS
    // The build may list keys as comma-separated hex, and blank items are skipped.
    for (const QByteArray &hex : QByteArray(KESTRELON_TRUSTED_KEYS).split(',')) {
        if (!hex.trimmed().isEmpty())
            keys << QByteArray::fromHex(hex.trimmed());
    }
#endif
    return keys;
}

// Without libcrypto the context stays null and the result is empty, which matches no listed digest.
struct Sha256::State
{
    const Crypto &crypto = LibraryInstaller::crypto();
    EVP_MD_CTX *context = crypto.error.isEmpty() ? crypto.newContext() : nullptr;
    ~State()
    {
        if (context)
            crypto.freeContext(context);
    }
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
    // If the digest cannot start, the context is dropped, so add() does nothing and result() is
    // empty.
    if (m_state->context && m_state->crypto.digestInit(m_state->context, m_state->crypto.sha256(), nullptr) != 1) {
        m_state->crypto.freeContext(m_state->context);
        m_state->context = nullptr;
    }
}

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qint64 size)
{
    if (m_state->context)
        m_state->crypto.digestUpdate(m_state->context, data, size_t(size));
}

QByteArray Sha256::result()
{
    if (!m_state->context)
        return QByteArray();
    // The context is finalised here, so each Sha256 gives one result; the pipeline makes a new one
    // for each entry.
    QByteArray digest(Sha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    if (m_state->crypto.digestFinal(m_state->context, reinterpret_cast<unsigned char *>(digest.data()), &length) != 1)
        return QByteArray();
    return digest;
}

struct Sha256Pipeline::Shared
{
    struct Item
    {
        const char *data = nullptr; // null: the end of the entry `name`
        qint64 size = 0;
        int buffer = -1;
        QString name;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> queue;
    int pending[2] = {0, 0}; // queued or in-hand chunks per buffer
    bool working = false;
    bool quit = false;
    QList<QPair<QString, QByteArray>> digests;
    std::thread thread;

    // Waits until every queued item has been taken and the one in hand is done.
    void waitDone(std::unique_lock<std::mutex> &lock)
    {
        changed.wait(lock, [this] { return queue.empty() && !working; });
    }

    void run()
    {
        std::unique_ptr<Sha256> current = std::make_unique<Sha256>();
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // quit ends the loop only once the queue is empty, so queued chunks are still hashed.
            changed.wait(lock, [this] { return !queue.empty() || quit; });
            if (queue.empty())
                return;
            const Item item = queue.front();
            queue.pop_front();
            working = true;
            // Hashing runs unlocked so the caller can queue more while it works. The chunk's
            // buffer stays untouched because buffer() waits for its pending count to reach zero.
            lock.unlock();
            QByteArray digest;
            if (item.data) {
                current->add(item.data, item.size);
            } else {
                digest = current->result();
                current = std::make_unique<Sha256>();
            }
            lock.lock();
            if (item.data)
                --pending[item.buffer];
            else
                digests.append({item.name, digest});
            working = false;
            changed.notify_all();
        }
    }
};

Sha256Pipeline::Sha256Pipeline(int chunkBytes)
    : m_buffers{QByteArray(chunkBytes, Qt::Uninitialized), QByteArray(chunkBytes, Qt::Uninitialized)},
      m_shared(std::make_unique<Shared>())
{
    m_shared->thread = std::thread([shared = m_shared.get()] { shared->run(); });
}

Sha256Pipeline::~Sha256Pipeline()
{
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        // All queued work finishes first; only then is the thread told to quit and joined.
        m_shared->waitDone(lock);
        m_shared->quit = true;
    }
    m_shared->changed.notify_all();
    m_shared->thread.join();
}

char *Sha256Pipeline::buffer()
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    // Blocks until the worker is done with every chunk queued from this buffer, so the caller
    // never overwrites data still being hashed.
    m_shared->changed.wait(lock, [this] { return m_shared->pending[m_next] == 0; });
    return m_buffers[m_next].data();
}

void Sha256Pipeline::add(qint64 size)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->queue.push_back({m_buffers[m_next].constData(), size, m_next, QString()});
        ++m_shared->pending[m_next];
    }
    m_shared->changed.notify_all();
    // Flipping buffers lets the caller fill one while the worker hashes the other.
    m_next ^= 1;
}

void Sha256Pipeline::endEntry(const QString &name)
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        // A null data pointer marks the end of an entry; the worker then stores the digest under
        // the name and starts a fresh hash.
        m_shared->queue.push_back({nullptr, 0, -1, name});
    }
    m_shared->changed.notify_all();
}

QList<QPair<QString, QByteArray>> Sha256Pipeline::digests(int count)
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    // Waits for the first count digests, which come in the order of the endEntry calls.
    m_shared->changed.wait(lock, [this, count] { return m_shared->digests.size() >= count; });
    return m_shared->digests.mid(0, count);
}

} // namespace LibraryInstaller
