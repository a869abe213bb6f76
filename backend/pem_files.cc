#include "backend/pem_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace backend {
namespace {

// Far above any chain of certificates or bundle of roots in use; a file past it is a mistake.
constexpr off_t kLargestPemFile = 4 << 20;

errors::Error Fault(const std::string& setting, const std::string& text) {
  return errors::New(setting + ": " + text);
}

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

BioPtr ReadOnlyBio(const std::string& pem) {
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// OpenSSL's reason for the last failure on this thread, and a clean queue for the next.
std::string OpenSslReason() {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return "no reason given";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "no reason given";
}

X509Ptr NextCertificate(BIO* bio) {
  return X509Ptr(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
}

// A read that ran out of PEM blocks reports "no start line"; anything else is a bad block.
bool RanOutOfBlocks() {
  unsigned long code = ERR_peek_last_error();
  bool atEnd = ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE;
  if (atEnd) ERR_clear_error();
  return atEnd;
}

}  // namespace

errors::Result<std::string> ReadPemFile(const std::string& setting, const std::string& path) {
  // Non-blocking, so that a FIFO named by mistake cannot hold start-up waiting for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {{}, Fault(setting, "cannot read " + path + ": " + std::strerror(errno))};
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int code = errno;
    ::close(fd);
    return {{}, Fault(setting, "cannot read " + path + ": " + std::strerror(code))};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return {{},
            Fault(setting, "cannot read " + path + ": " +
                               (S_ISDIR(st.st_mode) ? "a directory" : "not a regular file"))};
  }
  if (st.st_size > kLargestPemFile) {
    ::close(fd);
    return {
        {},
        Fault(setting, path + " is larger than " + std::to_string(kLargestPemFile >> 20) + " MiB")};
  }
  std::string contents;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      return {{}, Fault(setting, "cannot read " + path + ": " + std::strerror(code))};
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
    // The size was checked before; a file that grows while it is read is cut off here.
    if (contents.size() > static_cast<size_t>(kLargestPemFile)) {
      ::close(fd);
      return {{},
              Fault(setting,
                    path + " is larger than " + std::to_string(kLargestPemFile >> 20) + " MiB")};
    }
  }
  ::close(fd);
  if (contents.empty()) return {{}, Fault(setting, path + " is empty")};
  return {std::move(contents), {}};
}

errors::Error CheckCertificates(const std::string& setting, const std::string& pem) {
  ERR_clear_error();
  BioPtr bio = ReadOnlyBio(pem);
  if (!bio) return Fault(setting, "cannot be checked: " + OpenSslReason());
  int count = 0;
  while (X509Ptr cert = NextCertificate(bio.get())) ++count;
  if (!RanOutOfBlocks()) {
    return Fault(setting, "certificate " + std::to_string(count + 1) +
                              " does not parse: " + OpenSslReason());
  }
  if (count == 0) return Fault(setting, "holds no PEM certificate");
  return {};
}

errors::Error CheckKeyPair(const std::string& keySetting, const std::string& keyPem,
                           const std::string& chainPem) {
  ERR_clear_error();
  BioPtr keyBio = ReadOnlyBio(keyPem);
  BioPtr chainBio = ReadOnlyBio(chainPem);
  if (!keyBio || !chainBio) return Fault(keySetting, "cannot be checked: " + OpenSslReason());
  // No passphrase callback: a key locked by one cannot be used unattended, so it fails here.
  KeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, const_cast<char*>("")));
  if (!key) return Fault(keySetting, "holds no PEM private key that parses: " + OpenSslReason());
  X509Ptr leaf = NextCertificate(chainBio.get());
  if (!leaf) return Fault(keySetting, "has no certificate to match: " + OpenSslReason());
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return Fault(keySetting, "is not the key of the first certificate of TlsCertFile");
  }
  return {};
}

}  // namespace backend
