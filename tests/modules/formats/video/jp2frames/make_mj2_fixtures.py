#!/usr/bin/python3
"""Writes Motion JPEG 2000 fixtures for the plug-in's tests.

Known frames (test patterns) are compressed losslessly with opj_compress and
wrapped into the ISO media container by the small writer below. Each fixture
is then read back with ffprobe and ffmpeg: the container values ffprobe
reports and the frames ffmpeg decodes (as RGB, height x width x 3, row by
row) are the tests' reference. ffmpeg's frames are checked here against the
written patterns, so a writer fault cannot pass unnoticed.

Usage: make_mj2_fixtures.py OUTDIR [VIDEO-NAME...]
Writes the named video fixtures (all when none is named), an audio-only
movie, one whose video track has no frames, one with no RGB rendering, a JP2
still (and, when named, the subsampled movie with its expected frames, or
the large one of four 2048 x 2048 frames with its one expected frame), and
OUTDIR/manifest.txt: one line per video fixture, its name, then frame rate,
duration, frame count, width and height as ffprobe reports them, then the
same as written.
"""
import json
import os
import struct
import subprocess
import sys

import numpy as np


def box(kind, *parts):
    body = b"".join(parts)
    return struct.pack(">I4s", 8 + len(body), kind) + body


def full_box(kind, version, flags, *parts):
    return box(kind, struct.pack(">I", version << 24 | flags), *parts)


UNITY = struct.pack(">9I", 0x10000, 0, 0, 0, 0x10000, 0, 0, 0, 0x40000000)


class Track:
    """One track: its sample entry, timing and sample bytes."""

    def __init__(self, handler, timescale, delta, samples, entry, per_chunk, width=0, height=0):
        self.handler, self.timescale, self.delta = handler, timescale, delta
        self.samples, self.entry, self.per_chunk = samples, entry, per_chunk
        self.width, self.height = width, height
        self.offsets = []

    def chunks(self):
        for i in range(0, len(self.samples), self.per_chunk):
            yield self.samples[i:i + self.per_chunk]

    def duration(self):
        return self.delta * len(self.samples)

    def trak(self, track_id, co64):
        video = self.handler == b"vide"
        tkhd = full_box(b"tkhd", 0, 7, struct.pack(">IIIII", 0, 0, track_id, 0, self.duration() * 1000 // self.timescale),
                        bytes(8), struct.pack(">hhHH", 0, 0, 0 if video else 0x100, 0), UNITY,
                        struct.pack(">II", self.width << 16, self.height << 16))
        mdhd = full_box(b"mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, self.timescale, self.duration(), 0x55C4, 0))
        hdlr = full_box(b"hdlr", 0, 0, struct.pack(">I4s12x", 0, self.handler), b"\0")
        media_header = (full_box(b"vmhd", 0, 1, bytes(8)) if video else full_box(b"smhd", 0, 0, bytes(4)))
        dinf = box(b"dinf", full_box(b"dref", 0, 0, struct.pack(">I", 1), full_box(b"url ", 0, 1)))
        stsd = full_box(b"stsd", 0, 0, struct.pack(">I", 1), self.entry)
        stts = full_box(b"stts", 0, 0, struct.pack(">III", 1, len(self.samples), self.delta))
        chunks = list(self.chunks())
        stsc = full_box(b"stsc", 0, 0, struct.pack(">I", 1), struct.pack(">III", 1, self.per_chunk, 1))
        if chunks and len(chunks[-1]) != self.per_chunk:
            stsc = full_box(b"stsc", 0, 0, struct.pack(">I", 2), struct.pack(">III", 1, self.per_chunk, 1),
                            struct.pack(">III", len(chunks), len(chunks[-1]), 1))
        stsz = full_box(b"stsz", 0, 0, struct.pack(">II", 0, len(self.samples)),
                        b"".join(struct.pack(">I", len(s)) for s in self.samples))
        if co64:
            stco = full_box(b"co64", 0, 0, struct.pack(">I", len(self.offsets)), b"".join(struct.pack(">Q", o) for o in self.offsets))
        else:
            stco = full_box(b"stco", 0, 0, struct.pack(">I", len(self.offsets)), b"".join(struct.pack(">I", o) for o in self.offsets))
        stbl = box(b"stbl", stsd, stts, stsc, stsz, stco)
        return box(b"trak", tkhd, box(b"mdia", mdhd, hdlr, box(b"minf", media_header, dinf, stbl)))


def parts_box(kind, *parts):
    """A box as a list of its parts (bytes or arrays), so that large tables
    are written from where they are, never copied into their boxes."""
    flat = [p for part in parts for p in (part if isinstance(part, list) else [part])]
    return [struct.pack(">I4s", 8 + sum(memoryview(p).nbytes for p in flat), kind)] + flat


def table_movie(path, count, kind):
    """A movie of `count` frames of one 16 x 16 grey codestream whose sample
    tables list every frame, small on disk however many frames it has.

    kind "sizes": a size for each frame in one chunk, the first and last
    frame the codestream and those between one byte each (a hole in the
    file); "wide-offsets": a 64-bit offset for each frame, every one at the
    same codestream; "runs": a 32-bit offset, a sample-to-chunk run and a
    time entry for each frame, the offsets again at the one codestream."""
    stream = box(b"jp2c", compress_frames(path + ".work", [pattern(0, 16, 16, 1)])[0])
    head = box(b"jP  ", b"\x0d\x0a\x87\x0a") + box(b"ftyp", b"mjp2", struct.pack(">I", 0), b"mjp2")
    first = len(head) + 8
    full = lambda kind, *parts: parts_box(kind, struct.pack(">I", 0), *parts)
    if kind == "sizes":
        gap = count - 2
        sizes = np.ones(count, ">u4")
        sizes[0] = sizes[-1] = len(stream)
        stsz = full(b"stsz", struct.pack(">II", 0, count), sizes)
        stco = full(b"stco", struct.pack(">II", 1, first))
        stsc = full(b"stsc", struct.pack(">IIII", 1, 1, count, 1))
        stts = full(b"stts", struct.pack(">III", 1, count, 1))
    else:
        gap = -len(stream)
        stsz = full(b"stsz", struct.pack(">II", len(stream), count))
        if kind == "wide-offsets":
            stco = full(b"co64", struct.pack(">I", count), np.full(count, first, ">u8"))
            stsc = full(b"stsc", struct.pack(">IIII", 1, 1, 1, 1))
            stts = full(b"stts", struct.pack(">III", 1, count, 1))
        else:
            stco = full(b"stco", struct.pack(">I", count), np.full(count, first, ">u4"))
            runs = np.ones((count, 3), ">u4")
            runs[:, 0] = np.arange(1, count + 1)
            stsc = full(b"stsc", struct.pack(">I", count), runs)
            del runs
            stts = full(b"stts", struct.pack(">I", count), np.ones(count * 2, ">u4"))
    stsd = full_box(b"stsd", 0, 0, struct.pack(">I", 1), mjp2_entry(16, 16, 1))
    tkhd = full_box(b"tkhd", 0, 7, struct.pack(">IIIII", 0, 0, 1, 0, count), bytes(8),
                    struct.pack(">hhHH", 0, 0, 0, 0), UNITY, struct.pack(">II", 16 << 16, 16 << 16))
    mdhd = full_box(b"mdhd", 0, 0, struct.pack(">IIIIHH", 0, 0, 1, count, 0x55C4, 0))
    hdlr = full_box(b"hdlr", 0, 0, struct.pack(">I4s12x", 0, b"vide"), b"\0")
    dinf = box(b"dinf", full_box(b"dref", 0, 0, struct.pack(">I", 1), full_box(b"url ", 0, 1)))
    minf = parts_box(b"minf", full_box(b"vmhd", 0, 1, bytes(8)), dinf, parts_box(b"stbl", stsd, stts, stsc, stsz, stco))
    mvhd = full_box(b"mvhd", 0, 0, struct.pack(">IIIIIH", 0, 0, 1, count, 0x10000, 0x100), bytes(10), UNITY,
                    bytes(24), struct.pack(">I", 2))
    moov = parts_box(b"moov", mvhd, parts_box(b"trak", tkhd, parts_box(b"mdia", mdhd, hdlr, minf)))
    payload = len(stream) * 2 + gap
    with open(path, "wb") as f:
        f.write(head + struct.pack(">I4s", 8 + payload, b"mdat") + stream)
        if gap >= 0:
            f.seek(gap, 1)
            f.write(stream)
        for part in moov:
            f.write(memoryview(part).cast("B"))


def mjp2_entry(width, height, components, *more_header_boxes):
    ihdr = box(b"ihdr", struct.pack(">IIHBBBB", height, width, components, 7, 7, 0, 0))
    colr = box(b"colr", struct.pack(">BBBI", 1, 0, 0, 16 if components == 3 else 17))
    visual = struct.pack(">6xH16xHHIIIH32sHh", 1, width, height, 0x480000, 0x480000, 0, 1, b"", 24, -1)
    return box(b"mjp2", visual, box(b"jp2h", ihdr, colr, *more_header_boxes))


def sound_entry(channels, rate):
    return box(b"sowt", struct.pack(">6xH8xHHHHI", 1, channels, 16, 0, 0, rate << 16))


def write_movie(path, tracks, co64=False, large_mdat=False, moov_first=False):
    head = box(b"jP  ", b"\x0d\x0a\x87\x0a") + box(b"ftyp", b"mjp2", struct.pack(">I", 0), b"mjp2")
    mdat_header = 16 if large_mdat else 8
    payload = bytearray()
    # Chunks of the tracks alternate, as a muxer interleaves them.
    pending = [list(t.chunks()) for t in tracks]
    while any(pending):
        for track, chunks in zip(tracks, pending):
            if chunks:
                track.offsets.append(len(head) + mdat_header + len(payload))
                payload += b"".join(chunks.pop(0))
    if moov_first:
        # The movie box does not change size when its offsets move past it.
        moov_size = len(movie_box(tracks, co64))
        for track in tracks:
            track.offsets = [o + moov_size for o in track.offsets]
    if large_mdat:
        mdat = struct.pack(">I4sQ", 1, b"mdat", 16 + len(payload)) + payload
    else:
        mdat = box(b"mdat", bytes(payload))
    moov = movie_box(tracks, co64)
    with open(path, "wb") as f:
        f.write(head + moov + mdat if moov_first else head + mdat + moov)


def movie_box(tracks, co64):
    longest = max(t.duration() * 1000 // t.timescale for t in tracks)
    mvhd = full_box(b"mvhd", 0, 0, struct.pack(">IIIIIH", 0, 0, 1000, longest, 0x10000, 0x100), bytes(10), UNITY,
                    bytes(24), struct.pack(">I", len(tracks) + 1))
    return box(b"moov", mvhd, *(t.trak(i + 1, co64) for i, t in enumerate(tracks)))


def pattern(frame, width, height, components):
    y, x = np.mgrid[0:height, 0:width]
    planes = [(x * 7 + y * 13 + c * 71 + frame * 29 + (x ^ y) * 3 * (c + 1)) % 256 for c in range(components)]
    return np.stack(planes, axis=-1).astype(np.uint8)


def run(command):
    """Runs a tool quietly; its output is shown only when it fails."""
    done = subprocess.run(command, capture_output=True)
    if done.returncode != 0:
        sys.exit("%s failed:\n%s%s" % (command[0], done.stdout.decode(errors="replace"), done.stderr.decode(errors="replace")))
    return done.stdout


def compress_frames(workdir, frames):
    """Lossless codestreams of the frames, in order, from one opj_compress run."""
    os.makedirs(workdir)
    for i, frame in enumerate(frames):
        kind = b"P6" if frame.shape[2] == 3 else b"P5"
        with open(os.path.join(workdir, "f%04d.%s" % (i, "ppm" if frame.shape[2] == 3 else "pgm")), "wb") as f:
            f.write(kind + b"\n%d %d\n255\n" % (frame.shape[1], frame.shape[0]) + frame.tobytes())
    run(["opj_compress", "-ImgDir", workdir, "-OutFor", "J2K", "-n", "3"])
    names = sorted(n for n in os.listdir(workdir) if n.endswith(".J2K"))
    streams = [open(os.path.join(workdir, n), "rb").read() for n in names]
    for n in os.listdir(workdir):
        os.remove(os.path.join(workdir, n))
    os.rmdir(workdir)
    assert len(streams) == len(frames)
    return streams


def subsampled_movie(outdir, count):
    """A movie whose first component has half the resolution of the others.

    ffmpeg does not decode such codestreams, so the reference is the written
    components, the first repeated over 2 x 2 pixels (rendering at the finest
    component's size)."""
    workdir = os.path.join(outdir, "subsampled.work")
    os.makedirs(workdir)
    expected, samples = [], []
    for i in range(count):
        small, full = pattern(i, 16, 12, 1), pattern(i + 7, 32, 24, 2)
        raw = os.path.join(workdir, "f.raw")
        with open(raw, "wb") as f:
            f.write(small.tobytes() + full[:, :, 0].tobytes() + full[:, :, 1].tobytes())
        out = os.path.join(workdir, "f.j2k")
        run(["opj_compress", "-i", raw, "-o", out, "-F", "32,24,3,8,u@2x2:1x1:1x1", "-n", "3"])
        samples.append(box(b"jp2c", open(out, "rb").read()))
        expected.append(np.concatenate([small.repeat(2, axis=0).repeat(2, axis=1), full], axis=2))
        os.remove(raw)
        os.remove(out)
    os.rmdir(workdir)
    track = Track(b"vide", 25, 1, samples, mjp2_entry(32, 24, 3), 1, 32, 24)
    write_movie(os.path.join(outdir, "subsampled.mj2"), [track])
    np.stack(expected).tofile(os.path.join(outdir, "subsampled.rgb"))


def large_movie(outdir, count):
    """Frames of 2048 x 2048 RGB, each the one codestream of one pattern, and
    that pattern as the expected frame (large.rgb, one frame). The pattern is
    of flat squares: a decode holds what a frame of its size holds whatever
    the samples, but codes few bits for them, which is most of its time."""
    y, x = np.mgrid[0:2048, 0:2048]
    frame = np.stack([((x >> 6) * 7 + (y >> 6) * 13 + c * 71) % 256 for c in range(3)], axis=-1).astype(np.uint8)
    stream, = compress_frames(os.path.join(outdir, "large.work"), [frame])
    track = Track(b"vide", 25, 1, [box(b"jp2c", stream)] * count, mjp2_entry(2048, 2048, 3), 1, 2048, 2048)
    write_movie(os.path.join(outdir, "large.mj2"), [track])
    frame.tofile(os.path.join(outdir, "large.rgb"))


def video_track(outdir, name, width, height, components, timescale, delta, count, per_chunk):
    frames = [pattern(i, width, height, components) for i in range(count)]
    streams = compress_frames(os.path.join(outdir, name + ".work"), frames)
    samples = [box(b"jp2c", s) for s in streams]
    track = Track(b"vide", timescale, delta, samples, mjp2_entry(width, height, components), per_chunk, width, height)
    return track, frames


def audio_track(rate, count, per_chunk):
    tone = (np.sin(np.arange(count) * 0.05) * 8000).astype("<i2").tobytes()
    samples = [tone[2 * i:2 * i + 2] for i in range(count)]
    return Track(b"soun", rate, 1, samples, sound_entry(1, rate), per_chunk)


def probe(path):
    out = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
               "stream=width,height,r_frame_rate,nb_read_frames,duration", "-of", "json", path])
    stream = json.loads(out)["streams"][0]
    num, den = stream["r_frame_rate"].split("/")
    return (float(num) / float(den), float(stream["duration"]), int(stream["nb_read_frames"]),
            int(stream["width"]), int(stream["height"]))


def decode(path, width, height, count):
    raw = run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"])
    return np.frombuffer(raw, np.uint8).reshape(count, height, width, 3)


def main(outdir, wanted):
    video = [
        # name, width, height, components, time scale, frame period, frames, samples per chunk,
        # with audio, co64 and a 64-bit media data box, movie box first
        ("colour25", 24, 16, 3, 600, 24, 100, 10, False, False, False),
        ("grey_ntsc", 33, 17, 1, 30000, 1001, 7, 3, False, False, True),
        ("audio_then_video", 40, 30, 3, 1000, 80, 6, 4, True, True, False),
        # frames large enough to be decoded on threads
        ("threaded", 256, 256, 3, 25, 1, 3, 2, False, False, False),
    ]
    manifest = []
    for name, width, height, components, timescale, delta, count, per_chunk, with_audio, co64, moov_first in video:
        if wanted and name not in wanted:
            continue
        track, frames = video_track(outdir, name, width, height, components, timescale, delta, count, per_chunk)
        tracks = [audio_track(8000, 960, 320), track] if with_audio else [track]
        path = os.path.join(outdir, name + ".mj2")
        write_movie(path, tracks, co64=co64, large_mdat=co64, moov_first=moov_first)
        probed = probe(path)
        decoded = decode(path, width, height, count)
        expected = np.stack([f if components == 3 else np.repeat(f, 3, axis=2) for f in frames])
        if not np.array_equal(decoded, expected):
            sys.exit("ffmpeg does not decode %s to the frames written" % name)
        decoded.tofile(os.path.join(outdir, name + ".rgb"))
        written = (timescale / delta, delta * count / timescale, count, width, height)
        manifest.append(" ".join([name] + ["%r" % v for v in probed + written]))
    if "subsampled" in wanted:
        subsampled_movie(outdir, 3)
    if "large" in wanted:
        large_movie(outdir, 4)
    write_movie(os.path.join(outdir, "audio_only.mj2"), [audio_track(8000, 800, 400)])
    empty = Track(b"vide", 25, 1, [], mjp2_entry(8, 8, 3), 1, 8, 8)
    write_movie(os.path.join(outdir, "empty_video.mj2"), [empty, audio_track(8000, 800, 400)])
    # A channel definition that leaves the first colour without a channel:
    # no conversion to RGB exists.
    unrenderable, _ = video_track(outdir, "unrenderable", 8, 8, 3, 25, 1, 1, 1)
    unrenderable.entry = mjp2_entry(8, 8, 3, box(b"cdef", struct.pack(">HHHH", 1, 0, 0, 4)))
    write_movie(os.path.join(outdir, "unrenderable.mj2"), [unrenderable])
    still = pattern(0, 16, 16, 3)
    with open(os.path.join(outdir, "still.ppm"), "wb") as f:
        f.write(b"P6\n16 16\n255\n" + still.tobytes())
    run(["opj_compress", "-i", os.path.join(outdir, "still.ppm"), "-o", os.path.join(outdir, "still.jp2"), "-n", "3"])
    os.remove(os.path.join(outdir, "still.ppm"))
    with open(os.path.join(outdir, "manifest.txt"), "w") as f:
        f.write("\n".join(manifest) + "\n")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
