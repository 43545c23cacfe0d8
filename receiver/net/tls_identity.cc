/*
 * Creates a self-signed P-256 certificate and its key for the receiver when either file cannot be
 * read, and writes each file so that it appears whole or not at all. ensureSelfSignedIdentity
 * builds the certificate: a random serial, a subject that is also its issuer, alternative names
 * and CA extensions. It signs the certificate with SHA-256, then hands the key and the certificate
 * in turn to writeFile with a PEM writer callback.
 */
#include "receiver/net/tls_identity.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Deleters for unique_ptr, so each OpenSSL object is freed on every return path.
struct KeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
struct CertFree { void operator()(X509* cert) const { X509_free(cert); } };
struct ExtFree { void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); } };

// The context names cert as both issuer and subject, as a self-signed certificate is its own
// issuer. The extension is freed on return whether or not adding it worked. False when the value
// text cannot be made into an extension.
bool addExtension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, ExtFree> extension(
        X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    return extension && X509_add_ext(cert, extension.get(), -1) == 1;
}

// Written whole under a temporary name, synced, then renamed; the file has
// its mode from the moment it exists, so a key is never readable by others.
bool writeFile(const std::string& path, mode_t mode, bool (*write)(FILE*, void*), void* what) {
    std::string temporary = path + ".tmp";
    unlink(temporary.c_str());  // left by a crash, perhaps with another mode
    // O_EXCL makes the open fail rather than reuse a file that appeared after the unlink. The mode
    // takes effect at creation, and the umask can only narrow it.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    FILE* file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) ::close(fd);
        unlink(temporary.c_str());
        return false;
    }
    // fflush and then fsync put the bytes on disk before the rename makes them visible under path.
    bool ok = write(file, what) && fflush(file) == 0 && fsync(fd) == 0;
    // fclose runs even when writing failed, and it closes fd as well.
    ok = fclose(file) == 0 && ok;
    // rename replaces path in one step, so a reader sees either the old file or the whole new one.
    if (!ok || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return false;
    }
    return true;
}

bool writeKey(FILE* file, void* key) {
    return PEM_write_PrivateKey(file, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr) == 1;
}

bool writeCert(FILE* file, void* cert) {
    return PEM_write_X509(file, static_cast<X509*>(cert)) == 1;
}

}  // namespace

bool ensureSelfSignedIdentity(const std::string& certPath, const std::string& keyPath,
                              const std::string& dnsName, const std::string& ipAddress,
                              std::string& error) {
    // When both files can be read they are kept as they are, without being read or rebuilt.
    if (access(certPath.c_str(), R_OK) == 0 && access(keyPath.c_str(), R_OK) == 0) {
        return true;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
    std::unique_ptr<X509, CertFree> cert(X509_new());
    if (!key || !cert) {
        error = "cannot generate a key for the receiver's certificate";
        return false;
    }
    unsigned char serial[8];
    FILE* random = fopen("/dev/urandom", "rb");
    bool haveSerial = random != nullptr && fread(serial, 1, sizeof serial, random) == sizeof serial;
    if (random != nullptr) {
        fclose(random);
    }
    if (!haveSerial) {
        error = "cannot read /dev/urandom";
        return false;
    }
    // Clearing the top bit keeps the serial below 2^63, so it is a positive integer that encodes
    // in at most eight bytes.
    serial[0] &= 0x7f;
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);
    X509_NAME* name = X509_get_subject_name(cert.get());
    // Version value 2 means X.509 v3, which the extensions need. notBefore is set an hour back so
    // a peer whose clock is slightly behind still accepts it, and notAfter lies 10 * 365 * 24 *
    // 3600 = 315,360,000 seconds ahead.
    ok = ok && X509_set_version(cert.get(), 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("Quorvel data receiver"), -1, -1, 0) == 1 &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0) == 1 &&
         X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1;
    // A name n and an address a give "DNS:n,IP:a"; with no address only the DNS entry is written.
    std::string alternative = "DNS:" + dnsName;
    if (!ipAddress.empty()) {
        alternative += ",IP:" + ipAddress;
    }
    ok = ok && addExtension(cert.get(), NID_subject_alt_name, alternative) &&
         addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyCertSign") &&
         X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
    if (!ok) {
        error = "cannot build the receiver's certificate";
        return false;
    }
    // The key is written first, with mode 0600. If the certificate write then fails, the missing
    // certificate makes the next call build both files anew.
    if (!writeFile(keyPath, 0600, writeKey, key.get())) {
        error = "cannot write " + keyPath;
        return false;
    }
    if (!writeFile(certPath, 0644, writeCert, cert.get())) {
        error = "cannot write " + certPath;
        return false;
    }
    return true;
}
