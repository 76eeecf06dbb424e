// FileReader: opens a container file, checks its header, trailer, index
// (with its CRC-32C) and key-value section, then reads entries by name: a
// descriptor, a tensor with its buffers, or a composite with its members,
// found by file position. The file is untrusted: every offset and length is
// checked against the bytes present before it is used, and no read
// allocates more for buffers, in total, than the file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/descriptor/descriptor.h"
#include "io/error.h"
#include "io/file/format.h"
#include "io/runtime.h"
#include "io/source.h"

namespace quilix::io {

// The index section's entries in index order.
ContainerResult<std::vector<IndexEntry>> parse_index_section(std::span<const uint8_t> bytes);
// The key-value section's entries in section order.
ContainerResult<std::vector<KvEntry>> parse_kv_section(std::span<const uint8_t> bytes);

class FileReader {
 public:
  // Reads and checks everything but the entries. The source must outlive
  // the reader.
  static ContainerResult<FileReader> open(ReadSource& source);

  const std::vector<IndexEntry>& index() const { return index_; }
  const std::vector<KvEntry>& kv() const { return kv_; }
  std::vector<KvEntry> take_kv() { return std::move(kv_); }
  uint32_t flags() const { return flags_; }

  ContainerResult<TensorDescriptor> read_descriptor(std::string_view name);
  // The entry as a tensor item; a composite head gives a tensor with no
  // buffers.
  ContainerResult<ContainerItem> read_tensor(std::string_view name) { return read_one(name, false); }
  // The entry as a tensor, or, for a composite head, as a composite with
  // the descriptors that follow it in the file as its members. Entries
  // naming one descriptor are names for one thing: a member is the first
  // of them in the index, and a composite under any of its names has the
  // same members.
  ContainerResult<ContainerItem> read_item(std::string_view name) { return read_one(name, true); }

  // What load returns: the entries named in `names`, each once; an entry
  // already returned, also as a member of a composite returned earlier, is
  // skipped. Without a list, every entry no composite takes as a member, in
  // index order: each entry of the file is then returned exactly once,
  // except under a composite head with several names, which comes back
  // under each of them with its members.
  ContainerResult<std::vector<ContainerItem>> read_all(
      const std::optional<std::vector<std::string>>& names);

 private:
  // Where each buffer of the items being read goes. Buffers are read in
  // one batch once every descriptor has been read and every range checked.
  struct Plan {
    std::vector<ReadRequest> requests;
    uint64_t total = 0;             // buffer bytes
    uint64_t descriptor_total = 0;  // descriptor bytes
    // When set, every entry planned is marked in it.
    std::vector<bool>* returned = nullptr;
    // Set while a composite is read under a second name for its head: its
    // members were counted under the first, and count again, however many
    // names the head has.
    bool recount = false;
  };

  FileReader(ReadSource& source, std::vector<IndexEntry> index, std::vector<KvEntry> kv,
             uint64_t alignment, uint32_t flags);

  ContainerResult<size_t> find(std::string_view name) const;
  ContainerResult<ContainerItem> read_one(std::string_view name, bool whole);
  // With a plan, the descriptor's bytes count toward the read's bound.
  ContainerResult<TensorDescriptor> read_descriptor_at(size_t entry, Plan* plan = nullptr);
  // Reads the descriptors of the named entries in one batch, each with the
  // data behind it when that is short, for read_descriptor_at and
  // plan_tensor to take; gives up quietly when it cannot, and fails only
  // when asked to stop.
  ContainerStatus read_ahead(std::span<const std::string_view> names);
  std::optional<AlignedBlock> take_data_ahead(size_t entry);
  void drop_ahead();
  void drop_data_ahead();
  ContainerResult<ContainerItem> plan_tensor(size_t entry, TensorDescriptor descriptor, Plan& plan);
  ContainerResult<ContainerItem> plan_entry(size_t& cursor, uint64_t depth,
                                            std::optional<TensorDescriptor> known, Plan& plan);
  ContainerResult<ContainerItem> plan_item(size_t entry, TensorDescriptor descriptor, Plan& plan);
  ContainerStatus execute(Plan& plan);
  // Index positions ordered by descriptor offset (entries naming one
  // descriptor in index order), each entry's place in that order, and for
  // each place the first place past the entries naming the same
  // descriptor; built when first needed.
  ContainerStatus build_file_order();
  // by_name_, built as open's last step.
  ContainerStatus map_names();
  // Whether an entry earlier in the index names the same descriptor.
  bool second_name(size_t entry) const;

  ReadSource* source_;
  std::vector<IndexEntry> index_;
  std::vector<KvEntry> kv_;
  uint64_t alignment_;
  uint32_t flags_;
  std::unordered_map<std::string_view, size_t> by_name_;
  std::vector<size_t> file_order_;
  std::vector<size_t> order_of_;
  std::vector<size_t> next_descriptor_;
  // What read_ahead read, by entry; each part is taken once.
  struct Ahead {
    std::optional<std::vector<uint8_t>> descriptor;
    std::optional<AlignedBlock> data;
  };
  std::vector<std::optional<Ahead>> ahead_;
  uint64_t data_ahead_bytes_ = 0;
};

// The read behind `load`: opens `path`, checks it and reads the named
// entries (all when `names` is empty) with buffers in 64-byte-aligned
// blocks; large reads are spread over the runtime's workers.
ContainerResult<std::vector<ContainerItem>> load_file(
    std::string_view path, const std::optional<std::vector<std::string>>& names, const Runtime& runtime);

// The read behind `load_kv`: every check of opening, then the key-value
// entries (none when the file has no section).
ContainerResult<std::vector<KvEntry>> load_kv_file(std::string_view path, const Runtime& runtime);

}  // namespace quilix::io
