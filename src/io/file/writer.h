// FileWriter: writes a container file front to back in one pass, never
// seeking: the header, one entry per tensor, composite head and member, then
// the key-value section, the index with its CRC-32C and the trailer. A failed
// write to the sink stops the writer (WriteStop): an index over entries the
// file does not hold in full would pass it off as complete.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "io/bytes.h"
#include "io/error.h"
#include "io/file/format.h"
#include "io/item.h"
#include "io/write_sink.h"

namespace quilix::io {

struct WriterOptions {
  // A power of two in [4096, 2097152].
  uint32_t data_buffer_alignment = kDefaultDataAlignment;
  // Sort the index by name when finishing (and say so in the header).
  bool sort_index_by_name = false;
};

class FileWriter {
 public:
  // Checks the options and writes the header. The sink must outlive the
  // writer.
  static ContainerResult<FileWriter> create(WriteSink& sink, WriterOptions options = {});

  // Appends one entry. Every check (check_tensor_write) runs before the
  // entry's first byte; a name refused for something other than itself
  // stays taken.
  //
  // The writer gathers small entries into few system calls, so the bytes of
  // `buffers` are read as late as finish(): they must stay valid and
  // unchanged until finish() returns or the writer is dropped.
  ContainerStatus write_tensor(std::string_view name, const TensorDescriptor& descriptor,
                               std::span<const ConstBytes> buffers);

  // Checks the whole composite tree, every entry's name, buffers and
  // descriptor included (check_composite_write), then appends the head
  // entry and every member entry, each under its own name, in pre-order. A
  // refused composite writes nothing and takes no name. The members'
  // buffers fall under the same lifetime rule as write_tensor's.
  ContainerStatus write_composite(std::string_view name, const TensorDescriptor& head,
                                  std::span<const WriteItem> members);

  // Appends the key-value section (refused as a whole before any of it is
  // written), the index and the trailer, and flushes the sink; a stopped
  // writer returns WriterStopped and writes nothing. Whatever it returns,
  // every write and finish after it returns WriterFinished and writes
  // nothing.
  ContainerStatus finish(std::span<const KvEntry> kv) &&;

  // Bytes written so far, the ones still gathered included.
  uint64_t position() const { return position_; }

 private:
  // A run of bytes to write: caller memory, the static zero block, or
  // `length` bytes at `offset` in the writer's own staging area.
  struct Segment {
    const uint8_t* data;
    size_t offset;
    size_t length;
  };

  FileWriter(WriteSink& sink, WriterOptions options)
      : sink_(&sink), alignment_(options.data_buffer_alignment), sort_(options.sort_index_by_name) {}

  WriteRules rules() const { return {&names_, false}; }
  // Gathers one checked entry, flushing what has gathered once it is much.
  ContainerStatus write_entry(const CheckedEntry& entry);
  // Keeps the sink holding everything accepted before a refusal.
  ContainerStatus refuse(ContainerError error);

  void put_owned(std::span<const uint8_t> bytes);
  void put_borrowed(ConstBytes bytes);
  void put_zeros(uint64_t n);
  void pad_to(uint64_t multiple);
  ContainerStatus flush_pending();

  WriteSink* sink_;
  uint64_t alignment_;
  bool sort_;
  uint64_t position_ = 0;
  std::vector<IndexEntry> index_;
  NameSet names_;
  WriteStop stop_{"file"};

  std::vector<Segment> pending_;
  std::vector<uint8_t> staging_;
  uint64_t pending_bytes_ = 0;
};

// The encoded key-value section, or the first refusal of its keys and
// values (empty keys, overlong or repeated keys, empty, nested or mixed
// arrays, lengths beyond their 32-bit fields).
ContainerResult<std::vector<uint8_t>> encode_kv_section(std::span<const KvEntry> kv);

// The index section of these entries, in the order given.
std::vector<uint8_t> encode_index_section(std::span<const IndexEntry> index);

}  // namespace quilix::io
