/*
 * Decodes or copies each job's source file into its destination on a pool of threads and times the
 * whole run. Each job is read one 1 MiB block at a time. The block is either written out as is or
 * fed to liblzma's alone decoder, and the bytes written must equal the job's length. Threads take
 * jobs from a shared atomic index, and each thread owns its two buffers. A failed job only sets a
 * flag, and the error is thrown after every thread has joined.
 */
#include "decode_floor.hpp"

#include <fcntl.h>
#include <lzma.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include "host_tools.hpp"

namespace bench {
namespace {

// Loops because write may accept fewer bytes than asked; a zero or negative return throws instead
// of spinning.
void write_all(int fd, const uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w <= 0) throw std::runtime_error("write failed");
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

// 1 MiB, the size of each read and of each decoder output chunk.
constexpr std::size_t kBlock = std::size_t{1} << 20;

// One file: the source read a block at a time, as the launcher reads its
// sections, decoded or copied into the destination.
void run_job(const FloorJob& job, uint8_t* in_buf, uint8_t* out_buf) {
    int in = ::open(job.source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + job.source.string());
    int fd = ::open(job.dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + job.dest.string());
    auto next_block = [&]() -> std::size_t {
        ssize_t n = ::read(in, in_buf, kBlock);
        if (n < 0) throw std::runtime_error("cannot read " + job.source.string());
        return static_cast<std::size_t>(n);
    };
    uint64_t total = 0;
    if (!job.lzma) {
        for (std::size_t n; (n = next_block()) > 0; total += n) write_all(fd, in_buf, n);
    } else {
        lzma_stream strm = LZMA_STREAM_INIT;
        if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) throw std::runtime_error("lzma_alone_decoder");
        bool more = true;
        for (;;) {
            // Refills only once the decoder has used the last block; after a zero-byte read `more`
            // stays false and reading stops.
            if (strm.avail_in == 0 && more) {
                strm.next_in = in_buf;
                strm.avail_in = next_block();
                more = strm.avail_in > 0;
            }
            strm.next_out = out_buf;
            strm.avail_out = kBlock;
            // With no input left, LZMA_FINISH makes a truncated stream end in an error instead of
            // waiting for more bytes.
            lzma_ret r = lzma_code(&strm, more ? LZMA_RUN : LZMA_FINISH);
            const std::size_t produced = kBlock - strm.avail_out;
            write_all(fd, out_buf, produced);
            total += produced;
            if (r == LZMA_STREAM_END) break;
            if (r != LZMA_OK) {
                lzma_end(&strm);
                throw std::runtime_error("a stream does not decode: " + job.source.string());
            }
        }
        lzma_end(&strm);
    }
    ::close(in);
    ::close(fd);
    // A stream that decodes to a different size, or a short copy, still fails here.
    if (total != job.length) throw std::runtime_error("wrong length from " + job.source.string());
}

}  // namespace

// Jobs arrive by value, so sorting largest first leaves the caller's vector alone and keeps a big
// file from running alone at the end.
double time_inprocess_floor(std::vector<FloorJob> jobs, unsigned threads) {
    std::sort(jobs.begin(), jobs.end(), [](const FloorJob& a, const FloorJob& b) { return a.length > b.length; });
    const double t0 = now_seconds();
    // Each parent folder is created once, inside the timed span, before any thread opens a
    // destination.
    std::set<std::filesystem::path> folders;
    for (const auto& j : jobs) folders.insert(j.dest.parent_path());
    for (const auto& f : folders) std::filesystem::create_directories(f);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> pool;
    // Zero threads runs as one.
    for (unsigned t = 0; t < std::max(1u, threads); ++t) {
        pool.emplace_back([&] {
            std::unique_ptr<uint8_t[]> in_buf(new uint8_t[kBlock]), out_buf(new uint8_t[kBlock]);
            // fetch_add gives each index to exactly one thread; a failing job does not stop the
            // remaining ones.
            for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
                try {
                    run_job(jobs[i], in_buf.get(), out_buf.get());
                } catch (...) {
                    failed = true;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    const double t = seconds_since(t0);
    if (failed) throw std::runtime_error("the in-process floor failed");
    return t;
}

}  // namespace bench
