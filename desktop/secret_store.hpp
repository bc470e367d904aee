// Keeps the account password out of the settings file in the clear: only the same user on the
// same machine can turn a protected value back.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace brimlet {

// A protected value that cannot be turned back: another user's or machine's, or altered.
class SecretError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class SecretStore {
 public:
  // "enc:v1:" + base64(nonce | ciphertext | tag), AES-256-GCM under the user's key file.
  static constexpr std::string_view kPrefix = "enc:v1:";
  // The Windows form (the system's per-user data protection): recognised everywhere.
  static constexpr std::string_view kWindowsPrefix = "dpapi:v1:";
  static constexpr std::string_view kKeyFileName = "password.key";

  // `directory` holds the key file (0600 in a 0700 directory); it is made on the first protect().
  explicit SecretStore(std::filesystem::path directory);

  // True when `stored` is in a protected form rather than a plain password.
  static bool isProtected(std::string_view stored);

  // Throws std::system_error or std::runtime_error when the key cannot be made or read.
  std::string protect(std::string_view secret) const;

  // Throws SecretError when `stored` cannot be turned back. Never creates a key.
  std::string unprotect(std::string_view stored) const;

  std::filesystem::path keyPath() const { return directory_ / kKeyFileName; }

 private:
  std::filesystem::path directory_;
};

}  // namespace brimlet
