// S/MIME encryption of message files: an enveloped message (triple DES in
// CBC mode) for the recipients' certificates, made through the OpenSSL
// binding of the foundation library. The stored result has CR LF lines
// throughout: the caller's header lines as given, then the S/MIME entity,
// whose LF line ends are turned into CR LF.
#include "delivery/context/SMIMEEncryption.h"

#include <mutex>

#include "foundation/SSLUnit.h"
#include "platform/FileSystem.h"
#include "platform/Mutex.h"

namespace {

platform::Mutex& EncryptHandlerMutex() {
  static platform::Mutex mu;
  return mu;
}

TEncryptMessageHandler& EncryptHandler() {
  static TEncryptMessageHandler handler;
  return handler;
}

// The call forms of the entry points used here (opaque OpenSSL objects).
using FnSkNewNull = void* (*)();
using FnSkFree = void (*)(void*);
using FnSkPush = int (*)(void*, const void*);
using FnBioNewFile = void* (*)(const char*, const char*);
using FnBioNew = void* (*)(const void*);
using FnBioMethod = const void* (*)();
using FnBioFree = int (*)(void*);
using FnBioPuts = int (*)(void*, const char*);
using FnBioCtrl = long (*)(void*, int, long, void*);
using FnReadX509 = void* (*)(void*, void**, void*, void*);
using FnX509Free = void (*)(void*);
using FnCipher = const void* (*)();
using FnEncrypt = void* (*)(void*, void*, const void*, int);
using FnPkcs7Free = void (*)(void*);
using FnWriteSmime = int (*)(void*, void*, void*, int);

constexpr int kBioCtrlInfo = 3;     // BIO_get_mem_data
constexpr int kBioCtrlPending = 10;  // BIO_pending

struct TSMIMECalls {
  FnSkNewNull skNewNull = nullptr;
  FnSkFree skFree = nullptr;
  FnSkPush skPush = nullptr;
  FnBioNewFile bioNewFile = nullptr;
  FnBioNew bioNew = nullptr;
  FnBioMethod bioMem = nullptr;
  FnBioFree bioFree = nullptr;
  FnBioPuts bioPuts = nullptr;
  FnBioCtrl bioCtrl = nullptr;
  FnReadX509 readX509 = nullptr;
  FnX509Free x509Free = nullptr;
  FnCipher cipher = nullptr;
  FnEncrypt encrypt = nullptr;
  FnPkcs7Free pkcs7Free = nullptr;
  FnWriteSmime writeSmime = nullptr;

  bool Complete() const {
    return skNewNull && skFree && skPush && bioNewFile && bioNew && bioMem && bioFree && bioPuts && bioCtrl &&
           readX509 && x509Free && cipher && encrypt && pkcs7Free && writeSmime;
  }
};

// The entry points, once the libraries are bound; Complete() is false when
// they cannot be.
TSMIMECalls BindSMIMECalls() {
  TSMIMECalls f;
  if (!LoadSSLLibraries()) return f;
  f.skNewNull = SSLFunction<FnSkNewNull>(esk_new_null);
  f.skFree = SSLFunction<FnSkFree>(esk_free);
  f.skPush = SSLFunction<FnSkPush>(esk_push);
  f.bioNewFile = SSLFunction<FnBioNewFile>(eBIO_new_file);
  f.bioNew = SSLFunction<FnBioNew>(eBIO_new);
  f.bioMem = SSLFunction<FnBioMethod>(eBIO_s_mem);
  f.bioFree = SSLFunction<FnBioFree>(eBIO_free);
  f.bioPuts = SSLFunction<FnBioPuts>(eBIO_puts);
  f.bioCtrl = SSLFunction<FnBioCtrl>(eBIO_ctrl);
  f.readX509 = SSLFunction<FnReadX509>(ePEM_read_bio_X509_AUX);
  f.x509Free = SSLFunction<FnX509Free>(eX509_free);
  f.cipher = SSLFunction<FnCipher>(eEVP_des_ede3_cbc);
  f.encrypt = SSLFunction<FnEncrypt>(ePKCS7_encrypt);
  f.pkcs7Free = SSLFunction<FnPkcs7Free>(ePKCS7_free);
  f.writeSmime = SSLFunction<FnWriteSmime>(eSMIME_write_PKCS7);
  return f;
}

// The Linux path of an existing file named in the system's form; empty when
// there is no such file.
std::string ExistingLinuxPath(const std::string& name) {
  std::string path;
  if (name.empty() || platform::ResolveName(name, false, path) != 0) return {};
  platform::FileInfo info;
  if (platform::GetFileInfo(name, false, info) != 0 || info.isDir) return {};
  return path;
}

// Appends text with every LF that has no CR before it turned into CR LF
// (a CR LF already there stays as it is).
void AppendWithCRLF(std::string& out, const char* text, size_t size) {
  out.reserve(out.size() + size + size / 64 + 16);
  size_t start = 0;
  for (size_t i = 0; i < size; ++i) {
    if (text[i] != '\n') continue;
    const bool hasCR = i > 0 ? text[i - 1] == '\r' : (!out.empty() && out.back() == '\r');
    if (hasCR) continue;
    out.append(text + start, i - start);
    out += "\r\n";
    start = i + 1;
  }
  out.append(text + start, size - start);
}

// The encryption proper; the stored file is written only when an enveloped
// structure was made and its S/MIME form was written whole.
bool EncryptWithOpenSSL(const std::string& inputFile, const std::string& outputFile,
                        const std::vector<std::string>& certificateFiles, const std::string& headerText) {
  const TSMIMECalls f = BindSMIMECalls();
  if (!f.Complete()) return false;
  const std::string input = ExistingLinuxPath(inputFile);
  if (input.empty() || certificateFiles.empty()) return false;

  void* stack = f.skNewNull();
  if (!stack) return false;
  std::vector<void*> certs;
  bool certsOk = true;
  for (const std::string& name : certificateFiles) {
    // A certificate file that cannot be read or holds no certificate stops
    // the encryption: the message is never encrypted for fewer recipients
    // than asked.
    const std::string path = ExistingLinuxPath(name);
    void* bio = path.empty() ? nullptr : f.bioNewFile(path.c_str(), "r");
    if (!bio) {
      certsOk = false;
      break;
    }
    void* cert = f.readX509(bio, nullptr, nullptr, nullptr);
    f.bioFree(bio);
    if (!cert) {
      certsOk = false;
      break;
    }
    certs.push_back(cert);
    if (f.skPush(stack, cert) <= 0) {
      certsOk = false;
      break;
    }
  }

  void* in = nullptr;
  void* p7 = nullptr;
  void* out = nullptr;
  std::string stored;
  bool written = false;
  if (certsOk) in = f.bioNewFile(input.c_str(), "r");
  if (in) {
    // No flags: the content is canonicalised to CR LF lines (a message file
    // already has them, so decryption gives it back as it was).
    p7 = f.encrypt(stack, in, f.cipher(), 0);
    ResetSSLBIO(in);
  }
  if (p7) out = f.bioNew(f.bioMem());
  if (out) {
    long headerSize = 0;
    if (!headerText.empty()) {
      f.bioPuts(out, headerText.c_str());
      headerSize = f.bioCtrl(out, kBioCtrlPending, 0, nullptr);
    }
    if (f.writeSmime(out, p7, in, 0) > 0) {
      char* data = nullptr;
      const long size = f.bioCtrl(out, kBioCtrlInfo, 0, &data);
      if (data && size >= headerSize && headerSize >= 0) {
        // The caller's header lines stand as given; the entity's lines
        // (MIME header and Base64) get CR LF ends.
        stored.assign(data, size_t(headerSize));
        AppendWithCRLF(stored, data + headerSize, size_t(size - headerSize));
        written = true;
      }
    }
  }

  f.skFree(stack);
  if (p7) f.pkcs7Free(p7);
  if (in) f.bioFree(in);
  if (out) f.bioFree(out);
  for (void* cert : certs) f.x509Free(cert);

  if (!p7 || !written) return false;
  // The output is written whole or not at all.
  return platform::ReplaceFileNoFollow(outputFile, false, stored) == 0;
}

}  // namespace

bool EncryptMessageSMIME(const std::string& inputFile, const std::string& outputFile,
                         const std::vector<std::string>& certificateFiles, const std::string& headerText) {
  TEncryptMessageHandler handler;
  {
    std::lock_guard<platform::Mutex> g(EncryptHandlerMutex());
    handler = EncryptHandler();
  }
  if (handler) return handler(inputFile, outputFile, certificateFiles, headerText);
  try {
    return EncryptWithOpenSSL(inputFile, outputFile, certificateFiles, headerText);
  } catch (...) {
    return false;
  }
}

void SetEncryptMessageSMIMEForTest(TEncryptMessageHandler handler) {
  std::lock_guard<platform::Mutex> g(EncryptHandlerMutex());
  EncryptHandler() = std::move(handler);
}
