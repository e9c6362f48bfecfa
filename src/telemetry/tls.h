// TLS settings of the exporter's HTTP client: roots built into the program, library-default protocols.
#pragma once

#include <curl/curl.h>

#include <cstddef>

namespace telemetry {

struct TlsClientConfig {
  const unsigned char* roots_pem;
  size_t roots_pem_size;
  size_t root_count;
};

TlsClientConfig build_tls_client_config();

// Trust only the built-in roots (for the server and for an HTTPS proxy), TLS 1.2 or newer.
void apply_tls_client_config(CURL* easy, const TlsClientConfig& tls);

}  // namespace telemetry
