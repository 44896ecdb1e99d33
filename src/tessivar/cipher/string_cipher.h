// The string cipher: AES-256-CBC with PKCS#7 padding over the bytes of a text,
// ciphertext as lowercase hexadecimal.
#ifndef TESSIVAR_CIPHER_STRING_CIPHER_H
#define TESSIVAR_CIPHER_STRING_CIPHER_H

#include <string>
#include <vector>

// The initialisation vector of every call. Stored ciphertexts rely on it: it
// never changes.
extern const unsigned char kCipherIv[16];

// Exactly pairs of hexadecimal digits (either case); std::invalid_argument otherwise.
std::vector<unsigned char> hexStringToByteVector(const std::string& text);

// The key is the first 32 bytes of key; a shorter key is std::invalid_argument.
std::string encrypt(std::string data, std::string key);
// Returns the printable ASCII characters (blank to tilde) of the plaintext;
// a ciphertext that is not whole blocks or has invalid padding (a wrong key,
// a damaged or truncated text) is std::invalid_argument. "" gives "".
std::string decrypt(std::string data, std::string key);

std::string encrypt_py(std::string data, std::string key);
std::string decrypt_py(std::string data, std::string key);

#endif
