#!/usr/bin/python3
"""Lists the device's channels, takes one grey-scale snapshot and pulls raw NV12
frames through libkelostream's introspection data, reading each frame in
place: the frame's mapped memory is wrapped with ctypes, never copied.

    GI_TYPELIB_PATH=build/lib/gir LD_LIBRARY_PATH=build/lib \\
        kelo-sim run -- /usr/bin/python3 examples/python/kelo-frames.py [FRAMES]

Run it with Debian's /usr/bin/python3, which has the gi module (python3-gi).
It exits with status 0 when every frame held the image the service drew.
"""

import ctypes
import select
import struct
import sys

import gi

gi.require_version("Kelo", "1.0")
from gi.repository import GLib, Kelo  # noqa: E402

WIDTH, HEIGHT = 640, 360


def frame_memory(frame):
    """The frame's data as a writable-if-mapped-so memoryview, without a copy.

    PyGObject hands a gpointer result over as an integer address; ctypes
    turns that address and the frame's size into a buffer over the mapping
    itself. The view is valid only while the frame is held and mapped: the
    caller releases it before giving the frame back."""
    address = frame.buffer_get_data()
    if not address:
        raise RuntimeError("the frame's memory could not be mapped")
    return memoryview((ctypes.c_ubyte * frame.get_size()).from_address(address)).cast("B")


def list_channels():
    """Prints each channel's id, name and frame rate; returns the highest
    frame rate a channel offers."""
    channels = Kelo.Channel.get_all() or []
    fastest = 0.0
    for channel in channels:
        info = channel.get_info()
        name = info.get_string("name", None)[0]
        framerate = info.get_double("framerate.max", 0.0)
        fastest = max(fastest, framerate)
        print(f"channel {channel.get_id()}: {name!r}, up to {framerate:g} frames/s")
    return fastest


def snapshot():
    """One grey-scale image from a throw-away stream; the stream's
    description comes back merged into the settings."""
    settings = Kelo.Map.new()
    settings.set_uint32("format", Kelo.Format.YUV)
    settings.set_string("subformat", "Y800")
    settings.set_uint32x2("resolution", [WIDTH, HEIGHT])
    frame = Kelo.Stream.snapshot(settings)
    data = frame_memory(frame)
    seq = frame.get_sequence_nbr()
    ok = settings.get_uint32("width", 0) == WIDTH and all(
        luma_row_ok(data, seq, y) for y in range(HEIGHT)
    )
    print(f"snapshot: {frame.get_size()} bytes of Y800, "
          f"{settings.get_uint32('width', 0)}x{settings.get_uint32('height', 0)}")
    data.release()
    return ok


def luma_row_ok(data, seq, y):
    """kelo-sim draws byte x of row y of the luma plane as (x + y + seq) mod
    256; the first eight bytes of the image hold seq and ~seq."""
    row = data[y * WIDTH:(y + 1) * WIDTH]
    if y == 0 and (row[0:8].tobytes() != struct.pack("<II", seq, ~seq & 0xFFFFFFFF)):
        return False
    return all(row[x] == (x + y + seq) & 0xFF for x in range(8 if y == 0 else 0, WIDTH))


def pull_frames(count, framerate):
    settings = Kelo.Map.new()
    settings.set_uint32("format", Kelo.Format.YUV)
    settings.set_string("subformat", "NV12")
    settings.set_uint32x2("resolution", [WIDTH, HEIGHT])
    settings.set_double("framerate", framerate)
    settings.set_uint32("buffer.strategy", Kelo.BufferStrategy.INFINITE)
    settings.set_uint32("buffer.count", 4)
    settings.set_boolean("socket.blocking", False)
    stream = Kelo.Stream.new(settings, None)
    stream.start()
    fd = stream.get_fd()

    broken = 0
    frames = 0
    while frames < count:
        readable, _, _ = select.select([fd], [], [], 5.0)
        if not readable:
            raise RuntimeError("no frame within 5 seconds")
        try:
            frame = stream.get_buffer()
        except GLib.Error as e:
            if e.matches(Kelo.error_quark(), Kelo.Error.NO_DATA):
                continue
            raise
        seq = frame.get_sequence_nbr()
        data = frame_memory(frame)
        if not all(luma_row_ok(data, seq, y) for y in (0, HEIGHT // 2, HEIGHT - 1)):
            broken += 1
        data.release()
        stream.buffer_unref(frame)
        frames += 1

    stream.stop()
    print(f"raw: {frames} NV12 frames of {WIDTH}x{HEIGHT}, {broken} with a broken image")
    return broken == 0


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    try:
        framerate = list_channels()
        if framerate <= 0:
            print("kelo-frames: the device has no channel", file=sys.stderr)
            return 1
        snapshot_ok = snapshot()
        raw_ok = pull_frames(count, framerate)
    except GLib.Error as e:
        print(f"kelo-frames: {e.domain} {e.code}: {e.message}", file=sys.stderr)
        return 1
    return 0 if snapshot_ok and raw_ok else 1


if __name__ == "__main__":
    sys.exit(main())
