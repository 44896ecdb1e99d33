"""The string cipher: native AES vectors, agreement with an independent AES
implementation, round trips and refusals."""
import pytest
from cryptography.hazmat.primitives import padding
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

import Tessivar
from native_build import build_and_run

IV = bytes.fromhex("3a91c4075eb268f10d7ca359e6248bd0")
KEY = "0123456789abcdef0123456789ABCDEF"


def reference_encrypt(text, key):
    padder = padding.PKCS7(128).padder()
    data = padder.update(text.encode("utf-8")) + padder.finalize()
    enc = Cipher(algorithms.AES(key.encode("utf-8")[:32]), modes.CBC(IV)).encryptor()
    return (enc.update(data) + enc.finalize()).hex()


def reference_cbc(raw, key):
    enc = Cipher(algorithms.AES(key.encode("utf-8")[:32]), modes.CBC(IV)).encryptor()
    return (enc.update(raw) + enc.finalize()).hex()


def test_native_aes(tmp_path):
    build_and_run(tmp_path, "cipher_test.cpp", ["cipher/aes.cpp"])


@pytest.mark.parametrize("n", range(34))
def test_encrypt_matches_reference(n):
    text = "".join(chr(ord("a") + i % 26) for i in range(n))
    c = Tessivar.encrypt(text, KEY)
    assert c == reference_encrypt(text, KEY)
    assert len(c) == 32 * (n // 16 + 1)
    assert Tessivar.decrypt(c, KEY) == text


def test_non_ascii_and_control_characters():
    text = "Grüße\tan\r\nalle ✓ ~"
    c = Tessivar.encrypt(text, KEY)
    assert c == reference_encrypt(text, KEY)
    # only blank to tilde comes back; every byte of a non-ASCII character is dropped
    assert Tessivar.decrypt(c, KEY) == "Greanalle  ~"
    # the README's example of what does not come back
    assert Tessivar.decrypt(Tessivar.encrypt("café", KEY), KEY) == "caf"


def test_key_longer_than_32_bytes_is_cut_and_hex_case_is_free():
    c = Tessivar.encrypt("journey", KEY + "tail")
    assert c == Tessivar.encrypt("journey", KEY) == c.lower()
    assert Tessivar.decrypt(c.upper(), KEY + "anything") == "journey"
    assert Tessivar.decrypt("", KEY) == ""


def test_layers_and_signatures():
    assert Tessivar.encrypt.__doc__.startswith("encrypt(raw_data, key0)")
    assert Tessivar.decrypt.__doc__.startswith("decrypt(raw_data, key0)")
    assert Tessivar.__encrypt_py(b"x", KEY.encode()) == Tessivar.encrypt("x", KEY).encode()
    with pytest.raises(AttributeError):
        Tessivar.encrypt(5, KEY)
    with pytest.raises(TypeError):
        Tessivar.encrypt("x")


@pytest.mark.parametrize("fn", [Tessivar.encrypt, Tessivar.decrypt])
@pytest.mark.parametrize("arg", ["raw_data", "key0"])
@pytest.mark.parametrize("bad", [5, b"00", None], ids=["int", "bytes", "None"])
def test_argument_that_is_no_text_has_no_encode(fn, arg, bad):
    with pytest.raises(AttributeError, match="has no attribute 'encode'"):
        fn(**dict({"raw_data": "00", "key0": KEY}, **{arg: bad}))


@pytest.mark.parametrize("fn", [Tessivar.encrypt, Tessivar.decrypt])
@pytest.mark.parametrize("arg", ["raw_data", "key0"])
def test_text_that_utf8_cannot_encode_names_the_argument_and_hides_it(fn, arg):
    # A lone surrogate: the error names the argument; a key or a text to
    # encipher is never shown in it.
    bad = "0\udc80" + KEY
    with pytest.raises(UnicodeEncodeError) as e:
        fn(**dict({"raw_data": "00", "key0": KEY}, **{arg: bad}))
    assert (e.value.object, e.value.start) == (bad, 1)
    assert str(e.value).endswith(": %s must be a text UTF-8 can encode" % arg)
    assert KEY not in str(e.value)


GOOD = Tessivar.encrypt("a text of more than one block!", KEY)


@pytest.mark.parametrize("fn, data, key, words", [
    (Tessivar.encrypt, "x", "short key", "key0"),
    (Tessivar.decrypt, GOOD, "k" * 31, "31 bytes"),
    (Tessivar.encrypt, "x", "ü" * 15, "30 bytes"),          # 15 characters, 30 bytes
    (Tessivar.decrypt, GOOD, "K" * 32, "invalid padding"),   # wrong key
    (Tessivar.decrypt, GOOD[:-32], KEY, "invalid padding"),  # last block cut off
    (Tessivar.decrypt, GOOD[:-2], KEY, "whole 16-byte blocks"),
    (Tessivar.decrypt, GOOD[:-1], KEY, "pairs of hexadecimal digits"),
    (Tessivar.decrypt, GOOD[:-2] + "zz", KEY, "not a hexadecimal digit"),
    (Tessivar.decrypt, " " + GOOD[1:], KEY, "not a hexadecimal digit"),
    (Tessivar.decrypt, "+1" + GOOD[2:], KEY, "not a hexadecimal digit"),
    (Tessivar.decrypt, GOOD[:-1] + "g", KEY, "not a hexadecimal digit"),
])
def test_refusals(fn, data, key, words):
    with pytest.raises(ValueError, match=words):
        fn(data, key)


def test_damaged_ciphertext_and_pad_byte_zero():
    # A damaged last block fails its padding check; one whose pad byte
    # deciphers to 0 is refused too (encryption never writes it).
    damaged = GOOD[:-2] + ("00" if GOOD[-2:] != "00" else "01")
    with pytest.raises(ValueError, match="invalid padding"):
        Tessivar.decrypt(damaged, KEY)
    zero_pad = reference_cbc(b"fifteen bytes!!" + b"\x00", KEY)
    with pytest.raises(ValueError, match="invalid padding"):
        Tessivar.decrypt(zero_pad, KEY)
    full_pad = reference_cbc(b"fifteen bytes!!" + b"\x01", KEY)
    assert Tessivar.decrypt(full_pad, KEY) == "fifteen bytes!!"


def test_printable_filter_keeps_blank_to_tilde_only():
    # Every ASCII byte, the edges of the kept range among them: 0x1F and
    # DEL (0x7F) are dropped, blank (0x20) and tilde (0x7E) kept.
    text = "".join(map(chr, range(0x80)))
    c = reference_encrypt(text, KEY)
    assert Tessivar.decrypt(c, KEY) == "".join(map(chr, range(0x20, 0x7F)))
    assert Tessivar.decrypt(reference_encrypt("~\x7f \x1f", KEY), KEY) == "~ "
