// OpenSSL objects held by std::unique_ptr, each freed by its own OpenSSL function.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>

namespace hmtest {

template <typename T, void (*Free)(T*)>
struct OpenSslFree {
    void operator()(T* object) const { Free(object); }
};

using Pkey = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree<X509, X509_free>>;

}  // namespace hmtest
