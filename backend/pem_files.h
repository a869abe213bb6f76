// The PEM files that secure backend connections, read and checked when the service starts, so
// that a wrong file is a line naming its setting instead of a crash or of calls that all fail.
#pragma once

#include <string>

#include "errors/error.h"

namespace backend {

// The bytes of the regular file at `path`; fails, naming `setting`, for anything that cannot be
// read as one at once: missing, unreadable, a directory, a FIFO or device, empty, or larger than
// any PEM file of certificates or keys has reason to be.
errors::Result<std::string> ReadPemFile(const std::string& setting, const std::string& path);

// Fails, naming `setting`, unless `pem` holds at least one certificate and every certificate in
// it parses.
errors::Error CheckCertificates(const std::string& setting, const std::string& pem);

// Fails, naming `keySetting`, unless `keyPem` holds a private key that belongs to the first
// certificate of `chainPem` (which CheckCertificates has passed).
errors::Error CheckKeyPair(const std::string& keySetting, const std::string& keyPem,
                           const std::string& chainPem);

}  // namespace backend
