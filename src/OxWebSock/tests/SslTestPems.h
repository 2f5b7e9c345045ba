/*
 * Builds throwaway key and certificate pairs in memory and checks pairs that arrive as Qt objects.
 * On the making side, a generated key goes into a certificate that it also signs, and both are
 * written to memory BIOs and copied out as PEM bytes. On the checking side, Qt objects are turned
 * back into PEM and parsed again by OpenSSL, so the answer comes from OpenSSL's own view of them.
 * No state is shared between calls, and OpenSSL objects are held in owning pointers that free them
 * on early returns too.
 */
#pragma once

// Certificates and keys for the TLS tests, made with OpenSSL directly (not with the code under
// test), and an independent check that a key belongs to a certificate.

#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

namespace OxWebSockTest
{
    enum class KeyKind
    {
        Rsa,
        Ec,
        Ed25519,
    };

    // Both members stay empty when the key or the certificate object could not be created.
    struct TestPems
    {
        QByteArray cert;
        QByteArray key;
    };

    // One deleter for several OpenSSL types: overload resolution picks the matching free function,
    // so a type without an overload here does not compile in SslPtr.
    struct SslFree
    {
        void operator()(BIO* p) const { BIO_free(p); }
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
        void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
        void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
        void operator()(X509* p) const { X509_free(p); }
    };
    template <class T>
    using SslPtr = std::unique_ptr<T, SslFree>;

    inline QByteArray BioBytes(BIO* bio)
    {
        BUF_MEM* mem = nullptr;
        BIO_get_mem_ptr(bio, &mem);
        // The buffer still belongs to the BIO, so the bytes are copied before the caller's BIO is
        // freed.
        return QByteArray(mem->data, static_cast<int>(mem->length));
    }

    inline SslPtr<EVP_PKEY> MakeKey(KeyKind kind)
    {
        const int id = kind == KeyKind::Rsa ? EVP_PKEY_RSA : kind == KeyKind::Ec ? EVP_PKEY_EC : EVP_PKEY_ED25519;
        SslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_id(id, nullptr));
        EVP_PKEY* key = nullptr;
        // Key generation must be initialised before the size or curve can be set below.
        if (!context || EVP_PKEY_keygen_init(context.get()) <= 0)
        {
            return SslPtr<EVP_PKEY>();
        }
        if (kind == KeyKind::Rsa && EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), 2048) <= 0)
        {
            return SslPtr<EVP_PKEY>();
        }
        if (kind == KeyKind::Ec && EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) <= 0)
        {
            return SslPtr<EVP_PKEY>();
        }
        // On failure key stays null, so the caller gets an empty pointer, as from the earlier
        // returns.
        EVP_PKEY_keygen(context.get(), &key);
        return SslPtr<EVP_PKEY>(key);
    }

    // A minimal self-signed certificate for the key, and both in PEM; the key unencrypted, or under
    // the pass phrase when one is given.
    inline TestPems MakeSelfSignedPems(KeyKind kind, const std::string& passPhrase = std::string())
    {
        TestPems pems;
        const SslPtr<EVP_PKEY> key = MakeKey(kind);
        SslPtr<X509> cert(X509_new());
        if (!key || !cert)
        {
            return pems;
        }
        // The version field counts from zero, so 2 means X.509 v3.
        X509_set_version(cert.get(), 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
        // Valid from now for 3600 seconds, one hour.
        X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
        X509_set_pubkey(cert.get(), key.get());
        X509_NAME* name = X509_get_subject_name(cert.get());
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1,
                                   0);
        // Issuer equal to subject makes the certificate self-issued. This and the other fields
        // must be set before signing, because the signature covers them.
        X509_set_issuer_name(cert.get(), name);
        // Ed25519 hashes internally and takes no separate digest, hence the null.
        X509_sign(cert.get(), key.get(), kind == KeyKind::Ed25519 ? nullptr : EVP_sha256());

        SslPtr<BIO> certBio(BIO_new(BIO_s_mem()));
        PEM_write_bio_X509(certBio.get(), cert.get());
        pems.cert = BioBytes(certBio.get());
        SslPtr<BIO> keyBio(BIO_new(BIO_s_mem()));
        if (passPhrase.empty())
        {
            PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        }
        else
        {
            PEM_write_bio_PKCS8PrivateKey(keyBio.get(), key.get(), EVP_aes_256_cbc(), passPhrase.data(),
                                          static_cast<int>(passPhrase.size()), nullptr, nullptr);
        }
        pems.key = BioBytes(keyBio.get());
        return pems;
    }

    // True when the certificate names itself as its issuer and its signature verifies with its own
    // public key.
    inline bool SignedByItself(const QSslCertificate& qtCert)
    {
        const QByteArray certPem = qtCert.toPem();
        // The BIO reads certPem's bytes in place, so the array must outlive it.
        SslPtr<BIO> certBio(BIO_new_mem_buf(certPem.constData(), certPem.size()));
        const SslPtr<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        // X509_verify can also return a negative error, so only 1 counts as success.
        return cert && X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())) == 0 &&
               X509_verify(cert.get(), X509_get0_pubkey(cert.get())) == 1;
    }

    // True when a signature made with the key verifies with the certificate's public key.
    inline bool KeyBelongsToCertificate(const QSslKey& qtKey, const QSslCertificate& qtCert)
    {
        const QByteArray keyPem = qtKey.toPem();
        const QByteArray certPem = qtCert.toPem();
        SslPtr<BIO> keyBio(BIO_new_mem_buf(keyPem.constData(), keyPem.size()));
        SslPtr<BIO> certBio(BIO_new_mem_buf(certPem.constData(), certPem.size()));
        const SslPtr<EVP_PKEY> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
        const SslPtr<X509> cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
        if (!key || !cert)
        {
            return false;
        }
        const unsigned char probe[] = "probe";
        unsigned char signature[1024];
        // Holds the buffer's capacity going in and the real signature length coming out, for
        // example 256 for a 2048-bit RSA key; verification must use the latter.
        std::size_t signatureSize = sizeof(signature);
        SslPtr<EVP_MD_CTX> sign(EVP_MD_CTX_new());
        // sizeof(probe) is 6, the five letters and the terminating zero; signing and verifying
        // must cover the same bytes.
        if (EVP_DigestSignInit(sign.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
            EVP_DigestSign(sign.get(), signature, &signatureSize, probe, sizeof(probe)) != 1)
        {
            return false;
        }
        SslPtr<EVP_MD_CTX> verify(EVP_MD_CTX_new());
        return EVP_DigestVerifyInit(verify.get(), nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(cert.get())) == 1 &&
               EVP_DigestVerify(verify.get(), signature, signatureSize, probe, sizeof(probe)) == 1;
    }
}  // namespace OxWebSockTest
