// Motion JPEG 2000 movies read through the video reader core and the
// jp2frames plug-in against ffmpeg's own JPEG 2000 decoder reading the same
// movie, in the same run: every frame of a movie of many small frames, and
// of one of 320 x 240 frames. Both the processor time (all threads) and the
// elapsed time are compared; ffmpeg's include its start, which its run on
// the movie's first frame alone tells.
#include "jp2_bench_movie.h"

#include <openjpeg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_children.h"
#include "framepull.h"

using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

std::string u32(std::uint32_t v) {
    const char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    return std::string(b, 4);
}
std::string u16(std::uint16_t v) { return std::string{char(v >> 8), char(v)}; }
std::string zeros(size_t n) { return std::string(n, '\0'); }
std::string box(const char* kind, const std::string& body) { return u32(std::uint32_t(8 + body.size())) + kind + body; }
std::string fullBox(const char* kind, std::uint32_t flags, const std::string& body) { return box(kind, u32(flags) + body); }

std::string unity() {
    std::string m;
    for (std::uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u}) m += u32(v);
    return m;
}

// ------------------------------------------------------------ the movies
OPJ_SIZE_T bytesWrite(void* b, OPJ_SIZE_T n, void* out) {
    static_cast<std::string*>(out)->append(static_cast<const char*>(b), n);
    return n;
}
OPJ_OFF_T bytesSkip(OPJ_OFF_T n, void* out) {
    static_cast<std::string*>(out)->append(size_t(n), '\0');
    return n;
}
OPJ_BOOL bytesSeek(OPJ_OFF_T, void*) { return OPJ_FALSE; }

// A lossless RGB codestream of a moving pattern, as a camera's frames
// change from one to the next.
std::string encodeFrame(int width, int height, int frame) {
    opj_image_cmptparm_t parts[3];
    std::memset(parts, 0, sizeof parts);
    for (auto& p : parts) p.dx = p.dy = 1, p.w = OPJ_UINT32(width), p.h = OPJ_UINT32(height), p.prec = 8;
    opj_image_t* image = opj_image_create(3, parts, OPJ_CLRSPC_SRGB);
    image->x1 = OPJ_UINT32(width), image->y1 = OPJ_UINT32(height);
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image->comps[c].data[y * width + x] = (x * 7 + y * 13 + c * 71 + frame * 29 + (x ^ y) * 3 * (c + 1)) % 256;
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.numresolution = 1 + std::min(5, int(std::log2(std::min(width, height))) - 2);
    p.tcp_numlayers = 1;
    p.tcp_rates[0] = 0;
    p.cp_disto_alloc = 1;
    p.tcp_mct = 1;
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_setup_encoder(codec, &p, image);
    std::string out;
    opj_stream_t* s = opj_stream_create(1 << 16, OPJ_FALSE);
    opj_stream_set_user_data(s, &out, nullptr);
    opj_stream_set_write_function(s, bytesWrite);
    opj_stream_set_skip_function(s, bytesSkip);
    opj_stream_set_seek_function(s, bytesSeek);
    opj_start_compress(codec, image, s);
    opj_encode(codec, s);
    opj_end_compress(codec, s);
    opj_stream_destroy(s);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    return out;
}

// A movie of `frames` frames at 25 a second in one chunk; its frames cycle
// through a few distinct codestreams (a decoder gains nothing from that).
void writeMovie(const fs::path& file, int width, int height, int frames) {
    std::vector<std::string> distinct;
    for (int k = 0; k < 8; ++k) distinct.push_back(box("jp2c", encodeFrame(width, height, k)));
    const std::string head = box("jP  ", "\r\n\x87\n") + box("ftyp", "mjp2" + u32(0) + "mjp2");
    std::string sizes, samples;
    for (int f = 0; f < frames; ++f) {
        const std::string& sample = distinct[size_t(f) % distinct.size()];
        sizes += u32(std::uint32_t(sample.size()));
        samples += sample;
    }
    const std::uint32_t n = std::uint32_t(frames), ms = n * 40;
    const std::string visual = zeros(6) + u16(1) + zeros(16) + u16(std::uint16_t(width)) + u16(std::uint16_t(height)) +
                               u32(0x480000) + u32(0x480000) + u32(0) + u16(1) + zeros(32) + u16(24) + u16(0xFFFF);
    const std::string ihdr = box("ihdr", u32(std::uint32_t(height)) + u32(std::uint32_t(width)) + u16(3) + "\x07\x07\x00\x00"s);
    const std::string entry = box("mjp2", visual + box("jp2h", ihdr + box("colr", "\x01\x00\x00"s + u32(16))));
    const std::string stbl = box("stbl", fullBox("stsd", 0, u32(1) + entry) + fullBox("stts", 0, u32(1) + u32(n) + u32(1)) +
                                             fullBox("stsc", 0, u32(1) + u32(1) + u32(n) + u32(1)) +
                                             fullBox("stsz", 0, u32(0) + u32(n) + sizes) +
                                             fullBox("stco", 0, u32(1) + u32(std::uint32_t(head.size() + 8))));
    const std::string minf = box("minf", fullBox("vmhd", 1, zeros(8)) +
                                             box("dinf", fullBox("dref", 0, u32(1) + fullBox("url ", 1, ""))) + stbl);
    const std::string mdia = box("mdia", fullBox("mdhd", 0, u32(0) + u32(0) + u32(25) + u32(n) + u16(0x55C4) + u16(0)) +
                                             fullBox("hdlr", 0, u32(0) + "vide" + zeros(12) + zeros(1)) + minf);
    const std::string tkhd = fullBox("tkhd", 7, u32(0) + u32(0) + u32(1) + u32(0) + u32(ms) + zeros(8) + zeros(8) + unity() +
                                                    u32(std::uint32_t(width) << 16) + u32(std::uint32_t(height) << 16));
    const std::string mvhd = fullBox("mvhd", 0, u32(0) + u32(0) + u32(1000) + u32(ms) + u32(0x10000) + u16(0x100) +
                                                    zeros(10) + unity() + zeros(24) + u32(2));
    std::ofstream(file, std::ios::binary) << head << box("mdat", samples) << box("moov", mvhd + box("trak", tkhd + mdia));
}

// --------------------------------------------------------------- timing
struct Times {
    double cpu = 1e300, wall = 1e300;
    void keepBest(const Times& t) { cpu = std::min(cpu, t.cpu), wall = std::min(wall, t.wall); }
};

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every frame through the plug-in, as a host reads a movie: one reader, one
// call. The threads the reader's codec uses count in the process's time.
Times readThroughPlugin(const fs::path& movie, std::vector<std::uint8_t>& frames, bool& ok) {
    const double cpu = processSeconds(), wall = wallSeconds();
    try {
        std::unique_ptr<framepull::IFileReader> reader(framepull::FileReaderFactory::getInstance().create(movie.string()));
        const std::int64_t n = reader->getNumFrames();
        frames.resize(size_t(n) * reader->getWidth() * reader->getHeight() * 3);
        ok = ok && reader->readFrames(0, n - 1, frames.data()) == n;
    } catch (const ZLException& e) {
        std::printf("(reader failed: %s)\n", e.getMessage().str().c_str());
        ok = false;
    }
    return {processSeconds() - cpu, wallSeconds() - wall};
}

// ffmpeg with its own JPEG 2000 decoder (not the OpenJPEG wrapper) to RGB
// on a pipe, on `threads` threads (0: as many as it chooses); its processor
// time from the kernel's account of the child.
Times readThroughFfmpeg(const fs::path& movie, unsigned threads, int frames, std::string& rgb) {
    const double wall = wallSeconds();
    // Started without a copy of this process, whose module reads measured
    // next would otherwise meet the page faults a fork leaves behind.
    korvel::bench::ProgramRun run = korvel::bench::runProgram(
        {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-threads", std::to_string(threads), "-c:v", "jpeg2000", "-i",
         movie.string(), "-frames:v", std::to_string(frames), "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"});
    const double seconds = wallSeconds() - wall;
    const rusage& usage = run.usage;
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       1e-6 * double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    rgb = run.started && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0 ? std::move(run.out) : std::string();
    return {cpu, seconds};
}

// Whether ffmpeg's frames (rows of RGB pixels) are the plug-in's (per frame
// a height x width x 3 array in column order).
bool sameFrames(const std::string& rgb, const std::vector<std::uint8_t>& ours, int width, int height) {
    if (rgb.size() != ours.size()) return false;
    const size_t w = size_t(width), h = size_t(height), frame = w * h * 3;
    for (size_t f = 0; f < ours.size() / frame; ++f)
        for (size_t r = 0; r < h; ++r)
            for (size_t c = 0; c < w; ++c)
                for (size_t k = 0; k < 3; ++k)
                    if (std::uint8_t(rgb[f * frame + (r * w + c) * 3 + k]) != ours[f * frame + k * h * w + c * h + r])
                        return false;
    return true;
}

}  // namespace

void movieRows(const fs::path& stage, const fs::path& dir) {
    std::list<ZLString> plugins = {ZLString((stage / "bin/win32/jp2frames.dll").string())};
    framepull::FileReaderFactory::getInstance().initPlugins(plugins);
    std::printf("\nMotion JPEG 2000 through jp2frames against ffmpeg's jpeg2000 decoder (same movie, same run; best of 3 "
                "in turn);\nratio = ffmpeg / module (>= 1: the module is faster); ffmpeg's figures less its start\n");
    std::printf("%-24s %7s %10s %10s %7s %10s %10s %7s\n", "movie", "threads", "module cpu", "ffmpeg cpu", "ratio",
                "module s", "ffmpeg s", "ratio");
    struct Movie {
        int width, height, frames;
    } movies[] = {{16, 16, 2000}, {320, 240, 200}};
    for (const Movie& m : movies) {
        const fs::path file = dir / ("movie-" + std::to_string(m.width) + "x" + std::to_string(m.height) + ".mj2");
        writeMovie(file, m.width, m.height, m.frames);
        // One thread each, then each as it is set up by default: the plug-in
        // with a worker for every processor besides the caller, ffmpeg with
        // the threads it chooses.
        for (unsigned threads : {1u, 0u}) {
            if (threads == 1) {
                setenv("KORVEL_COMPUTATIONAL_THREADS", "0", 1);
            } else {
                unsetenv("KORVEL_COMPUTATIONAL_THREADS");
            }
            std::vector<std::uint8_t> ours;
            std::string theirs;
            bool ok = true;
            Times module, peer, start;
            for (int trial = 0; trial < 3; ++trial) {
                module.keepBest(readThroughPlugin(file, ours, ok));
                peer.keepBest(readThroughFfmpeg(file, threads, m.frames, theirs));
                std::string one;
                start.keepBest(readThroughFfmpeg(file, threads, 1, one));
            }
            const Times net{std::max(peer.cpu - start.cpu, 0.0), std::max(peer.wall - start.wall, 0.0)};
            const std::string name = std::to_string(m.frames) + " x " + std::to_string(m.width) + "x" + std::to_string(m.height);
            std::printf("%-24s %7s %10.3f %10.3f %7.2f %10.3f %10.3f %7.2f%s\n", name.c_str(), threads ? "1" : "default",
                        module.cpu, net.cpu,
                        net.cpu / module.cpu, module.wall, net.wall, net.wall / module.wall,
                        !ok                                           ? "  (module read failed)"
                        : !sameFrames(theirs, ours, m.width, m.height) ? "  (frames differ from ffmpeg's)"
                                                                       : "");
            std::printf("%-24s %7s %10s %10.3f %7s %10s %10.3f   (ffmpeg's start)\n", "", "", "", start.cpu, "", "",
                        start.wall);
        }
        fs::remove(file);
    }
    framepull::FileReaderFactory::destroyInstance();
}
