// Certificates and keys made at test time with the openssl command, in a folder of the test's.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

// Runs openssl with `args` in `dir`; false when it fails.
bool OpenSSL(const std::string& dir, const std::vector<std::string>& args);

// A self-signed CA in <name>.pem with its key in <name>.key.
bool MakeCA(const std::string& dir, const std::string& name);

// Signed by the CA `ca`, a certificate for `name` (its only subject alternative name) in
// <name>.pem and <name>.key.
bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& ca = "ca");

}  // namespace testsupport
