#!/usr/bin/python3
"""A board's caller over telnet: sends a site application with the alias and TEXT in its handle.
   door_call.py PORT TEXT"""
import socket
import sys
import time

sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
sock.settimeout(0.2)


def send(data, wait=0.3):
    """Sends data, then reads (and drops) what the door shows for `wait` seconds."""
    sock.sendall(data)
    end = time.time() + wait
    while time.time() < end:
        try:
            if not sock.recv(65536):
                return
        except socket.timeout:
            pass


send(b"", 3)                      # the door's telnet options and its first screen
send(b"\x1b[B" * 4)               # the site application, last on the menu
send(b"\r", 1)
send(b" ", 1.5)                   # past the notice
send(sys.argv[2].encode(), 0.5)
send(b"\x1b[6~")                  # PgDn: the comments
send(b"\t" * 4, 2)                # the last comment line's Tab sends the application
sock.close()
