#!/usr/bin/env python3
"""Writes the golden encrypted files the container and Mac tests compare against.

Built independently of the C++ code: SHA-1 from hashlib, AES from the openssl command, the layout and
the header text written out by hand. Run from this folder: python3 make_golden.py
"""
import base64
import hashlib
import struct
import subprocess

FEK = bytes(range(16))
IV = bytes(range(0xA0, 0xB0))
PASSWORD = "Pa55 w\u00f6rd"
PLAINTEXT = bytes((i * 7 + 3) & 0xFF for i in range(1000))
S = 512


def kdf2(z, p, length):
    out = b""
    counter = 0
    while len(out) < length:
        out += hashlib.sha1(z + struct.pack("<I", counter) + p).digest()
        counter += 1
    return out[:length]


def derive(source, length=32):
    half = len(source) // 2
    return kdf2(source[:half], source[half:], length)


def openssl(args, data):
    return subprocess.run(["openssl", "enc", "-nopad"] + args, input=data, capture_output=True, check=True).stdout


def aes_ecb(key, data):
    return openssl(["-aes-%d-ecb" % (8 * len(key)), "-K", key.hex()], data)


def chunk_iv(index):
    words, x = [], index
    for _ in range(4):
        x = (1103515245 * x + 12345) % (1 << 31)
        words.append(x)
    return struct.pack("<4I", *words)


def content(plaintext):
    padded = plaintext + bytes((16 - len(plaintext) % 16) % 16)
    out = b""
    for k in range(0, len(padded), S):
        out += openssl(["-aes-128-cbc", "-K", FEK.hex(), "-iv", chunk_iv(k // S).hex()], padded[k:k + S])
    return out


def b64(data):
    return base64.b64encode(data).decode()


def finish(text, upper):
    size = 2 * len(text)
    text = text.replace("0x00000000", "0x" + ("%08X" if upper else "%08x") % size, 1)
    header = text.encode("utf-16-le")
    assert len(header) == size
    filler = (S - (size + 8) % S) % S
    pad = (16 - len(PLAINTEXT) % 16) % 16
    return header + bytes(filler) + struct.pack("<H", pad) + bytes(6) + content(PLAINTEXT)


wrapped = b64(aes_ecb(derive(PASSWORD.encode("utf-16-le")), FEK))
key_hash = b64(derive(FEK))
prolog = '<?xml version="1.0" encoding="UTF-16"?><!--KVTRSFileHeaderSize=0x00000000-->'
password = '<Password hashmethod="kdf2"><wrappedkey>%s</wrappedkey></Password>' % wrapped

windows = (prolog + '<KVTEncryptedDataFile version="8.2.1"><FileInformation><filename>golden &amp; &lt;1&gt;.txt'
           '</filename><created>Fri, 10 Jul 2009 16:11:20 UT-0800</created></FileInformation>'
           '<AlignmentLength>512</AlignmentLength><WrappedKeys iv="%s" hash="%s">%s</WrappedKeys>\r\n'
           '</KVTEncryptedDataFile>\r\n') % (b64(IV), key_hash, password)
mac = (prolog + '<KVTEncryptedDataFile version="3.4.0"><FileInformation><filename><![CDATA[golden & <1>.txt]]>'
       '</filename><created>Mon, 10 Jul 2009 16:11:20 UT-0800</created></FileInformation>'
       '<AlignmentLength>512</AlignmentLength><WrappedKeys iv="%s" hash="%s">%s</WrappedKeys>\r\n'
       '</KVTEncryptedDataFile>\r\n') % (b64(IV), key_hash, password)

with open("windows_golden.bin", "wb") as f:
    f.write(finish(windows, True))
with open("mac_golden.bin", "wb") as f:
    f.write(finish(mac, False))
with open("golden_plaintext.bin", "wb") as f:
    f.write(PLAINTEXT)
