// tolvane-auth: the digests of the login methods from the command line.
//
//   tolvane-auth hash md5|sha1|sha256            print the digest of standard input
//   tolvane-auth hash hmac-md5 --key-file F      print HMAC-MD5 of standard input
//                                                under the bytes of file F
//
// Digests are printed as lower-case hexadecimal and a newline. The key is
// read from a file, whole and byte for byte (a trailing newline is part of
// it), so that it never appears in argv. Exit status: 0 done, 1 the input
// or key file could not be read, 2 bad use.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "foundation/MD5.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitBadUse = 2;

const char kUsage[] =
    "usage: tolvane-auth hash md5|sha1|sha256\n"
    "       tolvane-auth hash hmac-md5 --key-file F\n"
    "The digest of standard input is printed in lower-case hexadecimal.\n";

int BadUse(const std::string& why) {
  std::fprintf(stderr, "tolvane-auth: %s\n%s", why.c_str(), kUsage);
  return kExitBadUse;
}

// The whole content of an open stream; false on a read error.
bool ReadAll(std::FILE* f, std::string& out) {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return !std::ferror(f);
}

int Hash(int argc, char** argv) {
  if (argc < 3) return BadUse("hash needs an algorithm");
  const std::string_view algorithm = argv[2];
  const char* keyFile = nullptr;
  for (int i = 3; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--key-file" && i + 1 < argc && !keyFile) {
      keyFile = argv[++i];
    } else {
      return BadUse("unexpected argument: " + std::string(argv[i]));
    }
  }
  const bool hmac = algorithm == "hmac-md5";
  if (!hmac && algorithm != "md5" && algorithm != "sha1" && algorithm != "sha256")
    return BadUse("unknown algorithm: " + std::string(algorithm));
  if (hmac && !keyFile) return BadUse("hmac-md5 needs --key-file F");
  if (!hmac && keyFile) return BadUse("--key-file is only for hmac-md5");

  std::string key;
  if (keyFile) {
    std::FILE* f = std::fopen(keyFile, "rb");
    const bool ok = f && ReadAll(f, key);
    const int err = errno;
    if (f) std::fclose(f);
    if (!ok) {
      std::fprintf(stderr, "tolvane-auth: cannot read the key file %s: %s\n", keyFile, std::strerror(err));
      return kExitFailed;
    }
  }
  std::string input;
  if (!ReadAll(stdin, input)) {
    std::fprintf(stderr, "tolvane-auth: cannot read standard input\n");
    return kExitFailed;
  }
  std::string hex;
  if (hmac) hex = HMACMD5Hex(key, input);
  else if (algorithm == "md5") hex = MD5OfString(input, true);
  else if (algorithm == "sha1") hex = SHA1OfString(input, true);
  else hex = SHA256OfString(input, true);
  std::fill(key.begin(), key.end(), '\0');
  std::printf("%s\n", hex.c_str());
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "tolvane-auth: cannot write the output\n");
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h")) {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? kExitOk : kExitFailed;
  }
  if (argc < 2) return BadUse("no command given");
  const std::string_view command = argv[1];
  if (command == "hash") return Hash(argc, argv);
  if (command == "login") {
    std::fprintf(stderr, "tolvane-auth: login is not available yet\n");
    return kExitBadUse;
  }
  return BadUse("unknown command: " + std::string(command));
}
