/*
 * Each test gets a fresh temporary directory and checks the secret store there: protect creates a
 * key file on first use and returns a prefixed base64 string, and unprotect turns that string
 * back. unprotect refuses altered text and a key that is missing, damaged or readable by others,
 * while protect refuses a key that others can read. The tests cover round trips, protected forms
 * that differ on every call and hide the secret, the mode and size of the key file, and the
 * SecretError raised for each kind of tampering.
 */
#include "desktop/secret_store.hpp"

#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/desktop/temp_dir.hpp"

namespace brimlet {
namespace {

using testing::TempDir;

// Returns the permission bits, special bits included, or -1 when stat fails, and no expected mode
// matches -1.
int modeOf(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

TEST(SecretStore, RoundTripsAnySecret) {
  TempDir tmp;
  const SecretStore store(tmp / "config");
  // Empty, multibyte, embedded-NUL and long secrets must all come back byte for byte; the NUL case
  // gives its length explicitly so the string is not cut short at the NUL.
  const std::string secrets[] = {"", "a", "密码😀", std::string("nul\0inside", 10),
                                 std::string(1000, 'x')};
  for (const auto& secret : secrets) {
    SCOPED_TRACE(secret.size());
    const std::string stored = store.protect(secret);
    EXPECT_TRUE(SecretStore::isProtected(stored));
    EXPECT_EQ(store.unprotect(stored), secret);
  }
}

TEST(SecretStore, ProtectedFormHidesTheSecretAndNeverRepeats) {
  TempDir tmp;
  const SecretStore store(tmp / "config");
  const std::string first = store.protect("hunter2");
  const std::string second = store.protect("hunter2");
  EXPECT_NE(first, second);  // a fresh nonce every time
  for (const std::string& stored : {first, second}) {
    ASSERT_TRUE(stored.starts_with(SecretStore::kPrefix));
    EXPECT_EQ(stored.find("hunter2"), std::string::npos);
    // After the prefix, only base64 characters may appear.
    EXPECT_EQ(stored.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=",
                  SecretStore::kPrefix.size()),
              std::string::npos);
  }
  EXPECT_FALSE(SecretStore::isProtected("hunter2"));
  EXPECT_FALSE(SecretStore::isProtected("enc:v2:AAAA"));
}

TEST(SecretStore, KeyIsPrivateAndMadeOnlyWhenProtecting) {
  TempDir tmp;
  const SecretStore store(tmp / "config");
  // Unprotecting before anything has been protected must throw, and it must not create the config
  // directory as a side effect.
  EXPECT_THROW(store.unprotect(std::string(SecretStore::kPrefix) + std::string(40, 'A')),
               SecretError);
  EXPECT_FALSE(std::filesystem::exists(tmp / "config"));

  (void)store.protect("x");
  EXPECT_EQ(modeOf(tmp / "config"), 0700);
  EXPECT_EQ(modeOf(store.keyPath()), 0600);
  EXPECT_EQ(std::filesystem::file_size(store.keyPath()), 32u);
}

TEST(SecretStore, RefusesWhatItCannotTurnBack) {
  auto flip = [](std::string v, std::size_t at) {
    char& c = v[at];
    c = c == 'A' ? 'B' : 'A';
    return v;
  };
  // This is the offset where the base64 begins; the flip positions below are counted from it.
  const std::size_t body = SecretStore::kPrefix.size();
  // Each case gets a store whose key made `good` (a 20-byte secret: 64 base64 characters).
  using Spoil = std::function<std::string(const SecretStore&, const std::string& good)>;
  struct Case {
    const char* name;
    Spoil spoil;
  };
  // 64 base64 characters are 48 bytes, so the protected form adds 28 bytes to the 20-byte secret;
  // each case changes the text or the key file and expects SecretError.
  const Case cases[] = {
      {"another key",
       [](const SecretStore& s, const std::string&) {
         // A store rooted two levels above the key file makes its own key, so text it protects
         // must not open with this store's key.
         return SecretStore(s.keyPath().parent_path().parent_path() / "other")
             .protect("12345678901234567890");
       }},
      {"nonce altered",
       [&](const SecretStore&, const std::string& g) { return flip(g, body + 3); }},
      {"ciphertext altered",
       [&](const SecretStore&, const std::string& g) { return flip(g, body + 20); }},
      {"tag altered",
       [&](const SecretStore&, const std::string& g) { return flip(g, g.size() - 5); }},
      {"cut short",
       [](const SecretStore&, const std::string& g) { return g.substr(0, g.size() - 4); }},
      {"tag alone",
       [&](const SecretStore&, const std::string&) {
         return std::string(SecretStore::kPrefix) + std::string(24, 'A');
       }},
      {"not base64", [](const SecretStore&,
                        const std::string&) { return std::string(SecretStore::kPrefix) + "@@@@"; }},
      {"nothing after the prefix",
       [](const SecretStore&, const std::string&) { return std::string(SecretStore::kPrefix); }},
      {"relabelled",
       [&](const SecretStore&, const std::string& g) {
         // The same body under the other prefix must not be accepted as this kind of value.
         return std::string(SecretStore::kWindowsPrefix) + g.substr(body);
       }},
      {"key readable by others",
       [](const SecretStore& s, const std::string& g) {
         std::filesystem::permissions(s.keyPath(), std::filesystem::perms(0644));
         return g;
       }},
      {"key file damaged",
       [](const SecretStore& s, const std::string& g) {
         std::filesystem::resize_file(s.keyPath(), 16);
         return g;
       }},
      {"key file gone",
       [](const SecretStore& s, const std::string& g) {
         std::filesystem::remove(s.keyPath());
         return g;
       }},
  };
  // Each case gets its own directory and key, because several cases damage the key file.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const SecretStore store(tmp / "config");
    const std::string good = store.protect("12345678901234567890");
    // Confirms the 64-character body that the flip offsets rely on.
    ASSERT_EQ(good.size(), body + 64);
    EXPECT_THROW(store.unprotect(c.spoil(store, good)), SecretError);
  }
}

TEST(SecretStore, WillNotProtectWithAKeyOthersCanRead) {
  TempDir tmp;
  const SecretStore store(tmp / "config");
  (void)store.protect("x");
  // Mode 0640 opens the key to the group, and protect must then refuse with std::runtime_error
  // instead of reusing the key.
  std::filesystem::permissions(store.keyPath(), std::filesystem::perms(0640));
  EXPECT_THROW((void)store.protect("x"), std::runtime_error);
}

}  // namespace
}  // namespace brimlet
