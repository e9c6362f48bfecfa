/*
 * Points a curl handle at the root certificates compiled into the program and requires both the
 * peer's certificate chain and its host name to be checked.
 */
#include "telemetry/tls.h"

#include "telemetry/ca_roots.h"

namespace telemetry {

TlsClientConfig build_tls_client_config() { return TlsClientConfig{kCaRootsPem, kCaRootsPemSize, kCaRootCount}; }

void apply_tls_client_config(CURL* easy, const TlsClientConfig& tls) {
  // With NOCOPY curl keeps the pointer, so the PEM bytes must outlive the handle; the curl_blob
  // itself may be a local.
  curl_blob roots{const_cast<unsigned char*>(tls.roots_pem), tls.roots_pem_size, CURL_BLOB_NOCOPY};
  curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
  curl_easy_setopt(easy, CURLOPT_PROXY_CAINFO_BLOB, &roots);
  // No directory of the system's certificates either.
  curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
}

}  // namespace telemetry
