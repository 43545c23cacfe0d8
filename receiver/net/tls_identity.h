#ifndef QV_RECEIVER_NET_TLS_IDENTITY_H
#define QV_RECEIVER_NET_TLS_IDENTITY_H

#include <string>

// Makes sure certPath and keyPath hold a self-signed certificate and its
// private key (P-256), naming dnsName and the IPv4 address ipAddress (when
// not empty), valid for ten years. Existing files are kept. False with a
// message when they cannot be made.
bool ensureSelfSignedIdentity(const std::string& certPath, const std::string& keyPath,
                              const std::string& dnsName, const std::string& ipAddress,
                              std::string& error);

#endif
