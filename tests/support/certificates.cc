/*
 * Runs openssl as a child process and judges each run by its exit code. A signed certificate takes
 * two runs, a request and then its signing, and the second needs the CA's key and certificate
 * already in the same folder.
 */
#include "tests/support/certificates.h"

#include <chrono>
#include <fstream>

#include "tests/support/process.h"

namespace testsupport {

bool OpenSSL(const std::string& dir, const std::vector<std::string>& args) {
  ProcessOptions options;
  options.program = "/usr/bin/openssl";
  options.args = args;
  options.env = Environment({});
  options.workingDir = dir;
  auto [p, err] = Process::Start(options);
  if (err) return false;
  // A timeout gives nullopt, which is not equal to 0 and so counts as failure.
  return p->Wait(std::chrono::milliseconds(30000)) == 0;
}

bool MakeCA(const std::string& dir, const std::string& name) {
  return OpenSSL(
      dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

bool MakeCertificate(const std::string& dir, const std::string& name, const std::string& ca) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // openssl reads it.
  std::ofstream(dir + "/" + name + ".ext") << "subjectAltName=DNS:" + name + "\n";
  return OpenSSL(dir, {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", name + ".key", "-out", name + ".csr", "-subj", "/CN=" + name}) &&
         OpenSSL(dir, {"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey",
                       ca + ".key", "-set_serial", "2", "-days", "2", "-out", name + ".pem",
                       "-extfile", name + ".ext"});
}

}  // namespace testsupport
