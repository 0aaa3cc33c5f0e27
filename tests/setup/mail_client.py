#!/usr/bin/env python3
"""Small mail clients for tests/setup/mail_host_test.sh, each bounded in time:
send, wait-file, imap-sees, dkim-verify, starttls-smtp, starttls-imap,
auth-submission, submission-sender, connect-unix, wait-port, port-closed.
Exit status 0 means the check held."""
import glob
import imaplib
import os
import smtplib
import socket
import ssl
import sys
import time

HOST = "127.0.0.1"
TIMEOUT = 10


def tls_context():
    # The test certificate is self-signed; what is checked is that TLS runs.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def send(port, sender, rcpt, subject):
    msg = (f"From: <{sender}>\r\nTo: <{rcpt}>\r\nSubject: {subject}\r\n"
           f"Message-ID: <{time.time_ns()}@test>\r\n\r\nHello.\r\n")
    with smtplib.SMTP(HOST, int(port), timeout=TIMEOUT) as s:
        s.sendmail(sender, [rcpt], msg)


def wait_file(directory, subject):
    deadline = time.time() + 20
    while time.time() < deadline:
        for path in glob.glob(os.path.join(directory, "*")):
            with open(path, "rb") as f:
                if f"Subject: {subject}".encode() in f.read():
                    print(path)
                    return True
        time.sleep(0.2)
    return False


def imap_sees(user, password, subject):
    with imaplib.IMAP4(HOST, 143, timeout=TIMEOUT) as m:
        m.starttls(ssl_context=tls_context())
        m.login(user, password)
        m.select("INBOX")
        typ, data = m.search(None, "SUBJECT", f'"{subject}"')
        return typ == "OK" and bool(data[0].split())


def dkim_verify(path, domain, selector, public_b64):
    import dkim
    record = f"v=DKIM1; k=rsa; p={public_b64}".encode()

    def dnsfunc(name, timeout=5):
        wanted = f"{selector}._domainkey.{domain}."
        return record if name.decode().rstrip(".") + "." == wanted else None

    with open(path, "rb") as f:
        # A Maildir file ends its lines in LF; the signature covers the
        # message as it went over SMTP, in CRLF.
        message = f.read().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")
    if b"DKIM-Signature:" not in message:
        print("no DKIM-Signature", file=sys.stderr)
        return False
    return dkim.verify(message, dnsfunc=dnsfunc)


def starttls_smtp(port):
    with smtplib.SMTP(HOST, int(port), timeout=TIMEOUT) as s:
        s.ehlo("client.test")
        code, _ = s.starttls(context=tls_context())
        s.ehlo("client.test")
        return code == 220 and isinstance(s.sock, ssl.SSLSocket)


def starttls_imap():
    with imaplib.IMAP4(HOST, 143, timeout=TIMEOUT) as m:
        typ, _ = m.starttls(ssl_context=tls_context())
        return typ == "OK"


def auth_submission(user, password):
    with smtplib.SMTP(HOST, 587, timeout=TIMEOUT) as s:
        s.ehlo("client.test")
        s.starttls(context=tls_context())
        s.ehlo("client.test")
        try:
            s.login(user, password)
        except smtplib.SMTPAuthenticationError:
            return False
        return True


def submission_sender(user, password, sender):
    """Logs in on submission and gives MAIL FROM: holds when it is accepted;
    the reply is printed."""
    with smtplib.SMTP(HOST, 587, timeout=TIMEOUT) as s:
        s.ehlo("client.test")
        s.starttls(context=tls_context())
        s.ehlo("client.test")
        s.login(user, password)
        code, reply = s.mail(sender)
        print(code, reply.decode(errors="replace"))
        s.rset()
        return code == 250


def connect_unix(path):
    """Holds when a connection to the UNIX-domain socket at path succeeds."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
        c.settimeout(TIMEOUT)
        try:
            c.connect(path)
        except OSError as e:
            print(e)
            return False
        return True


def port_open(port):
    try:
        with socket.create_connection((HOST, int(port)), timeout=2):
            return True
    except OSError:
        return False


def wait_port(port):
    deadline = time.time() + 15
    while time.time() < deadline:
        if port_open(port):
            return True
        time.sleep(0.2)
    return False


def port_closed(port):
    deadline = time.time() + 15
    while time.time() < deadline:
        if not port_open(port):
            return True
        time.sleep(0.2)
    return False


def main():
    cmd, args = sys.argv[1], sys.argv[2:]
    funcs = {"send": send, "wait-file": wait_file, "imap-sees": imap_sees, "dkim-verify": dkim_verify,
             "starttls-smtp": starttls_smtp, "starttls-imap": starttls_imap,
             "auth-submission": auth_submission, "submission-sender": submission_sender,
             "connect-unix": connect_unix, "wait-port": wait_port, "port-closed": port_closed}
    try:
        result = funcs[cmd](*args)
    except Exception as e:  # a failed check, with its reason
        print(f"{cmd}: {e}", file=sys.stderr)
        return 1
    return 0 if result in (None, True) else 1


if __name__ == "__main__":
    sys.exit(main())
