// cxCrypto: the password obfuscation (exclusive-or with a key read from the settings) and the stored form.
// Objects belong to one thread; the stored-form functions make their own object and may run on any thread.
#include "cxTools/cxCrypto.h"

#include <cstring>

#include "cxTools/cxText.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "platform/ui.h"

namespace {

const unsigned char kCurrentForm = 127;
const unsigned char kCountedForm = 126;

}  // namespace

cxCrypto::cxCrypto() : m_pszScratch(new char[128]), m_nFlag(1) {
  m_pszScratch[0] = '\0';
  m_szKey[0] = '\0';
  // The key is a setting read directly, so a value of the wrong type is ignored rather than removed.
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, CXCRYPTO_KEY_PATH, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    char value[sizeof m_szKey];
    std::memset(value, 0, sizeof value);
    DWORD type = REG_NONE;
    DWORD size = sizeof value - 1;
    if (RegQueryValueExA(key, CXCRYPTO_KEY_VALUE, nullptr, &type, reinterpret_cast<LPBYTE>(value), &size) ==
            ERROR_SUCCESS &&
        type == REG_SZ) {
      std::memcpy(m_szKey, value, sizeof value);
    }
    RegCloseKey(key);
  }
  if (!m_szKey[0]) std::strcpy(m_szKey, CXCRYPTO_DEFAULT_KEY);
}

cxCrypto::~cxCrypto() { delete[] m_pszScratch; }

// Exclusive-or with every key character in turn is the same as with their combined mask.
unsigned char cxCrypto::_mask() const {
  unsigned char mask = 0;
  for (const char* k = m_szKey; *k; ++k) mask ^= static_cast<unsigned char>(*k);
  return mask;
}

char* cxCrypto::Encrypt(char* buffer, size_t count) {
  if (!buffer) return nullptr;
  unsigned char mask = _mask();
  for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>(static_cast<unsigned char>(buffer[i]) ^ mask);
  for (size_t i = 0; i < count; ++i) {
    if (buffer[i] == 0) buffer[i] = static_cast<char>(0xFF);
  }
  return buffer;
}

char* cxCrypto::Decrypt(char* buffer, size_t count) {
  if (!buffer) return nullptr;
  unsigned char mask = _mask();
  for (size_t i = 0; i < count; ++i) {
    if (static_cast<unsigned char>(buffer[i]) == 0xFF) buffer[i] = 0;
  }
  for (size_t i = 0; i < count; ++i) buffer[i] = static_cast<char>(static_cast<unsigned char>(buffer[i]) ^ mask);
  return buffer;
}

unsigned char* cxCrypto::Encrypt(unsigned char* buffer, size_t count) {
  return reinterpret_cast<unsigned char*>(Encrypt(reinterpret_cast<char*>(buffer), count));
}

unsigned char* cxCrypto::Decrypt(unsigned char* buffer, size_t count) {
  return reinterpret_cast<unsigned char*>(Decrypt(reinterpret_cast<char*>(buffer), count));
}

namespace {

// A byte whose transform is 255 would come back as another byte; a password holding one is refused.
bool _cryptoCanStore(const cxCrypto& crypto, const char* plain) {
  size_t length = std::strlen(plain);
  if (length > CXCRYPTO_MAX_PASSWORD) return false;
  unsigned char mask = 0;
  for (const char* k = crypto.GetKey(); *k; ++k) mask ^= static_cast<unsigned char>(*k);
  for (size_t i = 0; i < length; ++i) {
    if ((static_cast<unsigned char>(plain[i]) ^ mask) == 0xFF) return false;
  }
  return true;
}

}  // namespace

int CXCRYPTO_CanStorePassword(const char* plain) {
  if (!plain) return 0;
  cxCrypto crypto;
  return _cryptoCanStore(crypto, plain) ? 1 : 0;
}

int CXCRYPTO_EncodePassword(const char* plain, char* out, size_t outSize, int showMessage) {
  if (!out || outSize == 0) return 0;
  out[0] = '\0';
  if (!plain) return 0;
  cxCrypto crypto;
  if (!_cryptoCanStore(crypto, plain)) {
    if (showMessage) CX_MSG(CX_TEXT(CXTOOLS_GetInstance(), IDS_CXTOOLS_PASSWORD_REFUSED), MB_OK | MB_ICONEXCLAMATION);
    return 0;
  }
  size_t length = std::strlen(plain);
  if (length + 2 > outSize) return 0;
  out[0] = static_cast<char>(kCurrentForm);
  std::memcpy(out + 1, plain, length);
  crypto.Encrypt(out + 1, length);
  out[length + 1] = '\0';
  return 1;
}

int CXCRYPTO_DecodePassword(const char* stored, char* out, size_t outSize) {
  if (!out || outSize == 0) return 0;
  out[0] = '\0';
  if (!stored) return 0;
  char plain[256];
  unsigned char form = static_cast<unsigned char>(stored[0]);
  if (form == kCurrentForm) {
    size_t length = std::strlen(stored + 1);
    if (length > sizeof plain - 1) length = sizeof plain - 1;
    std::memcpy(plain, stored + 1, length);
    plain[length] = '\0';
    cxCrypto crypto;
    crypto.Decrypt(plain, length);
  } else if (form == kCountedForm) {
    size_t count = static_cast<unsigned char>(stored[1]);
    if (count < 1 || count > 127 || std::strlen(stored + 2) < count) return 0;
    std::memcpy(plain, stored + 2, count);
    plain[count] = '\0';
    cxCrypto crypto;
    crypto.Decrypt(plain, count);
  } else {
    platform::CopyTextCut(out, outSize, stored);
    return 1;
  }
  // A decrypted zero ends the password, as it ends the text.
  platform::CopyTextCut(out, outSize, plain);
  return 1;
}
