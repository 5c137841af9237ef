#include "ts/ts_reader.h"

#include <signal.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/user/file.h"

namespace {

// A walk over mapped bytes in progress on this thread: a SIGBUS at an address
// inside [begin, end) comes back to where the walk began instead of ending
// the process.
struct MappedWalk {
    sigjmp_buf back;
    const uint8_t* begin;
    const uint8_t* end;
    MappedWalk* outer;
};

thread_local std::atomic<MappedWalk*> t_walk{nullptr};
struct sigaction g_busBefore;  // written once, before our handler is in place

void OnBusError(int signal, siginfo_t* info, void* context) {
    MappedWalk* walk = t_walk.load(std::memory_order_relaxed);
    if (walk && info && info->si_code > 0) {
        const auto* address = static_cast<const uint8_t*>(info->si_addr);
        if (address >= walk->begin && address < walk->end) {
            t_walk.store(walk->outer, std::memory_order_relaxed);
            siglongjmp(walk->back, 1);
        }
    }
    // Not a walk's fault: whoever handled SIGBUS before handles it still.
    if (g_busBefore.sa_flags & SA_SIGINFO) {
        if (g_busBefore.sa_sigaction) {
            g_busBefore.sa_sigaction(signal, info, context);
            return;
        }
    } else if (g_busBefore.sa_handler != SIG_DFL && g_busBefore.sa_handler != SIG_IGN) {
        g_busBefore.sa_handler(signal);
        return;
    }
    // Nobody did: end the process with it, as without this handler.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal, &standard, nullptr);
    raise(signal);  // blocked until this returns, then delivered by default
}

void InstallBusHandler() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_sigaction = OnBusError;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        sigaction(SIGBUS, nullptr, &g_busBefore);
        sigaction(SIGBUS, &action, nullptr);
    });
}

size_t PageSize() {
    static const size_t size = [] {
        long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : size_t{4096};
    }();
    return size;
}

}  // namespace

FileTsSource::~FileTsSource() { Unmap(); }

void FileTsSource::Unmap() {
    if (m_map) ::munmap(m_map, m_mapLength);
    m_map = nullptr;
    m_mapLength = 0;
}

const uint8_t* FileTsSource::View(uint64_t position, size_t count, size_t& length) {
    length = 0;
    Unmap();
    if (m_noViews || count == 0) return nullptr;
    const int fd = m_file.Descriptor();
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        m_noViews = true;
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (position >= size) return nullptr;  // the reads say where the end is
    const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, size - position));
    const uint64_t base = position - position % PageSize();
    const size_t mapLength = static_cast<size_t>(position - base) + wanted;
    void* map = ::mmap(nullptr, mapLength, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(base));
    if (map == MAP_FAILED) {
        // Opened without read access, or a file system that cannot map.
        m_noViews = true;
        return nullptr;
    }
    // Only a hint: where the file is not in memory, its pages are read in
    // large requests ahead of the walk rather than one fault at a time
    // (reading around each fault does not help a walk toward the start).
    ::madvise(map, mapLength, MADV_WILLNEED);
    m_map = map;
    m_mapLength = mapLength;
    length = wanted;
    return static_cast<const uint8_t*>(map) + (position - base);
}

uint64_t FileTsSource::Length() { return m_file.GetLength64(); }

size_t FileTsSource::ReadAt(uint64_t position, uint8_t* buffer, size_t count) {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    m_file.Seek64(static_cast<int64_t>(position), File::begin);
    size_t done = 0;
    while (done < count) {
        uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(count - done, 1u << 30));
        uint32_t n = m_file.Read(buffer + done, chunk);
        done += n;
        if (n < chunk) break;
    }
    return done;
}

size_t MemoryTsSource::ReadAt(uint64_t position, uint8_t* buffer, size_t count) {
    if (position >= m_size) return 0;
    size_t n = static_cast<size_t>(std::min<uint64_t>(count, m_size - position));
    std::memcpy(buffer, m_data + position, n);
    return n;
}

TsReader::TsReader(TsSource& source, size_t window, size_t view)
    : m_source(source),
      m_windowSize(std::max<size_t>(window, TS_READER_MIN_WINDOW)),
      m_viewSize(std::max<size_t>(view, TS_READER_MIN_WINDOW)),
      m_nextView(std::min(m_windowSize, m_viewSize)) {}

uint64_t TsReader::Length() {
    try {
        return m_source.Length();
    } catch (const FileError& e) {
        throw TsReadAbort{TsReadAbort::fileError, e.systemError()};
    }
}

uint64_t TsReader::Seek(int64_t offset, Origin from) {
    int64_t base = 0;
    if (from == current) base = static_cast<int64_t>(m_position);
    else if (from == end) base = static_cast<int64_t>(Length());
    // Positions stay far below 2^63 for any real file; a wrap here would be a
    // caller's bug, so treat it as a seek before the start as well.
    int64_t target;
    if (__builtin_add_overflow(base, offset, &target) || target < 0)
        throw TsReadAbort{TsReadAbort::seekBeforeStart, 0};
    m_position = static_cast<uint64_t>(target);
    return m_position;
}

void TsReader::Fill(uint64_t position, size_t count, bool inPlace) {
    // Walking backward, put the wanted bytes at the end of the window so the
    // following reads (one or two packets earlier each) hit it too.
    auto startFor = [&](size_t size) {
        uint64_t wantedEnd = position + count;
        if (m_direction == forward) return position;
        return wantedEnd > size ? wantedEnd - size : 0;
    };
    if (inPlace && m_views) {
        // Views grow from the window's size to the full one: a walk that ends
        // within a few packets (the usual case) asks for little ahead of it.
        const size_t size = m_nextView;
        const uint64_t start = startFor(size);
        size_t n = 0;
        if (const uint8_t* view = m_source.View(start, size, n)) {
            m_nextView = std::min(m_viewSize, 2 * size);
            ++m_fetches;
            m_data = view;
            m_mapped = true;
            m_windowStart = start;
            m_windowLength = n;
            return;
        }
    }
    const uint64_t start = startFor(m_windowSize);
    if (m_window.size() < m_windowSize) m_window.resize(m_windowSize);
    m_data = m_window.data();
    m_mapped = false;
    size_t n;
    try {
        n = m_source.ReadAt(start, m_window.data(), m_windowSize);
    } catch (const FileError& e) {
        m_windowLength = 0;
        throw TsReadAbort{TsReadAbort::fileError, e.systemError()};
    }
    ++m_fetches;
    m_windowStart = start;
    m_windowLength = n;
}

size_t TsReader::Read(uint8_t* buffer, size_t count) {
    size_t done = 0;
    while (done < count) {
        size_t want = std::min(count - done, m_windowSize);
        // Copies come from copies only: the bytes of a view are read in place,
        // where a cut file can be noticed.
        bool inside = !m_mapped && m_position >= m_windowStart && m_position + want <= m_windowStart + m_windowLength;
        if (!inside) Fill(m_position, want, false);
        if (m_position < m_windowStart || m_position >= m_windowStart + m_windowLength) break;
        size_t offset = static_cast<size_t>(m_position - m_windowStart);
        size_t n = std::min(want, m_windowLength - offset);
        std::memcpy(buffer + done, m_data + offset, n);
        m_position += n;
        done += n;
        if (n < want) break;  // the source ended
    }
    return done;
}

const uint8_t* TsReader::Peek(size_t count, size_t& available) {
    count = std::min({count, m_windowSize, m_viewSize});
    bool inside = m_position >= m_windowStart && m_position + count <= m_windowStart + m_windowLength;
    if (!inside) Fill(m_position, count, true);
    available = 0;
    if (m_position < m_windowStart || m_position >= m_windowStart + m_windowLength) return nullptr;
    size_t offset = static_cast<size_t>(m_position - m_windowStart);
    available = std::min(count, m_windowLength - offset);
    return m_data + offset;
}

bool TsReader::RunOnMapping(void (*look)(void*), void* context) {
    InstallBusHandler();
    MappedWalk walk;
    walk.begin = m_data;
    walk.end = m_data + m_windowLength;
    walk.outer = t_walk.load(std::memory_order_relaxed);
    // No signal mask saved: saving it is a system call per walk. The handler
    // left SIGBUS blocked, so it is unblocked below by hand.
    if (sigsetjmp(walk.back, 0) != 0) {
        sigset_t bus;
        sigemptyset(&bus);
        sigaddset(&bus, SIGBUS);
        pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
        // The file was cut under the view: from here on, copies, which show
        // the cut as the reads' short counts.
        m_views = false;
        m_mapped = false;
        m_windowLength = 0;
        return false;
    }
    t_walk.store(&walk, std::memory_order_relaxed);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    look(context);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    t_walk.store(walk.outer, std::memory_order_relaxed);
    return true;
}

size_t TsReader::WindowBefore() const {
    if (m_position < m_windowStart || m_position >= m_windowStart + m_windowLength) return 0;
    return static_cast<size_t>(m_position - m_windowStart);
}

int TsReader::ReadByte() {
    uint8_t b;
    return Read(&b, 1) == 1 ? b : -1;
}
