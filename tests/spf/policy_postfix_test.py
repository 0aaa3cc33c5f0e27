#!/usr/bin/env python3
"""boxwarden-spf under a real Postfix's spawn(8), over SMTP, with the test's
own DNS (tests/spf/dns_zone.sh): the table of behaviours 0-6 against the SPF
results gives the expected answer to RCPT and the expected Received-SPF
header in the queued message; then spfrules, spfguess, spfexp, a garbage
behaviour, trusted clients and a message with two recipients.

Clients connect from 127.0.0.1 and take a documentation address through
XCLIENT (libspf2 passes loopback clients always). Accepted mail is held in
the queue, where postcat shows its headers.

    policy_postfix_test.py BUILD_DIR        (inside scripts/sandbox.sh)
"""
import os
import re
import smtplib
import socket
import subprocess
import sys
import time

BUILD = os.path.abspath(sys.argv[1])
HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
SPF_DIR = "/etc/kvo-spf"
SYSLOG = None  # the Syslog of the run
CLIENT = "192.0.2.10"
FORWARDER = "192.0.2.20"
RESULTS = ["pass", "fail", "softfail", "neutral", "none", "temperror"]
failures = []
passed = 0


def sh(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw).stdout


def check(ok, what):
    global passed
    if ok:
        passed += 1
    else:
        failures.append(what)
        print("FAIL:", what, flush=True)


class Syslog:
    """A private /dev whose /dev/log is a datagram socket read here."""

    def __init__(self):
        os.makedirs("/run/host-dev", exist_ok=True)
        sh("mount", "--bind", "/dev", "/run/host-dev")
        sh("mount", "-t", "tmpfs", "-o", "mode=0755", "spf-test-dev", "/dev")
        for node in ["null", "zero", "full", "random", "urandom"]:
            open("/dev/" + node, "w").close()
            sh("mount", "--bind", "/run/host-dev/" + node, "/dev/" + node)
        os.symlink("/proc/self/fd", "/dev/fd")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind("/dev/log")
        self.sock.setblocking(False)
        os.chmod("/dev/log", 0o666)
        self.lines = []

    def poll(self):
        """Drains the socket (a full one would stall the loggers)."""
        while True:
            try:
                self.lines.append(self.sock.recv(65536).decode(errors="replace"))
            except BlockingIOError:
                return

    def take(self):
        """The lines logged since the last call (each sent before its answer)."""
        self.poll()
        out, self.lines = self.lines, []
        return out


def settings(behavior, rules="", guess="", exp=""):
    for name, value in [("spfbehavior", behavior), ("spfrules", rules), ("spfguess", guess), ("spfexp", exp)]:
        with open(os.path.join(SPF_DIR, name), "w") as f:
            f.write(value)


def send(sender, recipients=("root@localhost",), client=CLIENT, helo="helo.test"):
    """One message; returns the answers to RCPT and the queued headers."""
    SYSLOG.poll()
    with smtplib.SMTP("127.0.0.1", 25, local_hostname=helo, timeout=30) as smtp:
        if client:
            smtp.ehlo()
            code, text = smtp.docmd("XCLIENT", "ADDR=" + client)
            assert code == 220, (code, text)
        smtp.ehlo(helo)
        smtp.mail(sender)
        answers = [smtp.rcpt(r) for r in recipients]
        if not any(code == 250 for code, _ in answers):
            return answers, ""
        code, text = smtp.data(b"Subject: spf\r\n\r\nbody\r\n")
        queue_id = re.search(r"queued as (\w+)", text.decode()).group(1)
    return answers, sh("postcat", "-h", "-q", queue_id)


def expected(behavior, result):
    """What the table says: (SMTP code at RCPT, result in the header or None)."""
    if behavior == 0:
        return 250, None
    if result == "temperror":
        return (451, None) if behavior >= 2 else (250, "temperror")
    threshold = {"fail": 3, "softfail": 4, "neutral": 5, "none": 6}.get(result)
    if threshold is not None and behavior >= threshold:
        return 550, None
    return 250, result


def spf_headers(headers):
    return re.findall(r"^Received-SPF: (\w+)", headers, re.M)


def table():
    for behavior in range(7):
        settings(str(behavior))
        for result in RESULTS:
            answers, headers = send("u@%s.test" % result)
            code = answers[0][0]
            want_code, want_header = expected(behavior, result)
            found = spf_headers(headers)
            check(code == want_code and found == ([want_header] if want_header else []),
                  "behaviour %d, %s: got %d %s, headers %s; want %d, %s"
                  % (behavior, result, code, answers[0][1].decode(), found, want_code, want_header))


def settings_files(syslog):
    # A trusted forwarder passes where the domain's record fails it.
    settings("3", rules="ip4:" + FORWARDER)
    answers, headers = send("u@fail.test", client=FORWARDER)
    check(answers[0][0] == 250 and spf_headers(headers) == ["pass"], "spfrules forwarder: %s" % answers)
    answers, _ = send("u@fail.test")
    check(answers[0][0] == 550, "spfrules let another client pass: %s" % answers)
    # A domain without a record is judged by the guess.
    settings("6", guess="a/24")
    answers, headers = send("u@guess.test")
    check(answers[0][0] == 250 and spf_headers(headers) == ["pass"], "spfguess pass: %s" % answers)
    answers, _ = send("u@guess.test", client="198.51.100.7")
    check(answers[0][0] == 550, "spfguess lets a far client through: %s" % answers)
    # A guess libspf2 cannot read is no guess: the domain's none stands.
    settings("5", guess="a/99")
    answers, headers = send("u@guess.test")
    check(answers[0][0] == 250 and spf_headers(headers) == ["none"], "unreadable spfguess: %s" % answers)
    # The explanation, macros expanded, in the rejection.
    settings("3", exp="%{i} may not send mail for %{d}")
    answers, _ = send("u@fail.test")
    check(answers[0][0] == 550 and b"192.0.2.10 may not send mail for fail.test" in answers[0][1],
          "spfexp not in the 550 text: %s" % answers)
    # Garbage behaviour: no checks, one warning (not one per recipient).
    two = ("root@localhost", "postmaster@localhost")
    syslog.take()
    settings("three")
    answers, headers = send("u@fail.test", recipients=two)
    warnings = [l for l in syslog.take() if "spfbehavior" in l]
    check([a[0] for a in answers] == [250, 250] and not spf_headers(headers), "garbage behaviour checked: %s" % answers)
    check(len(warnings) == 1 and "boxwarden-spf" in warnings[0], "garbage behaviour warnings: %s" % warnings)
    # A behaviour the service may not read: unset, and said so once.
    settings("3")
    os.chmod(os.path.join(SPF_DIR, "spfbehavior"), 0o600)
    answers, headers = send("u@fail.test", recipients=two)
    os.chmod(os.path.join(SPF_DIR, "spfbehavior"), 0o644)
    warnings = [l for l in syslog.take() if "cannot read" in l]
    check([a[0] for a in answers] == [250, 250] and not spf_headers(headers), "unreadable behaviour checked: %s" % answers)
    check(len(warnings) == 1 and "spfbehavior: Permission denied" in warnings[0],
          "unreadable behaviour warnings: %s" % warnings)


def trusted_and_recipients():
    settings("6")
    # mynetworks (127.0.0.1 itself) is never checked.
    answers, headers = send("u@fail.test", client=None)
    check(answers[0][0] == 250 and not spf_headers(headers), "mynetworks checked: %s" % answers)
    # Two recipients: one header, not two.
    settings("1")
    answers, headers = send("u@softfail.test", recipients=("root@localhost", "postmaster@localhost"))
    check([a[0] for a in answers] == [250, 250] and spf_headers(headers) == ["softfail"],
          "two recipients: %s %s" % (answers, spf_headers(headers)))
    # The null sender is checked at its HELO name.
    settings("3")
    answers, headers = send("", helo="helo.test")
    check(answers[0][0] == 250 and "envelope-from=postmaster@helo.test" in headers, "null sender: %s" % answers)
    answers, _ = send("", helo="fail.test")
    check(answers[0][0] == 550, "null sender with a failing HELO: %s" % answers)


def start():
    global SYSLOG
    SYSLOG = syslog = Syslog()
    sh(os.path.join(HERE, "dns_zone.sh"), "start")
    if subprocess.run(["getent", "passwd", "boxwarden-spf"], capture_output=True).returncode != 0:
        sh("useradd", "--system", "--user-group", "--no-create-home", "--shell", "/usr/sbin/nologin", "boxwarden-spf")
    sh("install", "-m", "0755", os.path.join(BUILD, "src", "boxwarden-spf"), "/usr/sbin/boxwarden-spf")
    sh(os.path.join(REPO, "scripts", "mail-servers.sh"), "start", os.path.join(BUILD, "src", "boxwarden-deliver"))
    # The recipient restrictions --set-mail-params writes, then the check.
    sh("postconf", "-e",
       "smtpd_recipient_restrictions = permit_mynetworks, permit_sasl_authenticated, reject_unauth_destination, "
       "check_policy_service unix:private/boxwarden_spf",
       "smtpd_authorized_xclient_hosts = 127.0.0.0/8", "smtpd_data_restrictions = check_client_access static:HOLD",
       "local_recipient_maps =")
    sh("postfix", "reload")
    time.sleep(1)
    return syslog


def main():
    syslog = start()
    try:
        table()
        settings_files(syslog)
        trusted_and_recipients()
    finally:
        subprocess.run([os.path.join(REPO, "scripts", "mail-servers.sh"), "stop"])
        subprocess.run([os.path.join(HERE, "dns_zone.sh"), "stop"])
    print("%d passed, %d failed" % (passed, len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
