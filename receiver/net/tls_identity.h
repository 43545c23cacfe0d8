#ifndef QV_RECEIVER_NET_TLS_IDENTITY_H
#define QV_RECEIVER_NET_TLS_IDENTITY_H

#include <string>

typedef struct ssl_ctx_st SSL_CTX;

// Makes sure certPath and keyPath hold a self-signed certificate and its
// private key (P-256), naming dnsName and the IPv4 address ipAddress (when
// not empty), valid for ten years. Existing files are kept. False with a
// message when they cannot be made.
bool ensureSelfSignedIdentity(const std::string& certPath, const std::string& keyPath,
                              const std::string& dnsName, const std::string& ipAddress,
                              std::string& error);

// A TLS server context that presents the certificate chain in certPath with
// the private key in keyPath, set up as the receiver serves (buffers given
// back while idle, partial writes). Null with a message saying which file
// could not be used, or that the key does not belong to the certificate.
// The caller owns the context (SSL_CTX_free).
SSL_CTX* newServerContext(const std::string& certPath, const std::string& keyPath, std::string& error);

#endif
