"""Throughput of encrypt and decrypt on 1 MiB of text against the
`cryptography` package doing the same work (AES-256-CBC, PKCS#7, hex).

    /usr/bin/python3 bench/bench_cipher.py
"""
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from cryptography.hazmat.primitives import padding  # noqa: E402
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes  # noqa: E402

import Tessivar  # noqa: E402

IV = bytes.fromhex("3a91c4075eb268f10d7ca359e6248bd0")
KEY = "0123456789abcdef0123456789ABCDEF"
TEXT = ("search > email > display > social; " * 40000)[:1 << 20]


def ref_encrypt(text, key):
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode("utf-8")) + padder.finalize()
    enc = Cipher(algorithms.AES(key.encode("utf-8")[:32]), modes.CBC(IV)).encryptor()
    return (enc.update(data) + enc.finalize()).hex()


def ref_decrypt(hex_text, key):
    dec = Cipher(algorithms.AES(key.encode("utf-8")[:32]), modes.CBC(IV)).decryptor()
    data = dec.update(bytes.fromhex(hex_text)) + dec.finalize()
    unpadder = padding.PKCS7(128).unpadder()
    raw = unpadder.update(data) + unpadder.finalize()
    return raw.decode("utf-8")


def best(fn, *args, repeat=5):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - t)
    return min(times)


def main():
    c = Tessivar.encrypt(TEXT, KEY)
    assert c == ref_encrypt(TEXT, KEY) and Tessivar.decrypt(c, KEY) == TEXT
    mib = len(TEXT) / (1 << 20)
    te, tr = best(Tessivar.encrypt, TEXT, KEY), best(ref_encrypt, TEXT, KEY)
    td, trd = best(Tessivar.decrypt, c, KEY), best(ref_decrypt, c, KEY)
    print(f"encrypt   {mib / te:8.1f} MiB/s   reference {mib / tr:8.1f} MiB/s   "
          f"ratio {tr / te:.2f} (target >= 0.2)")
    print(f"decrypt   {mib / td:8.1f} MiB/s   reference {mib / trd:8.1f} MiB/s   "
          f"ratio {trd / td:.2f} (target >= 0.15)")


if __name__ == "__main__":
    main()
