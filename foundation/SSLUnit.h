// The OpenSSL binding: the two OpenSSL libraries loaded at run time by their
// old Windows names ("libssl32.dll", "libeay32.dll", which the loader maps to
// libssl.so.3 and libcrypto.so.3) and their entry points bound into one table
// of addresses. Nothing of OpenSSL is linked or included: callers cast an
// entry to the function type written next to its row below, with opaque
// pointers for OpenSSL's objects.
//
// The table keeps the system's 128 names. OpenSSL 3 no longer exports 28 of
// them; each such row names the OpenSSL 3 entry point that stands in (its
// call form is that entry's, see the row), and four without a successor are
// optional there. A few rows after the 128 are entry points the TLS unit
// needs for whole peer verification (host name and IP checks, SNI, the
// system's trust store and where it lies) and for its socket transport
// (sends that never raise SIGPIPE).
//
// A missing library or required entry point switches TLS off: LoadSSLLibraries
// answers False and every client context fails. Loading and binding run
// under one lock; the addresses may be read from any thread.
#pragma once
#include <cstdint>
#include <string_view>

#include "platform/Library.h"

// Which library a row is looked up in.
enum class TSSLLibrary : uint8_t { SSL, Crypto };

// The rows: X(library, name as the system knows it, OpenSSL 3 entry point
// or nullptr for the name itself, optional, beyond the 128 names).
// Successor call forms:
//   OPENSSL_init_ssl / OPENSSL_init_crypto: int (uint64_t options, const void* settings)
//   TLS_client_method / TLS_server_method: const void* ()
//   SSL_get1_peer_certificate: void* (const void* ssl) (the caller frees it)
//   X509_NAME_hash_ex: unsigned long (const void* name, void* libctx, const char* propq, int* ok)
//   X509_set1_notBefore / X509_set1_notAfter: int (void* x509, const void* time)
//   X509_getm_notBefore / X509_getm_notAfter: void* (const void* x509)
//   EVP_PKEY_get_bits: int (const void* key)
//   OPENSSL_sk_*: the sk_* forms (new_null, free, push, num, value)
#define TOLVANE_SSL_ENTRIES(X)                                                                   \
  X(SSL, SSL_library_init, "OPENSSL_init_ssl", false, false)                                     \
  X(SSL, SSL_load_error_strings, "OPENSSL_init_ssl", false, false)                               \
  X(SSL, SSLv2_server_method, "TLS_server_method", false, false)                                 \
  X(SSL, SSLv23_server_method, "TLS_server_method", false, false)                                \
  X(SSL, SSLv3_server_method, "TLS_server_method", false, false)                                 \
  X(SSL, TLSv1_server_method, "TLS_server_method", false, false)                                 \
  X(SSL, SSLv2_client_method, "TLS_client_method", false, false)                                 \
  X(SSL, SSLv23_client_method, "TLS_client_method", false, false)                                \
  X(SSL, SSLv3_client_method, "TLS_client_method", false, false)                                 \
  X(SSL, TLSv1_client_method, "TLS_client_method", false, false)                                 \
  X(SSL, SSL_CTX_new, nullptr, false, false)                                                     \
  X(SSL, SSL_CTX_ctrl, nullptr, false, false)                                                    \
  X(SSL, SSL_CTX_use_certificate_file, nullptr, false, false)                                    \
  X(SSL, SSL_CTX_use_certificate_chain_file, nullptr, false, false)                              \
  X(SSL, SSL_CTX_use_PrivateKey_file, nullptr, false, false)                                     \
  X(SSL, SSL_CTX_use_RSAPrivateKey_file, nullptr, false, false)                                  \
  X(SSL, SSL_CTX_check_private_key, nullptr, false, false)                                       \
  X(SSL, SSL_CTX_free, nullptr, false, false)                                                    \
  X(SSL, SSL_CTX_set_timeout, nullptr, false, false)                                             \
  X(SSL, SSL_CTX_get_timeout, nullptr, false, false)                                             \
  X(SSL, SSL_CTX_load_verify_locations, nullptr, false, false)                                   \
  X(SSL, SSL_CTX_set_verify_depth, nullptr, false, false)                                        \
  X(SSL, SSL_CTX_set_verify, nullptr, false, false)                                              \
  X(SSL, SSL_CTX_set_tmp_dh_callback, nullptr, false, false)                                     \
  X(SSL, SSL_CTX_set_tmp_rsa_callback, nullptr, true, false)                                     \
  X(SSL, SSL_CTX_set_client_CA_list, nullptr, false, false)                                      \
  X(SSL, SSL_CTX_add_client_CA, nullptr, false, false)                                           \
  X(SSL, SSL_load_client_CA_file, nullptr, false, false)                                         \
  X(SSL, SSL_new, nullptr, false, false)                                                         \
  X(SSL, SSL_set_fd, nullptr, false, false)                                                      \
  X(SSL, SSL_get_fd, nullptr, false, false)                                                      \
  X(SSL, SSL_accept, nullptr, false, false)                                                      \
  X(SSL, SSL_connect, nullptr, false, false)                                                     \
  X(SSL, SSL_get_peer_certificate, "SSL_get1_peer_certificate", false, false)                    \
  X(SSL, SSL_read, nullptr, false, false)                                                        \
  X(SSL, SSL_peek, nullptr, false, false)                                                        \
  X(SSL, SSL_write, nullptr, false, false)                                                       \
  X(SSL, SSL_free, nullptr, false, false)                                                        \
  X(SSL, SSL_pending, nullptr, false, false)                                                     \
  X(SSL, SSL_shutdown, nullptr, false, false)                                                    \
  X(SSL, SSL_get_error, nullptr, false, false)                                                   \
  X(SSL, SSL_get_verify_result, nullptr, false, false)                                           \
  X(SSL, SSL_set_verify_depth, nullptr, false, false)                                            \
  X(SSL, SSL_set_verify, nullptr, false, false)                                                  \
  X(Crypto, ERR_get_error, nullptr, false, false)                                                \
  X(Crypto, ERR_error_string, nullptr, false, false)                                             \
  X(Crypto, OPENSSL_add_all_algorithms_noconf, "OPENSSL_init_crypto", true, false)               \
  X(Crypto, OpenSSL_add_all_algorithms, "OPENSSL_init_crypto", true, false)                      \
  X(Crypto, OpenSSL_add_all_ciphers, "OPENSSL_init_crypto", true, false)                         \
  X(Crypto, OpenSSL_add_all_digests, "OPENSSL_init_crypto", true, false)                         \
  X(Crypto, X509_free, nullptr, false, false)                                                    \
  X(Crypto, X509_REQ_free, nullptr, false, false)                                                \
  X(Crypto, X509_digest, nullptr, false, false)                                                  \
  X(Crypto, X509_new, nullptr, false, false)                                                     \
  X(Crypto, X509_REQ_new, nullptr, false, false)                                                 \
  X(Crypto, X509_NAME_oneline, nullptr, false, false)                                            \
  X(Crypto, X509_STORE_CTX_get_current_cert, nullptr, false, false)                              \
  X(Crypto, X509_STORE_CTX_get_error_depth, nullptr, false, false)                               \
  X(Crypto, X509_STORE_CTX_get_error, nullptr, false, false)                                     \
  X(Crypto, X509_NAME_get_text_by_NID, nullptr, false, false)                                    \
  X(Crypto, X509_NAME_hash, "X509_NAME_hash_ex", false, false)                                   \
  X(Crypto, X509_set_version, nullptr, false, false)                                             \
  X(Crypto, X509_REQ_set_version, nullptr, false, false)                                         \
  X(Crypto, ASN1_INTEGER_set, nullptr, false, false)                                             \
  X(Crypto, X509_gmtime_adj, nullptr, false, false)                                              \
  X(Crypto, X509_set_pubkey, nullptr, false, false)                                              \
  X(Crypto, X509_get_pubkey, nullptr, false, false)                                              \
  X(Crypto, X509_NAME_add_entry_by_txt, nullptr, false, false)                                   \
  X(Crypto, X509_set_issuer_name, nullptr, false, false)                                         \
  X(Crypto, X509_get_issuer_name, nullptr, false, false)                                         \
  X(Crypto, X509_verify_cert_error_string, nullptr, false, false)                                \
  X(Crypto, X509_sign, nullptr, false, false)                                                    \
  X(Crypto, X509_REQ_sign, nullptr, false, false)                                                \
  X(Crypto, X509_get_serialNumber, nullptr, false, false)                                        \
  X(Crypto, X509_get_subject_name, nullptr, false, false)                                        \
  X(Crypto, X509_REQ_to_X509, nullptr, false, false)                                             \
  X(Crypto, X509_to_X509_REQ, nullptr, false, false)                                             \
  X(Crypto, X509_set_notBefore, "X509_set1_notBefore", false, false)                             \
  X(Crypto, X509_set_notAfter, "X509_set1_notAfter", false, false)                               \
  X(Crypto, X509_get_notBefore, "X509_getm_notBefore", true, false)                              \
  X(Crypto, X509_get_notAfter, "X509_getm_notAfter", true, false)                                \
  X(Crypto, RSA_generate_key, nullptr, false, false)                                             \
  X(Crypto, EVP_PKEY_new, nullptr, false, false)                                                 \
  X(Crypto, EVP_PKEY_bits, "EVP_PKEY_get_bits", false, false)                                    \
  X(Crypto, EVP_PKEY_set1_RSA, nullptr, false, false)                                            \
  X(Crypto, EVP_PKEY_free, nullptr, false, false)                                                \
  X(Crypto, EVP_md5, nullptr, false, false)                                                      \
  X(Crypto, EVP_des_cbc, nullptr, false, false)                                                  \
  X(Crypto, EVP_des_ede3_cbc, nullptr, false, false)                                             \
  X(Crypto, PEM_read_bio_DHparams, nullptr, false, false)                                        \
  X(Crypto, PEM_read_bio_X509, nullptr, false, false)                                            \
  X(Crypto, PEM_write_X509, nullptr, false, false)                                               \
  X(Crypto, PEM_write_PrivateKey, nullptr, false, false)                                         \
  X(Crypto, PEM_write_bio_X509, nullptr, false, false)                                           \
  X(Crypto, PEM_write_bio_X509_REQ, nullptr, false, false)                                       \
  X(Crypto, PEM_write_bio_PrivateKey, nullptr, false, false)                                     \
  X(Crypto, PEM_read_bio_PKCS7, nullptr, false, false)                                           \
  X(Crypto, PEM_read_bio_PUBKEY, nullptr, false, false)                                          \
  X(Crypto, PEM_read_bio_PrivateKey, nullptr, false, false)                                      \
  X(Crypto, PEM_read_bio_X509_AUX, nullptr, false, false)                                        \
  X(Crypto, BIO_new, nullptr, false, false)                                                      \
  X(Crypto, BIO_s_file, nullptr, false, false)                                                   \
  X(Crypto, BIO_new_file, nullptr, false, false)                                                 \
  X(Crypto, BIO_s_mem, nullptr, false, false)                                                    \
  X(Crypto, BIO_free, nullptr, false, false)                                                     \
  X(Crypto, BIO_read, nullptr, false, false)                                                     \
  X(Crypto, BIO_ctrl, nullptr, false, false)                                                     \
  X(Crypto, BIO_new_mem_buf, nullptr, false, false)                                              \
  X(Crypto, BIO_puts, nullptr, false, false)                                                     \
  X(Crypto, sk_new_null, "OPENSSL_sk_new_null", false, false)                                    \
  X(Crypto, sk_free, "OPENSSL_sk_free", false, false)                                            \
  X(Crypto, sk_push, "OPENSSL_sk_push", false, false)                                            \
  X(Crypto, sk_num, "OPENSSL_sk_num", false, false)                                              \
  X(Crypto, sk_value, "OPENSSL_sk_value", false, false)                                          \
  X(Crypto, PKCS7_sign, nullptr, false, false)                                                   \
  X(Crypto, PKCS7_get_signer_info, nullptr, false, false)                                        \
  X(Crypto, PKCS7_verify, nullptr, false, false)                                                 \
  X(Crypto, PKCS7_signatureVerify, nullptr, false, false)                                        \
  X(Crypto, PKCS7_encrypt, nullptr, false, false)                                                \
  X(Crypto, PKCS7_decrypt, nullptr, false, false)                                                \
  X(Crypto, PKCS7_free, nullptr, false, false)                                                   \
  X(Crypto, PKCS7_ctrl, nullptr, false, false)                                                   \
  X(Crypto, PKCS7_dataInit, nullptr, false, false)                                               \
  X(Crypto, SMIME_write_PKCS7, nullptr, false, false)                                            \
  X(Crypto, SMIME_read_PKCS7, nullptr, false, false)                                             \
  X(Crypto, CRYPTO_set_locking_callback, nullptr, true, false)                                   \
  X(Crypto, CRYPTO_set_id_callback, nullptr, true, false)                                        \
  X(Crypto, CRYPTO_num_locks, nullptr, true, false)                                              \
  X(SSL, SSL_ctrl, nullptr, false, true)                                                         \
  X(SSL, SSL_set1_host, nullptr, false, true)                                                    \
  X(SSL, SSL_get0_param, nullptr, false, true)                                                   \
  X(Crypto, X509_VERIFY_PARAM_set1_ip_asc, nullptr, false, true)                               \
  X(SSL, SSL_set_bio, nullptr, false, true)                                                      \
  X(Crypto, BIO_get_new_index, nullptr, false, true)                                             \
  X(Crypto, BIO_meth_new, nullptr, false, true)                                                  \
  X(Crypto, BIO_meth_set_write, nullptr, false, true)                                            \
  X(Crypto, BIO_meth_set_read, nullptr, false, true)                                             \
  X(Crypto, BIO_meth_set_ctrl, nullptr, false, true)                                             \
  X(Crypto, BIO_set_data, nullptr, false, true)                                                  \
  X(Crypto, BIO_get_data, nullptr, false, true)                                                  \
  X(Crypto, BIO_set_init, nullptr, false, true)                                                  \
  X(Crypto, BIO_set_flags, nullptr, false, true)                                                 \
  X(Crypto, BIO_clear_flags, nullptr, false, true)                                               \
  X(SSL, SSL_CTX_set_default_verify_paths, nullptr, false, true)                                 \
  X(SSL, SSL_CTX_get_verify_mode, nullptr, false, true)                                          \
  X(Crypto, X509_get_default_cert_file, nullptr, false, true)                                    \
  X(Crypto, X509_get_default_cert_dir, nullptr, false, true)                                     \
  X(Crypto, X509_get_default_cert_file_env, nullptr, false, true)                                \
  X(Crypto, X509_get_default_cert_dir_env, nullptr, false, true)

// One index per row, named after the row ("eSSL_new").
enum TSSLEntry : int32_t {
#define TOLVANE_SSL_ENUM(lib, name, entry, optional, extra) e##name,
  TOLVANE_SSL_ENTRIES(TOLVANE_SSL_ENUM)
#undef TOLVANE_SSL_ENUM
      kSSLEntryCount
};

struct TSSLEntryRow {
  TSSLLibrary library;
  const char* name;   // the system's name
  const char* entry;  // the entry point looked up (the name itself when no successor)
  bool optional;
  bool extra;  // beyond the system's 128 names
};

// The rows in binding order.
extern const TSSLEntryRow kSSLEntryRows[kSSLEntryCount];

// Loads both libraries and binds every row, once: while "libssl32.dll"
// stays loaded a later call binds nothing and answers the first result
// again. True when every required row was found (of the two algorithm-table
// names one suffices). A missing library gives False; the next call then
// tries to load again.
bool LoadSSLLibraries();
// Frees both libraries when loaded, forgets their handles and clears every
// bound address. No TLS object may be in use.
void UnloadSSLLibraries();
// Looks up one entry point of a loaded library by the system's name (the
// row's successor when it has one) and stores it in the table; null when
// not found, which for a required row clears the all-bound flag.
void* BindSSLFunction(platform::LibraryHandle library, TSSLEntry which, bool optional);

// The bound address of a row; null when not bound.
void* SSLEntryPoint(TSSLEntry which);
// The bound address cast to a function type.
template <typename F>
F SSLFunction(TSSLEntry which) {
  return reinterpret_cast<F>(SSLEntryPoint(which));
}
// True while both libraries are loaded and every required row is bound.
bool SSLLibrariesBound();
// Counts the unloads so far; the TLS unit redoes its first-call set-up when
// it changes.
uint32_t SSLLoadGeneration();
// The row of a system name; kSSLEntryCount when there is none.
TSSLEntry FindSSLEntry(std::string_view name);

// BIO_ctrl (bio, 1 = reset, 0, null).
int32_t ResetSSLBIO(void* bio);
