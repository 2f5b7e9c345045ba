/*
 * Produces the certificate chain and private key that a TLS server presents, either generated here
 * or read from PEM text. Both ways do their work in OpenSSL, write the result as PEM into memory
 * and pass it to ToQt, which builds the Qt objects. The first failing step ends the work, and its
 * reason travels back in m_error with m_credentials left unset. The error queue is cleared when
 * GenerateSrvCredentials and LoadPemSrvCredentials return, so the reason has to be fetched before
 * that. GetGeneratedSrvCredentials keeps one generated pair for the whole process.
 */
#include "OxWebSock/details/SrvCredentials.h"

#include <memory>
#include <mutex>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QSslSocket>

namespace OxWebSock
{
    namespace details
    {
        namespace
        {
            // One deleter for the OpenSSL types used here: the pointer's type picks the overload,
            // so an OpenSslPtr of a type not listed fails to compile when it is destroyed.
            struct OpenSslFree
            {
                void operator()(BIO* p) const { BIO_free(p); }
                void operator()(BIGNUM* p) const { BN_free(p); }
                void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
                void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
                void operator()(X509* p) const { X509_free(p); }
                void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
            };

            template <class T>
            using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

            constexpr int c_rsaBits = 2048;
            // notBefore lies this far in the past, so a client whose clock runs up to an hour
            // behind does not find a fresh certificate "not yet valid".
            constexpr long c_clockSlackSeconds = 3600;
            const char* const c_loopbackName = "localhost";

            // Keeps OpenSSL's per-thread error queue empty around our calls: Qt's TLS runs on the
            // same library and reads that queue after its own calls.
            class ErrorQueueScope
            {
            public:
                // Clearing at the start matters too: OpenSslFailure reports the oldest entry,
                // which could otherwise stem from an earlier, unrelated call.
                ErrorQueueScope() { ERR_clear_error(); }
                ~ErrorQueueScope() { ERR_clear_error(); }
                ErrorQueueScope(const ErrorQueueScope&) = delete;
                ErrorQueueScope& operator=(const ErrorQueueScope&) = delete;
            };

            // The oldest queued OpenSSL error as text, after what failed.
            std::wstring OpenSslFailure(const std::wstring& what)
            {
                // This removes the entry it returns, so a second call would give the next error.
                // Not every failure queues one; 0 means the queue was empty, and then the caller's
                // own words must do.
                const unsigned long code = ERR_get_error();
                if (code == 0)
                {
                    return what;
                }
                char text[256] = {};
                ERR_error_string_n(code, text, sizeof(text));
                return what + L" (" + QString::fromLatin1(text).toStdWString() + L")";
            }

            SrvCredentialsOrError Refused(const std::wstring& why)
            {
                // m_credentials stays unset, which is what callers test to tell a failure from a
                // result.
                SrvCredentialsOrError result;
                result.m_error = why;
                return result;
            }

            // A key that asks for a pass phrase gets none, and fails to load: never a prompt on the
            // terminal, which OpenSSL's default would give.
            int NoPassPhrase(char*, int, int, void*)
            {
                return 0;
            }

            OpenSslPtr<BIO> ReadBio(const QByteArray& bytes)
            {
                // The BIO reads the bytes in place and copies nothing, so the array must outlive
                // it.
                return OpenSslPtr<BIO>(BIO_new_mem_buf(bytes.constData(), bytes.size()));
            }

            // The bytes written into a memory BIO; the BIO's copy is wiped, as it may hold a key.
            QByteArray TakeBioBytes(BIO* bio)
            {
                BUF_MEM* mem = nullptr;
                BIO_get_mem_ptr(bio, &mem);
                if (mem == nullptr || mem->data == nullptr)
                {
                    return QByteArray();
                }
                // mem belongs to the BIO and goes with it, so the bytes are copied out first and
                // wiped only then.
                const QByteArray bytes(mem->data, static_cast<int>(mem->length));
                OPENSSL_cleanse(mem->data, mem->length);
                return bytes;
            }

            // The key unencrypted as PKCS#8 PEM, the form Qt reads for every key kind.
            QByteArray PrivateKeyPem(EVP_PKEY* key)
            {
                OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
                // The null cipher is what leaves the key unencrypted. An empty array stands for
                // failure here and in CertificatePem, and callers test isEmpty.
                if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
                {
                    return QByteArray();
                }
                return TakeBioBytes(bio.get());
            }

            QByteArray CertificatePem(X509* cert)
            {
                OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
                if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
                {
                    return QByteArray();
                }
                return TakeBioBytes(bio.get());
            }

            // Qt's objects for a pair OpenSSL has already checked; the key PEM is wiped afterwards
            // (best effort: Qt keeps the key itself).
            SrvCredentialsOrError ToQt(const QByteArray& chainPem, QByteArray keyPem, QSsl::KeyAlgorithm algorithm)
            {
                // Asked first, so that a missing TLS library gets its own message rather than one
                // about an unreadable certificate.
                if (!QSslSocket::supportsSsl())
                {
                    return Refused(L"TLS is not available: " + QSslSocket::sslLibraryVersionString().toStdWString());
                }
                SrvCredentials credentials;
                credentials.m_chain = QSslCertificate::fromData(chainPem, QSsl::Pem);
                credentials.m_key = QSslKey(keyPem, algorithm, QSsl::Pem, QSsl::PrivateKey, QByteArray());
                keyPem.fill('\0');
                // Text Qt cannot read gives an empty list, which must be ruled out before front()
                // is called. The first entry is the certificate that belongs to the key; the
                // others follow it in the chain.
                if (credentials.m_chain.isEmpty() || credentials.m_chain.front().isNull())
                {
                    return Refused(L"Qt cannot read the certificate");
                }
                if (credentials.m_key.isNull())
                {
                    return Refused(L"Qt cannot read the private key");
                }
                SrvCredentialsOrError result;
                result.m_credentials = credentials;
                return result;
            }

            OpenSslPtr<EVP_PKEY> GenerateRsaKey()
            {
                OpenSslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
                EVP_PKEY* key = nullptr;
                // These calls report failure as 0 or a negative number, hence "<= 0" and not "!=
                // 1". The order is fixed: the key size can be set only on a context prepared by
                // EVP_PKEY_keygen_init, and must be set before the key is made.
                if (!context || EVP_PKEY_keygen_init(context.get()) <= 0 ||
                    EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), c_rsaBits) <= 0 ||
                    EVP_PKEY_keygen(context.get(), &key) <= 0)
                {
                    return OpenSslPtr<EVP_PKEY>();
                }
                return OpenSslPtr<EVP_PKEY>(key);
            }

            // A positive random serial of 127 bits, as certificates made by different processes
            // must not share one.
            bool SetRandomSerial(X509* cert)
            {
                unsigned char bytes[16];
                if (RAND_bytes(bytes, sizeof(bytes)) != 1)
                {
                    return false;
                }
                // Clearing the top bit spares the encoded number a leading zero byte for its sign,
                // so it stays at 16 bytes. Setting the next bit fixes the length at 127 bits and
                // rules out zero. A first byte of 0xFF becomes 0x7F, and 0x00 becomes 0x40.
                bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
                OpenSslPtr<BIGNUM> number(BN_bin2bn(bytes, sizeof(bytes), nullptr));
                // The number is written into the serial field the certificate already owns, so
                // only the BIGNUM is ours to free.
                return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
            }

            bool AddExtension(X509* cert, int nid, const char* value)
            {
                X509V3_CTX context;
                X509V3_set_ctx_nodb(&context);
                // Issuer and subject are the same certificate, as it signs itself. The "hash" key
                // identifier is computed from the subject's public key, so X509_set_pubkey must
                // have run before extensions are added.
                X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
                OpenSslPtr<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
                // X509_add_ext stores a copy, and -1 puts it at the end; our own extension is
                // still freed on return.
                return extension && X509_add_ext(cert, extension.get(), -1) == 1;
            }

            OpenSslPtr<X509> MakeSelfSignedCertificate(EVP_PKEY* key)
            {
                OpenSslPtr<X509> cert(X509_new());
                // The version field counts from 0, so 2 means X.509 v3, which extensions require.
                // Validity runs from one hour before now to c_generatedCertDays after now, at 24 *
                // 3600 = 86400 seconds a day.
                if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get()) ||
                    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -c_clockSlackSeconds) == nullptr ||
                    X509_gmtime_adj(X509_getm_notAfter(cert.get()), c_generatedCertDays * 24L * 3600L) == nullptr ||
                    X509_set_pubkey(cert.get(), key) != 1)
                {
                    return OpenSslPtr<X509>();
                }
                // This is the certificate's own name object, not a copy, so the entry lands in the
                // certificate directly. The issuer name is copied from it, and therefore has to be
                // set after the entry is added.
                X509_NAME* name = X509_get_subject_name(cert.get());
                if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>(c_loopbackName), -1, -1,
                                               0) != 1 ||
                    X509_set_issuer_name(cert.get(), name) != 1)
                {
                    return OpenSslPtr<X509>();
                }
                const bool extended = AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                                      AddExtension(cert.get(), NID_key_usage,
                                                   "critical,digitalSignature,keyEncipherment") &&
                                      AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") &&
                                      AddExtension(cert.get(), NID_subject_key_identifier, "hash") &&
                                      AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
                // Signing comes last, because the signature covers the fields and extensions set
                // above; a later change would make it invalid. X509_sign returns the signature's
                // size, and 0 on failure.
                if (!extended || X509_sign(cert.get(), key, EVP_sha256()) <= 0)
                {
                    return OpenSslPtr<X509>();
                }
                return cert;
            }

            // The chain as OpenSSL reads it: first, then every certificate after it in the text, up
            // to the first block OpenSSL cannot read, each written again as a plain "CERTIFICATE"
            // block. Qt's own PEM reader knows fewer block names ("X509 CERTIFICATE" and "TRUSTED
            // CERTIFICATE" are OpenSSL's too), so given the file it could serve another first
            // certificate than the one whose key was checked. Empty when one cannot be written.
            QByteArray ChainPem(X509* first, BIO* rest)
            {
                QByteArray chain = CertificatePem(first);
                for (;;)
                {
                    // Each read goes on where the last one stopped, so rest must stand just past
                    // the first certificate. Blocks of another kind, such as a private key in the
                    // same text, are skipped.
                    const OpenSslPtr<X509> next(PEM_read_bio_X509(rest, nullptr, NoPassPhrase, nullptr));
                    if (!next)
                    {
                        break;
                    }
                    const QByteArray pem = CertificatePem(next.get());
                    if (chain.isEmpty() || pem.isEmpty())
                    {
                        // Returns without clearing the queue, so that the caller can still say why
                        // the write failed.
                        return QByteArray();
                    }
                    chain += pem;
                }
                // The end of the text (or a block that does not read) is queued as an error, which
                // is not one.
                ERR_clear_error();
                return chain;
            }

            QSsl::KeyAlgorithm QtKeyAlgorithm(EVP_PKEY* key, bool& supported)
            {
                supported = true;
                switch (EVP_PKEY_base_id(key))
                {
                case EVP_PKEY_RSA:
                    return QSsl::Rsa;
                case EVP_PKEY_EC:
                    return QSsl::Ec;
                default:
                    // Kinds such as Ed25519 end here. The returned value only fills the return;
                    // the caller goes by supported.
                    supported = false;
                    return QSsl::Opaque;
                }
            }
        }  // namespace

        SrvCredentialsOrError GenerateSrvCredentials()
        {
            // Declared first and so destroyed last: the queue is cleared after the key and
            // certificate are freed and after the Qt calls in ToQt.
            const ErrorQueueScope errors;
            const OpenSslPtr<EVP_PKEY> key = GenerateRsaKey();
            if (!key)
            {
                return Refused(OpenSslFailure(L"Cannot generate the server's RSA key"));
            }
            const OpenSslPtr<X509> cert = MakeSelfSignedCertificate(key.get());
            if (!cert)
            {
                return Refused(OpenSslFailure(L"Cannot make the server's self-signed certificate"));
            }
            const QByteArray certPem = CertificatePem(cert.get());
            const QByteArray keyPem = PrivateKeyPem(key.get());
            if (certPem.isEmpty() || keyPem.isEmpty())
            {
                return Refused(OpenSslFailure(L"Cannot write the server's generated certificate and key"));
            }
            SrvCredentialsOrError result = ToQt(certPem, keyPem, QSsl::Rsa);
            if (!result.m_credentials)
            {
                // ToQt's messages do not say where the certificate came from; the prefix tells
                // this case from a configured file.
                result.m_error = L"Generated server certificate: " + result.m_error;
            }
            return result;
        }

        SrvCredentialsOrError GetGeneratedSrvCredentials()
        {
            // Never destroyed: Qt frees the key through OpenSSL, which may have ended its own
            // clean-up by the time static objects go at exit.
            static std::mutex* const s_mutex = new std::mutex;
            static SrvCredentials* s_generated = nullptr;
            // Held while the key is generated, so callers arriving together wait for the first one
            // and then share its pair.
            const std::lock_guard<std::mutex> lock(*s_mutex);
            if (s_generated == nullptr)
            {
                SrvCredentialsOrError made = GenerateSrvCredentials();
                if (!made.m_credentials)
                {
                    // Nothing is stored on failure, so the next call tries again.
                    return made;
                }
                s_generated = new SrvCredentials(*made.m_credentials);
            }
            SrvCredentialsOrError result;
            result.m_credentials = *s_generated;
            return result;
        }

        SrvCredentialsOrError LoadPemSrvCredentials(const QByteArray& certPem, const QByteArray& keyPem)
        {
            const ErrorQueueScope errors;
            // Kept open after the first certificate is read: ChainPem goes on from the position
            // this read leaves behind.
            OpenSslPtr<BIO> certBio = ReadBio(certPem);
            const OpenSslPtr<X509> cert(certBio ? PEM_read_bio_X509(certBio.get(), nullptr, NoPassPhrase, nullptr)
                                                : nullptr);
            if (!cert)
            {
                return Refused(OpenSslFailure(L"No PEM certificate in the certificate file"));
            }
            OpenSslPtr<BIO> keyBio = ReadBio(keyPem);
            const OpenSslPtr<EVP_PKEY> key(
                keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, NoPassPhrase, nullptr) : nullptr);
            if (!key)
            {
                return Refused(OpenSslFailure(
                    L"No PEM private key in the key file (a key with a pass phrase is not supported)"));
            }
            bool supported = false;
            // The kind is looked at before the match with the certificate, so an unsupported key
            // is reported as that and not as a mismatch.
            const QSsl::KeyAlgorithm algorithm = QtKeyAlgorithm(key.get(), supported);
            if (!supported)
            {
                return Refused(L"The private key is neither RSA nor EC");
            }
            // Compares the public key in the certificate with the one of the private key. Without
            // this, two files that do not belong together would load here and fail only in a
            // client's handshake.
            if (X509_check_private_key(cert.get(), key.get()) != 1)
            {
                return Refused(OpenSslFailure(L"The private key does not belong to the certificate"));
            }
            // Written out again so that older forms, such as an "RSA PRIVATE KEY" block, reach Qt
            // as PKCS#8 like the others.
            const QByteArray normalKeyPem = PrivateKeyPem(key.get());
            if (normalKeyPem.isEmpty())
            {
                return Refused(OpenSslFailure(L"Cannot convert the private key"));
            }
            const QByteArray chainPem = ChainPem(cert.get(), certBio.get());
            if (chainPem.isEmpty())
            {
                return Refused(OpenSslFailure(L"Cannot convert the certificate chain"));
            }
            return ToQt(chainPem, normalKeyPem, algorithm);
        }
    }  // namespace details
}  // namespace OxWebSock
