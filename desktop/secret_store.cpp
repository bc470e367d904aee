// AES-256-GCM with a random per-user key on POSIX; the system's data protection on Windows.
#include "desktop/secret_store.hpp"

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <dpapi.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "desktop/user_paths.hpp"
#endif

namespace brimlet {
namespace {

// The standard base64 alphabet, indexed by a 6-bit value; value() in base64Decode maps the same
// characters back.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each 3 bytes become 4 characters, and a short final group is padded with '='. For the single
// byte 0x4D, v = 0x4D0000, which gives indices 19 and 16, so the output is "TQ==".
std::string base64Encode(const unsigned char* data, std::size_t size) {
  std::string out;
  // A whole number of 4-character groups: 36 bytes reserve (38 / 3) × 4 = 48.
  out.reserve((size + 2) / 3 * 4);
  for (std::size_t i = 0; i < size; i += 3) {
    const unsigned v =
        data[i] << 16 | (i + 1 < size ? data[i + 1] << 8 : 0) | (i + 2 < size ? data[i + 2] : 0);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += i + 1 < size ? kAlphabet[v >> 6 & 63] : '=';
    out += i + 2 < size ? kAlphabet[v & 63] : '=';
  }
  return out;
}

// Strict: canonical padding only, so that a protected value has exactly one spelling.
bool base64Decode(std::string_view text, std::vector<unsigned char>& out) {
  // Unpadded text, or text with line breaks or spaces, fails here.
  if (text.size() % 4 != 0) {
    return false;
  }
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding is counted only in the last group; a '=' anywhere else fails value() below.
    const std::size_t pad = last ? (text[i + 3] == '=') + (text[i + 2] == '=') : 0;
    // "ab=c" counts one pad, but in the wrong place, so it is rejected.
    if (pad == 1 && text[i + 2] == '=') {
      return false;
    }
    unsigned v = 0;
    for (std::size_t j = 0; j < 4 - pad; ++j) {
      const int d = value(text[i + j]);
      if (d < 0) return false;
      v = v << 6 | static_cast<unsigned>(d);
    }
    // The bits a canonical encoder leaves zero must be zero. "TQ==" gives 0x4D0000 and passes;
    // "TR==" gives 0x4D1000 and fails.
    v <<= 6 * pad;
    if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
      return false;
    }
    out.push_back(static_cast<unsigned char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<unsigned char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

#ifndef _WIN32

// AES-256 takes a 32-byte key, GCM a 12-byte nonce and a 16-byte tag. A stored value is nonce,
// ciphertext, tag.
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key when it leaves scope.
struct KeyGuard {
  Key key{};
  // OPENSSL_cleanse is used because a plain fill before destruction may be optimised away.
  ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

// Closes on every exit path, throws included; a failed open (-1) is skipped.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

// errno is read when this is called, so it must be built before anything else can change errno.
std::system_error sysError(const char* what, const std::filesystem::path& path) {
  return std::system_error(errno, std::generic_category(), std::string(what) + " " + path.string());
}

bool readAll(int fd, unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = read(fd, data, size);
    // An interrupted read is retried; an early end of file (n == 0) is a failure, not a loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Returns false when the key file does not exist; throws when it exists but is not trustworthy.
bool readKey(const std::filesystem::path& path, Key& key) {
  // With O_NOFOLLOW a symlink at the key's path makes open fail, and the failure is thrown rather
  // than followed.
  FdCloser file{open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) {
    // Only a missing file means "no key yet"; every other open error throws.
    if (errno == ENOENT) return false;
    throw sysError("open", path);
  }
  struct stat st {};
  if (fstat(file.fd, &st) != 0) {
    throw sysError("stat", path);
  }
  // Like ssh with its private keys: a key others could read or replace protects nothing.
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    throw std::runtime_error("key file " + path.string() +
                             " must be a regular file of this user with mode 0600");
  }
  // Exactly 32 bytes, so a truncated or padded file is refused rather than used as part of a key.
  if (st.st_size != static_cast<off_t>(kKeySize) || !readAll(file.fd, key.data(), key.size())) {
    throw std::runtime_error("key file " + path.string() + " is damaged");
  }
  return true;
}

void loadOrCreateKey(const std::filesystem::path& directory, Key& key) {
  const std::filesystem::path path = directory / SecretStore::kKeyFileName;
  if (readKey(path, key)) {
    return;
  }
  ensurePrivateDirectory(directory);
  Key fresh{};
  if (RAND_bytes(fresh.data(), static_cast<int>(fresh.size())) != 1) {
    throw std::runtime_error("no random source for the password key");
  }
  // Written under a temporary name and linked into place, so a second instance creating its
  // key at the same moment either wins or reads ours; never a half-written key.
  std::string tmp = (directory / "password.key.XXXXXX").string();
  // mkstemp fills in the X's of tmp in place and creates the file exclusively, with mode 0600,
  // which readKey demands.
  FdCloser file{mkstemp(tmp.data())};
  if (file.fd < 0) {
    throw sysError("create", tmp);
  }
  // fsync comes before link, so the name never points at a key that is not yet on disk.
  const bool written = writeAll(file.fd, fresh.data(), fresh.size()) && fsync(file.fd) == 0;
  OPENSSL_cleanse(fresh.data(), fresh.size());
  // errno is captured before unlink can overwrite it, and restored below for sysError.
  const int linkErrno = written ? (link(tmp.c_str(), path.c_str()) == 0 ? 0 : errno) : errno;
  unlink(tmp.c_str());
  // EEXIST counts as success: another instance linked its key first.
  if (!written || (linkErrno != 0 && linkErrno != EEXIST)) {
    errno = linkErrno;
    throw sysError("write", path);
  }
  // Whichever key now holds the name, ours or the winner's, is read back through the same checks.
  if (!readKey(path, key)) {
    throw std::runtime_error("key file " + path.string() + " vanished");
  }
}

struct CipherCtx {
  // EVP_CIPHER_CTX_new may return null, which the `c.ctx &&` tests below catch.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// The prefix is authenticated too, so a value cannot be relabelled as another version.
const auto* aad() { return reinterpret_cast<const unsigned char*>(SecretStore::kPrefix.data()); }

#endif  // !_WIN32

}  // namespace

SecretStore::SecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

// Either platform's form counts, so a Windows value is still recognised on POSIX, where unprotect
// refuses it by name.
bool SecretStore::isProtected(std::string_view stored) {
  return stored.starts_with(kPrefix) || stored.starts_with(kWindowsPrefix);
}

#ifndef _WIN32

std::string SecretStore::protect(std::string_view secret) const {
  KeyGuard guard;
  loadOrCreateKey(directory_, guard.key);
  // A password of 8 bytes gives 12 + 8 + 16 = 36 bytes, which become 48 characters after kPrefix.
  std::vector<unsigned char> blob(kNonceSize + secret.size() + kTagSize);
  // A fresh nonce per call, so protecting the same password twice yields different text.
  if (RAND_bytes(blob.data(), kNonceSize) != 1) {
    throw std::runtime_error("no random source for the password nonce");
  }
  CipherCtx c;
  int len = 0;
  // The chain stops at the first failing step. The prefix goes in as associated data before the
  // plaintext, and for GCM Update emits every byte, so Final writes at the end and adds none.
  const bool ok =
      c.ctx &&
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, guard.key.data(), blob.data()) == 1 &&
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad(), static_cast<int>(kPrefix.size())) == 1 &&
      EVP_EncryptUpdate(c.ctx, blob.data() + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(secret.data()),
                        static_cast<int>(secret.size())) == 1 &&
      EVP_EncryptFinal_ex(c.ctx, blob.data() + kNonceSize + len, &len) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + secret.size()) == 1;
  if (!ok) {
    throw std::runtime_error("password encryption failed");
  }
  return std::string(kPrefix) + base64Encode(blob.data(), blob.size());
}

std::string SecretStore::unprotect(std::string_view stored) const {
  // A value protected on Windows gets its own message instead of "malformed".
  if (stored.starts_with(kWindowsPrefix)) {
    throw SecretError("the password was protected on Windows");
  }
  std::vector<unsigned char> blob;
  // 28 bytes is the least a value can have; an empty password is nonce and tag only.
  if (!stored.starts_with(kPrefix) || !base64Decode(stored.substr(kPrefix.size()), blob) ||
      blob.size() < kNonceSize + kTagSize) {
    throw SecretError("the protected password is malformed");
  }
  KeyGuard guard;
  try {
    // An existing key is never created here, since a new key could not open an old value.
    if (!readKey(keyPath(), guard.key)) {
      throw SecretError("no password key for this user (" + keyPath().string() + ")");
    }
  } catch (const SecretError&) {
    throw;
  } catch (const std::exception& e) {
    // Errors from readKey are rethrown as SecretError, so callers catch one type.
    throw SecretError(e.what());
  }
  const std::size_t size = blob.size() - kNonceSize - kTagSize;
  std::string secret(size, '\0');
  CipherCtx c;
  int len = 0;
  // The tag is set before Final, and Final fails on any change to the nonce, the ciphertext, the
  // tag or the prefix.
  const bool ok =
      c.ctx &&
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, guard.key.data(), blob.data()) == 1 &&
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad(), static_cast<int>(kPrefix.size())) == 1 &&
      EVP_DecryptUpdate(c.ctx, reinterpret_cast<unsigned char*>(secret.data()), &len,
                        blob.data() + kNonceSize, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize),
                          blob.data() + kNonceSize + size) == 1 &&
      EVP_DecryptFinal_ex(c.ctx, reinterpret_cast<unsigned char*>(secret.data()) + len, &len) == 1;
  if (!ok) {
    // A failed check may leave partial plaintext, which is wiped before the throw.
    OPENSSL_cleanse(secret.data(), secret.size());
    throw SecretError("the protected password does not match this user's key");
  }
  return secret;
}

#else  // _WIN32: the user's data protection keys live with the account; no key file.

std::string SecretStore::protect(std::string_view secret) const {
  DATA_BLOB in{static_cast<DWORD>(secret.size()),
               reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  DATA_BLOB out{};
  // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt.
  if (!CryptProtectData(&in, L"Brimlet", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                        &out)) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                            "CryptProtectData");
  }
  std::string text = std::string(kWindowsPrefix) + base64Encode(out.pbData, out.cbData);
  // The output buffer belongs to the caller and is freed with LocalFree once it has been copied
  // into text.
  LocalFree(out.pbData);
  return text;
}

std::string SecretStore::unprotect(std::string_view stored) const {
  std::vector<unsigned char> blob;
  if (!stored.starts_with(kWindowsPrefix) ||
      !base64Decode(stored.substr(kWindowsPrefix.size()), blob)) {
    throw SecretError("the protected password is not in this system's form");
  }
  DATA_BLOB in{static_cast<DWORD>(blob.size()), blob.data()};
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
    // A value protected by another user or machine fails here.
    throw SecretError("the protected password does not belong to this user");
  }
  std::string secret(reinterpret_cast<char*>(out.pbData), out.cbData);
  // The system's copy of the plaintext is zeroed before it is freed; the returned string holds the
  // only copy.
  SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return secret;
}

#endif

}  // namespace brimlet
