// The WebSocket server's PEM files named in config.ini ("OxWebSockSrvCertFile",
// "OxWebSockSrvKeyFile"): a certificate with its chain and a private key, read into what Qt's TLS
// serves.
//
// Input: byte 0 bit 0: one file holds both (the rest is given as the certificate file and as the
// key file); otherwise the rest up to its first zero byte is the certificate file and the bytes
// after it the key file.
//
// Oracles besides the sanitizers: exactly one of a pair and a reason comes back; a refusal gives
// one of the reader's reasons; an accepted pair is what the server would serve soundly: a chain
// whose first certificate is the one OpenSSL reads first from the certificate file, an RSA or EC
// private key of Qt's, and that key (as Qt writes it back) belongs to that first certificate.

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <string>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <QByteArray>
#include <QSslCertificate>
#include <QSslKey>

#include "FuzzSupport.h"
#include "OxWebSock/details/SrvCredentials.h"

namespace
{
    struct OpenSslFree
    {
        void operator()(BIO* p) const { BIO_free(p); }
        void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
        void operator()(X509* p) const { X509_free(p); }
    };

    template <class T>
    using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

    int NoPassPhrase(char*, int, int, void*) { return 0; }

    OpenSslPtr<BIO> Bio(const QByteArray& bytes)
    {
        return OpenSslPtr<BIO>(BIO_new_mem_buf(bytes.constData(), bytes.size()));
    }

    // The DER of the first certificate OpenSSL reads from the text; empty when there is none.
    QByteArray FirstCertificateDer(const QByteArray& pem)
    {
        const OpenSslPtr<BIO> bio = Bio(pem);
        const OpenSslPtr<X509> cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, NoPassPhrase, nullptr) : nullptr);
        unsigned char* der = nullptr;
        const int size = cert ? i2d_X509(cert.get(), &der) : -1;
        if (size <= 0)
        {
            return QByteArray();
        }
        const QByteArray bytes(reinterpret_cast<const char*>(der), size);
        OPENSSL_free(der);
        return bytes;
    }

    bool KeyBelongs(const QSslCertificate& qtCert, const QSslKey& qtKey)
    {
        const QByteArray certDer = qtCert.toDer();
        const unsigned char* at = reinterpret_cast<const unsigned char*>(certDer.constData());
        const OpenSslPtr<X509> cert(d2i_X509(nullptr, &at, certDer.size()));
        const QByteArray keyPem = qtKey.toPem();
        const OpenSslPtr<BIO> bio = Bio(keyPem);
        const OpenSslPtr<EVP_PKEY> key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassPhrase, nullptr)
                                           : nullptr);
        return cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
    }

    bool KnownReason(const std::wstring& reason)
    {
        for (const wchar_t* known :
             {L"No PEM certificate in the certificate file", L"No PEM private key in the key file",
              L"The private key is neither RSA nor EC", L"The private key does not belong to the certificate",
              L"Cannot convert the private key", L"Cannot convert the certificate chain",
              L"Qt cannot read the certificate", L"Qt cannot read the private key"})
        {
            if (reason.compare(0, std::wcslen(known), known) == 0)
            {
                return true;
            }
        }
        return false;
    }

    void Check(const QByteArray& certPem, const QByteArray& keyPem)
    {
        const OxWebSock::details::SrvCredentialsOrError got =
            OxWebSock::details::LoadPemSrvCredentials(certPem, keyPem);
        ERR_clear_error();
        if (got.m_credentials.has_value() == !got.m_error.empty())
        {
            OxFuzz::Fail("not exactly one of a pair and a reason");
        }
        if (!got.m_credentials)
        {
            if (!KnownReason(got.m_error))
            {
                OxFuzz::Fail("a refusal with an unknown reason");
            }
            return;
        }
        const OxWebSock::details::SrvCredentials& pair = *got.m_credentials;
        if (pair.m_chain.isEmpty() || pair.m_chain.front().isNull() || pair.m_key.isNull() ||
            pair.m_key.type() != QSsl::PrivateKey ||
            (pair.m_key.algorithm() != QSsl::Rsa && pair.m_key.algorithm() != QSsl::Ec))
        {
            OxFuzz::Fail("an accepted pair without a certificate or an RSA or EC private key");
        }
        if (pair.m_chain.front().toDer() != FirstCertificateDer(certPem))
        {
            OxFuzz::Fail("the served certificate is not the one whose key was checked");
        }
        if (!KeyBelongs(pair.m_chain.front(), pair.m_key))
        {
            OxFuzz::Fail("the served key does not belong to the served certificate");
        }
    }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    OxFuzz::InitProcess();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    OxFuzz::InputReader input(data, size);
    const std::uint8_t mode = input.TakeByte();
    const QByteArray rest(reinterpret_cast<const char*>(input.Rest()), static_cast<int>(input.RestSize()));
    if ((mode & 1) != 0)
    {
        Check(rest, rest);
    }
    else
    {
        const int zero = rest.indexOf('\0');
        Check(zero < 0 ? rest : rest.left(zero), zero < 0 ? QByteArray() : rest.mid(zero + 1));
    }
    return 0;
}
