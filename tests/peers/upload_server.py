#!/usr/bin/python3
"""Scripted HTTP(S) upload peer for the uploader tests: records the request it gets and answers as told.

Run with /usr/bin/python3 (standard library only). Listens on 127.0.0.1 on a free port, prints that port as
its first line of standard output, and serves until it is terminated or its standard input ends (the test that
started it has gone, even by a crash).

  --record FILE        write each request as JSON (method, target, headers in order, body in base64) to FILE,
                       replaced atomically, before answering
  --status N --body-file FILE --content-type TYPE
                       the answer (default: 200, empty body, application/json)
  --hang               record the request, then never answer; the connection stays open until termination
  --never-accept       listen, but never accept a connection: the client's TCP connect succeeds (the kernel
                       completes it) and nothing more ever happens, not even a TLS handshake
  --digest-body        record the body's size and SHA-256 ("body_size", "body_sha256") instead of the body, reading
                       it in pieces: for bodies too large to hold in memory twice
  --cert FILE --key FILE
                       serve HTTPS with this certificate chain and key
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import socket
import ssl
import sys
import threading


def exit_when_input_ends():
    sys.stdin.buffer.read()
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--record", required=True)
    parser.add_argument("--status", type=int, default=200)
    parser.add_argument("--body-file")
    parser.add_argument("--content-type", default="application/json")
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--never-accept", action="store_true")
    parser.add_argument("--digest-body", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()

    answer = b""
    if args.body_file:
        with open(args.body_file, "rb") as f:
            answer = f.read()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"  # also answers "Expect: 100-continue"

        def handle_upload(self):
            record = {
                "method": self.command,
                "target": self.path,
                "headers": [[name, value] for name, value in self.headers.items()],
            }
            if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
                body = self.read_chunked()
                record["body"] = base64.b64encode(body).decode("ascii")
            elif args.digest_body:
                record["body_size"], record["body_sha256"] = self.digest(int(self.headers.get("Content-Length", "0")))
            else:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                record["body"] = base64.b64encode(body).decode("ascii")
            partial = args.record + ".partial"
            with open(partial, "w") as f:
                json.dump(record, f)
            os.replace(partial, args.record)
            if args.hang:
                threading.Event().wait()
            self.send_response(args.status)
            self.send_header("Content-Type", args.content_type)
            self.send_header("Content-Length", str(len(answer)))
            self.end_headers()
            self.wfile.write(answer)

        def digest(self, length):
            sha256 = hashlib.sha256()
            size = 0
            while size < length:
                piece = self.rfile.read(min(1 << 20, length - size))
                if not piece:
                    break
                sha256.update(piece)
                size += len(piece)
            return size, sha256.hexdigest()

        def read_chunked(self):
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()

        do_PUT = do_POST = do_GET = handle_upload

        def log_message(self, format, *arguments):
            pass

    if args.never_accept:
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print(listener.getsockname()[1], flush=True)
        exit_when_input_ends()
        return 0

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=exit_when_input_ends, daemon=True).start()
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
