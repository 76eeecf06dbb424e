/*
 * Batch reads for the sources. The defaults go request by request through read_at. The memory
 * source copies from borrowed bytes. The file source first checks every range against the length
 * taken at open, then turns a batch into jobs for run_jobs. run_jobs either loops on the calling
 * thread or groups consecutive jobs into runs and spreads the runs over the runtime's workers,
 * keeping the first failure.
 */
#include "io/source.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>

#include "io/bytes.h"

namespace quilix::io {

Result<void, IoError> ReadSource::read_many(std::span<const ReadRequest> requests) {
  for (const auto& r : requests) QLX_TRY(read_at(r.offset, r.dest));
  return {};
}

Result<void, IoError> ReadSource::read_gather(std::span<const GatherRequest> requests) {
  for (const auto& r : requests) {
    uint64_t at = r.offset;
    for (const auto& p : r.parts) {
      // A part that would carry the position past the largest offset cannot lie inside any source,
      // so it is reported as the end of input rather than left to wrap.
      if (p.size() > UINT64_MAX - at) return IoError::unexpected_eof("read", {});
      QLX_TRY(read_at(at, p));
      at += p.size();
    }
  }
  return {};
}

Result<void, IoError> MemorySource::read_at(uint64_t offset, std::span<uint8_t> out) {
  if (!range_within(offset, out.size(), bytes_.size())) return IoError::unexpected_eof("read", {});
  // An empty out copies nothing, so its data pointer, which may be null, never reaches memcpy.
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + offset, out.size());
  return {};
}

Result<FileSource, IoError> FileSource::open(std::string_view path, const Runtime& runtime) {
  QLX_ASSIGN_OR_RETURN(PosixFile file, PosixFile::open_read(path));
  QLX_ASSIGN_OR_RETURN(uint64_t size, file.size());
  return FileSource(std::move(file), size, runtime);
}

Result<void, IoError> FileSource::read_at(uint64_t offset, std::span<uint8_t> out) {
  if (!range_within(offset, out.size(), size_)) return IoError::unexpected_eof("read", file_.path());
  return file_.read_exact_at(offset, out);
}

Result<void, IoError> FileSource::run_jobs(size_t count, uint64_t total,
                                           const std::function<uint64_t(size_t)>& bytes,
                                           const std::function<Result<void, IoError>(size_t)>& job) {
  const size_t workers = runtime_->max_workers();
  // A batch stays on the calling thread when it is under both thresholds, or when the runtime
  // allows only one thread.
  if ((total < kParallelThreshold && count < kParallelRequests) || workers <= 1) {
    for (size_t i = 0; i < count; ++i) {
      QLX_TRY(job(i));
      // The check is made between jobs and not after the last one, so a batch that finished is
      // never reported as interrupted.
      if (i + 1 < count && interrupt_requested(Wake::Step)) return interrupted("read", file_.path());
    }
    return {};
  }
  // Jobs go to a worker in runs, so thousands of small reads cost a few
  // scheduling steps rather than one each.
  const uint64_t run_bytes = std::max<uint64_t>(total / (workers * 4), uint64_t{256} << 10);
  const size_t run_count = std::max<size_t>(count / (workers * 4), 16);
  // Run k covers jobs runs[k] to runs[k+1] - 1, so there are runs.size() - 1 runs.
  std::vector<size_t> runs{0};  // start of each run, then the end
  uint64_t in_run = 0;
  for (size_t i = 0; i < count; ++i) {
    in_run += bytes(i);
    if (in_run >= run_bytes || i + 1 - runs.back() >= run_count) {
      runs.push_back(i + 1);
      in_run = 0;
    }
  }
  // This closes a trailing partial run. When the loop already closed a run at count, no empty run
  // is added.
  if (runs.back() != count) runs.push_back(count);

  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<IoError> first;
  const bool ran = runtime_->run_blocking(runs.size() - 1, [&](size_t run) {
    for (size_t i = runs[run]; i < runs[run + 1]; ++i) {
      // Relaxed ordering is enough here: the flag only stops later jobs early, and the error
      // itself is handed over under mu.
      if (failed.load(std::memory_order_relaxed)) return;
      auto r = job(i);
      if (!r.ok()) {
        std::lock_guard lock(mu);
        if (!first) first = std::move(r).error();
        failed.store(true, std::memory_order_relaxed);
      }
    }
  });
  // A job's error is returned before the interruption, so a read that actually failed is reported
  // as that failure.
  if (first) return std::move(*first);
  if (!ran) return interrupted("read", file_.path());
  return {};
}

Result<void, IoError> FileSource::read_many(std::span<const ReadRequest> requests) {
  uint64_t total = 0;
  for (const auto& r : requests) {
    // Every range is checked before any read starts, so a bad request fails with nothing read.
    if (!range_within(r.offset, r.dest.size(), size_)) return IoError::unexpected_eof("read", file_.path());
    total += r.dest.size();
  }
  // Chunks of at most kChunk bytes (small requests stay whole), so a few
  // huge buffers still spread over every worker.
  std::vector<ReadRequest> chunks;
  // The reserve is an estimate of the chunk count; push_back grows past it if needed. For example,
  // a 9 MiB request makes three chunks of 4, 4 and 1 MiB.
  chunks.reserve(requests.size() + total / kChunk);
  for (const auto& r : requests) {
    for (uint64_t at = 0; at < r.dest.size(); at += kChunk) {
      uint64_t n = std::min<uint64_t>(kChunk, r.dest.size() - at);
      chunks.push_back({r.offset + at, r.dest.subspan(static_cast<size_t>(at), static_cast<size_t>(n))});
    }
  }
  return run_jobs(
      chunks.size(), total, [&](size_t i) { return uint64_t{chunks[i].dest.size()}; },
      [&](size_t i) { return file_.read_exact_at(chunks[i].offset, chunks[i].dest); });
}

Result<void, IoError> FileSource::read_gather(std::span<const GatherRequest> requests) {
  uint64_t total = 0;
  std::vector<uint64_t> lengths;
  lengths.reserve(requests.size());
  for (const auto& r : requests) {
    uint64_t n = 0;
    // The parts are summed so that the whole gathered range is checked once against size_, and
    // each request stays one job.
    for (const auto& p : r.parts) n += p.size();
    if (!range_within(r.offset, n, size_)) return IoError::unexpected_eof("read", file_.path());
    lengths.push_back(n);
    total += n;
  }
  return run_jobs(
      requests.size(), total, [&](size_t i) { return lengths[i]; },
      [&](size_t i) { return file_.read_exact_at(requests[i].offset, requests[i].parts); });
}

}  // namespace quilix::io
