// Recipients for the S/MIME tests: self-signed RSA certificates with their
// keys, made by openssl once per test program, and the openssl checks of an
// encrypted file (decryption with one key, the enveloped structure printed).
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace smimetest {

struct TRecipient {
  std::string name;  // the certificate's common name
  std::string cert;  // Linux paths
  std::string key;
};

// Two recipients, "tolvane-smime-a" and "tolvane-smime-b"; empty when
// openssl failed (with a failure recorded).
inline const std::vector<TRecipient>& Recipients() {
  static std::unique_ptr<testsupport::TempDir> dir;
  static std::vector<TRecipient> made;
  if (dir) return made;
  dir = std::make_unique<testsupport::TempDir>("tolvane-smime-keys");
  for (const char* tag : {"a", "b"}) {
    TRecipient r{std::string("tolvane-smime-") + tag, dir->Lx(std::string(tag) + ".pem"),
                 dir->Lx(std::string(tag) + ".key")};
    std::string out;
    const int rc = testsupport::RunProgram({testsupport::kOpenSSL, "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                                            "-subj", "/CN=" + r.name, "-days", "2", "-keyout", r.key, "-out", r.cert},
                                           out);
    EXPECT_EQ(rc, 0) << out;
    if (rc != 0) {
      made.clear();
      return made;
    }
    made.push_back(r);
  }
  return made;
}

// openssl's decryption of the S/MIME file with the recipient's key, into
// plainFile; false (with openssl's words in output) when it fails.
inline bool Decrypt(const std::string& smimeFile, const TRecipient& r, const std::string& plainFile,
                    std::string& output) {
  return testsupport::RunProgram({testsupport::kOpenSSL, "smime", "-decrypt", "-in", smimeFile, "-recip", r.cert,
                                  "-inkey", r.key, "-out", plainFile},
                                 output) == 0;
}

// The enveloped structure of the S/MIME file as openssl prints it (its
// PKCS #7 extracted into pemFile first).
inline std::string PrintedStructure(const std::string& smimeFile, const std::string& pemFile) {
  std::string out;
  EXPECT_EQ(testsupport::RunProgram({testsupport::kOpenSSL, "smime", "-pk7out", "-in", smimeFile, "-out", pemFile},
                                    out),
            0)
      << out;
  EXPECT_EQ(testsupport::RunProgram({testsupport::kOpenSSL, "pkcs7", "-print", "-noout", "-in", pemFile}, out), 0)
      << out;
  return out;
}

}  // namespace smimetest
