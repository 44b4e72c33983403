"""PyKCS11 against the module: digest against hashlib, AES and 3DES against published
vectors, a sensitive value refused, private objects gone after logout, and an RSA key pair
generated on the token signing data that OpenSSL verifies through the public key."""
import hashlib
import os
import subprocess
import sys
import tempfile
import time

import PyKCS11
from PyKCS11 import LowLevel as LL


def check(condition, what):
    if not condition:
        print("FAIL: " + what, file=sys.stderr)
        sys.exit(1)
    print("ok   " + what)


def secret_key(session, key_type, value, sensitive=False):
    return session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_SECRET_KEY),
        (PyKCS11.CKA_KEY_TYPE, key_type),
        (PyKCS11.CKA_TOKEN, False),
        (PyKCS11.CKA_ENCRYPT, True),
        (PyKCS11.CKA_DECRYPT, True),
        (PyKCS11.CKA_SENSITIVE, sensitive),
        (PyKCS11.CKA_VALUE, list(value)),
    ])


def cipher_vector(session, key_type, mechanism, key, plain, cipher, name):
    key_handle = secret_key(session, key_type, key)
    mech = PyKCS11.Mechanism(mechanism, None)
    out = bytes(session.encrypt(key_handle, list(plain), mech))
    check(out == cipher, name + " encrypts to the published vector")
    back = bytes(session.decrypt(key_handle, list(cipher), mech))
    check(back == plain, name + " decrypts back")


# Another process: C_GetTokenInfo (a token command) in a loop until its standard input ends,
# once at least; prints the number of calls and the longest one in seconds.
OTHER_CALLER = '''
import select, sys, time
import PyKCS11
lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
slot = lib.getSlotList(tokenPresent=True)[0]
lib.getTokenInfo(slot)
print("calling", flush=True)
calls, longest = 0, 0.0
while True:
    start = time.monotonic()
    lib.getTokenInfo(slot)
    longest = max(longest, time.monotonic() - start)
    calls += 1
    if select.select([sys.stdin], [], [], 0)[0]:
        break
print(calls, longest)
'''


def main(module, pin, vtoken):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slots = lib.getSlotList(tokenPresent=True)
    check(len(slots) == 1, "one slot with a token")
    flags = lib.getTokenInfo(slots[0]).flags
    user_bits = (PyKCS11.CKF_USER_PIN_COUNT_LOW | PyKCS11.CKF_USER_PIN_FINAL_TRY |
                 PyKCS11.CKF_USER_PIN_LOCKED)
    check(flags & PyKCS11.CKF_SO_PIN_LOCKED, "the SO PIN, never verified here, reads as locked")
    check(flags & PyKCS11.CKF_USER_PIN_INITIALIZED and not flags & user_bits,
          "the user PIN reads as usable")
    session = lib.openSession(slots[0], PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)

    data = os.urandom(3000)
    digest = bytes(session.digest(list(data), PyKCS11.Mechanism(PyKCS11.CKM_SHA256, None)))
    check(digest == hashlib.sha256(data).digest(), "SHA-256 equals hashlib")
    digest = bytes(session.digest(list(data), PyKCS11.Mechanism(PyKCS11.CKM_SHA_1, None)))
    check(digest == hashlib.sha1(data).digest(), "SHA-1 equals hashlib")

    session.login(pin)
    # FIPS-197 appendix C.1 and SP 800-67 appendix B.
    cipher_vector(session, PyKCS11.CKK_AES, PyKCS11.CKM_AES_ECB,
                  bytes.fromhex("000102030405060708090a0b0c0d0e0f"),
                  bytes.fromhex("00112233445566778899aabbccddeeff"),
                  bytes.fromhex("69c4e0d86a7b0430d8cdb78070b4c55a"), "AES-128 ECB")
    cipher_vector(session, PyKCS11.CKK_DES3, PyKCS11.CKM_DES3_ECB,
                  bytes.fromhex("0123456789abcdef23456789abcdef01456789abcdef0123"),
                  bytes.fromhex("5468652071756663"), bytes.fromhex("a826fd8ce53b855f"),
                  "3DES ECB")

    hidden = secret_key(session, PyKCS11.CKK_AES, bytes(range(16)), sensitive=True)
    # PyKCS11 turns CKR_ATTRIBUTE_SENSITIVE into None for the entry.
    check(session.getAttributeValue(hidden, [PyKCS11.CKA_VALUE]) == [None],
          "a sensitive key's value is refused")
    check(session.getAttributeValue(hidden, [PyKCS11.CKA_SENSITIVE]) == [True],
          "the key is marked sensitive")

    session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_DATA), (PyKCS11.CKA_TOKEN, False),
        (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_LABEL, "hm-private"),
        (PyKCS11.CKA_VALUE, list(b"private data"))])
    label = [(PyKCS11.CKA_LABEL, "hm-private")]
    check(len(session.findObjects(label)) == 1, "private object found while logged in")
    session.logout()
    check(len(session.findObjects(label)) == 0, "private object gone after logout")

    session.login(pin)
    public_template = [
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_TOKEN, True),
        (PyKCS11.CKA_VERIFY, True), (PyKCS11.CKA_MODULUS_BITS, 2048),
        (PyKCS11.CKA_PUBLIC_EXPONENT, (1, 0, 1)), (PyKCS11.CKA_ID, (0x42,)),
        (PyKCS11.CKA_LABEL, "hm-py")]
    private_template = [
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
        (PyKCS11.CKA_TOKEN, True),
        (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True), (PyKCS11.CKA_ID, (0x42,)),
        (PyKCS11.CKA_LABEL, "hm-py")]
    pub, prv = session.generateKeyPair(public_template, private_template)
    message = os.urandom(500)
    mech = PyKCS11.Mechanism(PyKCS11.CKM_SHA256_RSA_PKCS, None)
    signature = bytes(session.sign(prv, list(message), mech))
    check(session.verify(pub, list(message), list(signature), mech), "the token verifies")
    modulus = bytes(session.getAttributeValue(pub, [PyKCS11.CKA_MODULUS])[0])
    with tempfile.TemporaryDirectory() as work:
        der = os.path.join(work, "pub.der")
        # The PKCS#1 public key from the modulus and exponent, by OpenSSL's ASN.1 generator.
        conf = os.path.join(work, "key.conf")
        with open(conf, "w") as f:
            f.write("asn1=SEQUENCE:pubkey\n[pubkey]\nn=INTEGER:0x%s\ne=INTEGER:0x010001\n"
                    % modulus.hex())
        subprocess.run(["openssl", "asn1parse", "-genconf", conf, "-out", der, "-noout"],
                       check=True)
        pem = os.path.join(work, "pub.pem")
        subprocess.run(["openssl", "rsa", "-RSAPublicKey_in", "-inform", "DER", "-in", der,
                        "-pubout", "-out", pem], check=True, capture_output=True)
        for name, content in (("msg", message), ("sig", signature)):
            with open(os.path.join(work, name), "wb") as f:
                f.write(content)
        result = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pem, "-signature",
                                 os.path.join(work, "sig"), os.path.join(work, "msg")],
                                capture_output=True)
        check(result.returncode == 0, "OpenSSL verifies the token's signature")

    # A transaction in GBK, as some banking clients send it, goes to the token's screen with
    # its bytes and is signed once confirmed there.
    gbk = ('<?xml version="1.0" encoding="GBK"?><SignData><TradeType>\u8f6c\u8d26</TradeType>'
           '<Fields><Payee>\u5f20\u7426</Payee><Amount>100.00\u5143</Amount></Fields>'
           '</SignData>').encode("gbk")
    signature = bytes(session.sign(prv, list(gbk), mech))
    check(session.verify(pub, list(gbk), list(signature), mech), "the GBK transaction is signed")
    shown = subprocess.run([vtoken, "display"], capture_output=True, check=True).stdout
    check(shown == b"OK " + gbk + b"\n", "the token's screen got the GBK transaction")
    # A transaction too large to read safely is refused, never signed unseen.
    hostile = b'<?xml version="1.0"?><SignData>' + b"<a>" * 5000 + b"</SignData>"
    try:
        session.sign(prv, list(hostile), mech)
        check(False, "a transaction that cannot be read safely is refused")
    except PyKCS11.PyKCS11Error as e:
        check(e.value == PyKCS11.CKR_DATA_INVALID, "refused as CKR_DATA_INVALID")
    # A bulk payment of 5,000 fields is wide, not deep: shown and signed.
    bulk = (b"<SignData><TradeType>Bulk</TradeType><Fields>" +
            b"".join(b"<Payee>%d</Payee>" % (i % 1000) for i in range(5000)) +
            b"</Fields></SignData>")
    signature = bytes(session.sign(prv, list(bulk), mech))
    check(session.verify(pub, list(bulk), list(signature), mech),
          "a bulk payment of 5,000 fields is signed")
    # 100,000 attributes on one element are refused at once, and another process's calls go
    # on meanwhile: the parse that took minutes held the slot for all that time.
    wide = (b"<SignData><Fields><f" + b"".join(b" a%d=''" % i for i in range(100000)) +
            b">v</f></Fields></SignData>")
    other = subprocess.Popen([sys.executable, "-c", OTHER_CALLER, module], text=True,
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    check(other.stdout.readline().strip() == "calling", "another process calls the token")
    start = time.monotonic()
    try:
        session.sign(prv, list(wide), mech)
        check(False, "100,000 attributes are refused")
    except PyKCS11.PyKCS11Error as e:
        check(e.value == PyKCS11.CKR_DATA_INVALID, "100,000 attributes: CKR_DATA_INVALID")
    took = time.monotonic() - start
    out, _ = other.communicate(input="", timeout=120)
    calls, longest = (float(v) for v in out.split())
    # The bounds tell seconds from the parse's minutes, with room for a loaded machine and
    # the sanitized builds.
    check(took < 60, "refused at once (%.3f s; the parse alone takes minutes)" % took)
    check(other.returncode == 0 and calls >= 1 and longest < 60,
          "the other process's calls went on (%d calls, longest %.3f s)" % (calls, longest))
    session.logout()
    session.closeSession()
    print("PyKCS11 scenario passed")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3])
