# String cipher: AES-256-CBC with PKCS#7 padding, lowercase hexadecimal.

cdef extern from "cipher/string_cipher.h" nogil:
    string encrypt_py(string data, string key) except +tessivar_native_error
    string decrypt_py(string data, string key) except +tessivar_native_error


def __encrypt_py(string raw_data, string key0):
    cdef string r
    _c_locale()
    with nogil:
        _take(r, encrypt_py(raw_data, key0))
    return r


def __encrypt(raw_data, key0):
    res = __encrypt_py(_text_argument(raw_data, "raw_data", False),
                       _text_argument(key0, "key0", False)).decode("utf-8")
    return res


def encrypt(raw_data, key0):
    return __encrypt(raw_data, key0)


def __decrypt_py(string raw_data, string key0):
    cdef string r
    _c_locale()
    with nogil:
        _take(r, decrypt_py(raw_data, key0))
    return r


def __decrypt(raw_data, key0):
    res = __decrypt_py(_text_argument(raw_data, "raw_data", False),
                       _text_argument(key0, "key0", False)).decode("utf-8")
    return res


def decrypt(raw_data, key0):
    return __decrypt(raw_data, key0)
