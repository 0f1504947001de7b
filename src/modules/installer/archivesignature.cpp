#include "modules/installer/archivesignature.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <openssl/evp.h>

namespace LibraryInstaller {
namespace {

constexpr int Ed25519KeyBytes = 32;
constexpr int Ed25519SignatureBytes = 64;
constexpr int Sha256Bytes = 32;

bool isHex(const QByteArray &text)
{
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

bool isUtf8(const QByteArray &text) { return QString::fromUtf8(text).toUtf8() == text; }

bool hasControlCharacters(const QByteArray &text)
{
    for (const char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return true;
    }
    return false;
}

} // namespace

bool parseSignatureEntry(const QByteArray &entry, SignatureEntry *parsed)
{
    if (entry.size() > MaxSignatureEntryBytes || !entry.endsWith('\n'))
        return false;
    const int firstEnd = entry.indexOf('\n');
    const QByteArray first = entry.left(firstEnd);
    static const QByteArray SignatureTag("ed25519 ");
    if (!first.startsWith(SignatureTag))
        return false;
    const QByteArray encoded = first.mid(SignatureTag.size());
    const QByteArray::FromBase64Result signature =
        QByteArray::fromBase64Encoding(encoded, QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    // Decoding must give back the same text, so one signature has one spelling.
    if (!signature || signature.decoded.size() != Ed25519SignatureBytes || signature.decoded.toBase64() != encoded)
        return false;

    SignatureEntry result;
    result.signature = signature.decoded;
    result.signedText = entry.mid(firstEnd + 1);
    QList<QByteArray> lines = result.signedText.split('\n');
    lines.removeLast();
    static const QByteArray VersionTag("version ");
    if (lines.isEmpty() || !lines.first().startsWith(VersionTag))
        return false;
    const QByteArray version = lines.first().mid(VersionTag.size());
    if (version.isEmpty() || hasControlCharacters(version) || !isUtf8(version))
        return false;
    result.manifest.version = QString::fromUtf8(version);

    QByteArray previous;
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        // 64 hex digits, two spaces, the name.
        if (line.size() <= 2 * Sha256Bytes + 2 || line.mid(2 * Sha256Bytes, 2) != "  ")
            return false;
        const QByteArray hex = line.left(2 * Sha256Bytes);
        const QByteArray name = line.mid(2 * Sha256Bytes + 2);
        if (!isHex(hex) || hasControlCharacters(name) || !isUtf8(name) || name == SignatureEntryName)
            return false;
        if (i > 1 && name <= previous)
            return false;
        previous = name;
        result.manifest.sha256.insert(QString::fromUtf8(name), QByteArray::fromHex(hex));
    }
    *parsed = std::move(result);
    return true;
}

bool verifyEd25519(const QByteArray &publicKey, const QByteArray &message, const QByteArray &signature)
{
    if (publicKey.size() != Ed25519KeyBytes || signature.size() != Ed25519SignatureBytes)
        return false;
    EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                                reinterpret_cast<const unsigned char *>(publicKey.constData()),
                                                size_t(publicKey.size()));
    if (!key)
        return false;
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    const bool verified =
        context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
        EVP_DigestVerify(context, reinterpret_cast<const unsigned char *>(signature.constData()),
                         size_t(signature.size()), reinterpret_cast<const unsigned char *>(message.constData()),
                         size_t(message.size())) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(key);
    return verified;
}

namespace {
std::optional<QList<QByteArray>> &keysOverride()
{
    static std::optional<QList<QByteArray>> keys;
    return keys;
}
} // namespace

void setTrustedKeys(const QList<QByteArray> &keys) { keysOverride() = keys; }

QList<QByteArray> trustedKeys()
{
    if (keysOverride())
        return *keysOverride();
    QList<QByteArray> keys;
#ifdef KESTRELON_TRUSTED_KEYS
    for (const QByteArray &hex : QByteArray(KESTRELON_TRUSTED_KEYS).split(',')) {
        if (!hex.trimmed().isEmpty())
            keys << QByteArray::fromHex(hex.trimmed());
    }
#endif
    return keys;
}

struct Sha256::State
{
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : m_state(std::make_unique<State>()) { EVP_DigestInit_ex(m_state->context, EVP_sha256(), nullptr); }

Sha256::~Sha256() = default;

void Sha256::add(const char *data, qint64 size) { EVP_DigestUpdate(m_state->context, data, size_t(size)); }

QByteArray Sha256::result()
{
    QByteArray digest(Sha256Bytes, Qt::Uninitialized);
    unsigned int length = 0;
    EVP_DigestFinal_ex(m_state->context, reinterpret_cast<unsigned char *>(digest.data()), &length);
    return digest;
}

struct Sha256Pipeline::Shared
{
    std::mutex mutex;
    std::condition_variable changed;
    std::unique_ptr<Sha256> hash = std::make_unique<Sha256>();
    const char *data = nullptr; // the chunk being hashed, null when the thread is idle
    qint64 size = 0;
    bool quit = false;
    std::thread thread;

    void waitIdle(std::unique_lock<std::mutex> &lock)
    {
        changed.wait(lock, [this] { return data == nullptr; });
    }

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return data != nullptr || quit; });
            if (data == nullptr)
                return;
            const char *chunk = data;
            const qint64 chunkSize = size;
            lock.unlock();
            hash->add(chunk, chunkSize);
            lock.lock();
            data = nullptr;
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
        m_shared->waitIdle(lock);
        m_shared->quit = true;
    }
    m_shared->changed.notify_all();
    m_shared->thread.join();
}

void Sha256Pipeline::add(qint64 size)
{
    {
        std::unique_lock<std::mutex> lock(m_shared->mutex);
        // The thread finishes the other buffer first; then that one is free for the next read.
        m_shared->waitIdle(lock);
        m_shared->data = m_buffers[m_next].constData();
        m_shared->size = size;
    }
    m_shared->changed.notify_all();
    m_next ^= 1;
}

QByteArray Sha256Pipeline::result()
{
    std::unique_lock<std::mutex> lock(m_shared->mutex);
    m_shared->waitIdle(lock);
    const QByteArray digest = m_shared->hash->result();
    m_shared->hash = std::make_unique<Sha256>();
    return digest;
}

} // namespace LibraryInstaller
