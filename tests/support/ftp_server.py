"""The FTP server of the tests: pyftpdlib on 127.0.0.1, serving one folder
to the anonymous user and to one user with a password. Every command the
client sends is logged (passwords masked) so a test can read the exchange.

A quirk makes the server misbehave in one way:
  welcome-120     greets with 120 instead of 220
  user-230        accepts USER with 230, so no PASS is wanted
  no-rest         answers REST with 502
  size-garbage    answers SIZE with a number that is not one
  pasv-elsewhere  names another loopback address in its PASV reply
  close-after-226 hangs up the control connection after a transfer
"""
import argparse
import logging

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--port", type=int, required=True)
parser.add_argument("--root", required=True)
parser.add_argument("--log", required=True)
parser.add_argument("--user", required=True)
parser.add_argument("--password", required=True)
parser.add_argument("--quirk", default="")
args = parser.parse_args()

logging.basicConfig(filename=args.log, level=logging.DEBUG, format="%(message)s")


class Handler(FTPHandler):
    # Longer than 75 characters, so the greeting is a multi-line reply; its
    # inner lines, padded as RFC 959 asks, must not end it.
    banner = ("Pellago test server\r\n 230 an inner line that starts with digits\r\n"
              "220-and one more before the greeting ends")
    auth_failed_timeout = 0.05

    def handle(self):
        if args.quirk == "welcome-120":
            self.respond("120 Service ready in a while.")
            return
        super().handle()

    def ftp_USER(self, line):
        if args.quirk != "user-230":
            return super().ftp_USER(line)
        self.username = line
        self.ftp_PASS("")  # replies 230 to USER

    def ftp_REST(self, line):
        if args.quirk == "no-rest":
            return self.respond("502 Command not implemented.")
        return super().ftp_REST(line)

    def respond(self, resp, *rest, **named):
        super().respond(resp, *rest, **named)
        if args.quirk == "close-after-226" and resp.startswith("226"):
            self.close_when_done()

    def ftp_SIZE(self, path):
        if args.quirk == "size-garbage":
            return self.respond("213 12x")
        return super().ftp_SIZE(path)


authorizer = DummyAuthorizer()
authorizer.add_anonymous(args.root)
authorizer.add_user(args.user, args.password, args.root, perm="elr")
Handler.authorizer = authorizer
if args.quirk == "pasv-elsewhere":
    Handler.masquerade_address = "127.0.0.2"

server = FTPServer(("127.0.0.1", args.port), Handler)
server.serve_forever()
