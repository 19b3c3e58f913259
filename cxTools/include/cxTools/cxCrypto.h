// cxCrypto: the reversible byte obfuscation of the stored site password, and the stored password form.
// Objects belong to one thread; the free functions keep no state and may be called from any thread.
#pragma once

#include <cstddef>

// Where the obfuscation key is kept: value "ObfuscationKey" (REG_SZ) under HKEY_CURRENT_USER.
#define CXCRYPTO_KEY_PATH "SoftWare\\Skybin\\Settings"
#define CXCRYPTO_KEY_VALUE "ObfuscationKey"
#define CXCRYPTO_DEFAULT_KEY "velvet_harbors"
// Longest password the stored form carries (bytes).
#define CXCRYPTO_MAX_PASSWORD 130

class cxCrypto {
 public:
  // Reads the key from the setting; a missing or empty setting gives CXCRYPTO_DEFAULT_KEY.
  cxCrypto();
  ~cxCrypto();
  cxCrypto(const cxCrypto&) = delete;
  cxCrypto& operator=(const cxCrypto&) = delete;

  // Transforms count bytes in place and returns buffer (null for null). A transformed 0 becomes 255, so a
  // non-empty text never yields a zero byte. Reads and writes exactly count bytes.
  char* Encrypt(char* buffer, size_t count);
  // Reverses Encrypt in place and returns buffer (null for null). A byte whose transform is 255 cannot come
  // back: see CXCRYPTO_EncodePassword, which refuses such passwords.
  char* Decrypt(char* buffer, size_t count);
  // The same for buffers of unsigned bytes, and for a null buffer however it is written (returns null).
  unsigned char* Encrypt(unsigned char* buffer, size_t count);
  unsigned char* Decrypt(unsigned char* buffer, size_t count);
  std::nullptr_t Encrypt(std::nullptr_t, size_t) { return nullptr; }
  std::nullptr_t Decrypt(std::nullptr_t, size_t) { return nullptr; }
  // The key in use.
  const char* GetKey() const { return m_szKey; }

 private:
  unsigned char _mask() const;

  char m_szKey[256];   // the obfuscation key (from the setting, or the default)
  char* m_pszScratch;  // 128 bytes, owned; kept empty, no operation uses it
  int m_nFlag;         // 1 after construction; nothing reads it
};

// Writes the stored form of plain into out: byte 127 followed by the transformed characters, terminated.
// Returns 1, or 0 (out = "") when the password cannot come back intact: longer than 130 bytes, or holding a
// byte whose transform is 255 (with the default key, byte 0xCF), or when out is too small (len + 2 bytes).
// On such a refusal with showMessage 1 the user is told why through CX_MSG.
int CXCRYPTO_EncodePassword(const char* plain, char* out, size_t outSize, int showMessage = 1);

// Reads a stored form back into out (cut at a character boundary to fit outSize): byte 127 = current form,
// byte 126 = counted form (count byte 1..127, then that many bytes), anything else = plain text. Returns 1;
// 0 with out = "" for a counted form whose count is out of range or larger than the bytes that follow.
int CXCRYPTO_DecodePassword(const char* stored, char* out, size_t outSize);

// 1 when plain can be stored and read back intact with the current key, else 0.
int CXCRYPTO_CanStorePassword(const char* plain);
