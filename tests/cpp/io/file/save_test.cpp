// save_file replaces a target only with a complete file.
#include "io/file/save.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/fs.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <iterator>
#include <thread>

#include "container_test_util.h"
#include "save_test_util.h"
#include "io/background_close.h"
#include "io/file/save_internal.h"
#include "io/runtime.h"

namespace quilix::io {
namespace {

using namespace testing;
namespace fs = std::filesystem;


TEST_F(SaveTest, AFailedSaveLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes before = slurp(path);

  TensorDescriptor head = group_head(1);
  OwnedTensor clash = owned("a", vec_bytes(16));
  struct Case {
    const char* what;
    std::vector<WriteItem> entries;
    std::vector<KvEntry> kv;
    ContainerErrorKind kind;
    uint32_t alignment = kDefaultDataAlignment;
  } cases[] = {
      {"member name taken", {a.member(), composite_member("w", head, {clash.member()})}, {}, ContainerErrorKind::DuplicateTensorName},
      {"bad key-value array after the entries", {a.member(), b.member()},
       {{"mixed", KvValue::array({KvValue::int64(1), KvValue::str("x")})}}, ContainerErrorKind::InvalidFrameHeader},
      {"bad alignment", {a.member()}, {}, ContainerErrorKind::InvalidFrameHeader, 3},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = save_file(path, c.entries, c.kv, {c.alignment, false});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
    // What the failed save wrote is closed after it, and nothing else is
    // left open.
    wait_for_background_closes();
    EXPECT_EQ(test_support::descriptors_open_in(dir), 0u);
  }
  // A failure with no file before leaves none behind either.
  auto r = save_file(dir + "/new.qlix", cases[0].entries, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

TEST_F(SaveTest, ASuccessfulSaveReplacesTheFileAndKeepsItsPermissions) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
  auto items = must(read_file(slurp(path)));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "b");
}


TEST_F(SaveTest, AFileTheCallerMayNotWriteIsRefusedBeforeAnythingIsWritten) {
  const std::string path = dir + "/model.qlix";
  const std::string link = dir + "/link.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  fs::create_symlink(path, link);
  // The caller's own file, made read-only, in a directory that takes new
  // files: only the file itself says no, as it would to truncating it.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  const Bytes before = slurp(path);
  const ino_t inode = stat_of(path).st_ino;
  for (const std::string& given : {path, link}) {
    SCOPED_TRACE(given);
    ContainerStatus r;
    {
      AsNobody nobody;
      r = save_file(given, std::vector<WriteItem>{b.member()}, {});
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(),
              "I/O error: create " + given + ": " + IoError::from_errno(EACCES, {}, {}).message());
  }
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(stat_of(path).st_ino, inode);
  EXPECT_EQ(listing(), (std::vector<std::string>{"link.qlix", "model.qlix"}));
  EXPECT_EQ(test_support::descriptors_open_in(dir), 0u);
}

TEST_F(SaveTest, TheNewFileKeepsTheOwnerGroupAndModeOfTheOneItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  const std::string path = dir + "/model.qlix";
  // A change of owner clears the set-id bits, which the new file gets back.
  for (const mode_t mode : {mode_t{0640}, mode_t{02750}, mode_t{06755}}) {
    SCOPED_TRACE(mode);
    must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
    ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    const ino_t inode = stat_of(path).st_ino;
    must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
    const struct stat st = stat_of(path);
    EXPECT_NE(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 23456u);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
  }
}

TEST_F(SaveTest, WhereARenameCouldNotKeepTheFileItIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  // A file of another user that the caller may write, in a directory where
  // the caller may create files. Renamed over, it would either be refused
  // once the whole new file was written (a sticky directory lets only the
  // owners replace a file) or change hands (no one but root may give a file
  // to another user): it is written in place, as truncating it would.
  // Where the system guards world-writable sticky directories against files
  // planted in them, it refuses to open another user's file there to create
  // or truncate it, and the save is refused alike.
  int guard = 0;
  std::ifstream("/proc/sys/fs/protected_regular") >> guard;
  struct Case {
    const char* what;
    uid_t directory_owner;
    mode_t directory_mode;
    bool refused_by_the_system;
  } cases[] = {
      {"a sticky directory", 23456, 01777, guard != 0},
      {"an owner the caller cannot give a file to", 0, 0777, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string where = dir + "/" + std::to_string(&c - cases);
    const std::string path = where + "/model.qlix";
    ASSERT_EQ(::mkdir(where.c_str(), 0700), 0);
    must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
    ASSERT_EQ(::chown(path.c_str(), 12345, 12345), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chown(where.c_str(), c.directory_owner, c.directory_owner), 0);
    ASSERT_EQ(::chmod(where.c_str(), c.directory_mode), 0);
    const Bytes before = slurp(path);
    const ino_t inode = stat_of(path).st_ino;
    ContainerStatus refused, saved;
    Bytes after_refusal;
    {
      AsNobody nobody;
      // The dry run finds a refusal before the file is touched.
      refused = save_file(path, std::vector<WriteItem>{b.member()}, std::vector<KvEntry>{{"", KvValue::int64(1)}});
      after_refusal = slurp(path);
      saved = save_file(path, std::vector<WriteItem>{b.member()}, {});
    }
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(after_refusal, before);
    if (c.refused_by_the_system) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error().message(),
                "I/O error: create " + path + ": " + IoError::from_errno(EACCES, {}, {}).message());
      EXPECT_EQ(slurp(path), before);
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error().message();
    const struct stat st = stat_of(path);
    EXPECT_EQ(st.st_ino, inode);
    EXPECT_EQ(st.st_uid, 12345u);
    EXPECT_EQ(st.st_gid, 12345u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_NE(slurp(path), before);
    EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
    EXPECT_EQ(listing_of(where), std::vector<std::string>{"model.qlix"});
  }
}

TEST_F(SaveTest, ThroughSymbolicLinksTheFileTheyLeadToIsReplacedAndTheLinksStay) {
  fs::create_directory(dir + "/inner");
  const std::string real = dir + "/real.qlix";
  struct Case {
    const char* what;
    std::string link;
    std::vector<std::pair<std::string, std::string>> links;  // where, what it says
    bool file_before;
  } cases[] = {
      {"to a file", dir + "/link.qlix", {{dir + "/link.qlix", real}}, true},
      {"dangling", dir + "/link.qlix", {{dir + "/link.qlix", real}}, false},
      // Each relative link is read from the directory that holds it.
      {"two relative hops, dangling", dir + "/link.qlix",
       {{dir + "/link.qlix", "inner/hop"}, {dir + "/inner/hop", "../real.qlix"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(real);
    for (const auto& [where, says] : c.links) {
      fs::remove(where);
      fs::create_symlink(says, where);
    }
    if (c.file_before) must(save_file(real, std::vector<WriteItem>{a.member()}, {}));
    // A refused save leaves whatever was there, and no temporary beside it.
    std::vector<KvEntry> bad{{"", KvValue::int64(1)}};
    ASSERT_FALSE(save_file(c.link, std::vector<WriteItem>{b.member()}, bad).ok());
    EXPECT_EQ(fs::exists(real), c.file_before);
    must(save_file(c.link, std::vector<WriteItem>{b.member()}, {}));
    for (const auto& link : c.links) EXPECT_TRUE(fs::is_symlink(link.first));
    EXPECT_EQ(names_of(must(read_file(slurp(real)))), std::vector<std::string>{"b"});
    EXPECT_EQ(listing(), (std::vector<std::string>{"inner", "link.qlix", "real.qlix"}));
  }
}


// A link another user left in a sticky directory is one the system does not
// follow under fs.protected_symlinks, root included: followed by hand, it
// would let that user pick the file a save replaces.
TEST_F(SaveTest, ALinkTheSystemWouldNotFollowIsNotFollowedByHand) {
  SystemGuard protection("protected_symlinks", 1);
  if (!protection.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be switched on here";
  ASSERT_EQ(::geteuid(), 0u) << "the link's owner must differ from the caller and the directory's owner";
  const std::string shared = dir + "/shared", victim = dir + "/victim";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  must(save_file(victim, std::vector<WriteItem>{a.member()}, {}));
  const Bytes kept = slurp(victim);
  const std::string link = shared + "/model.qlix";
  fs::create_symlink(victim, link);
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);

  auto r = save_file(link, std::vector<WriteItem>{b.member()}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: open " + link + ": Permission denied");
  EXPECT_EQ(slurp(victim), kept);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(listing_of(shared), std::vector<std::string>{"model.qlix"});
}

TEST_F(SaveTest, APipeIsWrittenDirectly) {
  const std::string fifo = dir + "/pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Bytes received;
  std::thread reader([&] { received = slurp(fifo); });
  auto r = save_file(fifo, std::vector<WriteItem>{a.member(), b.member()}, {});
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(names_of(must(read_file(received))), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(listing(), std::vector<std::string>{"pipe"});
}

TEST_F(SaveTest, APipeBehindALinkOnlyTheSystemCanFollowIsWrittenDirectly) {
  // /dev/stdout of a process whose output is piped: the link leads to a
  // name like "pipe:[1234]" that exists nowhere in the file system.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string path = "/proc/self/fd/" + std::to_string(ends[1]);
  Bytes received;
  std::thread reader([&] {
    received = slurp("/proc/self/fd/" + std::to_string(ends[0]));
    ::close(ends[0]);
  });
  auto r = save_file(path, std::vector<WriteItem>{a.member()}, {});
  ::close(ends[1]);
  reader.join();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(names_of(must(read_file(received))), std::vector<std::string>{"a"});
}

TEST_F(SaveTest, AFileInADirectoryThatTakesNoNewFileIsRefusedAndKept) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes before = slurp(path);
  // Nothing can be created beside the file, which itself stays writable:
  // writing over it would lose it to any failure on the way. Root passes
  // every permission check, so it acts as another user here.
  const bool root = ::geteuid() == 0;
  ASSERT_EQ(::chmod(dir.c_str(), root ? 0755 : 0555), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  if (root) {
    ASSERT_EQ(::seteuid(65534), 0);
  }
  auto refused = save_file(path, std::vector<WriteItem>{b.member()}, {});
  // With no file there yet, nothing could be lost, so it is written where
  // it stands (which this directory refuses too).
  auto created = save_file(dir + "/new.qlix", std::vector<WriteItem>{b.member()}, {});
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
  }
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            "I/O error: cannot replace " + path + ": no new file can be created in " + dir + " (" +
                IoError::from_errno(EACCES, {}, {}).message() + ")");
  EXPECT_EQ(slurp(path), before);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().message(),
            "I/O error: create " + dir + "/new.qlix: " + IoError::from_errno(EACCES, {}, {}).message());
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

TEST_F(SaveTest, ErrorsNameThePathTheCallerGave) {
  fs::create_symlink(dir + "/no/such/dir/real.qlix", dir + "/link.qlix");
  // An empty path names nothing, as it does to the system.
  for (const std::string& path : {dir + "/no/such/dir/x.qlix", dir + "/link.qlix", std::string()}) {
    SCOPED_TRACE(path);
    auto r = save_file(path, std::vector<WriteItem>{a.member()}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), ContainerError::Io(IoError::from_errno(ENOENT, "create", path)).message());
  }
}

// Where open(path, "wb") refuses a path, the save is refused for the same
// reason: a name followed by a slash must be a directory, whatever is there
// and wherever a link leads; a descriptor that /dev/stdout leads to is
// closed.
TEST_F(SaveTest, APathTheOpenRefusesIsRefusedForTheOpensReason) {
  must(save_file(dir + "/f", std::vector<WriteItem>{a.member()}, {}));
  fs::create_directory(dir + "/d");
  fs::create_symlink("f/", dir + "/to-f-slash");
  fs::create_symlink("loop", dir + "/loop");
  const std::vector<std::string> before = listing();
  struct Case {
    std::string path;
    bool stdout_closed = false;
  } cases[] = {
      {dir + "/f/"}, {dir + "/new/"}, {dir + "/d/"}, {dir + "/d//"}, {dir + "/to-f-slash"}, {dir + "/f/x"},
      {dir + "/no/x"}, {dir + "/loop"}, {"/dev/stdout", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const int kept = c.stdout_closed ? ::dup(1) : -1;
    if (c.stdout_closed) ::close(1);
    const int code = open_verdict(c.path);
    auto r = save_file(c.path, std::vector<WriteItem>{b.member()}, {});
    if (c.stdout_closed) {
      ::dup2(kept, 1);
      ::close(kept);
    }
    ASSERT_NE(code, 0);
    ASSERT_FALSE(r.ok());
    const std::string reason = IoError::from_errno(code, {}, {}).message();
    const std::string said = r.error().message();
    EXPECT_EQ(said.substr(said.size() - std::min(said.size(), reason.size())), reason) << said;
  }
  EXPECT_EQ(listing(), before);
}

TEST_F(SaveTest, ANameAtTheSystemsLimitStillHasItsReplacementBuiltBesideIt) {
  const std::string path = dir + "/" + std::string(NAME_MAX - 5, 'n') + ".qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
  EXPECT_EQ(listing().size(), 1u);
}

TEST_F(SaveTest, AnInterruptedSaveLeavesTheOldFileAndNoTemporary) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes before = slurp(path);
  // More than one system call's worth, so the write has a step to ask at.
  OwnedTensor big = owned("big", vec_bytes(uint64_t{65} << 20));
  auto rt = Runtime::build();
  int asks = 0;
  auto r = rt.block_on(
      [&] {
        // A step asks only once a slice has passed since the last ask.
        std::this_thread::sleep_for(Runtime::kWaitSlice);
        return save_file(path, std::vector<WriteItem>{big.member()}, {});
      },
      [&] { return ++asks, true; });
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_TRUE(r.error().io_error()->is_interrupted());
  EXPECT_EQ(r.error().io_error()->path(), path);
  EXPECT_EQ(asks, 1);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}



// Saves replace a file that a user was kept out of: the new file must keep
// that user out at every instant, as truncating the old file would have.
// Every open on a file system of the test's own is held until the test has
// looked at the file being opened, the new file's first open included, so
// the moment the new file is made is seen whatever the timing.
TEST_F(SaveTest, NoOneTheOldFileKeptOutCanOpenTheNewOneWhileItIsBuilt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
  struct Case {
    const char* what;
    mode_t directory_mode;
    gid_t directory_group;  // new files take it in a set-group-ID directory
    gid_t file_group;
  } cases[] = {
      {"a set-group-ID directory", 02777, 2000, 65534},
      {"another group than the saver's", 0777, 0, 2001},
  };
  const std::string watched = dir + "/watched";
  fs::create_directory(watched);
  const int status = in_own_mount_namespace([&] {
    if (::mount("tmpfs", watched.c_str(), "tmpfs", 0, "size=64m") != 0) return kSkipped;
    std::vector<std::string> paths;
    for (const Case& c : cases) {
      const std::string where = watched + "/" + std::to_string(&c - cases);
      paths.push_back(where + "/model.qlix");
      if (::mkdir(where.c_str(), 0700) != 0 || ::chown(where.c_str(), 0, c.directory_group) != 0 ||
          ::chmod(where.c_str(), c.directory_mode) != 0 ||
          !save_file(paths.back(), std::vector<WriteItem>{a.member()}, {}).ok() ||
          ::chown(paths.back().c_str(), 65534, c.file_group) != 0 || ::chmod(paths.back().c_str(), 0640) != 0)
        return 1;
    }
    const int opens = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (opens < 0 || ::fanotify_mark(opens, FAN_MARK_ADD | FAN_MARK_MOUNT, FAN_OPEN_PERM, AT_FDCWD,
                                     watched.c_str()) != 0)
      return kSkipped;
    std::atomic<size_t> saving{0};
    std::atomic<bool> done{false}, failed{false};
    std::thread saver([&] {
      for (size_t k = 0; k < std::size(cases); ++k) {
        saving = k;
        for (int i = 0; i < 10; ++i)
          if (!save_file(paths[k], std::vector<WriteItem>{(i % 2 ? a : b).member()}, {}).ok()) failed = true;
      }
      done = true;
    });
    int exposed = 0, seen = 0;
    alignas(fanotify_event_metadata) char buffer[4096];
    while (!done) {
      pollfd p{opens, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      const ssize_t got = ::read(opens, buffer, sizeof buffer);
      auto* e = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(e, left); e = FAN_EVENT_NEXT(e, left)) {
        struct stat st;
        const Case& c = cases[saving];
        // Open to group or others while it does not yet have the old
        // file's owner and group: open to users the old file kept out.
        if (::fstat(e->fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) &&
            (st.st_uid != 65534 || st.st_gid != c.file_group))
          ++exposed;
        ++seen;
        const fanotify_response allow{e->fd, FAN_ALLOW};
        if (::write(opens, &allow, sizeof allow) != sizeof allow) failed = true;
        ::close(e->fd);
      }
    }
    saver.join();
    for (size_t k = 0; k < std::size(cases); ++k) {
      struct stat st;
      if (::stat(paths[k].c_str(), &st) != 0 || st.st_uid != 65534 || st.st_gid != cases[k].file_group ||
          (st.st_mode & 07777) != 0640 || listing_of(directory_of_path(paths[k])).size() != 1)
        return 4;
    }
    if (failed || seen == 0) return 2;
    return exposed == 0 ? 0 : 3;
  });
  if (status == kSkipped) GTEST_SKIP() << "no mounts or open permission events of our own here";
  EXPECT_EQ(status, 0) << "1: setting up failed, 2: a save failed or no open was seen, 3: a new file was open "
                          "to users the old one kept out, 4: the file did not end as the old one was";
}

// A POSIX access list as the system stores it: version 2, then (tag,
// permissions, id) entries in the order the system keeps them.
std::string access_list(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> entries) {
  std::string out(4, '\0');
  const uint32_t version = 2;
  std::memcpy(out.data(), &version, 4);
  for (const auto& [tag, perm, id] : entries) {
    char e[8];
    std::memcpy(e, &tag, 2);
    std::memcpy(e + 2, &perm, 2);
    std::memcpy(e + 4, &id, 4);
    out.append(e, 8);
  }
  return out;
}

constexpr uint32_t kNoId = 0xFFFFFFFFu;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;

std::optional<std::string> attribute_of(const std::string& path, const char* name) {
  char value[1024];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

TEST_F(SaveTest, TheAccessListAndExtendedAttributesStayWithTheFile) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  // User 1000 may read and write; the owning group, nothing.
  const std::string acl = access_list(
      {{kUserObj, 6, kNoId}, {kUser, 6, 1000}, {kGroupObj, 0, kNoId}, {kMask, 6, kNoId}, {kOther, 0, kNoId}});
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
      ::setxattr(path.c_str(), "user.origin", "lab", 3, 0) != 0)
    GTEST_SKIP() << "this file system keeps no access lists or user attributes: " << std::strerror(errno);
  const struct stat before = stat_of(path);
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  const struct stat after = stat_of(path);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
  EXPECT_EQ(attribute_of(path, "system.posix_acl_access"), acl);
  EXPECT_EQ(attribute_of(path, "user.origin"), "lab");
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});

  // A directory whose default access list the old file no longer has: the
  // new file does not get it either.
  const std::string shared = dir + "/shared", inside = shared + "/model.qlix";
  fs::create_directory(shared);
  must(save_file(inside, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::chmod(inside.c_str(), 0600), 0);
  ASSERT_EQ(::setxattr(shared.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  must(save_file(inside, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_EQ(attribute_of(inside, "system.posix_acl_access"), std::nullopt);
  EXPECT_EQ(stat_of(inside).st_mode & 07777, 0600u);
}

TEST_F(SaveTest, EveryNameOfAFileWithHardLinksSeesTheNewContents) {
  const std::string path = dir + "/model.qlix", other = dir + "/other.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  const ino_t inode = stat_of(path).st_ino;
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_EQ(stat_of(path).st_ino, inode);
  EXPECT_EQ(stat_of(path).st_nlink, 2u);
  EXPECT_EQ(slurp(other), slurp(path));
  EXPECT_EQ(names_of(must(read_file(slurp(other)))), std::vector<std::string>{"b"});
  EXPECT_EQ(listing(), (std::vector<std::string>{"model.qlix", "other.qlix"}));
}

TEST_F(SaveTest, AFileMountedOverAnotherIsWrittenInPlace) {
  const std::string path = dir + "/model.qlix", source = dir + "/source.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  must(save_file(source, std::vector<WriteItem>{a.member()}, {}));
  const int status = in_own_mount_namespace([&] {
    if (::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) return kSkipped;
    if (!save_file(path, std::vector<WriteItem>{b.member()}, {}).ok()) return 1;
    auto items = read_file(slurp(source));
    if (!items.ok() || names_of(*items) != std::vector<std::string>{"b"}) return 2;
    return listing() == std::vector<std::string>{"model.qlix", "source.qlix"} ? 0 : 3;
  });
  if (status == kSkipped) GTEST_SKIP() << "no mounts of our own here";
  EXPECT_EQ(status, 0) << "1: the save failed, 2: the mounted file was not written, 3: a file was left";
}

TEST_F(SaveTest, AFileReachedOnlyThroughItsDescriptorIsWrittenThroughIt) {
  // /proc/self/fd/N of a removed file or a memfd: its link text names no
  // file, but the system's own open reaches it.
  const std::string removed = dir + "/removed.qlix";
  const int unnamed = ::open(removed.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(unnamed, 0);
  ASSERT_EQ(::write(unnamed, "old", 3), 3);
  ::unlink(removed.c_str());
  const int memory = ::memfd_create("model", 0);
  ASSERT_GE(memory, 0);
  for (const int fd : {unnamed, memory}) {
    SCOPED_TRACE(fd == memory ? "a memfd" : "a removed file");
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::error_code ec;
    const std::string says = fs::read_symlink(path, ec).string();
    must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
    EXPECT_EQ(names_of(must(read_file(read_all(fd)))), std::vector<std::string>{"b"});
    EXPECT_FALSE(fs::exists(says)) << says;
    ::close(fd);
  }
  EXPECT_EQ(listing(), std::vector<std::string>{});
}

// chattr +a on a directory, undone when the test ends.
class AppendOnly {
 public:
  explicit AppendOnly(const std::string& dir) : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY)) {
    int flags = 0;
    on_ = fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0 && (flags |= FS_APPEND_FL) &&
          ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ~AppendOnly() {
    int flags = 0;
    if (on_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_APPEND_FL;
      ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool on() const { return on_; }

 private:
  int fd_;
  bool on_ = false;
};

TEST_F(SaveTest, AnAppendOnlyDirectoryHasItsFilesWrittenInPlace) {
  // A name can be added there but none replaced or removed: a temporary
  // would stay, and a rename be refused once the whole file was written.
  // A drop-box lets others add files it does not let them list, and must
  // be known for what it is all the same.
  struct Case {
    const char* what;
    mode_t mode;
    bool as_another_user;
  } cases[] = {
      {"a directory its user may read", 0700, false},
      {"a drop-box others may add to but not read", 0733, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.as_another_user && ::geteuid() != 0) continue;
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    const std::string where = dir + "/" + std::to_string(&c - cases), path = where + "/model.qlix";
    ASSERT_EQ(::mkdir(where.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(where.c_str(), c.mode), 0);
    const auto save = [&](const std::string& at, const OwnedTensor& t) {
      std::optional<AsNobody> nobody;
      if (c.as_another_user) nobody.emplace();
      return save_file(at, std::vector<WriteItem>{t.member()}, {});
    };
    must(save(path, a));
    const ino_t inode = stat_of(path).st_ino;
    AppendOnly append_only(where);
    if (!append_only.on()) GTEST_SKIP() << "this file system or caller cannot make a directory append-only";
    must(save(path, b));
    must(save(where + "/new.qlix", a));
    EXPECT_EQ(stat_of(path).st_ino, inode);
    EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
    EXPECT_EQ(names_of(must(read_file(slurp(where + "/new.qlix")))), std::vector<std::string>{"a"});
    EXPECT_EQ(listing_of(where), (std::vector<std::string>{"model.qlix", "new.qlix"}));
  }
}

// A new file in an append-only directory, where no hidden name could ever
// be taken back, still appears only complete, with /proc and without: it
// is built with no name and given its own once whole. One that fails (for
// want of room) leaves nothing behind, where a file written under its own
// name would have stayed, part-written, for good.
TEST_F(SaveTest, ANewFileInAnAppendOnlyDirectoryAppearsOnlyComplete) {
  const std::string where = dir + "/small";
  fs::create_directory(where);
  OwnedTensor big = owned("big", vec_bytes(uint64_t{2} << 20));
  for (const bool proc : {true, false}) {
    SCOPED_TRACE(proc ? "with /proc" : "without /proc");
    const int status = in_own_mount_namespace([&] {
      if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=1m") != 0) return kSkipped;
      if (!proc && (::umount2("/proc", MNT_DETACH) != 0 || ::access("/proc/self/fd", F_OK) == 0)) return kSkipped;
      AppendOnly append_only(where);
      if (!append_only.on()) return kSkipped;
      const std::string path = where + "/new.qlix";
      bool placed = false, there_before = true;
      {
        AtSaveStep placing("placing", [&] {
          placed = true;
          there_before = ::access(path.c_str(), F_OK) == 0;
        });
        if (!save_file(path, std::vector<WriteItem>{a.member()}, {}).ok()) return 1;
      }
      if (!placed || there_before) return 2;
      auto items = read_file(slurp(path));
      if (!items.ok() || names_of(*items) != std::vector<std::string>{"a"}) return 1;
      auto r = save_file(where + "/big.qlix", std::vector<WriteItem>{big.member()}, {});
      if (r.ok() || r.error().io_error() == nullptr || r.error().io_error()->os_code() != ENOSPC) return 3;
      return listing_of(where) == std::vector<std::string>{"new.qlix"} ? 0 : 4;
    });
    if (status == kSkipped) GTEST_SKIP() << "no append-only tmpfs of our own here";
    EXPECT_EQ(status, 0) << "1: the save failed, 2: the file had its name before it was whole, 3: not refused for "
                            "want of room, 4: a file was left";
  }
}

TEST_F(SaveTest, APathAFewBytesShortOfTheSystemsLimitIsSaved) {
  // Directories of long names down to a path 5 bytes short of PATH_MAX
  // (which counts the terminating NUL).
  std::string path = dir;
  while (path.size() + 1 + NAME_MAX + 1 + 16 < PATH_MAX) {
    path += "/" + std::string(NAME_MAX, 'd');
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << std::strerror(errno);
  }
  const std::string where = path;
  path += "/" + std::string(PATH_MAX - 1 - 5 - path.size() - 1, 'm');
  ASSERT_EQ(path.size(), size_t{PATH_MAX - 1 - 5});
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
  EXPECT_EQ(listing_of(where).size(), 1u);
}

TEST_F(SaveTest, AKilledSaveLeavesNoTemporary) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes before = slurp(path);
  OwnedTensor big = owned("big", vec_bytes(uint64_t{256} << 20));
  for (const int after_ms : {2, 10, 40}) {
    SCOPED_TRACE(after_ms);
    const pid_t child = ::fork();
    if (child == 0) {
      (void)save_file(path, std::vector<WriteItem>{big.member()}, {});
      ::_exit(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(after_ms));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
  }
}

// A file system with room for one file and its replacement: the file each
// save replaces is closed just after the save returns, and the next save,
// at once, must not fail for the space it still holds.
TEST_F(SaveTest, BackToBackSavesDoNotFailForTheSpaceOfFilesWaitingToBeClosed) {
  const std::string small = dir + "/small";
  fs::create_directory(small);
  const uint64_t size = uint64_t{32} << 20;
  OwnedTensor one = owned("one", vec_bytes(size)), two = owned("two", vec_bytes(size), 5);
  const int status = in_own_mount_namespace([&] {
    const std::string options = "size=" + std::to_string(size * 5 / 2);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0) return kSkipped;
    const std::string path = small + "/model.qlix";
    for (int i = 0; i < 20; ++i) {
      auto r = save_file(path, std::vector<WriteItem>{(i % 2 ? one : two).member()}, {});
      if (!r.ok()) {
        std::fprintf(stderr, "save %d: %s\n", i, r.error().message().c_str());
        return 1;
      }
    }
    return listing_of(small) == std::vector<std::string>{"model.qlix"} ? 0 : 2;
  });
  if (status == kSkipped) GTEST_SKIP() << "no mounts of our own here";
  EXPECT_EQ(status, 0) << "1: a save failed, 2: a file was left";
}

// The same for descriptors: a process with just the three a save holds at
// once to spare (the directory, the old file and the new one).
TEST_F(SaveTest, BackToBackSavesDoNotFailForTheDescriptorsOfFilesWaitingToBeClosed) {
  const std::string path = dir + "/model.qlix";
  OwnedTensor one = owned("one", vec_bytes(uint64_t{32} << 20)), two = owned("two", vec_bytes(uint64_t{32} << 20), 5);
  must(save_file(path, std::vector<WriteItem>{one.member()}, {}));
  const pid_t child = ::fork();
  if (child == 0) {
    // Numbers are given lowest first, and the limit bounds the number.
    int spare = 0, limit = 0;
    for (; spare < 3; ++limit)
      if (::fcntl(limit, F_GETFD) < 0) ++spare;
    const rlimit lim{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(kSkipped);
    for (int i = 0; i < 30; ++i) {
      auto r = save_file(path, std::vector<WriteItem>{(i % 2 ? one : two).member()}, {});
      if (!r.ok()) {
        std::fprintf(stderr, "save %d: %s\n", i, r.error().message().c_str());
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  const int status = exit_status_of(child);
  if (status == kSkipped) GTEST_SKIP() << "the descriptor limit cannot be lowered here";
  EXPECT_EQ(status, 0);
}

// How many descriptors lead to files under `prefix`, counted without the
// allocator: a child forked while another thread allocates may find the
// allocator's lock taken for good.
int descriptors_open_in_without_allocating(const char* prefix) {
  const int fds = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return -1;
  int found = 0;
  alignas(8) char entries[4096];
  for (long got; (got = ::syscall(SYS_getdents64, fds, entries, sizeof entries)) > 0;) {
    for (long at = 0; at < got;) {
      const auto* e = reinterpret_cast<const dirent64*>(entries + at);
      at += e->d_reclen;
      char says[PATH_MAX];
      const ssize_t n = ::readlinkat(fds, e->d_name, says, sizeof says - 1);
      if (n <= 0) continue;
      says[n] = '\0';
      if (std::strncmp(says, prefix, std::strlen(prefix)) == 0) ++found;
    }
  }
  ::close(fds);
  return found;
}

// A program that forks while another of its threads saves: the children
// live on, and must hold no file of the save's, old, new or on its way.
TEST_F(SaveTest, AForkChildHoldsNoFileASaveHasOpen) {
  const std::string path = dir + "/model.qlix";
  OwnedTensor one = owned("one", vec_bytes(uint64_t{16} << 20)), two = owned("two", vec_bytes(uint64_t{16} << 20), 5);
  must(save_file(path, std::vector<WriteItem>{one.member()}, {}));
  const std::string prefix = dir + "/";
  std::atomic<bool> stop{false};
  std::thread saver([&] {
    for (int i = 0; !stop; ++i) must(save_file(path, std::vector<WriteItem>{(i % 2 ? one : two).member()}, {}));
  });
  int holding = 0;
  for (int i = 0; i < 60; ++i) {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(descriptors_open_in_without_allocating(prefix.c_str()) == 0 ? 0 : 1);
    holding += exit_status_of(child) != 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop = true;
  saver.join();
  EXPECT_EQ(holding, 0);
}



// Has another file (a copy of it) renamed over `path` each time a save has
// just held its file, for as long as `still` says so, and counts the looks.
class ReplacedAtEachLook {
 public:
  explicit ReplacedAtEachLook(const std::string& path, std::function<bool()> still = [] { return true; }) {
    test_support::at_save_step([this, path, incoming = path + ".incoming", still = std::move(still)](
                                   std::string_view step) {
      if (step != "held") return;
      ++looks;
      if (!still()) return;
      fs::copy_file(path, incoming);
      EXPECT_EQ(::rename(incoming.c_str(), path.c_str()), 0);
    });
  }
  ~ReplacedAtEachLook() { test_support::at_save_step({}); }
  ReplacedAtEachLook(const ReplacedAtEachLook&) = delete;
  ReplacedAtEachLook& operator=(const ReplacedAtEachLook&) = delete;

  int looks = 0;
};

// The /tmp link race: another user plants a link where a save is about to
// create its file, leading into a directory that user may not enter. The
// system refuses to follow such a link, and the save must refuse it as
// well, whenever the link appears: before the save looks for the file's
// place, or once it has found the name free.
TEST_F(SaveTest, ALinkPlantedWhileSaveLooksIsRefusedAsTheSystemRefusesIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "the link must belong to another user than the saver";
  SystemGuard protection("protected_symlinks", 1);
  if (!protection.on()) GTEST_SKIP() << "fs.protected_symlinks cannot be switched on here";
  const std::string sticky = dir + "/sticky", hidden = dir + "/private", secret = hidden + "/secret";
  fs::create_directory(sticky);
  ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
  fs::create_directory(hidden);
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  must(save_file(secret, std::vector<WriteItem>{a.member()}, {}));
  const Bytes kept = slurp(secret);
  const std::string path = sticky + "/ckpt.qlix";
  for (const char* at : {"looked", "walked"}) {
    SCOPED_TRACE(at);
    fs::remove(path);
    ContainerStatus r;
    {
      AtSaveStep plant(at, [&] {
        fs::create_symlink(secret, path);
        EXPECT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
      });
      r = save_file(path, std::vector<WriteItem>{b.member()}, {});
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: open " + path + ": " + IoError::from_errno(EACCES, {}, {}).message());
    EXPECT_EQ(slurp(secret), kept);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(listing_of(sticky), std::vector<std::string>{"ckpt.qlix"});
    EXPECT_EQ(listing_of(hidden), std::vector<std::string>{"secret"});
  }
}

// Another writer renames a complete file over the target while a save is
// looking at it: the file renamed in is what readers see, and it must never
// be written over in place; the save replaces it as a whole.
TEST_F(SaveTest, AFileRenamedIntoPlaceWhileSaveLooksIsNeverWrittenOver) {
  const std::string path = dir + "/model.qlix", incoming = dir + "/incoming.qlix";
  OwnedTensor c = owned("c", vec_bytes(48), 3);
  for (const char* at : {"looked", "held"}) {
    SCOPED_TRACE(at);
    must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
    must(save_file(incoming, std::vector<WriteItem>{c.member()}, {}));
    const Bytes arriving = slurp(incoming);
    const int arrived = ::open(incoming.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(arrived, 0);
    {
      AtSaveStep rename(at, [&] { EXPECT_EQ(::rename(incoming.c_str(), path.c_str()), 0); });
      must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
    }
    EXPECT_EQ(read_all(arrived), arriving);
    ::close(arrived);
    EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
    EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
  }
}

// A path whose file is replaced every time the save looks at it: the save
// gives up after a bounded number of looks, writing nothing anywhere.
TEST_F(SaveTest, ASaveWhoseFileIsReplacedAtEveryLookGivesUp) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const Bytes theirs = slurp(path);
  ReplacedAtEachLook replaced(path);
  auto r = save_file(path, std::vector<WriteItem>{b.member()}, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "I/O error: cannot save " + path +
                                     ": in 64 tries, the file it names changed or had no name a save can reach "
                                     "while the save looked");
  EXPECT_EQ(replaced.looks, 64);
  EXPECT_EQ(slurp(path), theirs);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

// A rename that replaces the file can be seen half done for as long as the
// file system takes over it: the name then keeps leading somewhere other
// than the file the save opened. Here that lasts 20 ms, far longer than 64
// looks in a row take, and the save still completes once it is over.
TEST_F(SaveTest, ASaveLooksAgainUntilAReplacementUnderWayIsOver) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  std::optional<std::chrono::steady_clock::time_point> first;
  ReplacedAtEachLook replaced(path, [&] {
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    return now - *first <= std::chrono::milliseconds(20);
  });
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_GT(replaced.looks, 1);
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

// Ctrl-C while a save waits to look again stops it there, with nothing of
// its own written.
TEST_F(SaveTest, CtrlCStopsASaveThatWaitsToLookAgain) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  ReplacedAtEachLook replaced(path);
  auto r = Runtime::build().block_on([&] { return save_file(path, std::vector<WriteItem>{b.member()}, {}); },
                                     [&] { return replaced.looks >= 3; });
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_TRUE(r.error().io_error()->is_interrupted());
  EXPECT_LT(replaced.looks, 64);
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"a"});
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

// Two ranks of a job checkpoint to one path while others load it: every
// load reads a complete file.
TEST_F(SaveTest, ProcessesSavingAndLoadingOnePathNeverReadAnIncompleteFile) {
  const std::string path = dir + "/model.qlix";
  OwnedTensor one = owned("one", vec_bytes(uint64_t{1} << 20)), two = owned("two", vec_bytes(uint64_t{1} << 20), 5);
  must(save_file(path, std::vector<WriteItem>{one.member()}, {}));
  std::vector<pid_t> children;
  for (int p = 0; p < 3; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      std::atomic<bool> stop{false};
      std::atomic<int> failed{0}, saves{0}, loads{0};
      std::thread writer([&] {
        for (int i = 0; !stop; ++i) {
          auto r = save_file(path, std::vector<WriteItem>{(i % 2 ? one : two).member()}, {});
          if (!r.ok()) std::fprintf(stderr, "save: %s\n", r.error().message().c_str());
          ++(r.ok() ? saves : failed);
        }
      });
      std::thread reader([&] {
        while (!stop) {
          auto items = read_file(slurp(path));
          if (!items.ok()) std::fprintf(stderr, "load: %s\n", items.error().message().c_str());
          ++(items.ok() && items->size() == 1 ? loads : failed);
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      stop = true;
      writer.join();
      reader.join();
      ::_exit(failed == 0 && saves > 0 && loads > 0 ? 0 : 1);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) EXPECT_EQ(exit_status_of(child), 0);
  EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
}

// A Ctrl-C that comes while the new file is finished stops the save with
// the old file still in place; one that comes once nothing but the rename
// is left does not undo a save that is as good as done.
TEST_F(SaveTest, CtrlCStopsASaveUntilTheNewFileTakesTheName) {
  const std::string path = dir + "/model.qlix";
  struct Case {
    const char* at;
    bool stops;
  } cases[] = {{"named", true}, {"placing", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
    const Bytes before = slurp(path);
    bool pressed = false;
    int asked_after = 0;
    AtSaveStep press(c.at, [&] { pressed = true; });
    auto r = Runtime::build().block_on([&] { return save_file(path, std::vector<WriteItem>{b.member()}, {}); },
                                       [&] {
                                         asked_after += pressed;
                                         return pressed;
                                       });
    if (c.stops) {
      ASSERT_FALSE(r.ok());
      ASSERT_NE(r.error().io_error(), nullptr);
      EXPECT_TRUE(r.error().io_error()->is_interrupted());
      EXPECT_EQ(asked_after, 1);
      EXPECT_EQ(slurp(path), before);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(asked_after, 0);
      EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"model.qlix"});
  }
}

int inode_flags_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0) << std::strerror(errno);
  ::close(fd);
  return flags;
}

// Sets as many of `flags` on the file as its file system keeps: those set.
int set_inode_flags(const std::string& path, int flags) {
  int kept = 0;
  for (int flag = 1; flag != 0; flag <<= 1) {
    if (!(flags & flag)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int now = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0) {
      now |= flag;
      if (::ioctl(fd, FS_IOC_SETFLAGS, &now) == 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 && (now & flag))
        kept |= flag;
    }
    ::close(fd);
  }
  return kept;
}

// chattr's flags belong to the file as its mode does: truncating keeps
// them, so a save keeps them too, replacing the file where the caller may
// give them to the new one, writing in place where it may not.
TEST_F(SaveTest, TheInodeFlagsStayWithTheFile) {
  const std::string path = dir + "/model.qlix";
  must(save_file(path, std::vector<WriteItem>{a.member()}, {}));
  const int flags = set_inode_flags(
      path, FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_NOCOMP_FL);
  if (flags == 0) GTEST_SKIP() << "this file system keeps none of these flags";
  const ino_t inode = stat_of(path).st_ino;
  must(save_file(path, std::vector<WriteItem>{b.member()}, {}));
  EXPECT_NE(stat_of(path).st_ino, inode);
  EXPECT_EQ(inode_flags_of(path) & flags, flags);
  EXPECT_EQ(names_of(must(read_file(slurp(path)))), std::vector<std::string>{"b"});

  // Journaled data is a flag only a privileged user may set: another user
  // has the file written in place, the flag and all.
  if (::geteuid() != 0) return;
  const std::string shared = dir + "/shared", theirs = shared + "/model.qlix";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  must(save_file(theirs, std::vector<WriteItem>{a.member()}, {}));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  if (set_inode_flags(theirs, FS_JOURNAL_DATA_FL) == 0) return;
  const ino_t their_inode = stat_of(theirs).st_ino;
  {
    AsNobody nobody;
    must(save_file(theirs, std::vector<WriteItem>{b.member()}, {}));
  }
  EXPECT_EQ(stat_of(theirs).st_ino, their_inode);
  EXPECT_TRUE(inode_flags_of(theirs) & FS_JOURNAL_DATA_FL);
  EXPECT_EQ(names_of(must(read_file(slurp(theirs)))), std::vector<std::string>{"b"});
  EXPECT_EQ(listing_of(shared), std::vector<std::string>{"model.qlix"});
}

}  // namespace
}  // namespace quilix::io
