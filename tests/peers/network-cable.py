#!/usr/bin/python3
# A network cable that can be pulled: a sensor's address reached over two TUN devices, one here and one in a
# network namespace of its own, with this process passing the IP packets between them. A TCP connection to
# PORT at the far address is relayed, inside that namespace, to 127.0.0.1:TARGET here (a real sshd). SIGUSR1
# pulls the cable: from then on no packet passes either way and nothing is closed or reset, so each side's
# kernel sees only silence, as over a real cable pulled out. Prints "ready ADDRESS" once it carries traffic;
# SIGTERM or the end of standard input ends it and removes the namespace. Needs root.
# usage: network-cable.py NAME PORT TARGET   (NAME: a few letters and digits, unique among running cables)
import ctypes
import fcntl
import os
import signal
import socket
import struct
import subprocess
import sys
import threading

name, port, target = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
namespace = "pxcable-" + name
near, far = "pxc" + name[-8:] + "a", "pxc" + name[-8:] + "b"
# A subnet no other cable uses (each has its own 10.77.N.0/30).
in_use = subprocess.run(["ip", "-o", "addr"], capture_output=True, text=True).stdout
subnet = next(n for n in [(os.getpid() + i) % 250 for i in range(250)] if "10.77.%d.1 " % n not in in_use)
near_address, far_address = "10.77.%d.1" % subnet, "10.77.%d.2" % subnet
CLONE_NEWNET = 0x40000000
TUNSETIFF, IFF_TUN, IFF_NO_PI = 0x400454CA, 0x0001, 0x1000


def run(*command):
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def tun(ifname):
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", ifname.encode(), IFF_TUN | IFF_NO_PI))
    os.set_blocking(fd, False)
    return fd


libc = ctypes.CDLL(None, use_errno=True)


def enter(path):
    with open(path) as handle:
        if libc.setns(handle.fileno(), CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns " + path)


subprocess.run(["ip", "netns", "del", namespace], stderr=subprocess.DEVNULL)
run("ip", "netns", "add", namespace)
pulled = False
try:
    near_fd, far_fd = tun(near), tun(far)
    run("ip", "link", "set", far, "netns", namespace)
    run("ip", "addr", "add", near_address, "peer", far_address, "dev", near)
    run("ip", "link", "set", near, "up")
    run("ip", "-n", namespace, "link", "set", "lo", "up")
    run("ip", "-n", namespace, "addr", "add", far_address, "peer", near_address, "dev", far)
    run("ip", "-n", namespace, "link", "set", far, "up")

    # The relay's listening socket lives in the namespace; every other socket is made here.
    home = "/proc/self/ns/net"
    home_fd = os.open(home, os.O_RDONLY)
    enter("/run/netns/" + namespace)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((far_address, port))
    listener.listen(16)
    if libc.setns(home_fd, CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "setns back")

    def pull(*_):
        global pulled
        pulled = True

    # Each direction of the cable and of every relayed connection has a thread of its own, so that a relay
    # waiting for room (its data must cross the cable first) never holds the cable up.
    def carry(source, sink):
        os.set_blocking(source, True)
        while True:
            packet = os.read(source, 65536)
            if not pulled:  # read always, passed on only while plugged in
                try:
                    os.write(sink, packet)
                except OSError:
                    pass

    def pump(source, sink):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not pulled:  # once pulled, what still comes goes nowhere
                    sink.sendall(data)
        except OSError:
            pass
        for end in (source, sink):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def relay():
        while True:
            client, _ = listener.accept()
            server = socket.create_connection(("127.0.0.1", target))
            threading.Thread(target=pump, args=(client, server), daemon=True).start()
            threading.Thread(target=pump, args=(server, client), daemon=True).start()

    signal.signal(signal.SIGUSR1, pull)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    for target_args in ((near_fd, far_fd), (far_fd, near_fd)):
        threading.Thread(target=carry, args=target_args, daemon=True).start()
    threading.Thread(target=relay, daemon=True).start()
    print("ready", far_address, flush=True)
    # The main thread waits for the end of standard input (or SIGTERM) and then removes the namespace.
    while sys.stdin.buffer.read1(4096):
        pass
finally:
    subprocess.run(["ip", "netns", "del", namespace], stderr=subprocess.DEVNULL)
