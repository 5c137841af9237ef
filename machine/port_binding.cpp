/*
 * Implements the null, generator and file bindings behind InputBinding and OutputBinding, and maps
 * each parsed binding kind to one of them or to the UDP and SRT openers. A file input loops its
 * file for as long as it is read, at a rate taken from the binding text or measured from the
 * file's own PCRs by MeasureFilePcrRate. A file output empties a regular file only at its first
 * write. CheckInput and CheckOutput run the same open or permission tests without keeping anything
 * open, and throw BindingError as the openers would.
 */
#include "machine/port_binding.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "machine/ts_generator.h"
#include "ts/packet_grid.h"
#include "ts/ts_packet.h"

namespace machine {
namespace {

// ---- inputs ----

class NullInput : public InputBinding {
public:
    uint64_t RateBitsPerSecond() const override { return 0; }
    size_t Read(uint8_t*, size_t) override { return 0; }
    bool Arrives() const override { return false; }
};

class GeneratorInput : public InputBinding {
public:
    explicit GeneratorInput(uint64_t rate) : m_gen(rate) {}
    uint64_t RateBitsPerSecond() const override { return m_gen.RateBitsPerSecond(); }
    // The generator always produces the full request, so this paced source returns exactly max as
    // the interface requires.
    size_t Read(uint8_t* dst, size_t max) override {
        m_gen.Read(dst, max);
        return max;
    }
    // Passes over n bytes without producing them, then reports how far into a packet the
    // generator's next byte lies.
    std::optional<size_t> Skip(uint64_t n) override {
        m_gen.Skip(n);
        return m_gen.IntoPacket();
    }

private:
    TsGenerator m_gen;
};

class FileInput : public InputBinding {
public:
    FileInput(const std::string& path, uint64_t rate) : m_rate(rate) {
        m_file = std::fopen(path.c_str(), "rb");
        if (!m_file) throw BindingError("file:" + path + ": " + Errno());
        // A zero ftell rejects an empty file, and an fseek failure rejects a stream that cannot
        // seek, since looping needs rewind.
        if (std::fseek(m_file, 0, SEEK_END) != 0 || std::ftell(m_file) <= 0) {
            std::fclose(m_file);
            throw BindingError("file:" + path + ": empty or not seekable");
        }
        std::rewind(m_file);
    }
    ~FileInput() override { std::fclose(m_file); }
    uint64_t RateBitsPerSecond() const override { return m_rate; }
    size_t Read(uint8_t* dst, size_t max) override {
        size_t done = 0;
        // Counts zero-byte reads in this call. The first can be ordinary, when an earlier call
        // stopped exactly at the end of the file; a second one after a rewind means the file now
        // has no bytes at all.
        int emptyReads = 0;
        while (done < max) {
            size_t n = std::fread(dst + done, 1, max - done, m_file);
            done += n;
            if (done < max) {
                // The end: play it again from the start.
                std::clearerr(m_file);
                std::rewind(m_file);
                if (n == 0 && ++emptyReads > 1) {
                    // The file shrank to nothing under us: send stuffing rather than spin.
                    std::memset(dst + done, 0xFF, max - done);
                    break;
                }
            }
        }
        // Always max: any shortfall is filled from the start of the file again, or with 0xFF once
        // the file is empty.
        return max;
    }

private:
    std::FILE* m_file = nullptr;
    uint64_t m_rate;
};

// ---- outputs ----

class NullOutput : public OutputBinding {
public:
    void Write(const uint8_t*, size_t) override {}
};

class FileOutput : public OutputBinding {
public:
    // Created when missing, but emptied only when the first bytes come: a
    // card opened only to look at it leaves the last play's file as it was.
    explicit FileOutput(const std::string& path) : m_path(path) {
        // No O_TRUNC here, so an existing file keeps its contents until Write first runs.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) throw BindingError("file:" + path + ": " + Errno());
        m_file = ::fdopen(fd, "wb");
        if (!m_file) {
            std::string e = Errno();
            ::close(fd);
            throw BindingError("file:" + path + ": " + e);
        }
    }
    ~FileOutput() override { std::fclose(m_file); }
    void Write(const uint8_t* data, size_t n) override {
        // Truncation happens once, at the first Write; later writes append to what this binding
        // wrote.
        if (!m_started) {
            m_started = true;
            // A regular file starts afresh; a pipe or a device has nothing to empty.
            struct stat st{};
            if (::fstat(::fileno(m_file), &st) == 0 && S_ISREG(st.st_mode)) {
                if (::ftruncate(::fileno(m_file), 0) != 0) Failed("truncate");
                std::rewind(m_file);
            }
        }
        // A short write reports the failure and drops the rest of these bytes rather than stopping
        // the output.
        if (std::fwrite(data, 1, n, m_file) != n) Failed("write");
    }

private:
    // Only the first failure reaches stderr; later ones return at once.
    void Failed(const char* what) {
        if (m_failed) return;
        m_failed = true;  // a full disk: say so once, keep the card running
        std::fprintf(stderr, "machine: file:%s: %s failed: %s\n", m_path.c_str(), what, Errno().c_str());
    }

    std::string m_path;
    std::FILE* m_file = nullptr;
    bool m_started = false;
    bool m_failed = false;
};

// The rate a file input plays at: the one written, else the file's PCRs'.
uint64_t FileInputRate(const ParsedInputBinding& binding) {
    // Megabits become bit/s rounded to the nearest integer, so 38.5 gives 38500000. Zero or
    // negative asks for a measured rate.
    uint64_t rate = binding.mbit > 0 ? static_cast<uint64_t>(std::llround(binding.mbit * 1e6)) : 0;
    if (rate == 0) {
        rate = MeasureFilePcrRate(binding.path);
        if (rate == 0) {
            // Opens the file once more only to tell a file that cannot be read, reported with its
            // errno, from one that simply has no usable PCRs.
            if (std::FILE* f = std::fopen(binding.path.c_str(), "rb")) std::fclose(f);
            else throw BindingError("file:" + binding.path + ": " + Errno());
            throw BindingError("file:" + binding.path + ": no PCRs to take a rate from; give one as file:PATH@MBIT");
        }
    }
    return rate;
}

}  // namespace

void CheckInput(const ParsedInputBinding& binding) {
    if (binding.kind != ParsedInputBinding::Kind::File) return;
    // The constructor throws on any failure; the destructor closes the file again at the end of
    // this scope.
    FileInput readable(binding.path, FileInputRate(binding));  // opened read-only, closed again at once
}

void CheckOutput(const ParsedOutputBinding& binding) {
    if (binding.kind != ParsedOutputBinding::Kind::File) return;
    const std::string& path = binding.path;
    // An existing file only needs write permission; the directory is not checked then.
    if (::access(path.c_str(), F_OK) == 0) {
        if (::access(path.c_str(), W_OK) != 0) throw BindingError("file:" + path + ": " + Errno());
        return;
    }
    // Any failure of access other than a missing file, such as a directory that cannot be
    // searched, is reported as it stands.
    if (errno != ENOENT) throw BindingError("file:" + path + ": " + Errno());
    const auto slash = path.rfind('/');
    // The file's directory: "out.ts" gives ".", "/out.ts" gives "/", "a/b.ts" gives "a". A new
    // file needs write and search permission there.
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    if (::access(dir.c_str(), W_OK | X_OK) != 0) throw BindingError("file:" + path + ": " + Errno());
}

std::unique_ptr<InputBinding> OpenInput(const ParsedInputBinding& binding) {
    switch (binding.kind) {
    case ParsedInputBinding::Kind::Null: return std::make_unique<NullInput>();
    case ParsedInputBinding::Kind::Generator:
        return std::make_unique<GeneratorInput>(static_cast<uint64_t>(std::llround(binding.mbit * 1e6)));
    case ParsedInputBinding::Kind::File: return std::make_unique<FileInput>(binding.path, FileInputRate(binding));
    case ParsedInputBinding::Kind::Udp: return OpenUdpInput(binding);
    case ParsedInputBinding::Kind::Srt: return OpenSrtInput(binding);
    }
    // Reached only for a kind value outside the listed cases.
    return nullptr;
}

std::unique_ptr<OutputBinding> OpenOutput(const ParsedOutputBinding& binding) {
    switch (binding.kind) {
    case ParsedOutputBinding::Kind::Null: return std::make_unique<NullOutput>();
    case ParsedOutputBinding::Kind::File: return std::make_unique<FileOutput>(binding.path);
    case ParsedOutputBinding::Kind::Udp: return OpenUdpOutput(binding);
    case ParsedOutputBinding::Kind::Srt: return OpenSrtOutput(binding);
    }
    return nullptr;
}

namespace {
// A PCR found while scanning: the PID carrying it, its value in clock ticks, and the file offset
// of its packet, which the rate is measured by.
struct Pcr {
    int pid = -1;
    uint64_t ticks = 0;
    uint64_t pos = 0;  // of its packet in the file
};
// The PCR of a whole packet at file offset pos, if it carries one.
std::optional<Pcr> PacketPcr(const uint8_t* p, uint64_t pos) {
    PcrSample sample;
    if (p[0] != TS_SYNC_BYTE || !ParsePcr(p, sample)) return std::nullopt;
    return Pcr{TsPid(p), static_cast<uint64_t>(sample.Ticks()), pos};
}
}  // namespace

uint64_t MeasureFilePcrRate(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    std::fseek(f, 0, SEEK_END);
    long size = std::ftell(f);
    // Only the first and last 8 MiB are read, so a large file costs at most two 8 MiB reads.
    constexpr size_t SPAN = 8 << 20;  // the first PCR is near the start, the last near the end
    std::vector<uint8_t> head(std::min<size_t>(SPAN, size > 0 ? size_t(size) : 0));
    std::rewind(f);
    head.resize(std::fread(head.data(), 1, head.size(), f));
    // FindTsGrid gives the packet size and the offset of the first whole packet; packet size 0
    // means no packet grid was found.
    const TsGrid grid = FindTsGrid(head.data(), head.size());
    if (grid.packetSize == 0) {
        std::fclose(f);
        return 0;
    }
    const size_t pkt = static_cast<size_t>(grid.packetSize);
    const uint64_t start = grid.phase;
    std::optional<Pcr> first;
    for (size_t pos = start; pos + pkt <= head.size() && !first; pos += pkt) first = PacketPcr(&head[pos], pos);
    if (!first) {
        std::fclose(f);
        return 0;
    }
    // Starts the tail on the same packet grid as the head. With start 4, packets of 188 and a raw
    // tail start of 1000: (1000-4)/188 = 5 packets, so the tail starts at 4+940 = 944.
    uint64_t tailStart = size_t(size) > SPAN ? uint64_t(size) - SPAN : 0;
    tailStart = tailStart <= start ? start : start + (tailStart - start) / pkt * pkt;
    std::vector<uint8_t> tail(uint64_t(size) - tailStart);
    std::fseek(f, static_cast<long>(tailStart), SEEK_SET);
    tail.resize(std::fread(tail.data(), 1, tail.size(), f));
    std::fclose(f);
    std::optional<Pcr> last;
    for (size_t pos = 0; pos + pkt <= tail.size(); pos += pkt) {
        auto p = PacketPcr(&tail[pos], tailStart + pos);
        // Keeps the last PCR on the first PCR's PID that lies after it in the file; a file shorter
        // than 8 MiB is scanned again from its start.
        if (p && p->pid == first->pid && p->pos > first->pos) last = p;
    }
    if (!last) return 0;
    // Adding one wrap before the modulo gives the forward tick distance even if the PCR counter
    // wrapped once between the two samples.
    uint64_t dt = (last->ticks + PCR_WRAP_TICKS - first->ticks) % PCR_WRAP_TICKS;
    if (dt == 0) return 0;
    // Rate = bytes between the packets × 8 × ticks per second ÷ ticks elapsed; for example 1000000
    // bytes over one second's worth of ticks gives 8000000 bit/s. The 128-bit product keeps large
    // files from overflowing.
    unsigned __int128 bits = static_cast<unsigned __int128>(last->pos - first->pos) * 8 * SYSTEM_CLOCK_FREQ;
    return static_cast<uint64_t>(bits / dt);
}

}  // namespace machine
