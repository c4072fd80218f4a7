#pragma once
// A fresh Ed25519 key pair per test run, and signatures made the way the
// release server makes them: over the SHA-512 digest of the file.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <string_view>

#include "UpdateChecker.h"

class TestSigner {
public:
    TestSigner() : m_key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
    ~TestSigner() { EVP_PKEY_free(m_key); }
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    KvUpdatePublicKey PublicKey() const {
        KvUpdatePublicKey key{};
        size_t len = key.size();
        EVP_PKEY_get_raw_public_key(m_key, key.data(), &len);
        return key;
    }
    // The signature of a digest already computed.
    std::string SignDigest(const unsigned char* digest, size_t len) const {
        std::string sig(64, '\0');
        size_t sigLen = sig.size();
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, m_key);
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sigLen, digest, len);
        EVP_MD_CTX_free(ctx);
        return sig;
    }
    std::string Sign(std::string_view file) const {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(file.data(), file.size(), digest, &len, EVP_sha512(), nullptr);
        return SignDigest(digest, len);
    }

private:
    EVP_PKEY* m_key;
};
