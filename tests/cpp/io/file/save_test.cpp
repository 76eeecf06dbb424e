// save_file replaces a target only with a complete file.
#include "io/file/save.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "container_test_util.h"
#include "io/runtime.h"

namespace quilix::io {
namespace {

using namespace testing;
namespace fs = std::filesystem;

struct SaveTest : ::testing::Test {
  void SetUp() override {
    char tmpl[] = "/tmp/quilix-save-XXXXXX";
    dir = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir); }

  static Bytes slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  static std::vector<std::string> listing_of(const std::string& where) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(where)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> listing() const { return listing_of(dir); }
  static struct stat stat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
  }

  std::string dir;
  OwnedTensor a = owned("a", vec_bytes(64));
  OwnedTensor b = owned("b", vec_bytes(32), 7);
};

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
    // Nothing was replaced, so nothing of the old file waits to be closed.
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

// Root passes every permission check; as another user it meets the checks
// the tests are about. Effective only, so it can come back.
class AsNobody {
 public:
  AsNobody() : root_(::geteuid() == 0) {
    if (root_) {
      EXPECT_EQ(::seteuid(65534), 0);
    }
  }
  ~AsNobody() {
    if (root_) {
      EXPECT_EQ(::seteuid(0), 0);
    }
  }
  AsNobody(const AsNobody&) = delete;
  AsNobody& operator=(const AsNobody&) = delete;

 private:
  bool root_;
};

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

// The setting fs.protected_symlinks, switched on for one test where the
// caller may, and put back as it was.
class ProtectedSymlinks {
 public:
  static constexpr const char* kSetting = "/proc/sys/fs/protected_symlinks";
  ProtectedSymlinks() {
    std::ifstream(kSetting) >> before_;
    if (before_ != "1") on_ = write("1");
    else on_ = true;
  }
  ~ProtectedSymlinks() {
    if (before_ != "1" && on_) write(before_);
  }
  bool on() const { return on_; }

 private:
  static bool write(const std::string& value) {
    std::ofstream out(kSetting);
    out << value;
    out.flush();
    return out.good();
  }
  std::string before_;
  bool on_ = false;
};

// A link another user left in a sticky directory is one the system does not
// follow under fs.protected_symlinks, root included: followed by hand, it
// would let that user pick the file a save replaces.
TEST_F(SaveTest, ALinkTheSystemWouldNotFollowIsNotFollowedByHand) {
  ProtectedSymlinks protection;
  if (!protection.on()) GTEST_SKIP() << "fs.protected_symlinks is off and cannot be switched on here";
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
  const std::string enoent = IoError::from_errno(ENOENT, {}, {}).message();
  for (const std::string& path : {dir + "/no/such/dir/x.qlix", dir + "/link.qlix"}) {
    SCOPED_TRACE(path);
    auto r = save_file(path, std::vector<WriteItem>{a.member()}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "I/O error: create " + path + ": " + enoent);
  }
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

}  // namespace
}  // namespace quilix::io
